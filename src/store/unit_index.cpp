/*
 * Converts unit-index records to and from their JSON form. `unit_entry_of` builds an entry from a
 * finished `Unit`, the serializers write members in a fixed order, and the parsers read them back
 * leniently through util helpers that turn a missing or mistyped value into absent, empty or
 * false. The three per-key maps of `UnitIndex` are `KeyedMembers`, so writing walks keys in stored
 * order and parsing appends keys in file order. Rebuild-row members and build-script histories
 * stay raw JSON values and are copied in both directions without being interpreted.
 */
#include "store/unit_index.hpp"

#include <boost/json/array.hpp>

#include "util/json_fields.hpp"

namespace store {

namespace json = boost::json;

namespace {

// Each member of "inputs" should be [IDENTITY, MTIME_NS]. A value that is not an array, or is an
// empty one, leaves both parts absent, and a one-element array leaves the time absent. Such a
// member still gets an entry under its path, so no stored key is lost.
std::map<std::string, StoredInput> inputs_of(const json::value* value) {
  std::map<std::string, StoredInput> inputs;
  // A null pointer or a value that is not an object yields an empty map.
  if (const auto* object = value ? value->if_object() : nullptr)
    for (const auto& member : *object) {
      StoredInput input;
      if (const auto* pair = member.value().if_array(); pair && !pair->empty()) {
        input.identity = util::optional_text(&(*pair)[0]);
        if (pair->size() > 1) input.mtime_ns = util::unsigned_of(&(*pair)[1]);
      }
      inputs.emplace(member.key(), std::move(input));
    }
  return inputs;
}

}  // namespace

// `wall_ns` and `last_used_ns` both start at the run's start time. Only `local_inputs` reach the
// entry; `generated_inputs`, `externs` and `env_rows` are not carried.
UnitEntry unit_entry_of(const Unit& unit, std::string_view run, std::uint64_t start_ns) {
  UnitEntry entry;
  entry.exact_id = unit.exact_id;
  entry.portable_id = unit.portable_id;
  entry.stem = unit.stem;
  entry.out_dir = unit.out_dir;
  entry.run = run;
  entry.wall_ns = start_ns;
  entry.last_used_ns = start_ns;
  entry.dur_ns = unit.duration_ns;
  entry.bytes = unit.output_bytes;
  entry.package = unit.package;
  entry.version = unit.version;
  entry.source = unit.source;
  entry.manifest_dir = unit.manifest_dir;
  entry.crate_name = unit.crate_name;
  entry.kind = unit.kind;
  entry.mode = unit.mode;
  entry.role = unit.role;
  entry.target = unit.target;
  entry.features = unit.features;
  // `Unit::codegen` is a `std::map`, so the settings come out sorted by name, and that sorted
  // order is what gets stored.
  entry.codegen.assign(unit.codegen.begin(), unit.codegen.end());
  entry.incremental = unit.incremental;
  entry.fingerprint = stored_fingerprint(unit.fingerprint);
  // Each local input keeps only its identity and time, keyed by its path.
  for (const auto& [path, input] : unit.local_inputs) entry.inputs[path] = {input.identity, input.mtime_ns};
  return entry;
}

json::object serialize_unit_entry(const UnitEntry& entry) {
  json::object out;
  // 23 is the number of members written below, so the object never regrows while it is filled.
  out.reserve(23);
  out["exact_id"] = util::text_or_null(entry.exact_id);
  out["portable_id"] = util::text_or_null(entry.portable_id);
  out["stem"] = util::text_or_null(entry.stem);
  // Plain-string members are always written as text, even when empty; only optionals can become
  // null.
  out["out_dir"] = entry.out_dir;
  out["run"] = entry.run;
  out["wall_ns"] = util::number_or_null(entry.wall_ns);
  out["last_used_ns"] = util::number_or_null(entry.last_used_ns);
  out["dur_ns"] = util::number_or_null(entry.dur_ns);
  out["bytes"] = util::number_or_null(entry.bytes);
  out["package"] = entry.package;
  out["version"] = entry.version;
  out["source"] = entry.source;
  out["manifest_dir"] = entry.manifest_dir;
  out["crate_name"] = entry.crate_name;
  out["kind"] = entry.kind;
  out["mode"] = entry.mode;
  out["role"] = entry.role;
  out["target"] = util::text_or_null(entry.target);
  out["features"] = json::array(entry.features.begin(), entry.features.end());
  out["codegen"] = serialize_unit_codegen(entry.codegen);
  out["incremental"] = entry.incremental;
  out["fingerprint"] = serialize_fingerprint(entry.fingerprint);
  json::object inputs;
  for (const auto& [path, input] : entry.inputs)
    inputs[path] = json::array{util::text_or_null(input.identity), util::number_or_null(input.mtime_ns)};
  out["inputs"] = std::move(inputs);
  return out;
}

// Members are looked up by name, so their order in the stored object does not matter on read.
UnitEntry parse_unit_entry(const json::object& entry) {
  UnitEntry out;
  auto text = [&](std::string_view name) { return util::text_or_empty(entry, name); };
  auto optional_text = [&](std::string_view name) { return util::optional_text(entry.if_contains(name)); };
  auto number = [&](std::string_view name) { return util::unsigned_member(entry, name); };
  out.exact_id = optional_text("exact_id");
  out.portable_id = optional_text("portable_id");
  out.stem = optional_text("stem");
  out.out_dir = text("out_dir");
  out.run = text("run");
  out.wall_ns = number("wall_ns");
  out.last_used_ns = number("last_used_ns");
  out.dur_ns = number("dur_ns");
  out.bytes = number("bytes");
  out.package = text("package");
  out.version = text("version");
  out.source = text("source");
  out.manifest_dir = text("manifest_dir");
  out.crate_name = text("crate_name");
  out.kind = text("kind");
  out.mode = text("mode");
  out.role = text("role");
  out.target = optional_text("target");
  // When the helper yields no list, the features read as an empty vector.
  out.features = util::optional_texts(entry.if_contains("features")).value_or(std::vector<std::string>{});
  out.codegen = parse_unit_codegen(entry.if_contains("codegen"));
  // A flag reads as true only when `util::is_true` accepts the stored value; anything else, a
  // missing member included, reads as false.
  out.incremental = util::is_true(entry, "incremental");
  out.fingerprint = parse_fingerprint(entry.if_contains("fingerprint"));
  out.inputs = inputs_of(entry.if_contains("inputs"));
  return out;
}

json::object serialize(const UnitIndex& index) {
  json::object out;
  // The version is written first, and the three maps follow in the order the header lists.
  out["version"] = 1;
  out["last_clean_wall_ns"] = util::number_or_null(index.last_clean_wall_ns);
  json::object units;
  for (const auto& [key, entries] : index.units) {
    json::array list;
    list.reserve(entries.size());
    for (const auto& entry : entries) list.emplace_back(serialize_unit_entry(entry));
    units[key] = std::move(list);
  }
  out["units"] = std::move(units);
  json::object log;
  for (const auto& [key, entries] : index.rebuild_log) {
    json::array list;
    for (const auto& entry : entries)
      list.emplace_back(json::object{{"run", util::text_or_null(entry.run)},
                                     {"reason", entry.reason},
                                     {"cost_ns", entry.cost_ns},
                                     {"unit", entry.unit},
                                     {"kind", entry.kind}});
    log[key] = std::move(list);
  }
  out["rebuild_log"] = std::move(log);
  json::object scripts;
  for (const auto& [key, history] : index.build_scripts) scripts[key] = history;
  out["build_scripts"] = std::move(scripts);
  return out;
}

UnitIndex parse_unit_index(const json::value& value) {
  // A missing member, or one that is not an object, gives null here, so the loops over it visit
  // nothing.
  auto object_of = [&](std::string_view name) {
    const auto* member = util::member_of(&value, name);
    return member ? member->if_object() : nullptr;
  };
  // Only keys whose value is an array are visited. A key holding any other value is dropped
  // entirely, unlike a list element that is not an object, which is still kept as an empty entry.
  auto each_list = [&](std::string_view name, auto&& visit) {
    if (const auto* members = object_of(name))
      for (const auto& member : *members)
        if (const auto* list = member.value().if_array()) visit(member.key(), *list);
  };
  UnitIndex index;
  index.last_clean_wall_ns = util::unsigned_of(util::member_of(&value, "last_clean_wall_ns"));
  each_list("units", [&](std::string_view key, const json::array& list) {
    // The key is created even for an empty list, so a key holding [] survives a round trip.
    auto& entries = index.units[key];
    // `object_or_empty` turns a non-object element into an entry with every member absent, which
    // keeps the entry count equal to the list length.
    for (const auto& element : list) entries.push_back(parse_unit_entry(util::object_or_empty(&element)));
  });
  each_list("rebuild_log", [&](std::string_view key, const json::array& list) {
    auto& entries = index.rebuild_log[key];
    for (const auto& element : list) {
      const auto& members = util::object_or_empty(&element);
      // Only the run is checked as text; the other row members are copied as JSON values, whatever
      // their type.
      entries.push_back({util::optional_text(members.if_contains("run")), util::member_copy(members, "reason"),
                         util::member_copy(members, "cost_ns"), util::member_copy(members, "unit"),
                         util::member_copy(members, "kind")});
    }
  });
  if (const auto* scripts = object_of("build_scripts"))
    for (const auto& member : *scripts) index.build_scripts[member.key()] = member.value();
  return index;
}

}  // namespace store
