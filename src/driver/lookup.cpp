// The wrapper asks for the driver on every unit it may give it, so the
// search stats one file and reads nothing.

#include "driver/lookup.hpp"

#include <fmt/format.h>

#include "driver/names.hpp"
#include "engine/probe.hpp"
#include "platform/fs.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace driver {

fs::path driver_file_name() { return fs::path("zelko-rustc-driver" + std::string(platform::exe_suffix())); }

std::optional<fs::path> driver_exe(const fs::path& cache_dir, const engine::CompilerProbe& probe) {
  auto dir = driver_dir(cache_dir, probe);
  if (!dir) return std::nullopt;
  fs::path exe = *dir / driver_file_name();
  std::error_code ec;
  if (fs::symlink_status(exe, ec).type() != fs::file_type::regular) return std::nullopt;
  return exe;
}

std::optional<fs::path> driver_for_compiler(const fs::path& cache_dir, const fs::path& compiler,
                                            const util::Environment& env) {
  auto probe = engine::probe_compiler(util::memo_path(cache_dir, "rustc"), compiler, env);
  if (!probe) return std::nullopt;
  return driver_exe(cache_dir, *probe);
}

bool failure_report_exists(const fs::path& driver, std::string_view name) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(driver.parent_path() / "failed" / name, ec));
}

util::Result<fs::path> keep_failure_report(const fs::path& driver, std::string_view name, std::string_view bytes) {
  fs::path dir = driver.parent_path() / "failed";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::fail(fmt::format("cannot create {}: {}", util::os_to_string_lossy(dir), util::error_text(ec)));
  fs::path report = dir / name;
  if (auto written = util::write_file_atomic(report, bytes, false); !written)
    return util::fail(
        fmt::format("cannot write {}: {}", util::os_to_string_lossy(report), util::error_text(written.error())));
  return report;
}

}  // namespace driver
