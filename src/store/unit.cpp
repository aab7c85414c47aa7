/*
 * Derives a unit's three identity digests and converts units and their fingerprints to and from
 * JSON. stored_unit flattens a live Unit into a StoredUnit: features become a JSON array and each
 * fingerprint component becomes optional. serialize_unit writes a StoredUnit, and the Unit
 * overload goes through stored_unit, so both overloads write the same members. parse_unit reads
 * each member back and gives a default for any that is missing. compute_identities must run after
 * the unit's fields and fingerprint are filled, because each id is a digest of them.
 */
#include "store/unit.hpp"

#include <boost/json/array.hpp>

#include "util/json_fields.hpp"
#include "util/sha256.hpp"

namespace store {

namespace json = boost::json;

// Each digest depends on the order of its inputs, so reordering a list changes every id and breaks
// matches with ids already stored. exact_id covers manifest_dir, environment and dependencies.
// portable_id uses stem in place of manifest_dir and leaves out environment and dependencies.
// logical_key takes only target from the fingerprint.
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
  // Sized for the nine fingerprint components that stored_fingerprint copies.
  out.reserve(9);
  for_each_component(fingerprint, [&](std::string_view name, const std::string& text) { out[name] = text; });
  return out;
}

// Empty components are written as JSON null, not as empty strings.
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
  // A null pointer or a non-object value gives a fingerprint with every component empty.
  const auto* object = value ? value->if_object() : nullptr;
  if (!object) return fingerprint;
  for_each_component(fingerprint, [&](std::string_view name, std::optional<std::string>& text) {
    text = util::optional_text(object->if_contains(name));
  });
  return fingerprint;
}

StoredFingerprint stored_fingerprint(const Fingerprint& f) {
  // Positional initialization: it relies on StoredFingerprint declaring its nine members in this
  // order.
  return {f.compiler,    f.target, f.profile,   f.features,    f.rustflags,
          f.environment, f.source, f.generated, f.dependencies};
}

UnitCodegen parse_unit_codegen(const json::value* value) {
  UnitCodegen settings;
  if (const auto* object = value ? value->if_object() : nullptr)
    for (const auto& member : *object) settings.emplace_back(member.key(), util::text_or_empty(&member.value()));
  return settings;
}

json::object serialize_unit_codegen(const UnitCodegen& settings) {
  json::object out;
  // A repeated setting name overwrites the earlier value, so the last one wins.
  for (const auto& [name, setting] : settings) out[name] = setting;
  return out;
}

StoredUnit stored_unit(const Unit& unit) {
  // Positional aggregate initialization: each value must sit where StoredUnit declares its member,
  // or values would land in the wrong fields.
  return {unit.id,
          unit.stem,
          unit.package,
          unit.version,
          unit.source,
          unit.manifest_dir,
          unit.crate_name,
          unit.kind,
          unit.crate_types,
          unit.mode,
          unit.target,
          unit.role,
          unit.primary,
          util::texts_array(unit.features),
          unit.freshness,
          unit.start_wall_ns,
          unit.duration_ns,
          unit.rmeta_ready_ns,
          unit.cpu_ns,
          unit.max_rss_bytes,
          unit.output_bytes,
          unit.out_dir,
          unit.build_out_dir,
          unit.incremental,
          unit.links,
          UnitCodegen(unit.codegen.begin(), unit.codegen.end()),
          unit.linker,
          unit.cacheability,
          unit.artifact_cache,
          unit.on_critical_path,
          stored_fingerprint(unit.fingerprint),
          unit.exact_id,
          unit.portable_id,
          unit.logical_key};
}

json::object serialize_unit(const StoredUnit& unit) {
  json::object out;
  // Reserves exactly the 34 members written below; add to the count when adding a member.
  out.reserve(34);
  out["id"] = unit.id;
  out["stem"] = unit.stem;
  out["package"] = unit.package;
  out["version"] = unit.version;
  out["source"] = unit.source;
  out["manifest_dir"] = unit.manifest_dir;
  out["crate_name"] = unit.crate_name;
  out["kind"] = unit.kind;
  out["crate_types"] = util::texts_array(unit.crate_types);
  out["mode"] = unit.mode;
  out["target"] = util::text_or_null(unit.target);
  out["role"] = unit.role;
  out["primary"] = unit.primary;
  out["features"] = unit.features;
  out["freshness"] = unit.freshness;
  out["start_wall_ns"] = util::number_or_null(unit.start_wall_ns);
  out["duration_ns"] = util::number_or_null(unit.duration_ns);
  out["rmeta_ready_ns"] = util::number_or_null(unit.rmeta_ready_ns);
  out["cpu_ns"] = util::number_or_null(unit.cpu_ns);
  out["max_rss_bytes"] = util::number_or_null(unit.max_rss_bytes);
  out["output_bytes"] = util::number_or_null(unit.output_bytes);
  out["out_dir"] = unit.out_dir;
  out["build_out_dir"] = util::text_or_null(unit.build_out_dir);
  out["incremental"] = unit.incremental;
  out["links"] = unit.links;
  out["codegen"] = serialize_unit_codegen(unit.codegen);
  out["linker"] = util::text_or_null(unit.linker);
  out["cacheability"] = unit.cacheability;
  out["artifact_cache"] = util::text_or_null(unit.artifact_cache);
  out["on_critical_path"] = unit.on_critical_path;
  out["fingerprint"] = serialize_fingerprint(unit.fingerprint);
  out["exact_id"] = unit.exact_id;
  out["portable_id"] = unit.portable_id;
  out["logical_key"] = unit.logical_key;
  return out;
}

json::object serialize_unit(const Unit& unit) { return serialize_unit(stored_unit(unit)); }

StoredUnit parse_unit(const json::value& value) {
  // A value that is not an object is read as an empty object, so every member takes its default.
  const auto& unit = util::object_or_empty(&value);
  auto text = [&](std::string_view name) { return util::text_or_empty(unit, name); };
  auto optional_text = [&](std::string_view name) { return util::optional_text(unit.if_contains(name)); };
  auto number = [&](std::string_view name) { return util::unsigned_member(unit, name); };
  auto flag = [&](std::string_view name) { return util::is_true(unit, name); };
  StoredUnit out;
  out.id = text("id");
  out.stem = text("stem");
  out.package = text("package");
  out.version = text("version");
  out.source = text("source");
  out.manifest_dir = text("manifest_dir");
  out.crate_name = text("crate_name");
  out.kind = text("kind");
  // A missing crate_types becomes an empty list rather than an empty optional.
  out.crate_types = util::optional_texts(unit.if_contains("crate_types")).value_or(std::vector<std::string>{});
  out.mode = text("mode");
  out.target = optional_text("target");
  out.role = text("role");
  out.primary = flag("primary");
  // features stays raw JSON, which mirrors how stored_unit stores it as an array.
  out.features = util::member_copy(unit, "features");
  out.freshness = text("freshness");
  out.start_wall_ns = number("start_wall_ns");
  out.duration_ns = number("duration_ns");
  out.rmeta_ready_ns = number("rmeta_ready_ns");
  out.cpu_ns = number("cpu_ns");
  out.max_rss_bytes = number("max_rss_bytes");
  out.output_bytes = number("output_bytes");
  out.out_dir = text("out_dir");
  out.build_out_dir = optional_text("build_out_dir");
  out.incremental = flag("incremental");
  out.links = flag("links");
  out.codegen = parse_unit_codegen(unit.if_contains("codegen"));
  out.linker = optional_text("linker");
  out.cacheability = text("cacheability");
  out.artifact_cache = optional_text("artifact_cache");
  out.on_critical_path = flag("on_critical_path");
  // The fingerprint components are read one by one as optional texts, so a missing fingerprint
  // object leaves all nine empty.
  out.fingerprint = parse_fingerprint(unit.if_contains("fingerprint"));
  out.exact_id = text("exact_id");
  out.portable_id = text("portable_id");
  out.logical_key = text("logical_key");
  return out;
}

}  // namespace store
