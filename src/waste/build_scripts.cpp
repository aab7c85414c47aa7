#include "waste/build_scripts.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"

namespace waste {

namespace json = boost::json;

namespace {

json::object new_history() { return json::object{{"runs", 0}, {"total_ns", 0}, {"runs_without_directives", 0}}; }

// A member that holds no unsigned integer starts again from 0.
void add_to(json::object& history, std::string_view name, std::uint64_t amount) {
  const std::uint64_t before = util::json_u64_field(history, name).value_or(0);
  history[name] = util::saturating_add(before, amount);
}

}  // namespace

void build_scripts_section(std::vector<json::object>& records, store::UnitIndex& index) {
  for (auto& record : records) {
    const std::string key =
        fmt::format("{}@{}", util::text_or_empty(record, "package"), util::text_or_empty(record, "version"));
    const json::value* stored = index.build_scripts.find(key);
    json::object history = stored && stored->is_object() ? stored->get_object() : new_history();
    const bool ran = util::is_true(record, "ran_in_session");
    const bool directives = util::is_true(record, "has_rerun_directives");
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
    index.build_scripts[key] = std::move(history);
  }
}

}  // namespace waste
