#include "render/render.hpp"

#include <utility>

#include <fmt/format.h>

#include "render/members.hpp"
#include "render/sections.hpp"
#include "render/value_text.hpp"
#include "store/run_report.hpp"

namespace render {
namespace {

// The outcome of the run: its exit code, else the signal that ended Cargo.
std::string outcome_text(const store::RunSummary& run) {
  if (run.cargo_exit_code) return fmt::format("exit {}", *run.cargo_exit_code);
  if (run.signal) return fmt::format("signal {}", *run.signal);
  return "unknown";
}

std::string command_text(const store::RunSummary& run) {
  std::string joined = join_values(run.command.argv_redacted);
  std::string out;
  out.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined.compare(i, 2, ", ") == 0) {
      out += ' ';
      ++i;
    } else {
      out += joined[i];
    }
  }
  return out;
}

void section_text(const boost::json::value& document, std::string_view key, std::string& out, const SectionView& view) {
  if (key == "summary")
    run_summary_text(document, out);
  else if (key == "timing")
    timing_section_text(document, out, view);
  else if (key == "rebuilds")
    rebuilds_section_text(document, out, view);
  else if (key == "duplication")
    duplication_section_text(document, out, view);
  else if (key == "scripts")
    build_scripts_section_text(document, out);
  else if (key == "proc-macros")
    proc_macros_section_text(document, out);
  else if (key == "codegen")
    codegen_section_text(document, out);
  else if (key == "cache")
    compiler_cache_section_text(document, out);
  else if (key == "storage")
    storage_section_text(document, out, view);
  else if (key == "recommendations")
    recommendations_section_text(member(document, "recommendations"), out);
}

}  // namespace

std::string analysis_report_text(const boost::json::value& document, std::span<const std::string_view> keys,
                                 const SectionView& view) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += '\n';
    section_text(document, keys[i], out, view);
  }
  return out;
}

void run_summary_text(const boost::json::value& document, std::string& out) {
  const auto run = store::run_of(document);
  const auto metrics = store::metrics_of(document);
  out += fmt::format("Run {}  ({})\n", run.id, run.started_at.value_or(""));
  out += fmt::format("  command      {}\n", command_text(run));
  out += fmt::format("  result       {} ({})\n", run.state.value_or(""), outcome_text(run));
  out += fmt::format("  toolchain    {} / {}\n", value_text(member(document, "toolchain.rustc_version")),
                     value_text(member(document, "toolchain.cargo_version")));
  out += fmt::format("  upstream     {} ({})\n", member_text(run.upstream, "path"), member_text(run.upstream, "rule"));
  out += fmt::format("  wall time    {}\n", format_duration_ns(metrics.wall_time_ns));
  out += fmt::format("  critical path {}   (sum of unit time {}, parallelism {})\n",
                     format_duration_ns(metrics.critical_path_ns), format_duration_ns(metrics.sum_unit_time_ns),
                     value_text(metrics.average_parallelism));
  out += fmt::format("  units        {} compiled, {} restored from the artifact cache, {} fresh, {} observed\n",
                     value_text(metrics.units_compiled), value_text(metrics.units_restored),
                     value_text(metrics.units_fresh), value_text(metrics.units_observed));
  if (metrics.build_script_compiler_invocations.value_or(0) != 0)
    out += fmt::format("  script probes {} compiler invocation(s) started by build scripts, {}\n",
                       value_text(metrics.build_script_compiler_invocations),
                       format_duration_ns(metrics.build_script_compiler_time_ns));
  out += fmt::format("  artifacts    {} allocated\n", format_bytes(metrics.artifact_allocated_bytes));
  const auto notes = store::notes_of(document);
  if (!notes.notes.empty()) {
    out += "  unavailable:\n";
    for (const auto& [name, reason] : notes.notes) out += fmt::format("    {}: {}\n", name, value_text(reason));
  }
}

std::string_view section_title(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
      {"timing", "Timing"},
      {"rebuilds", "Rebuild reasons"},
      {"duplication", "Duplication"},
      {"scripts", "Build scripts"},
      {"proc-macros", "Procedural macros"},
      {"codegen", "Codegen and linking"},
      {"cache", "Compiler cache"},
      {"storage", "Storage"},
      {"recommendations", "Recommendations"},
  };
  for (const auto& [known, title] : kTitles)
    if (known == key) return title;
  return key;
}

}  // namespace render
