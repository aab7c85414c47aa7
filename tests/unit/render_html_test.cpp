// The HTML page of a run report: escaping, tables, the page's fixed frame
// and what each table shows of the members it reads, mistyped ones included.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "json_damage.hpp"
#include "render/html.hpp"
#include "render/html_report.hpp"
#include "render/render.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

// Returns a null value when parsing fails, so the test records a non-fatal failure naming the text
// and then goes on checking the page built from null.
json::value parse(std::string_view text) {
  auto value = util::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::value();
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // Counts non-overlapping matches, because each search resumes just past the previous match; for
  // example, "aa" is found once in "aaa".
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Both escaping entry points must agree on every case, and the appending form must keep what the
// string already held.
TEST(HtmlEscape, ReplacesTheFiveCharactersAndCopiesEverythingElse) {
  struct Case {
    std::string text, escaped;
  };
  // Only the five markup characters change, and each is escaped again even inside an existing
  // entity ("&amp;" gives "&amp;amp;"). Control characters, multi-byte UTF-8 and an embedded NUL
  // pass byte for byte; the NUL case is built with an explicit length of 8 so it is not cut at the
  // NUL.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a&b", "a&amp;b"},
      {"&amp;", "&amp;amp;"},
      {"line\nbreak\ttab\r", "line\nbreak\ttab\r"},
      {"naïve – 日本 €", "naïve – 日本 €"},
      {"é<é", "é&lt;é"},
      {std::string("nul\0here", 8), std::string("nul\0here", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render::html_escape(c.text), c.escaped) << c.text;
    // The "kept " prefix shows that append_html_escaped adds to the end of the string instead of
    // replacing it.
    std::string out = "kept ";
    render::append_html_escaped(out, c.text);
    EXPECT_EQ(out, "kept " + c.escaped) << c.text;
  }
}

// The first cell of each row becomes a row header and the rest become td cells. With no rows, a
// single td spans every column, so five headers give colspan="5". The empty text is ignored when
// rows exist, an empty caption still writes the caption element, and caption, headers, cells and
// empty text are all escaped.
TEST(HtmlTable, WritesCaptionHeadersRowHeadersOrOneSpanningRow) {
  struct Case {
    std::string caption;
    std::vector<std::string_view> headers;
    std::vector<render::TableRow> rows;
    std::string empty, expected;
  };
  const std::vector<Case> cases = {
      {"Units",
       {"Unit", "Kind"},
       {{"app@0.1.0", "bin"}, {"util", ""}},
       "none",
       "<table><caption>Units</caption><thead><tr><th scope=\"col\">Unit</th><th scope=\"col\">Kind</th></tr></thead>"
       "<tbody><tr><th scope=\"row\">app@0.1.0</th><td>bin</td></tr><tr><th scope=\"row\">util</th><td></td></tr>"
       "</tbody></table>\n"},
      {"C",
       {"A", "B", "C", "D", "E"},
       {},
       "Nothing was compiled.",
       "<table><caption>C</caption><thead><tr><th scope=\"col\">A</th><th scope=\"col\">B</th><th scope=\"col\">C</th>"
       "<th scope=\"col\">D</th><th scope=\"col\">E</th></tr></thead><tbody><tr><td colspan=\"5\">Nothing was "
       "compiled.</td></tr></tbody></table>\n"},
      {"a<b",
       {"x&y"},
       {{"\"q\""}},
       "",
       "<table><caption>a&lt;b</caption><thead><tr><th scope=\"col\">x&amp;y</th></tr></thead><tbody>"
       "<tr><th scope=\"row\">&quot;q&quot;</th></tr></tbody></table>\n"},
      {"",
       {"only"},
       {},
       "it's <none>",
       "<table><caption></caption><thead><tr><th scope=\"col\">only</th></tr></thead><tbody>"
       "<tr><td colspan=\"1\">it&#39;s &lt;none&gt;</td></tr></tbody></table>\n"},
  };
  for (const auto& c : cases) {
    // Starting from "before\n" shows that html_table appends after existing output and ends its
    // own output with a newline.
    std::string out = "before\n";
    render::html_table(out, c.caption, c.headers, c.rows, c.empty);
    EXPECT_EQ(out, "before\n" + c.expected) << c.caption;
  }
}

// A run report with one of everything the page's tables read.
constexpr std::string_view kReport = R"({
  "run": {"id": "01JRUN", "started_at": "2026-01-02T03:04:05.006Z", "state": "succeeded",
          "command": {"argv_redacted": ["cargo", "build"]}, "result": {"cargo_exit_code": 0}},
  "metrics": {"critical_path_ns": 83000000000, "wall_time_ns": 90000000000},
  "critical_path_model": {"completeness": "complete"},
  "critical_path": [{"package": "app", "kind": "bin", "duration_ns": 1500000000, "freshness": "compiled",
                     "edge_confidence": "observed"}],
  "units": [
    {"package": "slow", "version": "1.0.0", "kind": "lib", "mode": "build", "role": "dependency",
     "features": ["std", "alloc"], "duration_ns": 9000000000, "on_critical_path": false, "cacheability": "cacheable"},
    {"package": "app", "version": "0.1.0", "kind": "bin", "mode": "build", "role": "workspace",
     "features": [], "duration_ns": 1500000000, "on_critical_path": true, "cacheability": "non-cacheable"},
    {"package": "fresh", "version": "2.0.0", "kind": "lib", "duration_ns": null},
    {"package": "negative", "version": "1.0.0", "kind": "lib", "duration_ns": -5},
    {"package": "fraction", "version": "1.0.0", "kind": "lib", "duration_ns": 1.5e9},
    {"package": "texty", "version": "1.0.0", "kind": "lib", "duration_ns": 5, "on_critical_path": "true"}
  ],
  "rebuilds": {"units": [{"package": "app", "version": "0.1.0", "reason": "new", "cost_ns": 1500000000,
                          "confidence": "high", "detail": "first seen", "evidence": ["a", null, 3]}]},
  "recommendations": [{"title": "Share the cache", "category": "cache", "impact": {"kind": "measured",
                       "avoidable_time_ns": 83000000000}, "confidence": "high", "risk": "low", "effort": "small",
                       "evidence": ["seen twice"], "verification": "zelko build", "remediation": "zelko fix"}]
})";

TEST(HtmlReport, PageFrameHeadingsAndTheSectionTextsInOrder) {
  const auto report = parse(kReport);
  const std::string page = render::analysis_report_html(report);
  // rfind with start position 0 can only match at index 0, so this checks that the page begins
  // with the doctype, head, title and the start of the style block.
  EXPECT_EQ(page.rfind("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                       "content=\"width=device-width, initial-scale=1\"><title>Zelkorin run 01JRUN</title>\n<style>"
                       "body{font:16px/1.5 system-ui,sans-serif;",
                       0),
            0u)
      << page;
  // The dark-mode rule closes the stylesheet, and after it come the main element, the h1 with the
  // run id and the Summary heading with its opening pre.
  EXPECT_NE(page.find("@media (prefers-color-scheme:dark){body{background:#121212;color:#f0f0f0}thead th,pre{"
                      "background:#2a2a2a}th,td,pre{border-color:#9a9a9a}}</style></head><body><main>\n"
                      "<h1>Zelkorin run 01JRUN</h1>\n<h2>Summary</h2><pre>"),
            std::string::npos);
  EXPECT_TRUE(page.ends_with("</tbody></table>\n</main></body></html>\n"));

  // Headings in page order, each heading's text block exactly the report's
  // text of that section (so its line breaks stay line breaks).
  std::string summary;
  // The expected blocks come from the plain-text renderers: the run summary, then each section
  // rendered alone through a one-key span with default options.
  render::run_summary_text(report, summary);
  std::vector<std::pair<std::string, std::string>> blocks = {{"Summary", summary}};
  for (std::string_view key : {"duplication", "scripts", "proc-macros", "codegen", "cache", "storage"})
    blocks.emplace_back(render::section_title(key), render::analysis_report_text(report, std::span(&key, 1), {}));
  // Each search starts past the previous block, so the blocks must appear in this order and must
  // not overlap.
  std::size_t at = 0;
  for (const auto& [title, text] : blocks) {
    const std::string block = "<h2>" + title + "</h2><pre>" + render::html_escape(text) + "</pre>\n";
    const auto found = page.find(block, at);
    ASSERT_NE(found, std::string::npos) << title << "\n" << page;
    at = found + block.size();
    // The Timing and Rebuild reasons tables are looked for only after the Summary block. Their
    // caption time comes from critical_path_ns: 83000000000 ns is 83 s, shown as 1m23.0s.
    if (title == "Summary") {
      EXPECT_NE(page.find("<h2>Timing</h2>\n<table><caption>Critical path (1m23.0s, model: complete)</caption>", at),
                std::string::npos);
      EXPECT_NE(page.find("<h2>Rebuild reasons</h2>\n<table><caption>Why each unit was compiled</caption>", at),
                std::string::npos);
    }
  }
  // The recommendations table is searched for after the last section block ("storage"), so it
  // comes after all seven text blocks.
  EXPECT_NE(page.find("<h2>Recommendations</h2>\n<table><caption>Ranked recommendations</caption>", at),
            std::string::npos);
  // This fails only when the summary's first line break is its last character, so a summary with
  // several lines checks that line breaks survive inside pre.
  EXPECT_NE(summary.find('\n'), summary.size() - 1);
}

// Durations are formatted from nanoseconds, so 1500000000 becomes "1.50s" and texty's 5 ns becomes
// "0ms". Members a unit lacks give empty cells, and an on_critical_path value that is the string
// "true" reads as "no".
TEST(HtmlReport, TableRowsFromTheirMembers) {
  const std::string page = render::analysis_report_html(parse(kReport));
  // The critical path, as stored.
  EXPECT_NE(
      page.find("<tr><th scope=\"row\">app</th><td>bin</td><td>1.50s</td><td>compiled</td><td>observed</td></tr>"),
      std::string::npos);
  // Timed units only, the critical path's first; a text "true" is no boolean.
  EXPECT_NE(page.find("<tbody><tr><th scope=\"row\">app@0.1.0</th><td>bin</td><td>build</td><td>1.50s</td><td>yes</td>"
                      "<td>workspace</td><td></td><td>non-cacheable</td></tr><tr><th scope=\"row\">slow@1.0.0</th>"
                      "<td>lib</td><td>build</td><td>9.00s</td><td>no</td><td>dependency</td><td>std, alloc</td>"
                      "<td>cacheable</td></tr><tr><th scope=\"row\">texty@1.0.0</th><td>lib</td><td></td><td>0ms</td>"
                      "<td>no</td><td></td><td></td><td></td></tr></tbody>"),
            std::string::npos)
      << page;
  // Units whose duration_ns is null, negative or a non-integer number get no row at all.
  for (const char* absent : {"fresh@", "negative@", "fraction@"}) EXPECT_EQ(page.find(absent), std::string::npos);
  // Every rebuilt unit, new ones too; the evidence's non-texts as value texts.
  EXPECT_NE(page.find("<tr><th scope=\"row\">app@0.1.0</th><td>new</td><td>1.50s</td><td>high</td><td>first seen</td>"
                      "<td>a, unavailable, 3</td></tr>"),
            std::string::npos);
  // The impact's 83000000000 ns of avoidable time becomes "measured: 1m23.0s" in the expected-gain
  // cell.
  EXPECT_NE(page.find("<tr><th scope=\"row\">Share the cache</th><td>cache</td><td>measured: 1m23.0s</td><td>high</td>"
                      "<td>low</td><td>small</td><td>seen twice</td><td>zelko build</td><td>zelko fix</td></tr>"),
            std::string::npos);
}

// A unit's features as they stand, elements of another type included, as
// the rebuilt units' evidence.
TEST(HtmlReport, UnitFeaturesShowEveryElement) {
  // The features array is written in full: null as "unavailable", a number as its text, and an
  // object as compact JSON whose quotes are then escaped. The absent kind, mode, role and
  // cacheability give empty cells.
  const std::string page = render::analysis_report_html(
      parse(R"({"units": [{"package": "a", "duration_ns": 1, "features": ["std", null, 3, {"x": 1}]}]})"));
  EXPECT_NE(page.find("<tr><th scope=\"row\">a</th><td></td><td></td><td>0ms</td><td>no</td><td></td>"
                      "<td>std, unavailable, 3, {&quot;x&quot;:1}</td><td></td></tr>"),
            std::string::npos)
      << page;
}

TEST(HtmlReport, ExpectedGainFromTheImpact) {
  struct Case {
    std::string impact, gain;
  };
  // A valid avoidable_time_ns takes precedence over reclaimable_bytes, so 1000 ns with 1536 bytes
  // gives "modeled: 0ms", while bytes alone give "1.5 KiB". If neither value is usable (a
  // fractional time, negative bytes), only the kind is shown. Any kind other than measured or
  // modeled, a kind that is not a string, an impact that is not an object, or no impact at all
  // gives "unknown (not measured)".
  const std::vector<Case> cases = {
      {R"({"kind": "measured", "avoidable_time_ns": 83000000000})", "measured: 1m23.0s"},
      {R"({"kind": "modeled", "reclaimable_bytes": 1536})", "modeled: 1.5 KiB"},
      {R"({"kind": "modeled", "avoidable_time_ns": 1000, "reclaimable_bytes": 1536})", "modeled: 0ms"},
      {R"({"kind": "modeled", "avoidable_time_ns": 1.5, "reclaimable_bytes": -2})", "modeled"},
      {R"({"kind": "measured"})", "measured"},
      {R"({"kind": "unknown", "avoidable_time_ns": 5})", "unknown (not measured)"},
      {R"({"kind": 3, "avoidable_time_ns": 5})", "unknown (not measured)"},
      {R"({})", "unknown (not measured)"},
      {R"("measured")", "unknown (not measured)"},
      {R"(null)", "unknown (not measured)"},
      {"", "unknown (not measured)"},
  };
  for (const auto& c : cases) {
    // The empty case leaves the impact member out entirely instead of inserting empty JSON.
    const std::string impact = c.impact.empty() ? "" : R"(, "impact": )" + c.impact;
    auto report = parse(R"({"recommendations": [{"title": "t", "category": "c")" + impact + "}]}");
    const std::string page = render::analysis_report_html(report);
    EXPECT_NE(page.find("<th scope=\"row\">t</th><td>c</td><td>" + c.gain + "</td>"), std::string::npos)
        << c.impact << "\n"
        << page;
  }
}

// With no run id, the title and h1 end in an empty id, and the caption reads "unavailable" with an
// empty model. A string unavailable.units replaces the critical path's empty text and is escaped,
// while a number falls back to the default. Lists of the wrong type, and a top-level array, count
// as empty.
TEST(HtmlReport, EmptyAndMissingListsShowOneSpanningRowEach) {
  struct Case {
    std::string report;
    std::string critical_path;
  };
  const std::vector<Case> cases = {
      {"{}", "Nothing was compiled."},
      {R"({"critical_path": [], "units": [], "rebuilds": {"units": []}, "recommendations": [],
           "unavailable": {"units": "no events <recorded>"}})",
       "Unavailable: no events &lt;recorded&gt;"},
      {R"({"critical_path": {}, "units": "x", "rebuilds": [], "recommendations": 7, "unavailable": {"units": 3}})",
       "Nothing was compiled."},
      {R"([1, 2])", "Nothing was compiled."},
  };
  for (const auto& c : cases) {
    const std::string page = render::analysis_report_html(parse(c.report));
    EXPECT_NE(page.find("<title>Zelkorin run </title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Zelkorin run </h1>"), std::string::npos);
    EXPECT_NE(page.find("Critical path (unavailable, model: )"), std::string::npos);
    EXPECT_NE(page.find("<tr><td colspan=\"5\">" + c.critical_path + "</td></tr>"), std::string::npos) << c.report;
    EXPECT_NE(page.find("<tr><td colspan=\"8\">No unit timings.</td></tr>"), std::string::npos);
    EXPECT_NE(page.find("<tr><td colspan=\"6\">Nothing was rebuilt.</td></tr>"), std::string::npos);
    EXPECT_NE(page.find("<tr><td colspan=\"9\">None: the recorded evidence supports no recommendation.</td></tr>"),
              std::string::npos);
    // There are exactly four spanning rows, one for each table, so no table shows a data row.
    EXPECT_EQ(count(page, "<tr><td colspan="), 4u);
  }
}

TEST(HtmlReport, RunIdAndCellTextsAreEscaped) {
  auto report = parse(kReport);
  // kReport has "run" as an object and "recommendations" as an array, so these as_object and
  // as_array calls are valid here.
  report.as_object()["run"].as_object()["id"] = "&<>\"'";
  report.as_object()["recommendations"].as_array()[0].as_object()["title"] = "<script>alert(1)</script>";
  const std::string page = render::analysis_report_html(report);
  EXPECT_NE(page.find("<title>Zelkorin run &amp;&lt;&gt;&quot;&#39;</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Zelkorin run &amp;&lt;&gt;&quot;&#39;</h1>"), std::string::npos);
  // The summary text begins with "Run", the id and two spaces, and it is escaped inside pre like
  // the title and h1.
  EXPECT_NE(page.find("<pre>Run &amp;&lt;&gt;&quot;&#39;  ("), std::string::npos);
  EXPECT_NE(page.find("<th scope=\"row\">&lt;script&gt;alert(1)&lt;/script&gt;</th>"), std::string::npos);
  // No raw "<script" appears anywhere in the page, so the injected title exists only in escaped
  // form.
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

// Every member of the report in turn removed, null, or of each other JSON
// type: the page is still whole, with its four tables and seven text blocks.
TEST(HtmlReport, AnyMemberMissingOrMistypedStillGivesTheWholePage) {
  // for_each_damaged calls the lambda once per damaged copy of the report, with what naming the
  // damage, so a failure identifies which change broke the page.
  testing_support::for_each_damaged(parse(kReport), [](const std::string& what, const json::value& report) {
    const std::string page = render::analysis_report_html(report);
    EXPECT_TRUE(page.ends_with("</main></body></html>\n")) << what;
    // Four tables: critical path, units, rebuild reasons and recommendations.
    EXPECT_EQ(count(page, "</table>"), 4u) << what;
    // Seven pre blocks: the summary plus the six analysis sections.
    EXPECT_EQ(count(page, "<pre>"), 7u) << what;
  });
}

}  // namespace
