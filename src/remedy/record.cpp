#include "remedy/record.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace remedy {

namespace json = boost::json;

std::optional<std::filesystem::path> record_path(const store::WorkspaceStore& store, std::string_view id) {
  if (id.empty() || id.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
  return store::remediations_dir(store) / (std::string(id) + ".json");
}

std::filesystem::path patched_file(const json::value& record) {
  return std::filesystem::path(util::json_str_field(record, "workspace_root")) / util::json_str_field(record, "file");
}

util::Result<void> write_record(const std::filesystem::path& path, const json::value& record) {
  std::uint32_t permissions = 07777;
  if (auto file = util::stat_file(patched_file(record)))
    permissions = util::copy_permissions_at_most(file->permissions);
  auto written = util::write_json_durable(path, record, permissions);
  if (!written) return util::fail(util::error_text(written.error()));
  return {};
}

util::Result<util::LockFile> lock_records(const store::WorkspaceStore& store) {
  auto lock = util::lock_exclusive(store::remediations_dir(store) / "fix.lock");
  if (!lock) return util::fail(fmt::format("cannot lock the remediation records: {}", util::error_text(lock.error())));
  return std::move(*lock);
}

json::value guidance_record(const store::Recommendation& recommendation, std::string_view text) {
  json::object record;
  record["id"] = nullptr;
  record["recommendation"] = recommendation.id;
  record["class"] = recommendation.remediation;
  record["state"] = "guidance-only";
  record["summary"] = text;
  record["verification"] = recommendation.verification;
  record["compatibility"] = recommendation.compatibility;
  record["applicable"] = false;
  return record;
}

}  // namespace remedy
