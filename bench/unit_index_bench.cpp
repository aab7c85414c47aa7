// The unit index as the run analysis uses it after every build: load the
// file, merge one run of 500 units, save it. For bench/analyze.sh:
//   bench_unit_index prepare FILE ENTRIES   writes an index of ENTRIES unit entries
//   bench_unit_index merge FILE             one load, merge and save of FILE
//   bench_unit_index sections FILE TIMES    one load, then TIMES times the rebuild
//                                           reasons, build-script history and history
//                                           recommendations of a 40-unit run

#include <cstdio>
#include <cstdlib>
#include <string>

#include "recommend/recurring_invalidation.hpp"
#include "recommend/stale_artifacts.hpp"
#include "util/time.hpp"
#include "waste/build_scripts.hpp"
#include "waste/rebuilds.hpp"
#include "waste/unit_index.hpp"

namespace {

// Four variants per logical key, as a workspace's history of rebuilt units
// looks; keys and stems are distinct texts.
store::Unit synthetic_unit(std::size_t key, std::size_t variant) {
  store::Unit unit;
  unit.logical_key = "key-" + std::to_string(key);
  unit.stem = "crate_" + std::to_string(key) + "-" + std::to_string(1000000000000000 + variant);
  unit.package = "crate_" + std::to_string(key);
  unit.version = "1.0.0";
  unit.source = "registry";
  unit.crate_name = unit.package;
  unit.kind = "lib";
  unit.mode = "build";
  unit.role = "target";
  unit.freshness = "compiled";
  unit.duration_ns = 1'000'000 + key;
  unit.output_bytes = 10'000 + variant;
  unit.out_dir = "/home/u/.zelko/cache/builds/ws-0123456789abcdef/debug/deps";
  unit.manifest_dir = "/home/u/.zelko/cargo/registry/src/index/" + unit.package + "-1.0.0";
  unit.features = {"default", "std"};
  unit.codegen = {{"debuginfo", "2"}, {"opt-level", "0"}};
  unit.fingerprint = {"c0ffee", "host", "profile", "features", "rustflags", "env", "source", "gen", "deps"};
  unit.exact_id = "exact-" + unit.stem;
  unit.portable_id = "portable-" + unit.stem;
  unit.local_inputs["src/lib.rs"] = {"src/lib.rs", "sha256:0123456789abcdef0123456789abcdef", 1};
  return unit;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  std::filesystem::path file = argv[2];
  if (mode == "prepare" && argc == 4) {
    std::size_t entries = std::strtoull(argv[3], nullptr, 10);
    store::UnitIndex index = waste::empty_unit_index();
    for (std::size_t variant = 0; variant < 4; ++variant) {
      std::vector<store::Unit> units;
      for (std::size_t key = 0; key < entries / 4; ++key) units.push_back(synthetic_unit(key, variant));
      waste::record_run_in_index(index, units, {}, {"prepare-" + std::to_string(variant), 1, "build", true});
    }
    return waste::save_unit_index(index, file) ? 0 : 1;
  }
  if (mode == "merge") {
    auto index = waste::load_unit_index(file);
    if (!index) {
      std::fprintf(stderr, "%s\n", index.error().message.c_str());
      return 1;
    }
    // Half the run's units rebuild known keys, half are new ones.
    std::uint64_t now = util::now_unix_ns();
    std::vector<store::Unit> run;
    for (std::size_t i = 0; i < 500; ++i) run.push_back(synthetic_unit(i % 2 ? i : 10'000'000 + i, now % 1000 + i));
    std::string session = "run-" + std::to_string(now);
    if (waste::index_has_run(*index, session)) return 1;
    waste::record_run_in_index(*index, run, {}, {session, now, "build", true});
    return waste::save_unit_index(*index, file) ? 0 : 1;
  }
  if (mode == "sections" && argc == 4) {
    auto index = waste::load_unit_index(file);
    if (!index) {
      std::fprintf(stderr, "%s\n", index.error().message.c_str());
      return 1;
    }
    // Half the run's units rebuild known keys in a variant the index has not
    // seen, half are new; each depends on the one before, a quarter of the
    // packages ran their build script.
    std::vector<store::Unit> run;
    std::vector<std::vector<std::size_t>> dependencies;
    std::vector<boost::json::object> scripts;
    for (std::size_t i = 0; i < 40; ++i) {
      run.push_back(synthetic_unit(i % 2 ? i : 10'000'000 + i, 9));
      run.back().fingerprint.rustflags = "changed";
      run.back().exact_id = "changed-" + run.back().stem;
      dependencies.push_back(i ? std::vector<std::size_t>{i - 1} : std::vector<std::size_t>{});
      if (i % 4 == 0)
        scripts.push_back({{"package", run.back().package},
                           {"version", "1.0.0"},
                           {"ran_in_session", true},
                           {"duration_ns", 1000},
                           {"has_rerun_directives", false}});
    }
    std::size_t rows = 0;
    for (std::size_t i = 0, times = std::strtoull(argv[3], nullptr, 10); i < times; ++i) {
      // The history grows by one run each time, as after every analysis.
      store::UnitIndex& copy = *index;
      auto records = scripts;
      boost::json::object report;
      report["rebuilds"] = store::serialize(waste::rebuilds_section(run, dependencies, copy, records));
      waste::build_scripts_section(records, copy);
      rows += recommend::recurring_invalidation(report, copy).size() + recommend::stale_artifacts(report).size() +
              report["rebuilds"].at("units").as_array().size();
    }
    return rows == 0 ? 1 : 0;
  }
  return 2;
}
