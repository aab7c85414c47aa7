/*
 * Removes cache directories by renaming them into the cache's tmp directory before deleting them.
 * Also checks whether a link record still belongs to its library by recomputing where that
 * library's current size and mtime would place a record.
 */
#include "artifact_cache/discard.hpp"

#include <fmt/format.h>

#include "artifact_cache/identity.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace artifact_cache {

util::IoResult<void> discard_entry(const fs::path& artifacts_dir, const fs::path& dir) {
  fs::path tmp = artifacts_dir / "tmp";
  if (auto made = util::ensure_dir(tmp); !made) return made;
  fs::path moved =
      tmp / fmt::format("discard-{}-{}", platform::current_pid(), util::os_to_string_lossy(dir.filename()));
  std::error_code ec;
  fs::rename(dir, moved, ec);
  // A directory that is already gone counts as discarded.
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return util::io_fail(ec);
  (void)platform::remove_tree(moved);
  return {};
}

bool entry_rlib_is_under(const fs::path& artifacts_dir, const fs::path& record) {
  auto value = util::read_json_file(record);
  if (!value) return false;
  auto rlib = util::json_string(*value, "rlib");
  if (!rlib) return false;
  auto stat = platform::stat_path(*rlib, true);
  if (!stat) return false;
  // The record path comes from the library's path, size and mtime, so any change to the library
  // makes this false.
  return link_record_path(artifacts_dir, *stat, *rlib).lexically_normal() == record.lexically_normal();
}

}  // namespace artifact_cache
