#include "store/unit.hpp"

#include <boost/json/array.hpp>

#include "util/json_fields.hpp"
#include "util/sha256.hpp"

namespace store {

namespace {

template <class T>
boost::json::value optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return boost::json::value(*value);
}

boost::json::array text_array(const std::vector<std::string>& texts) {
  boost::json::array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

}  // namespace

void compute_identities(Unit& unit) {
  const Fingerprint& f = unit.fingerprint;
  unit.exact_id = util::short_digest({unit.manifest_dir, f.compiler, f.target, f.profile, f.features, f.rustflags,
                                      f.environment, f.source, f.generated, f.dependencies, unit.package, unit.version,
                                      unit.source, unit.crate_name, unit.kind, unit.mode});
  unit.portable_id =
      util::short_digest({unit.stem, f.compiler, f.target, f.profile, f.features, f.rustflags, f.source, f.generated,
                          unit.package, unit.version, unit.source, unit.crate_name, unit.kind, unit.mode});
  // Registry and git packages keep their key wherever they are unpacked;
  // a path package is the directory it lives in.
  std::string_view path_dir = unit.source == "path" ? std::string_view(unit.manifest_dir) : std::string_view();
  unit.logical_key = util::short_digest(
      {path_dir, f.target, unit.package, unit.version, unit.source, unit.crate_name, unit.kind, unit.mode});
}

boost::json::object serialize_fingerprint(const Fingerprint& fingerprint) {
  boost::json::object out;
  out.reserve(9);
  for_each_component(fingerprint, [&](std::string_view name, const std::string& text) { out[name] = text; });
  return out;
}

boost::json::object serialize_fingerprint(const StoredFingerprint& fingerprint) {
  boost::json::object out;
  out.reserve(9);
  for_each_component(fingerprint, [&](std::string_view name, const std::optional<std::string>& text) {
    out[name] = util::text_or_null(text);
  });
  return out;
}

StoredFingerprint parse_fingerprint(const boost::json::value* value) {
  StoredFingerprint fingerprint;
  const auto* object = value ? value->if_object() : nullptr;
  if (!object) return fingerprint;
  for_each_component(fingerprint, [&](std::string_view name, std::optional<std::string>& text) {
    text = util::optional_text(object->if_contains(name));
  });
  return fingerprint;
}

StoredFingerprint stored_fingerprint(const Fingerprint& f) {
  return {f.compiler,    f.target, f.profile,   f.features,    f.rustflags,
          f.environment, f.source, f.generated, f.dependencies};
}

boost::json::object serialize_unit(const Unit& unit) {
  boost::json::object out;
  out.reserve(34);
  out["id"] = unit.id;
  out["stem"] = unit.stem;
  out["package"] = unit.package;
  out["version"] = unit.version;
  out["source"] = unit.source;
  out["manifest_dir"] = unit.manifest_dir;
  out["crate_name"] = unit.crate_name;
  out["kind"] = unit.kind;
  out["crate_types"] = text_array(unit.crate_types);
  out["mode"] = unit.mode;
  out["target"] = optional_value(unit.target);
  out["role"] = unit.role;
  out["primary"] = unit.primary;
  out["features"] = text_array(unit.features);
  out["freshness"] = unit.freshness;
  out["start_wall_ns"] = optional_value(unit.start_wall_ns);
  out["duration_ns"] = optional_value(unit.duration_ns);
  out["rmeta_ready_ns"] = optional_value(unit.rmeta_ready_ns);
  out["cpu_ns"] = optional_value(unit.cpu_ns);
  out["max_rss_bytes"] = optional_value(unit.max_rss_bytes);
  out["output_bytes"] = optional_value(unit.output_bytes);
  out["out_dir"] = unit.out_dir;
  out["build_out_dir"] = optional_value(unit.build_out_dir);
  out["incremental"] = unit.incremental;
  out["links"] = unit.links;
  boost::json::object codegen;
  for (const auto& [key, setting] : unit.codegen) codegen[key] = setting;
  out["codegen"] = std::move(codegen);
  out["linker"] = optional_value(unit.linker);
  out["cacheability"] = unit.cacheability;
  out["artifact_cache"] = optional_value(unit.artifact_cache);
  out["on_critical_path"] = unit.on_critical_path;
  out["fingerprint"] = serialize_fingerprint(unit.fingerprint);
  out["exact_id"] = unit.exact_id;
  out["portable_id"] = unit.portable_id;
  out["logical_key"] = unit.logical_key;
  return out;
}

}  // namespace store
