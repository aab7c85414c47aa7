#include "render/benchmark_text.hpp"

#include <fmt/format.h>

#include "render/members.hpp"
#include "render/text_table.hpp"
#include "render/value_text.hpp"
#include "store/benchmark_record.hpp"
#include "util/json_fields.hpp"
#include "util/strings.hpp"

namespace render {

namespace json = boost::json;

namespace {

// The arguments as one command line: the list text with its ", " separators
// turned into blanks.
std::string command_line(const json::value& command) {
  std::string joined = join_values(command);
  std::string line;
  line.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size(); ++i) {
    line += joined[i];
    if (joined[i] == ',' && i + 1 < joined.size() && joined[i + 1] == ' ') line.pop_back();
  }
  return line;
}

std::vector<TableRow> run_rows(const std::vector<store::BenchmarkSample>& runs) {
  std::vector<TableRow> rows;
  for (const auto& run : runs)
    rows.push_back({run.phase.value_or(""), value_text(util::number_or_null(run.iteration)),
                    format_duration_ns(util::number_or_null(run.wall_time_ns)),
                    run.valid ? "valid" : "INVALID: " + run.invalid_reason.value_or(""), run.run_id.value_or("")});
  return rows;
}

}  // namespace

std::string benchmark_result_text(const json::value& stored) {
  const auto record = store::parse_benchmark_record(stored);
  const auto scenario = record.scenario.value_or(store::BenchmarkScenarioRecord{});
  std::string out = fmt::format("Benchmark {}  scenario {} ({}): {}\n", record.id, scenario.name, scenario.cache_state,
                                util::ascii_upper(record.state));
  if (record.failure) out += fmt::format("  failure: {}\n", *record.failure);
  out += fmt::format("  command: {}\n", command_line(util::texts_or_null(record.command)));
  text_table(out, {"PHASE", "#", "WALL", "SAMPLE", "RUN"}, run_rows(record.runs));

  if (const auto& wall = member(record.summary, "distributions.wall_time_ns"); wall.is_object()) {
    out += fmt::format("  wall time: median {}  (min {}, max {}, stddev {}, n={})\n",
                       format_duration_ns(member(wall, "median")), format_duration_ns(member(wall, "min")),
                       format_duration_ns(member(wall, "max")), format_duration_ns(member(wall, "stddev")),
                       value_text(member(wall, "n")));
    out += fmt::format("  critical path (median): {}   units compiled (median): {}\n",
                       format_duration_ns(member(record.summary, "metrics.critical_path_ns")),
                       value_text(member(record.summary, "metrics.units_compiled")));
  }
  out += fmt::format("  samples: {} valid, {} discarded\n", value_text(util::number_or_null(record.samples_valid)),
                     value_text(util::number_or_null(record.samples_discarded)));
  if (record.mutation)
    out += fmt::format("  synthetic edit: {}, {}\n", record.mutation->file,
                       record.mutation->restored ? "restored" : "NOT RESTORED");
  return out;
}

}  // namespace render
