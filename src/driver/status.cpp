// A failure is recorded per compiler and program version, so another Rust or
// another Zelkorin tries the build again.

#include "driver/status.hpp"

#include <boost/json.hpp>

#include "driver/names.hpp"
#include "util/atomic_file.hpp"
#include "util/build_identity.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace driver {

namespace json = boost::json;

std::optional<DriverStatus> read_status(const fs::path& cache_dir, const engine::CompilerProbe& probe) {
  auto path = status_path(cache_dir, probe);
  if (!path) return std::nullopt;
  auto value = util::read_json_file(*path);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& object = value->as_object();
  DriverStatus status{{}, {}, {}, *path};
  for (auto [member, field] : {std::pair{"release", &status.release}, std::pair{"toolchain", &status.toolchain},
                               std::pair{"error", &status.error}}) {
    const auto* text = object.if_contains(member);
    if (!text || !text->is_string()) return std::nullopt;
    *field = std::string(text->get_string());
  }
  return status;
}

util::IoResult<void> write_status(const DriverStatus& status, const fs::path& sysroot) {
  std::error_code ec;
  fs::create_directories(status.path.parent_path(), ec);
  if (ec) return util::io_fail(ec);
  json::object record;
  record["zelkorin"] = util::program_version();
  record["release"] = status.release;
  record["toolchain"] = status.toolchain;
  record["sysroot"] = util::os_to_string_lossy(sysroot);
  record["error"] = status.error;
  return util::write_json(status.path, record);
}

}  // namespace driver
