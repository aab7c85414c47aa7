// The HTML report of a real analysed build, as a browser builds it: headless
// Chromium's DOM of the page (the real one, one with its lists emptied, and
// one whose texts hold markup), screenshots in light and dark, the page
// served over loopback; and `report -o`, whose failed writes keep the earlier
// file whole.

#include <png.h>

#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "analysis_workspace.hpp"
#include "linked_home.hpp"
#include "render/html_report.hpp"
#include "render/render.hpp"
#include "render/report_rows.hpp"
#include "render/value_text.hpp"
#include "servers/servers.hpp"
#include "store/store.hpp"
#include "util/json.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

const fs::path kChromium = "/usr/bin/chromium";

json::value parse(const std::string& text) {
  auto value = util::parse_json(text);
  EXPECT_TRUE(value) << text.substr(0, 2000);
  return value ? *value : json::value();
}

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Headless Chromium with a profile of its own, so that tests running side by
// side do not share one.
RunResult chromium(const fs::path& profile, std::vector<std::string> args) {
  std::vector<std::string> all = {"--headless",     "--no-sandbox",  "--user-data-dir=" + profile.string(),
                                  "--no-first-run", "--disable-gpu", "--disable-dev-shm-usage"};
  all.insert(all.end(), args.begin(), args.end());
  return run(platform::Command(kChromium.string(), std::move(all)));
}

// The DOM Chromium builds from `url`, as the element tree of
// tests/support/dom_tree.py: {"tag", "attrs", "children"}, texts as strings.
json::value dom_of(const fs::path& scratch, const std::string& url) {
  auto dumped = chromium(scratch / "profile", {"--dump-dom", url});
  EXPECT_EQ(dumped.code, 0) << dumped.err;
  EXPECT_NE(dumped.out.find("</html>"), std::string::npos) << dumped.out << dumped.err;
  write_text(scratch / "dom.html", dumped.out);
  auto tree = run(platform::Command(test_servers::python(), {(source_dir() / "tests/support/dom_tree.py").string(),
                                                             (scratch / "dom.html").string()}));
  EXPECT_EQ(tree.code, 0) << tree.err;
  return parse(tree.out);
}

std::string text_content(const json::value& node) {
  if (node.is_string()) return std::string(node.get_string());
  std::string out;
  for (const auto& child : node.at("children").as_array()) out += text_content(child);
  return out;
}

// Every element of the tree, document order.
void for_each_element(const json::value& node, const std::function<void(const json::value&)>& visit) {
  if (!node.is_object()) return;
  visit(node);
  for (const auto& child : node.at("children").as_array()) for_each_element(child, visit);
}

std::vector<const json::value*> elements(const json::value& node, std::string_view tag) {
  std::vector<const json::value*> out;
  for_each_element(node, [&](const json::value& element) {
    if (element.at("tag").as_string() == tag) out.push_back(&element);
  });
  return out;
}

std::vector<std::string> texts_of(const json::value& node, std::string_view tag) {
  std::vector<std::string> out;
  for (const auto* element : elements(node, tag)) out.push_back(text_content(*element));
  return out;
}

// A table's body rows, each its cells' texts (row header first).
struct Table {
  std::string caption;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> spans;  // colspan of each cell that has one
};

std::vector<Table> tables_of(const json::value& dom) {
  std::vector<Table> out;
  for (const auto* table : elements(dom, "table")) {
    Table t;
    auto captions = texts_of(*table, "caption");
    if (!captions.empty()) t.caption = captions.front();
    for (const auto* body : elements(*table, "tbody"))
      for (const auto* row : elements(*body, "tr")) {
        std::vector<std::string> cells;
        for (const auto& cell : row->at("children").as_array()) {
          if (!cell.is_object()) continue;
          cells.push_back(text_content(cell));
          if (const auto* span = cell.at("attrs").as_object().if_contains("colspan"))
            t.spans.emplace_back(span->as_string());
        }
        t.rows.push_back(std::move(cells));
      }
    out.push_back(std::move(t));
  }
  return out;
}

const std::vector<std::string> kHeadings = {"Summary",
                                            "Timing",
                                            "Rebuild reasons",
                                            "Duplication",
                                            "Build scripts",
                                            "Procedural macros",
                                            "Codegen and linking",
                                            "Compiler cache",
                                            "Storage",
                                            "Recommendations"};
constexpr std::string_view kTextSections[] = {"duplication", "scripts", "proc-macros", "codegen", "cache", "storage"};

// The page's text blocks are the report's texts of the same document.
void expect_text_blocks(const json::value& dom, const json::value& report) {
  auto blocks = texts_of(dom, "pre");
  ASSERT_EQ(blocks.size(), 7u);
  std::string summary;
  render::run_summary_text(report, summary);
  EXPECT_EQ(blocks[0], summary);
  for (std::size_t i = 0; i < std::size(kTextSections); ++i)
    EXPECT_EQ(blocks[i + 1], render::analysis_report_text(report, std::span(&kTextSections[i], 1), {}))
        << kTextSections[i];
}

// The RGB pixels of a PNG, row by row.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
    const auto* p = &rgb[(std::size_t{y} * width + x) * 3];
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  }
};

Image read_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Image out;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << "cannot read " << path << ": " << image.message;
    return out;
  }
  image.format = PNG_FORMAT_RGB;
  out.width = image.width;
  out.height = image.height;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    ADD_FAILURE() << "cannot decode " << path << ": " << image.message;
    out = {};
  }
  return out;
}

// A markup-laden text for each kind of member a hostile report rewrites.
std::string hostile(std::string_view what) {
  return "<script>alert(1)</script> & \"" + std::string(what) + "\" 'q' <img src=x onerror=alert(2)>\nnaïve 日本";
}

// The report with its run id, package names, rebuild details and evidence,
// and recommendation texts rewritten to hostile texts.
json::value hostile_copy(json::value report) {
  auto& top = report.as_object();
  top["run"].as_object()["id"] = hostile("run");
  for (const char* list : {"units", "critical_path"})
    for (auto& unit : top[list].as_array()) unit.as_object()["package"] = hostile("package");
  for (auto& unit : top["rebuilds"].as_object()["units"].as_array()) {
    auto& u = unit.as_object();
    u["package"] = hostile("package");
    u["detail"] = hostile("detail");
    u["evidence"] = json::array{json::string(hostile("evidence")), json::string(hostile("more evidence"))};
  }
  // A build this small earns no recommendation: one is added to be rewritten.
  auto& recommendations = top["recommendations"];
  if (!recommendations.is_array() || recommendations.as_array().empty())
    recommendations = json::array{{{"id", "rec:added"}, {"impact", {{"kind", "measured"}, {"avoidable_time_ns", 5}}}}};
  for (auto& recommendation : recommendations.as_array()) {
    auto& r = recommendation.as_object();
    for (const char* text : {"title", "category", "confidence", "risk", "effort", "verification", "remediation"})
      r[text] = hostile(text);
    r["evidence"] = json::array{json::string(hostile("evidence"))};
  }
  return report;
}

TEST(HtmlPage, ARealReportInChromiumLightDarkHostileAndServed) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_files(h->ws, analysis_workspace(analysis_registry_crates(h->home.path())));
  ASSERT_EQ(h->zelko({"build"}).code, 0);
  // A second build after an edit: rebuilt units with their reasons.
  write_files(h->ws, {{"core/src/lib.rs",
                       "include!(concat!(env!(\"OUT_DIR\"), \"/gen.rs\"));\n"
                       "pub fn base() -> u32 { use typenum::Unsigned; gen() + typenum::U2::to_u32() }\n"}});
  ASSERT_EQ(h->zelko({"build"}).code, 0);

  auto written = h->zelko({"report", "--format", "html", "-o", "r.html"});
  ASSERT_EQ(written.code, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_NE(written.err.find("OK   Wrote r.html\n"), std::string::npos) << written.err;
  const std::string page = read_text(h->ws / "r.html");
  // The page printed and the page written are the one page of the report as
  // shown (its paths tokenised).
  auto printed = h->zelko({"report", "--format", "html"});
  EXPECT_EQ(printed.out, page);
  const auto report = parse(h->zelko({"report", "--format", "json"}).out);
  EXPECT_EQ(page, render::analysis_report_html(report));
  auto timed = render::collect_timed_units(report);
  const auto& critical_path = report.at("critical_path").as_array();
  const auto& rebuilt = report.at("rebuilds").at("units").as_array();
  ASSERT_FALSE(timed.empty());
  ASSERT_FALSE(critical_path.empty());
  ASSERT_FALSE(rebuilt.empty());

  if (!fs::exists(kChromium)) GTEST_SKIP() << kChromium << " is missing (scripts/setup.sh installs chromium)";
  TempDir scratch;

  // The real page: headings, four captioned tables with a row per record,
  // text blocks equal to the text report's sections.
  const auto dom = dom_of(scratch.path(), "file://" + (h->ws / "r.html").string());
  const std::string id(report.at("run").at("id").as_string());
  EXPECT_EQ(texts_of(dom, "h1"), std::vector<std::string>{"Zelkorin run " + id});
  EXPECT_EQ(texts_of(dom, "title"), std::vector<std::string>{"Zelkorin run " + id});
  EXPECT_EQ(texts_of(dom, "h2"), kHeadings);
  expect_text_blocks(dom, report);
  auto tables = tables_of(dom);
  ASSERT_EQ(tables.size(), 4u);
  EXPECT_EQ(tables[0].caption,
            "Critical path (" + render::format_duration_ns(report.at("metrics").at("critical_path_ns")) +
                ", model: " + std::string(report.at("critical_path_model").at("completeness").as_string()) + ")");
  EXPECT_EQ(tables[1].caption, "Units, critical-path impact first");
  EXPECT_EQ(tables[2].caption, "Why each unit was compiled");
  EXPECT_EQ(tables[3].caption, "Ranked recommendations");
  ASSERT_EQ(tables[0].rows.size(), critical_path.size());
  for (std::size_t i = 0; i < critical_path.size(); ++i)
    EXPECT_EQ(tables[0].rows[i], std::vector<std::string>(render::critical_path_row(critical_path[i]))) << i;
  render::sort_units_critical_first(timed);
  ASSERT_EQ(tables[1].rows.size(), timed.size());
  for (std::size_t i = 0; i < timed.size(); ++i) {
    ASSERT_EQ(tables[1].rows[i].size(), 8u);
    EXPECT_EQ(tables[1].rows[i][0], render::package_label(timed[i].package, timed[i].version)) << i;
    EXPECT_EQ(tables[1].rows[i][3], render::format_duration_ns(timed[i].duration_ns)) << i;
  }
  ASSERT_EQ(tables[2].rows.size(), rebuilt.size());
  for (std::size_t i = 0; i < rebuilt.size(); ++i)
    EXPECT_EQ(tables[2].rows[i][0], render::package_at_version(rebuilt[i]));
  const auto& recommendations = report.at("recommendations").as_array();
  EXPECT_EQ(tables[3].rows.size(), std::max<std::size_t>(recommendations.size(), 1));
  for (std::size_t i = 0; i < recommendations.size(); ++i)
    EXPECT_EQ(tables[3].rows[i][0], recommendations[i].at("title").as_string());

  // The lists emptied: one row each, spanning the table.
  json::value emptied = report;
  for (const char* list : {"critical_path", "units", "recommendations"}) emptied.as_object()[list] = json::array();
  emptied.as_object()["rebuilds"].as_object()["units"] = json::array();
  write_text(scratch / "empty.html", render::analysis_report_html(emptied));
  auto empty_tables = tables_of(dom_of(scratch.path(), "file://" + (scratch / "empty.html").string()));
  ASSERT_EQ(empty_tables.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> spanning = {
      {"5", "Nothing was compiled."},
      {"8", "No unit timings."},
      {"6", "Nothing was rebuilt."},
      {"9", "None: the recorded evidence supports no recommendation."}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(empty_tables[i].rows, std::vector<std::vector<std::string>>{{spanning[i].second}}) << i;
    EXPECT_EQ(empty_tables[i].spans, std::vector<std::string>{spanning[i].first}) << i;
  }

  // A stored report whose texts hold markup: the page the command writes has
  // no element or attribute of them, and each is the text of its cell.
  const fs::path stored = h->home / "workspaces" / store::workspace_id(h->ws) / "runs" / (id + ".json");
  ASSERT_TRUE(fs::exists(stored)) << stored;
  auto stored_report = util::read_json_file(stored);
  ASSERT_TRUE(stored_report);
  write_text(stored, json::serialize(hostile_copy(*stored_report)));
  auto hostile_written = h->zelko({"report", "--run", id, "--format", "html", "-o", "hostile.html"});
  ASSERT_EQ(hostile_written.code, 0) << hostile_written.err;
  const auto hostile_report = parse(h->zelko({"report", "--run", id, "--format", "json"}).out);
  const auto hostile_dom = dom_of(scratch.path(), "file://" + (h->ws / "hostile.html").string());
  for_each_element(hostile_dom, [](const json::value& element) {
    static const std::set<std::string> kForbidden = {"script", "img", "iframe", "object", "embed", "link", "form"};
    EXPECT_FALSE(kForbidden.count(std::string(element.at("tag").as_string()))) << json::serialize(element);
    for (const auto& [name, value] : element.at("attrs").as_object())
      EXPECT_FALSE(name.starts_with("on")) << name << "=" << value;
  });
  EXPECT_EQ(texts_of(hostile_dom, "h1"), std::vector<std::string>{"Zelkorin run " + hostile("run")});
  EXPECT_EQ(texts_of(hostile_dom, "title"), std::vector<std::string>{"Zelkorin run " + hostile("run")});
  expect_text_blocks(hostile_dom, hostile_report);
  auto hostile_tables = tables_of(hostile_dom);
  ASSERT_EQ(hostile_tables.size(), 4u);
  for (const auto& row : hostile_tables[0].rows) EXPECT_EQ(row[0], hostile("package"));
  ASSERT_EQ(hostile_tables[1].rows.size(), timed.size());
  for (const auto& row : hostile_tables[1].rows) EXPECT_TRUE(row[0].starts_with(hostile("package") + "@")) << row[0];
  ASSERT_EQ(hostile_tables[2].rows.size(), rebuilt.size());
  for (const auto& row : hostile_tables[2].rows) {
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[4], hostile("detail"));
    EXPECT_EQ(row[5], hostile("evidence") + ", " + hostile("more evidence"));
  }
  const auto& hostile_recommendations = hostile_report.at("recommendations").as_array();
  ASSERT_EQ(hostile_tables[3].rows.size(), hostile_recommendations.size());
  for (const auto& row : hostile_tables[3].rows) {
    ASSERT_EQ(row.size(), 9u);
    const std::vector<std::string> expected = {hostile("title"),      hostile("category"),     row[2],
                                               hostile("confidence"), hostile("risk"),         hostile("effort"),
                                               hostile("evidence"),   hostile("verification"), hostile("remediation")};
    EXPECT_EQ(row, expected);
  }

  // Screenshots of the real page at a desktop's and a phone's width, in
  // light and with the dark scheme forced: the page's own background. With
  // ZELKO_TEST_SCREENSHOTS naming a directory, they stay there for a person
  // to look at, with the real and the hostile page.
  const char* keep = std::getenv("ZELKO_TEST_SCREENSHOTS");
  if (keep)
    for (const char* page_file : {"r.html", "hostile.html"})
      fs::copy_file(h->ws / page_file, fs::path(keep) / page_file, fs::copy_options::overwrite_existing);
  struct Shot {
    int width, height;
    std::string scheme;
    std::uint32_t background;
  };
  for (const Shot& shot : {Shot{1280, 2400, "light", 0xffffff}, Shot{390, 6000, "light", 0xffffff},
                           Shot{1280, 2400, "dark", 0x121212}, Shot{390, 6000, "dark", 0x121212}}) {
    const std::string name = "report-" + std::to_string(shot.width) + "-" + shot.scheme + ".png";
    const fs::path png = scratch / name;
    auto taken = chromium(
        scratch / "profile",
        {"--hide-scrollbars", "--window-size=" + std::to_string(shot.width) + "," + std::to_string(shot.height),
         "--blink-settings=preferredColorScheme=" + std::string(shot.scheme == "dark" ? "0" : "1"),
         "--screenshot=" + png.string(), "file://" + (h->ws / "r.html").string()});
    ASSERT_EQ(taken.code, 0) << taken.err;
    const Image image = read_png(png);
    ASSERT_EQ(image.width, static_cast<std::uint32_t>(shot.width)) << name;
    // A frame of background: the band above the first heading, and both
    // edges from top to bottom (nothing runs off the side, even on a
    // phone's width); inside it, text in the scheme's own colours.
    std::size_t other = 0;
    for (std::uint32_t y = 0; y < image.height; ++y)
      for (std::uint32_t x = 0; x < image.width; ++x) {
        if (y < 16 || x < 8 || x + 8 >= image.width)
          ASSERT_EQ(image.at(x, y), shot.background) << name << " at " << x << "," << y;
        else
          other += image.at(x, y) != shot.background;
      }
    EXPECT_GT(other, 0u) << name;
    if (keep) fs::copy_file(png, fs::path(keep) / name, fs::copy_options::overwrite_existing);
  }

  // Served over loopback: Chromium asks for the page and at most its icon.
  const fs::path served = scratch / "served";
  fs::create_directories(served);
  fs::copy_file(h->ws / "r.html", served / "r.html");
  test_servers::ServerProcess server;
  const fs::path log = scratch / "server.log";
  ASSERT_TRUE(server.start(platform::Command(test_servers::python(), {"-u", "-m", "http.server", "0", "--bind",
                                                                      "127.0.0.1", "--directory", served.string()}),
                           log));
  std::string started;
  std::smatch port;
  const std::regex serving(R"(Serving HTTP on \S+ port (\d+))");
  ASSERT_TRUE(test_servers::wait_until(std::chrono::seconds(20), [&] {
    started = read_text(log);
    return std::regex_search(started, port, serving);
  })) << started;
  const std::string url = "http://127.0.0.1:" + port[1].str() + "/r.html";
  const auto served_dom = dom_of(scratch.path(), url);
  server.stop();
  EXPECT_EQ(texts_of(served_dom, "h2"), kHeadings);
  const std::string requests = read_text(log);
  const std::regex request(R"re("([A-Z]+) (\S+) HTTP/[0-9.]+")re");
  std::size_t pages = 0;
  for (auto it = std::sregex_iterator(requests.begin(), requests.end(), request); it != std::sregex_iterator(); ++it) {
    const std::string method = (*it)[1], path = (*it)[2];
    EXPECT_EQ(method, "GET") << requests;
    EXPECT_TRUE(path == "/r.html" || path == "/favicon.ico") << requests;
    pages += path == "/r.html";
  }
  EXPECT_EQ(pages, 1u) << requests;
}

// `-o` writes through a temporary file renamed over the target: a parent
// that is a file, or a disk too full for the page, fails the command and
// leaves what was there before.
TEST(HtmlPage, AFailedWriteFailsAndKeepsTheEarlierFile) {
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  write_files(h->ws, {{"Cargo.toml", lib_manifest("solo")}, {"src/lib.rs", "pub fn f() {}\n"}});
  ASSERT_EQ(h->zelko({"build"}).code, 0);

  write_text(h->ws / "blocker", "a file, not a directory\n");
  auto blocked = h->zelko({"report", "--format", "html", "-o", "blocker/r.html"});
  EXPECT_EQ(blocked.code, 2);
  EXPECT_EQ(blocked.out, "");
  EXPECT_NE(blocked.err.find("could not write blocker/r.html: "), std::string::npos) << blocked.err;
  EXPECT_EQ(read_text(h->ws / "blocker"), "a file, not a directory\n");

  // A small tmpfs of a mount namespace of the test's own, filled up past
  // the room for the page; what is left there is listed before it goes.
  const fs::path mount = h->work / "small";
  fs::create_directories(mount);
  const std::string script =
      "mount -t tmpfs -o size=64k none \"$1\" || exit 77\n"
      "printf 'the earlier page\\n' > \"$1/r.html\"\n"
      "head -c 1000000 /dev/zero > \"$1/fill\" 2>/dev/null\n"
      "\"$2\" report --format html -o \"$1/r.html\" > \"$1/../stdout\" 2> \"$1/../stderr\"\n"
      "echo \"exit $?\"\n"
      "ls -A \"$1\"\n"
      "cat \"$1/r.html\"\n";
  auto full =
      run(h->command("unshare", {"-rm", "sh", "-c", script, "sh", mount.string(), zelko_exe().string()}, h->ws));
  if (full.code == 77 || (full.code != 0 && full.out.empty()))
    GTEST_SKIP() << "cannot mount a tmpfs in a namespace of this test's own here: " << full.err;
  EXPECT_EQ(full.out, "exit 2\nfill\nr.html\nthe earlier page\n") << full.err;
  EXPECT_EQ(read_text(h->work / "stdout"), "");
  const std::string err = read_text(h->work / "stderr");
  EXPECT_NE(err.find("could not write " + (mount / "r.html").string() + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
}

}  // namespace
