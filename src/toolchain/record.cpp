/*
 * Computes the paths of the toolchains layout and converts a toolchain record to and from JSON.
 * write_toolchain_record serialises through toolchain_record_json and writes the file durably.
 * read_toolchain_record reads the components first, then origin, then the required text members,
 * and fails on the first missing piece with the record's path in the message.
 */
#include "toolchain/record.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace toolchain {

namespace json = boost::json;

fs::path toolchains_dir(const fs::path& home) { return home / "toolchains"; }

fs::path state_lock_path(const fs::path& toolchains_dir) { return toolchains_dir / ".locks" / "state.lock"; }

fs::path toolchain_lock_path(const fs::path& toolchains_dir, std::string_view id) {
  return toolchains_dir / ".locks" / (std::string(id) + ".lock");
}

fs::path staging_dir(const fs::path& toolchains_dir) { return toolchains_dir / ".staging"; }

fs::path downloads_dir(const fs::path& cache_dir) { return cache_dir / "downloads"; }

json::value toolchain_record_json(const ToolchainRecord& record) {
  json::array components;
  for (const auto& component : record.components) {
    json::object object;
    object["pkg"] = component.pkg;
    object["target"] = component.target;
    json::array names;
    for (const auto& name : component.names) names.emplace_back(name);
    object["names"] = std::move(names);
    components.emplace_back(std::move(object));
  }
  json::object top;
  // The format number is written, but the reader never checks it.
  top["format"] = 1;
  top["id"] = record.id;
  top["version"] = record.version;
  top["date"] = record.date;
  top["host"] = record.host;
  top["profile"] = record.profile;
  top["components"] = std::move(components);
  top["installed_ns"] = record.installed_ns;
  // A missing origin is stored as JSON null, which the reader takes as no origin.
  top["origin"] = record.origin ? json::value(*record.origin) : json::value(nullptr);
  return top;
}

util::Result<void> write_toolchain_record(const fs::path& dir, const ToolchainRecord& record) {
  fs::path path = dir / kRecordFile;
  if (auto written = util::write_json_durable(path, toolchain_record_json(record)); !written)
    return util::fail(
        fmt::format("cannot write {}: {}", util::os_to_string_lossy(path), util::error_text(written.error())));
  return {};
}

util::Result<std::string> record_text_member(const json::value& record, std::string_view name,
                                             const fs::path& record_path) {
  // The member name comes from json_string's own error; this adds only the record path in front of
  // it.
  auto text = util::json_string(record, name);
  if (!text) return util::fail(fmt::format("{}: {}", util::os_to_string_lossy(record_path), text.error()));
  return text;
}

util::Result<ToolchainRecord> read_toolchain_record(const fs::path& dir) {
  fs::path path = dir / kRecordFile;
  std::string shown = util::os_to_string_lossy(path);
  auto value = util::read_json_file(path);
  // Any read or parse failure is reported as "not an installed toolchain", and the underlying
  // error is dropped.
  if (!value)
    return util::fail(
        fmt::format("{} is not a toolchain Zelkorin installed (no readable {}); `zelko toolchain remove` deletes it",
                    util::os_to_string_lossy(dir), kRecordFile));

  ToolchainRecord record;
  auto components = util::json_array(*value, "components");
  if (!components) return util::fail(fmt::format("{}: no components", shown));
  for (const json::value& element : **components) {
    InstalledComponent component;
    // A missing names array or a non-string name is skipped rather than refused, so a component
    // can end up with no names.
    if (auto names = util::json_array(element, "names"))
      for (const json::value& name : **names)
        if (name.is_string()) component.names.emplace_back(name.get_string());
    // pkg and target are required in every component; for example {"pkg":"cargo"} alone fails with
    // "a component without `target`".
    for (auto [name, field] : {std::pair{"pkg", &component.pkg}, std::pair{"target", &component.target}}) {
      auto text = util::json_string(element, name);
      if (!text) return util::fail(fmt::format("{}: a component without `{}`", shown, name));
      *field = std::move(*text);
    }
    record.components.push_back(std::move(component));
  }

  // A missing origin and a null origin both leave it empty; only a present value that is not a
  // string fails.
  if (const json::value* origin = util::json_member(*value, "origin"); origin && !origin->is_null()) {
    auto text = util::json_string(*value, "origin");
    if (!text) return util::fail(fmt::format("{}: `origin` is not a channel name", shown));
    record.origin = std::move(*text);
  }

  // These five members are required, and the first one missing ends the read.
  for (auto [name, field] :
       {std::pair{"id", &record.id}, std::pair{"version", &record.version}, std::pair{"date", &record.date},
        std::pair{"host", &record.host}, std::pair{"profile", &record.profile}}) {
    auto text = record_text_member(*value, name, path);
    if (!text) return util::fail(text.error());
    *field = std::move(*text);
  }

  // A missing or unreadable installed_ns reads as 0 instead of failing.
  record.installed_ns = util::json_u64(*value, "installed_ns").value_or(0);
  return record;
}

}  // namespace toolchain
