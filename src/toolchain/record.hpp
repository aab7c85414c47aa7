#pragma once
// The layout of `<home>/toolchains` and the record `zelko-toolchain.json`
// that makes a directory there an installed toolchain.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "util/error.hpp"

namespace toolchain {

namespace fs = std::filesystem;

inline constexpr std::string_view kRecordFile = "zelko-toolchain.json";

// <home>/toolchains
fs::path toolchains_dir(const fs::path& home);
// <toolchains>/.locks/state.lock
fs::path state_lock_path(const fs::path& toolchains_dir);
// <toolchains>/.locks/<id>.lock
fs::path toolchain_lock_path(const fs::path& toolchains_dir, std::string_view id);
// <toolchains>/.staging
fs::path staging_dir(const fs::path& toolchains_dir);
// <cache>/downloads: downloaded archives as <hash>.tar.xz; not created here.
fs::path downloads_dir(const fs::path& cache_dir);

struct InstalledComponent {
  std::string pkg;
  std::string target;
  std::vector<std::string> names;  // installer components its archive placed
  bool operator==(const InstalledComponent&) const = default;
};

struct ToolchainRecord {
  std::string id;
  std::string version;
  std::string date;
  std::string host;
  std::string profile;
  std::vector<InstalledComponent> components;
  std::uint64_t installed_ns = 0;
  std::optional<std::string> origin;  // channel key it was installed for
  bool operator==(const ToolchainRecord&) const = default;
};

boost::json::value toolchain_record_json(const ToolchainRecord& record);
util::Result<void> write_toolchain_record(const fs::path& dir, const ToolchainRecord& record);
util::Result<ToolchainRecord> read_toolchain_record(const fs::path& dir);
// A required text member of a record, or "{record}: no `{name}`".
util::Result<std::string> record_text_member(const boost::json::value& record, std::string_view name,
                                             const fs::path& record_path);

}  // namespace toolchain
