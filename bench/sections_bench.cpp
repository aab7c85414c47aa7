// The analysis sections of one run of 40 units against a unit index of many
// entries, half of whose artifacts are gone. For bench/sections.sh:
//   bench_sections prepare DIR ENTRIES   writes DIR/units.json and the artifacts
//                                        of every other logical key under DIR/deps
//   bench_sections run DIR               load the index, compute the sections
//   bench_sections load DIR              load the index only

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "util/json.hpp"
#include "waste/codegen.hpp"
#include "waste/duplication.hpp"
#include "waste/incremental.hpp"
#include "waste/proc_macros.hpp"
#include "waste/unit_index.hpp"

namespace {

namespace fs = std::filesystem;

store::Unit synthetic_unit(const fs::path& dir, std::size_t key, std::size_t variant) {
  store::Unit unit;
  unit.id = "u" + std::to_string(key) + "-" + std::to_string(variant);
  unit.logical_key = "key-" + std::to_string(key);
  unit.stem = "crate_" + std::to_string(key) + "-" + std::to_string(1000000000000000 + variant);
  unit.package = "crate_" + std::to_string(key);
  unit.version = "1.0.0";
  unit.source = key % 5 ? "registry" : "path";
  unit.crate_name = unit.package;
  unit.kind = key % 10 == 3 ? "proc-macro" : "lib";
  unit.mode = "build";
  unit.role = "target";
  unit.freshness = "compiled";
  unit.incremental = unit.source == "path";
  unit.duration_ns = 1'000'000 + key;
  unit.output_bytes = 10'000 + variant;
  unit.out_dir = (dir / "deps").string();
  unit.features = {"default", "std"};
  unit.codegen = {{"debuginfo", "2"}, {"opt-level", "0"}};
  unit.fingerprint = {"c0ffee", "host", "profile", "features-" + std::to_string(variant), "rustflags", "env",
                      "source", "gen",  "deps"};
  unit.exact_id = "exact-" + unit.stem;
  unit.portable_id = "portable-" + unit.stem;
  return unit;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  const fs::path file = dir / "units.json";
  if (mode == "prepare" && argc == 4) {
    const std::size_t entries = std::strtoull(argv[3], nullptr, 10);
    fs::create_directories(dir / "deps");
    store::UnitIndex index = waste::empty_unit_index();
    for (std::size_t variant = 0; variant < 4; ++variant) {
      std::vector<store::Unit> units;
      for (std::size_t key = 0; key < entries / 4; ++key) {
        units.push_back(synthetic_unit(dir, key, variant));
        if (key % 2 == 0) std::ofstream(dir / "deps" / ("lib" + units.back().stem + ".rlib")) << "x";
      }
      waste::record_run_in_index(index, units, {}, {"prepare-" + std::to_string(variant), 1, "build", true});
    }
    return waste::save_unit_index(index, file) ? 0 : 1;
  }
  auto index = waste::load_unit_index(file);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().message.c_str());
    return 1;
  }
  if (mode == "load") return 0;
  if (mode != "run") return 2;
  // A chain of 40 units of this run, each depending on the one before.
  std::vector<store::Unit> units;
  waste::DependencyLists dependencies;
  std::vector<std::size_t> path;
  for (std::size_t i = 0; i < 40; ++i) {
    units.push_back(synthetic_unit(dir, i, 7));
    dependencies.push_back(i ? std::vector<std::size_t>{i - 1} : std::vector<std::size_t>{});
    if (i % 4 == 0) path.push_back(i);
  }
  const auto record = store::parse_session_record(
      *util::parse_json(R"({"command":{"release":false},"policy":{"cache":{"sccache_active":false}}})"));
  boost::json::object report;
  report["duplication"] = store::serialize(waste::duplication_section(nullptr, units, dependencies, *index));
  report["proc_macros"] = store::serialize(waste::proc_macros_section(units, dependencies, path));
  report["codegen"] = store::serialize(waste::codegen_section(units, record));
  report["incremental"] = waste::cache_section(units, record);
  return util::json_compact(report).empty() ? 1 : 0;
}
