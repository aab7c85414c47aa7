#pragma once
// _wrapper.settings: what the front end decided once per session for every
// compiler run of it, left beside the session's events. Of the wrapper's
// namespace, below both the session that writes it and the wrapper.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wrapper {

namespace fs = std::filesystem;

inline constexpr std::string_view kSettingsFile = "_wrapper.settings";

struct Settings {
  std::optional<fs::path> artifact_cache;
  std::optional<std::uint32_t> frontend_threads;
  std::uint64_t min_link_store_ns = 0;
  std::optional<fs::path> linker_dir;
  bool early_cutoff = false;
  std::optional<fs::path> target_dir;
  // The compiler Cargo gives every run, as Cargo names it, and its -vV text,
  // probed once by the session so that a run need not open the cache to read
  // the compiler's memo.
  std::optional<fs::path> compiler;
  std::optional<std::string> compiler_version;
  bool operator==(const Settings&) const = default;
};

// One compact JSON object; fails without writing when a path is not UTF-8.
util::IoResult<void> write_settings(const Settings& settings, const fs::path& event_dir);
// The file's settings; nothing when the file is missing; otherwise the error
// message the wrapper shows.
util::Result<std::optional<Settings>> read_settings(const fs::path& event_dir);
// The text of a settings file, or the parser's message.
util::Result<Settings> parse_settings(std::string_view text);

}  // namespace wrapper
