/*
 * Converts a benchmark record and its nested parts to and from Boost.JSON objects. Each part has a
 * serialize overload and a matching parser: parse_benchmark_record calls the parsers for scenario,
 * request, samples, excluded runs and mutation, and serialize(BenchmarkRecord) calls the serialize
 * overloads in the same member order. Every parser starts from a default-constructed struct and
 * fills only what the JSON holds, so a non-object input gives the defaults rather than an error.
 * Scenario, request and mutation are written as null when absent, and read back as absent when
 * their member is not an object.
 */
#include "store/benchmark_record.hpp"

#include <boost/json/array.hpp>

#include "util/json_fields.hpp"

namespace store {
namespace {

namespace json = boost::json;

// Returns the member only when it exists and is an object; a missing member and one of another
// type (null, array, text) both give nullptr, which callers use to leave the optional field empty.
const json::object* object_member(const json::object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value ? value->if_object() : nullptr;
}

// Like object_member but for arrays: a missing or non-array member gives nullptr, so the caller's
// loop never runs and its vector stays empty.
const json::array* array_member(const json::object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value ? value->if_array() : nullptr;
}

// Overlays and env are always written as arrays, possibly empty, unlike the record's command,
// which may be null.
json::object serialize(const BenchmarkScenarioRecord& scenario) {
  json::object object;
  object["name"] = scenario.name;
  object["cache_state"] = scenario.cache_state;
  object["label"] = scenario.label;
  object["overlays"] = util::texts_array(scenario.overlays);
  object["env"] = util::texts_array(scenario.env);
  return object;
}

// When optional_texts gives nothing for overlays or env, the list becomes empty rather than
// absent, so a parsed scenario always has both lists.
BenchmarkScenarioRecord parse_scenario(const json::object& object) {
  auto texts = [&](std::string_view name) {
    return util::optional_texts(object.if_contains(name)).value_or(std::vector<std::string>());
  };
  // The braces fill BenchmarkScenarioRecord in declaration order (name, cache_state, label,
  // overlays, env); reordering the struct's fields would silently swap these values.
  return {util::text_or_empty(object, "name"), util::text_or_empty(object, "cache_state"),
          util::text_or_empty(object, "label"), texts("overlays"), texts("env")};
}

// Only timeout_ns goes through number_or_null, so an absent timeout is written as null while
// repetitions and warmups are always numbers.
json::object serialize(const BenchmarkRequest& requested) {
  return {{"repetitions", requested.repetitions},
          {"warmups", requested.warmups},
          {"timeout_ns", util::number_or_null(requested.timeout_ns)}};
}

// Repetitions and warmups fall back to 0, but timeout_ns keeps the optional from unsigned_member,
// so it can stay absent.
BenchmarkRequest parse_request(const json::object& object) {
  return {util::unsigned_member(object, "repetitions").value_or(0),
          util::unsigned_member(object, "warmups").value_or(0), util::unsigned_member(object, "timeout_ns")};
}

// An element that is not an object becomes a run whose three members are JSON null; otherwise each
// member is copied as a JSON value of whatever type it has, not converted to text.
ExcludedRun parse_excluded_run(const json::value& value) {
  const auto* object = value.if_object();
  if (!object) return {nullptr, nullptr, nullptr};
  return {util::member_copy(*object, "run_id"), util::member_copy(*object, "rustc_version"),
          util::member_copy(*object, "machine_class")};
}

// An empty restore_error is written as null, so the object always has three keys.
json::object serialize(const BenchmarkMutation& mutation) {
  return {{"file", mutation.file},
          {"restored", mutation.restored},
          {"restore_error", util::text_or_null(mutation.restore_error)}};
}

BenchmarkMutation parse_mutation(const json::object& object) {
  return {util::text_or_empty(object, "file"), util::is_true(object, "restored"),
          util::optional_text(object.if_contains("restore_error"))};
}

}  // namespace

// The three values are written as they were kept, whatever their JSON types.
json::object serialize(const ExcludedRun& run) {
  return {{"run_id", run.run_id}, {"rustc_version", run.rustc_version}, {"machine_class", run.machine_class}};
}

// Every optional member is written, as null when empty, so each sample object has the same eight
// keys.
json::object serialize(const BenchmarkSample& sample) {
  json::object object;
  object["run_id"] = util::text_or_null(sample.run_id);
  object["phase"] = util::text_or_null(sample.phase);
  object["iteration"] = util::number_or_null(sample.iteration);
  object["wall_time_ns"] = util::number_or_null(sample.wall_time_ns);
  object["exit_code"] = util::number_or_null(sample.exit_code);
  object["signal"] = util::number_or_null(sample.signal);
  object["valid"] = sample.valid;
  object["invalid_reason"] = util::text_or_null(sample.invalid_reason);
  return object;
}

// A non-object value returns the default sample: all optionals empty and valid false.
BenchmarkSample parse_benchmark_sample(const json::value& value) {
  BenchmarkSample sample;
  const auto* object = value.if_object();
  if (!object) return sample;
  sample.run_id = util::optional_text(object->if_contains("run_id"));
  sample.phase = util::optional_text(object->if_contains("phase"));
  // Iteration and wall time are read as unsigned, exit code and signal as signed, so a negative
  // exit code is not read as a missing value by the unsigned reader.
  sample.iteration = util::unsigned_member(*object, "iteration");
  sample.wall_time_ns = util::unsigned_member(*object, "wall_time_ns");
  sample.exit_code = util::signed_of(object->if_contains("exit_code"));
  sample.signal = util::signed_of(object->if_contains("signal"));
  sample.valid = util::is_true(*object, "valid");
  sample.invalid_reason = util::optional_text(object->if_contains("invalid_reason"));
  return sample;
}

// Members are inserted in the order the header documents, and Boost.JSON objects keep insertion
// order, so the written file follows it. The runs and excluded lists are always arrays, possibly
// empty.
json::object serialize(const BenchmarkRecord& record) {
  json::object object;
  object["schema_version"] = record.schema_version;
  object["id"] = record.id;
  object["kind"] = record.kind;
  object["state"] = record.state;
  object["failure"] = util::text_or_null(record.failure);
  // Both branches are wrapped in json::value so the conditional has a single type; an absent
  // scenario becomes null.
  object["scenario"] = record.scenario ? json::value(serialize(*record.scenario)) : json::value(nullptr);
  object["command"] = util::texts_or_null(record.command);
  object["build_directory"] = record.build_directory;
  object["requested"] = record.requested ? json::value(serialize(*record.requested)) : json::value(nullptr);
  json::array runs;
  for (const auto& sample : record.runs) runs.emplace_back(serialize(sample));
  object["runs"] = std::move(runs);
  object["samples_valid"] = util::number_or_null(record.samples_valid);
  object["samples_discarded"] = util::number_or_null(record.samples_discarded);
  json::array excluded;
  for (const auto& run : record.excluded_heterogeneous) excluded.emplace_back(serialize(run));
  object["excluded_heterogeneous"] = std::move(excluded);
  object["mutation"] = record.mutation ? json::value(serialize(*record.mutation)) : json::value(nullptr);
  object["summary"] = record.summary;
  return object;
}

// Starting from a default record means schema_version "1.0" and kind "benchmark" remain when those
// members are missing or not text.
BenchmarkRecord parse_benchmark_record(const json::value& value) {
  BenchmarkRecord record;
  const auto* object = value.if_object();
  if (!object) return record;
  // The default is only overwritten when optional_text finds a value, unlike id, state and
  // build_directory, which go through text_or_empty.
  if (auto version = util::optional_text(object->if_contains("schema_version"))) record.schema_version = *version;
  record.id = util::text_or_empty(*object, "id");
  if (auto kind = util::optional_text(object->if_contains("kind"))) record.kind = *kind;
  record.state = util::text_or_empty(*object, "state");
  record.failure = util::optional_text(object->if_contains("failure"));
  // A scenario, requested or mutation member that is null or not an object leaves the field
  // absent; this is how the nulls written by serialize read back.
  if (const auto* scenario = object_member(*object, "scenario")) record.scenario = parse_scenario(*scenario);
  record.command = util::optional_texts(object->if_contains("command"));
  record.build_directory = util::text_or_empty(*object, "build_directory");
  if (const auto* requested = object_member(*object, "requested")) record.requested = parse_request(*requested);
  // Each element is parsed on its own, so a non-object element adds a default sample rather than
  // stopping the loop.
  if (const auto* runs = array_member(*object, "runs"))
    for (const auto& sample : *runs) record.runs.push_back(parse_benchmark_sample(sample));
  record.samples_valid = util::unsigned_member(*object, "samples_valid");
  record.samples_discarded = util::unsigned_member(*object, "samples_discarded");
  if (const auto* excluded = array_member(*object, "excluded_heterogeneous"))
    for (const auto& run : *excluded) record.excluded_heterogeneous.push_back(parse_excluded_run(run));
  if (const auto* mutation = object_member(*object, "mutation")) record.mutation = parse_mutation(*mutation);
  // The summary is copied as a JSON value and not interpreted here.
  record.summary = util::member_copy(*object, "summary");
  return record;
}

}  // namespace store
