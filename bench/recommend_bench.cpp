// The recommendation producers over one real run report, made their worst
// case: every unit of the report gets a qualifying row in each section a
// producer reads (a build script without directives, two sources, two feature
// variants, dev-profile debug info), and the compiler-cache, critical-path and
// linking triggers are set. For bench/recommend.sh:
//   bench_recommend REPORT PASSES   runs the producers PASSES times

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "recommend/recommend.hpp"
#include "util/json.hpp"

namespace json = boost::json;

namespace {

// operator[] creates a missing member as null. Any non-array value, null included, is replaced by
// an empty array, while an existing array keeps its rows and the new ones are appended.
json::array& array_member(json::object& object, std::string_view name) {
  auto& member = object[name];
  if (!member.is_array()) member = json::array();
  return member.as_array();
}

// Works like array_member, but for objects.
json::object& object_member(json::object& object, std::string_view name) {
  auto& member = object[name];
  if (!member.is_object()) member = json::object();
  return member.as_object();
}

void add_worst_case_rows(json::object& report) {
  const auto* units = report.if_contains("units");
  // A report without a units array gives n = 0. No rows are added then, but the policy and cache
  // triggers below are still set.
  const std::size_t n = units && units->is_array() ? units->as_array().size() : 0;
  auto& scripts = array_member(report, "build_scripts");
  auto& duplication = object_member(report, "duplication");
  auto& versions = array_member(duplication, "versions");
  auto& variants = array_member(duplication, "variants");
  auto& settings = array_member(object_member(report, "codegen"), "settings");
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = "crate" + std::to_string(i);
    // The duration grows with i, so every build-script row differs.
    scripts.push_back(json::object{{"state", "over-invalidating-candidate"},
                                   {"package", name},
                                   {"duration_ns", 1000000 + i},
                                   {"history", {{"runs", 4}, {"total_ns", 4000000}}}});
    // Two versions of the same name from different sources, one with a null source.
    versions.push_back(json::object{{"state", "separate-sources"},
                                    {"name", name},
                                    {"versions", json::array{{{"version", "1.0.0"},
                                                              {"source", "registry+https://index"},
                                                              {"required_by", json::array{"app", name}},
                                                              {"observed_compile_ns", 3000000}},
                                                             {{"version", "1.0.1"},
                                                              {"source", nullptr},
                                                              {"required_by", json::array{"app"}},
                                                              {"observed_compile_ns", 5000000}}}}});
    // Two feature sets, std and std plus alloc, for the same package and version.
    variants.push_back(json::object{
        {"causes", json::array{"feature-set"}},
        {"package", name},
        {"version", "1.0.0"},
        {"variants",
         json::array{{{"features", json::array{"std"}}, {"dependents", json::array{"a"}}, {"dur_ns", 4}},
                     {{"features", json::array{"std", "alloc"}}, {"dependents", json::array{"b"}}, {"dur_ns", 5}}}}});
    settings.push_back(json::object{
        {"settings", {{"class", "development"}, {"debuginfo", "full"}}}, {"dependency_units", 1}, {"time_ns", 1000}});
  }
  // Any existing incremental member is replaced by this object.
  object_member(report, "policy")["incremental"] =
      json::object{{"sccache_conflict", true}, {"observed", {{"units_incremental", 3}}}};
  // The cache becomes 1 hit in 43 requests.
  report["cache"] = json::object{{"hits", 1}, {"misses", 40}, {"non_cacheable", 2}, {"requests", 43}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_recommend REPORT PASSES\n");
    return 2;
  }
  auto report = util::read_json_file(argv[1]);
  if (!report || !report->is_object()) {
    std::fprintf(stderr, "bench_recommend: %s is no run report\n", argv[1]);
    return 1;
  }
  add_worst_case_rows(report->as_object());
  // The index stays empty; the producers see only the report.
  const store::UnitIndex index;
  std::size_t records = 0;
  // A count that is not a number, or is 0 or less, runs no passes.
  for (long pass = std::strtol(argv[2], nullptr, 10); pass > 0; --pass)
    records += recommend::build_recommendations(*report, index).size();
  return records == 0;  // nothing produced: the report was not what it should be
}
