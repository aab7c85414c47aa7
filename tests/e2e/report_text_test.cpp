// The text of a real analysed run: `zelko report` whole, piped, into a file
// and on terminals of three widths; `zelko analyze` sections with their
// queries; and every member of the real report broken in turn.

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "linked_home.hpp"
#include "render/render.hpp"
#include "render/value_text.hpp"
#include "sccache_fixture.hpp"
#include "sections_workspace.hpp"
#include "tmux_pane.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The section of a report text that begins with `title`.
std::string section_of(const std::string& report, const std::string& title) {
  std::size_t start = report.find("\n\n" + title + "\n");
  if (start == std::string::npos) return {};
  start += 2;
  std::size_t end = report.find("\n\n", start);
  return report.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// The first cells (up to two blanks) of the rows of the table headed `header`.
std::vector<std::string> first_cells(const std::string& text, const std::string& header_start) {
  std::vector<std::string> cells;
  for (const auto& table : screen_tables(split_lines(text))) {
    if (!table.header.starts_with(header_start)) continue;
    for (const auto& row : table.rows) cells.push_back(row.substr(2, row.find("  ", 2) - 2));
  }
  return cells;
}

bool has_line(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex("(^|\n)" + pattern + "\n"));
}

// The diagnosis sections of the report's text against the run's records: the
// chains that pull each version in, a row per build script, the macros with
// the gap in their timing, the settings and linking tables, and the ranked
// recommendations with their gains.
void expect_diagnosis_sections(const std::string& text, const json::value& report) {
  const std::string duplication = section_of(text, "Duplication");
  EXPECT_NE(duplication.find("\n  cfg-if: necessary ("), std::string::npos) << duplication;
  EXPECT_TRUE(has_line(duplication, "    0\\.1\\.10     compile \\S+ +via a@0\\.1\\.0 -> cfg-if@0\\.1\\.10 \\[dev\\]"))
      << duplication;
  EXPECT_NE(duplication.find("\n  arrayvec: separate-sources ("), std::string::npos) << duplication;
  EXPECT_TRUE(has_line(duplication, "    0\\.7\\.2      compile \\S+ +via b@0\\.1\\.0 -> arrayvec@0\\.7\\.2"))
      << duplication;

  const std::string scripts = section_of(text, "Build scripts");
  ASSERT_TRUE(report.at("build_scripts").is_array());
  std::vector<std::string> labels;
  for (const auto& script : report.at("build_scripts").as_array()) labels.push_back(render::package_at_version(script));
  EXPECT_GE(labels.size(), 2u);  // a's and c's
  EXPECT_EQ(first_cells(scripts, "  PACKAGE "), labels) << scripts;
  EXPECT_TRUE(has_line(scripts, "  a@0\\.1\\.0 +ran +\\S+ +\\S+ +1 file, 0 env .*")) << scripts;

  const std::string macros = section_of(text, "Procedural macros");
  EXPECT_TRUE(has_line(macros, "  serde_derive@0\\.1\\.0 +compiled +.*")) << macros;
  EXPECT_TRUE(macros.ends_with("  Proc-macro execution timing\n    Unavailable: " +
                               util::json_str_field(report.at("proc_macros").at("unavailable"), "execution_time_ns") +
                               "\n"))
      << macros;

  const std::string codegen = section_of(text, "Codegen and linking");
  EXPECT_EQ(first_cells(codegen, "  CLASS ").size(), report.at("codegen").at("settings").as_array().size()) << codegen;
  EXPECT_TRUE(has_line(codegen, "  development +target +.*")) << codegen;
  EXPECT_TRUE(has_line(codegen, "  serde_derive +proc-macro +\\S+ +platform default +\\S+ [KM]iB")) << codegen;
  const auto& incremental = report.at("policy").at("incremental");
  EXPECT_TRUE(codegen.ends_with(
      fmt::format("  incremental: {}; {}\n    {}\n", util::json_str_field(incremental, "decision"),
                  util::json_str_field(incremental, "rationale"), util::json_str_field(incremental, "explanation"))))
      << codegen;

  const std::string recommendations = section_of(text, "Recommendations");
  ASSERT_TRUE(report.at("recommendations").is_array());
  bool measured = false;
  std::size_t number = 0;
  for (const auto& rec : report.at("recommendations").as_array()) {
    const std::string heading =
        fmt::format("\n  {}. {}\n     id {}   [{}]   confidence {}, risk {}, effort {}, ", ++number,
                    util::json_str_field(rec, "title"), util::json_str_field(rec, "id"),
                    util::json_str_field(rec, "category"), util::json_str_field(rec, "confidence"),
                    util::json_str_field(rec, "risk"), util::json_str_field(rec, "effort"));
    const auto found = recommendations.find(heading);
    ASSERT_NE(found, std::string::npos) << heading << "\n" << recommendations;
    const auto gain_at = found + heading.size();
    const std::string gain = recommendations.substr(gain_at, recommendations.find('\n', gain_at) - gain_at);
    const std::string kind = util::json_str_field(rec.at("impact"), "kind");
    if (kind == "measured" && util::json_path(rec, "impact.avoidable_time_ns")) {
      measured = true;
      EXPECT_TRUE(std::regex_match(gain, std::regex("measured: [0-9.ms]+ avoidable.*"))) << gain;
    } else if (kind != "measured" && kind != "modeled") {
      EXPECT_EQ(gain, "gain unknown (not measured)");
    }
  }
  EXPECT_TRUE(measured) << recommendations;
}

RunResult zelko_ok(const Home& h, const std::vector<std::string>& args) {
  auto result = h.zelko(args);
  EXPECT_EQ(result.code, 0) << testing::PrintToString(args) << "\n" << result.err;
  return result;
}

TEST(ReportText, ARealRunPipedIntoAFileAndOnTerminalsOfThreeWidths) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_sections_workspace(*h);
  // Three more members, so that more units are timed than the list shows.
  write_files(
      h->ws, {{"Cargo.toml", "[workspace]\nmembers = [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\"]\nresolver = \"2\"\n"}});
  for (const char* name : {"d", "e", "f"})
    write_files(h->ws / name, {{"Cargo.toml", lib_manifest(name)}, {"src/lib.rs", "pub fn f() {}\n"}});
  ASSERT_EQ(zelko_ok(*h, {"build", "--workspace", "--all-targets"}).code, 0);

  // The summary and nine sections in report order, one empty line apart.
  const std::string piped = zelko_ok(*h, {"report"}).out;
  ASSERT_TRUE(piped.starts_with("Run ")) << piped;
  std::size_t at = 0;
  for (std::string_view key : render::kReportSections) {
    if (key == "summary") continue;
    std::size_t title = piped.find("\n\n" + std::string(render::section_title(key)) + "\n", at);
    EXPECT_NE(title, std::string::npos) << key << "\n" << piped;
    at = title + 1;
  }
  EXPECT_EQ(piped.find("\n\n\n"), std::string::npos);
  EXPECT_FALSE(piped.ends_with("\n\n"));
  // The build scripts and procedural macros of this run, on narrow terminals.
  for (std::size_t columns : {60u, 80u})
    expect_tables_fit(tmux_screen(*h, columns, {"report"}, h->ws), piped, columns, "report of the first build");

  // The slowest units, critical-path units first.
  const json::value report = *util::parse_json(zelko_ok(*h, {"analyze", "--format", "json"}).out);
  expect_diagnosis_sections(piped, report);
  // Recommendations left by a query are numbered from 1 over what it left.
  const auto& ranked = report.at("recommendations").as_array();
  if (ranked.size() >= 2) {
    const std::string last =
        zelko_ok(*h, {"analyze", "recommendations", "--filter", "id=" + util::json_str_field(ranked.back(), "id")}).out;
    EXPECT_TRUE(last.starts_with("Recommendations\n  1. " + util::json_str_field(ranked.back(), "title") + "\n"))
        << last;
  }
  const std::size_t units = report.at("units").as_array().size();
  std::size_t timed = 0;
  for (const auto& unit : report.at("units").as_array())
    timed += unit.as_object().contains("duration_ns") && unit.at("duration_ns").is_number();
  ASSERT_GT(timed, 15u) << "the workspace builds too few units for the slowest-units list";
  const std::string timing = section_of(piped, "Timing");
  EXPECT_NE(timing.find("  slowest units (15 of " + std::to_string(timed) + "):\n"), std::string::npos) << timing;
  const auto timing_tables = screen_tables(split_lines(timing));
  ASSERT_EQ(timing_tables.size(), 2u) << timing;
  EXPECT_EQ(timing_tables[0].rows.size(), report.at("critical_path").as_array().size());
  const auto& unit_rows = timing_tables[1].rows;
  ASSERT_EQ(unit_rows.size(), 15u);
  const std::size_t critical_at = timing_tables[1].header.find("CRITICAL");
  bool off_path_seen = false;
  for (const auto& row : unit_rows) {
    const bool on_path = row.compare(critical_at, 3, "yes") == 0;
    EXPECT_FALSE(on_path && off_path_seen) << timing;
    off_path_seen = off_path_seen || !on_path;
  }
  EXPECT_EQ(zelko_ok(*h, {"analyze", "timing"}).out, timing);
  // On the narrowest terminal the tables promise to fit, every table line
  // of the section stays within it; only the prose lines run on.
  {
    const auto screen = tmux_screen(*h, 20, {"analyze", "timing"}, h->ws);
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen.front(), "Timing");
    static const std::regex prose(
        "Timing|  critical path: .*|    partial: .*|  slowest units \\([0-9]+ of [0-9]+\\):|  peak concurrent .*");
    std::string shown;
    for (const auto& line : screen) shown += line + "\n";
    for (const auto& line : screen) {
      if (!std::regex_match(line, prose)) {
        EXPECT_LE(code_point_count(line), 20u) << line << "\n" << shown;
      }
    }
  }

  // A query's list is shown as the query left it.
  EXPECT_NE(zelko_ok(*h, {"analyze", "timing", "--limit", "3"}).out.find("  units (3 of 3):\n"), std::string::npos);
  const std::string ascending = zelko_ok(*h, {"analyze", "timing", "--sort", "duration_ns:asc"}).out;
  const std::string counts = std::to_string(timed) + " of " + std::to_string(timed);
  EXPECT_NE(ascending.find("  units (" + counts + "):\n"), std::string::npos) << ascending;
  const auto sorted =
      *util::parse_json(zelko_ok(*h, {"analyze", "timing", "--sort", "duration_ns:asc", "--format", "json"}).out);
  std::vector<std::string> expected_order;
  for (const auto& unit : sorted.at("units").as_array())
    if (unit.at("duration_ns").is_number()) expected_order.push_back(render::package_at_version(unit));
  EXPECT_EQ(first_cells(ascending, "  UNIT  "), expected_order);
  EXPECT_EQ(zelko_ok(*h, {"analyze", "timing", "--filter", "package=none-such"}).out,
            "Timing\n  None of the " + std::to_string(units) + " records matches package=none-such.\n");

  // Into a file: the piped text, and nothing on standard output.
  auto written = zelko_ok(*h, {"report", "-o", "r.txt"});
  EXPECT_EQ(written.out, "");
  EXPECT_NE(written.err.find("Wrote r.txt"), std::string::npos) << written.err;
  EXPECT_EQ(read_file(h->ws / "r.txt"), piped);
  std::ofstream(h->ws / "blocker") << "a file";
  auto failed = h->zelko({"report", "--output", "blocker/r.txt"});
  EXPECT_EQ(failed.code, 2);
  EXPECT_NE(failed.err.find("could not write blocker/r.txt: "), std::string::npos) << failed.err;
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(read_file(h->ws / "blocker"), "a file");

  // A touched source rebuilt: its row says only its timestamp changed. The
  // rebuild goes through sccache when it is installed.
  std::optional<SccacheServer> sccache;
  if (util::find_on_path("sccache")) {
    sccache.emplace();
    h->env.emplace_back("ZELKO_CACHE_PROVIDER", "sccache");
  }
  // Later than the first build's outputs however long that build took.
  fs::last_write_time(h->ws / "a/src/lib.rs", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  ASSERT_EQ(zelko_ok(*h, {"build", "--workspace", "--all-targets"}).code, 0);
  if (sccache) h->env.pop_back();
  const std::string rebuilds = zelko_ok(*h, {"analyze", "rebuilds"}).out;
  EXPECT_TRUE(rebuilds.starts_with("Rebuild reasons\n  REASON")) << rebuilds;
  EXPECT_NE(rebuilds.find("timestamp-only change (content identical)"), std::string::npos) << rebuilds;
  EXPECT_NE(first_cells(rebuilds, "  UNIT  ").size(), 0u) << rebuilds;
  const std::string second_report = zelko_ok(*h, {"report"}).out;
  // Piped, a table keeps its plain layout: one line per row, however long.
  for (const std::string& text : {timing, rebuilds})
    for (const auto& table : screen_tables(split_lines(text)))
      for (const auto& row : table.rows) EXPECT_NE(row[2], ' ') << "a continuation line in\n" << text;
  if (sccache) {
    // The session's own sccache counters.
    const json::value cache = *util::parse_json(zelko_ok(*h, {"analyze", "cache", "--format", "json"}).out);
    const std::string shown = section_of(second_report, "Compiler cache");
    EXPECT_TRUE(shown.starts_with("Compiler cache\n  sccache ")) << shown;
    const auto hits = cache.at("hits").to_number<std::uint64_t>();
    const auto misses = cache.at("misses").to_number<std::uint64_t>();
    EXPECT_NE(shown.find(fmt::format("\n  hits            {}/{} cacheable requests", hits, hits + misses)),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find(fmt::format("\n  units by rule   {} cacheable, {} linking, {} incremental\n",
                                     render::value_text(cache.at("units").at("cacheable")),
                                     render::value_text(cache.at("units").at("non_cacheable_linking")),
                                     render::value_text(cache.at("units").at("non_cacheable_incremental")))),
              std::string::npos)
        << shown;
  }

  // What a person sees on terminals of three widths.
  for (std::size_t columns : {60u, 80u, 120u}) {
    expect_tables_fit(tmux_screen(*h, columns, {"report"}, h->ws), second_report, columns, "report");
    expect_tables_fit(tmux_screen(*h, columns, {"analyze", "rebuilds"}, h->ws), rebuilds, columns, "analyze rebuilds");
  }
}

// Every member of a real report in turn missing, null or of another type:
// the whole report is still written, never a crash.
TEST(ReportText, EveryMemberOfARealReportBrokenInTurn) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_sections_workspace(*h);
  ASSERT_EQ(zelko_ok(*h, {"build", "-p", "c"}).code, 0);
  const json::value original = *util::parse_json(zelko_ok(*h, {"analyze", "--format", "json"}).out);

  // JSON pointers of every member (and of each array's first element), with
  // the pointer of the object that holds a member and the member's name.
  struct Place {
    std::string pointer, parent;
    std::optional<std::string> name;
  };
  std::vector<Place> places;
  auto escaped = [](std::string_view name) {
    std::string out;
    for (char c : name) out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    return out;
  };
  auto walk = [&](auto&& self, const json::value& value, std::string at) -> void {
    if (const auto* object = value.if_object()) {
      for (const auto& [name, child] : *object) {
        places.push_back({at + "/" + escaped(name), at, std::string(name)});
        self(self, child, places.back().pointer);
      }
    } else if (const auto* array = value.if_array(); array && !array->empty()) {
      places.push_back({at + "/0", at, std::nullopt});
      self(self, array->front(), at + "/0");
    }
  };
  walk(walk, original, "");
  const json::value replacements[] = {json::value(nullptr),  json::value(false),  json::value(-3),
                                      json::value(0.5),      json::value("text"), json::array{json::value(1)},
                                      json::object{{"k", 1}}};
  json::value document = original;
  for (const auto& place : places) {
    boost::system::error_code ec;
    for (std::size_t variant = 0; variant <= std::size(replacements); ++variant) {
      json::value* target = document.find_pointer(place.pointer, ec);
      ASSERT_TRUE(target) << place.pointer << " " << variant << " " << ec.message();
      const json::value kept = *target;
      const bool removed = variant == std::size(replacements) && place.name;
      if (removed)
        document.find_pointer(place.parent, ec)->as_object().erase(*place.name);
      else if (variant < std::size(replacements))
        *target = replacements[variant];
      std::string text = render::analysis_report_text(document, render::kReportSections, {});
      EXPECT_TRUE(text.starts_with("Run ") && text.ends_with("\n")) << place.pointer << " " << variant;
      EXPECT_NE(text.find("\n\nRecommendations\n"), std::string::npos) << place.pointer << " " << variant;
      // Put the member back, in its place among the others.
      if (removed)
        document = original;
      else
        *document.find_pointer(place.pointer, ec) = kept;
    }
  }
}

}  // namespace
