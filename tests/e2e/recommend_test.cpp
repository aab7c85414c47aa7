// Recommendations of real recorded builds: a first build through sccache of
// more than twenty registry units misses in the cache and is told so, the
// list is ranked, and `analyze recommendations` narrows it like any section.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cache_fixture.hpp"
#include "linked_home.hpp"
#include "sccache_fixture.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "view.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

// Every crate Debian ships, where Cargo unpacks downloaded crates, so that
// they build as registry units.
fs::path vendor_all_crates(const fs::path& home) {
  fs::path vendor = home / "cargo" / "registry" / "src" / "vendor";
  for (const auto& entry : fs::directory_iterator("/usr/share/cargo/registry")) {
    fs::path to = vendor / entry.path().filename();
    fs::create_directories(to);
    fs::copy(entry.path(), to, fs::copy_options::recursive);
    std::ofstream(to / ".cargo-checksum.json") << "{\"files\":{},\"package\":null}";
  }
  return vendor;
}

// One binary over about 25 registry libraries (rayon's and digest's trees
// among them): enough cacheable units for a hit rate to mean something.
void write_many_dependencies(const fs::path& root, const fs::path& vendor) {
  write_files(root, {
                        {"Cargo.toml", "[workspace]\nmembers = [\"app\"]\nresolver = \"2\"\n"},
                        {".cargo/config.toml",
                         "[source.crates-io]\nreplace-with = \"vendored\"\n[source.vendored]\ndirectory = \"" +
                             vendor.string() + "\"\n"},
                        {"app/Cargo.toml",
                         lib_manifest("app",
                                      "rayon = \"*\"\ndigest = \"*\"\nitoa = \"*\"\nsubtle = \"*\"\nrand_core = \"*\"\n"
                                      "arrayvec = \"*\"\narrayref = \"*\"\nconstant_time_eq = \"*\"\neither = \"*\"\n"
                                      "paste = \"*\"\n")},
                        {"app/src/main.rs",
                         "use rayon::prelude::*;\n"
                         "fn main() {\n"
                         "    let sum: u32 = (1..4u32).into_par_iter().sum();\n"
                         "    println!(\"{} {}\", sum, itoa::Buffer::new().format(sum));\n"
                         "}\n"},
                    });
}

json::array recommendations(const Home& h, std::vector<std::string> query = {}) {
  std::vector<std::string> args = {"analyze", "recommendations", "--format", "json"};
  args.insert(args.end(), query.begin(), query.end());
  auto shown = h.zelko(args);
  EXPECT_EQ(shown.code, 0) << shown.out << shown.err;
  auto value = util::parse_json(shown.out);
  EXPECT_TRUE(value && value->is_array()) << shown.out;
  return value && value->is_array() ? value->as_array() : json::array();
}

const json::value* with_id(const json::array& list, std::string_view id) {
  for (const auto& record : list)
    if (util::json_str_field(record, "id") == id) return &record;
  return nullptr;
}

TEST(Recommend, AFirstBuildThroughSccacheMissesAndTheListIsRanked) {
  if (!util::find_on_path("sccache")) GTEST_SKIP() << "sccache is not installed (scripts/setup.sh installs it)";
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  SccacheServer server;
  // A developer's machine even when the tests run under CI.
  for (const char* name : util::kCiVariables) h->env.emplace_back(name, std::nullopt);
  h->env.emplace_back("ZELKO_CACHE_PROVIDER", "sccache");
  write_many_dependencies(h->ws, vendor_all_crates(h->home.path()));

  auto built = h->zelko({"build"});
  ASSERT_EQ(built.code, 0) << built.out << built.err;
  const auto list = recommendations(*h);

  const auto* low = with_id(list, "rec:cache:low-hit-rate");
  ASSERT_NE(low, nullptr) << util::json_pretty(json::value(list));
  EXPECT_EQ(low->at("rule"), "cache_low_hit_rate");
  EXPECT_EQ(low->at("remediation"), "none");
  // An empty cache serves nothing on the first build.
  const std::string title(low->at("title").as_string());
  EXPECT_TRUE(title.starts_with("sccache served 0/")) << title;
  EXPECT_GE(std::stoul(title.substr(title.find('/') + 1)), 20u) << title;
  EXPECT_TRUE(std::string(low->at("evidence").at(0).as_string()).starts_with("0 hits, ")) << util::json_pretty(*low);

  // Workspace crates compiled incrementally beside sccache make the strategy
  // choice, once the run reports how incremental compilation was decided.
  auto report = h->zelko({"analyze", "codegen", "--format", "json"});
  auto codegen = util::parse_json(report.out);
  ASSERT_TRUE(codegen) << report.out;
  const auto* conflict = util::json_path(*codegen, "incremental.sccache_conflict");
  if (conflict && conflict->is_bool() && conflict->get_bool()) {
    const auto* choice = with_id(list, "rec:cache-strategy:incremental-vs-sccache");
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(choice->at("alternatives").at(0).at("id"), "keep-incremental");
    EXPECT_EQ(choice->at("alternatives").at(1).at("config"), "[incremental]\nlocal-dev = \"off\"");
  }

  // Fast mode already builds the registry crates without debug information:
  // nothing to recommend there.
  const auto* settings = util::json_path(*codegen, "codegen.settings");
  ASSERT_TRUE(settings && settings->is_array()) << report.out;
  bool dependencies = false;
  for (const auto& row : settings->as_array()) {
    const auto* units = util::json_path(row, "dependency_units");
    if (units && units->is_number() && units->to_number<double>() > 0) {
      dependencies = true;
      EXPECT_EQ(util::json_path(row, "settings.debuginfo")->as_string(), "0") << util::json_pretty(row);
    }
  }
  EXPECT_TRUE(dependencies) << util::json_pretty(*settings);
  EXPECT_EQ(with_id(list, "rec:dev-debuginfo:dependencies"), nullptr);

  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_TRUE(list[i].at("score").is_double()) << util::json_pretty(list[i]);
    if (i > 0) {
      EXPECT_FALSE(view::ranks_before(list[i], list[i - 1])) << i;
    }
  }
  const auto cache_only = recommendations(*h, {"--filter", "category=cache", "--sort", "id:desc"});
  ASSERT_FALSE(cache_only.empty());
  for (const auto& record : cache_only) EXPECT_EQ(record.at("category"), "cache");
  EXPECT_EQ(cache_only.front().at("id"), "rec:cache:low-hit-rate");
}

}  // namespace
