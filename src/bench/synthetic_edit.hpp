#pragma once
// The one-line edit of the "small-edit" scenario and what makes it safe: a
// backup and a restore journal in the workspace store before the first edit,
// edits that only ever cut the file back to its original bytes and append a
// line, a checked restore, and the recovery of an edit a killed benchmark
// left behind. Nothing that is not an edit line of ours is ever overwritten.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "bench/bench.hpp"
#include "config/config.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/lock.hpp"

namespace bench {

inline constexpr std::string_view kEditLinePrefix = "// zelko-benchmark-edit ";

// `<store>/restore`: backups, journals and the benchmark lock.
fs::path restore_dir(const store::WorkspaceStore& store);

// One benchmark or experiment at a time per workspace; the second waits,
// after one NOTE line that says why.
util::Result<util::LockFile> lock_benchmarks(const store::WorkspaceStore& store);

// What a file holds compared with the original it was edited from.
enum class EditShape {
  Original,  // the original bytes exactly
  Edited,    // the original (plus the added line break) and edit lines; the last may be cut short
  Changed,   // anything else: someone else's change
};
EditShape edit_shape(std::string_view content, std::string_view original);

// The file's content with edit line `number`.
std::string edited_content(std::string_view original, std::uint32_t number);

// The canonical path of the file the edit goes to: `--edit`, else the first
// library (then binary) target of the workspace's default members.
util::Result<fs::path> edit_target_file(const BenchmarkOptions& options, const boost::json::value& metadata,
                                        const fs::path& workspace_root, const fs::path& cwd);

// Permission to edit: the option, the setting, or a "y" typed at a terminal.
util::Result<void> confirm_source_mutation(const fs::path& path, bool allow_mutation,
                                           const config::EffectiveSettings& settings);

// The edit of one benchmark. When it goes without a successful restore it
// restores the file, and reports through `print_failure` when it cannot.
class SyntheticEdit {
 public:
  static util::Result<SyntheticEdit> begin(const fs::path& file, const fs::path& restore_dir, std::string_view id,
                                           std::function<void(std::string_view)> print_failure);
  SyntheticEdit(SyntheticEdit&& other) noexcept;
  SyntheticEdit& operator=(SyntheticEdit&&) = delete;
  SyntheticEdit(const SyntheticEdit&) = delete;
  ~SyntheticEdit();

  util::Result<void> apply(std::uint32_t number);
  util::Result<void> restore();

  const fs::path& file() const { return file_; }
  const fs::path& backup() const { return backup_; }

 private:
  SyntheticEdit() = default;
  fs::path file_;
  std::string original_;
  fs::path journal_;
  fs::path backup_;
  bool restored_ = false;
  bool owns_ = false;
  std::function<void(std::string_view)> print_failure_;
};

// Restores what interrupted benchmarks left edited in this workspace and
// gives the files restored, or the error of the first journal that cannot
// be handled (that one and the later ones stay). When every journal was
// handled, it also clears what a benchmark killed before its first edit
// left. The caller holds the benchmark lock.
util::Result<std::vector<std::string>> recover_interrupted_edit(const store::WorkspaceStore& store);

}  // namespace bench
