#include "waste/build_scripts.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"
#include "waste/unit_index.hpp"

namespace waste {

namespace json = boost::json;

namespace {

bool is_true(const json::object& record, std::string_view name) {
  const auto* value = record.if_contains(name);
  return value && value->is_bool() && value->get_bool();
}

std::string text_or_empty(const json::object& record, std::string_view name) {
  const auto* value = record.if_contains(name);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

json::object new_history() { return json::object{{"runs", 0}, {"total_ns", 0}, {"runs_without_directives", 0}}; }

// A member that holds no unsigned integer starts again from 0.
void add_to(json::object& history, std::string_view name, std::uint64_t amount) {
  const std::uint64_t before = util::json_u64_field(history, name).value_or(0);
  history[name] = util::saturating_add(before, amount);
}

// A hand-edited index may hold something else there; the history needs an
// object to be written back into.
json::object& scripts_member(json::value& index) {
  if (!index.is_object()) index = empty_unit_index();
  json::value& scripts = index.as_object()["build_scripts"];
  if (!scripts.is_object()) scripts = json::object();
  return scripts.as_object();
}

}  // namespace

void build_scripts_section(std::vector<json::object>& records, json::value& index) {
  for (auto& record : records) {
    const std::string key = fmt::format("{}@{}", text_or_empty(record, "package"), text_or_empty(record, "version"));
    const json::value* stored = build_script_history(index, key);
    json::object history = stored && stored->is_object() ? stored->get_object() : new_history();
    const bool ran = is_true(record, "ran_in_session");
    const bool directives = is_true(record, "has_rerun_directives");
    if (ran) {
      add_to(history, "runs", 1);
      add_to(history, "total_ns", util::json_u64_field(record, "duration_ns").value_or(0));
      if (!directives) add_to(history, "runs_without_directives", 1);
    }
    const auto without = util::json_u64_field(history, "runs_without_directives");
    const char* state = !ran                                                          ? "not-run"
                        : without && *without >= kOverInvalidationRuns && !directives ? "over-invalidating-candidate"
                                                                                      : "observed";
    record["state"] = state;
    record["history"] = history;
    scripts_member(index)[key] = std::move(history);
  }
}

}  // namespace waste
