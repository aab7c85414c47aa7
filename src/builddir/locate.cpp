/*
 * Finds a start directory's Cargo workspace root with `cargo locate-project` and, while the cache
 * is on, memoizes the answer as JSON under the cache's "roots" memo. memo_key hashes the start
 * path with the size and mtime of the Cargo.toml at each ancestor, so a memo that exists is used
 * without running Cargo; remember writes one after each run that settled the answer.
 */
#include <boost/json/object.hpp>

#include "builddir/builddir.hpp"
#include "proc.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/unicode.hpp"

namespace builddir {

namespace {

// One metadata query per candidate: the key changes whenever a Cargo.toml on
// the way up appears, disappears or is rewritten.
std::string memo_key(const fs::path& start) {
  // The start path is part of the key, so two starts with the same ancestors still get separate
  // memos.
  std::vector<std::string> parts{util::os_to_string_lossy(start)};
  for (const auto& dir : util::ancestors(start)) {
    fs::path candidate = dir / "Cargo.toml";
    std::string text = util::os_to_string_lossy(candidate);
    if (auto stat = util::stat_file(candidate)) {
      parts.push_back(fmt::format("{}:{}:{}", text, stat->bytes, stat->mtime_ns));
    } else {
      parts.push_back(text + ":-");
    }
  }
  return util::short_digest(std::span<const std::string>(parts));
}

void remember(const fs::path& memo, const fs::path& start, const std::optional<fs::path>& root) {
  std::error_code ec;
  fs::create_directories(memo.parent_path(), ec);
  // Memoizing is best effort: a directory or write failure only loses the memo.
  if (ec) return;
  boost::json::object object;
  object["format"] = 1;
  object["start"] = util::os_to_string_lossy(start);
  if (root)
    object["root"] = util::os_to_string_lossy(*root);
  else
    object["root"] = nullptr;
  (void)util::write_json(memo, object);
}

}  // namespace

util::Result<std::optional<fs::path>> locate_workspace_root(const util::Layout& layout, const CargoRunner& cargo,
                                                            const fs::path& start) {
  std::optional<fs::path> memo;
  if (layout.cache()) memo = util::memo_path(*layout.cache(), "roots") / (memo_key(start) + ".json");
  if (memo) {
    // An unreadable memo or one of another format falls through to a fresh run that rewrites it.
    if (auto value = util::read_json_file(*memo); value && util::json_number_is(*value, "format", 1)) {
      const auto* root = util::json_member(*value, "root");
      if (root && root->is_string()) return fs::path(std::string(root->as_string()));
      // A memo holding a null root records that no workspace was found.
      return std::nullopt;
    }
  }
  std::error_code ec;
  // A start that is not a directory gives no workspace and is not memoized.
  if (!fs::is_directory(start, ec)) return std::nullopt;

  platform::Command command = cargo.command({"locate-project", "--workspace", "--message-format", "plain"});
  command.cwd = start;
  resolve::guard_cargo_command(command, "locate");
  auto output = proc::run_captured(std::move(command));
  if (!output)
    return util::fail(
        fmt::format("cannot run {}: {}", util::os_to_string_lossy(cargo.program), util::error_text(output.error())));

  std::optional<fs::path> root;
  if (!output->status.success()) {
    // Only Cargo's missing-manifest message is remembered as no workspace; other failures give no
    // root and no memo, so Cargo is asked again next time.
    if (util::to_valid_utf8(output->err).find("could not find `Cargo.toml`") == std::string::npos) return std::nullopt;
  } else {
    std::string text = util::to_valid_utf8(output->out);
    auto first = text.find_first_not_of(" \t\r\n");
    auto last = text.find_last_not_of(" \t\r\n");
    // E.g. "/w/app/Cargo.toml\n" trims to a manifest whose parent /w/app is the root; empty output
    // has no parent and fails.
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    fs::path manifest{text};
    if (!manifest.has_parent_path()) return util::fail(fmt::format("`cargo locate-project` named {}", text));
    root = manifest.parent_path();
  }
  if (memo) remember(*memo, start, root);
  return root;
}

}  // namespace builddir
