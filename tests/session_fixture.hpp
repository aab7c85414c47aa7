/*
 * Builds one finished build session in a workspace store so the analysis can read it without
 * running a real build. `write_session` writes the session record as compact JSON. When units are
 * given, it also writes one compile event per `FixtureUnit` into the session's event directory,
 * each rendered by `compile_event`. An event names its dependencies through `--extern` paths built
 * with `fixture_hash`. That is the same hash the dependency's own event uses for `-C metadata` and
 * `extra-filename`, so the crates of a fixture refer to each other by matching file stems.
 * `chain_of_three` supplies a ready set of three dependent units.
 */
#pragma once
// Recorded sessions written by the tests: a workspace store with session
// records and the wrapper's event files, as a real build leaves them, for the
// run analysis to read without running Cargo.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "store/store.hpp"
#include "util/json.hpp"

namespace testing_support {

// One compile event of the crate `name` with the given duration; `deps` are
// the crates it names with `--extern`.
struct FixtureUnit {
  // Also used as the package name, the working directory `/work/<name>` and the output file name
  // `lib<name>.rlib`.
  std::string name;
  // Wall-clock start in ns; `write_session` also builds the event's file name from it.
  std::uint64_t start_ns = 0;
  std::uint64_t dur_ns = 0;
  // Each entry becomes `--extern dep=<out_dir>/lib<dep>-<hash>.rlib`, with the hash taken from the
  // dependency's name.
  std::vector<std::string> deps;
  // Written as the event's `cache.result`.
  std::string cache = "stored";
  int exit_code = 0;
};

// Takes the decimal digits of `std::hash` and cuts or pads them with '0' to exactly 16 characters.
// Within one run, a crate's own event and its dependents' `--extern` paths therefore carry the
// same hash.
inline std::string fixture_hash(const std::string& name) {
  std::string hash = std::to_string(std::hash<std::string>{}(name));
  hash.resize(16, '0');
  return hash;
}

inline boost::json::object compile_event(const std::filesystem::path& out_dir, const FixtureUnit& unit) {
  std::string hash = fixture_hash(unit.name);
  boost::json::array args = {"--crate-name",
                             unit.name,
                             "--edition=2021",
                             "src/lib.rs",
                             "--crate-type",
                             "lib",
                             "--emit=dep-info,metadata,link",
                             "-C",
                             "metadata=" + hash,
                             "-C",
                             "extra-filename=-" + hash,
                             "--out-dir",
                             out_dir.string()};
  // Each dependency adds two arguments after `--out-dir`, so the fixed arguments keep their
  // positions.
  for (const auto& dep : unit.deps) {
    args.emplace_back("--extern");
    args.emplace_back(dep + "=" + (out_dir / ("lib" + dep + "-" + fixture_hash(dep) + ".rlib")).string());
  }
  boost::json::object event;
  event["kind"] = "compile";
  event["rustc"] = "/opt/rust/bin/rustc";
  event["start_wall_ns"] = unit.start_ns;
  event["dur_ns"] = unit.dur_ns;
  event["exit_code"] = unit.exit_code;
  // User time is half the duration and system time zero, so the CPU time read back is `dur_ns /
  // 2`: 150,000,000 for lib_a of `chain_of_three`.
  event["rusage"] = {{"user_ns", unit.dur_ns / 2}, {"sys_ns", 0}, {"max_rss_bytes", 1024}, {"scope", "rustc"}};
  event["args"] = std::move(args);
  event["cwd"] = "/work/" + unit.name;
  event["env"] = {{"pkg_name", unit.name}, {"pkg_version", "0.1.0"}, {"manifest_dir", "/work/" + unit.name},
                  {"out_dir", nullptr},    {"toolchain", "stable"},  {"primary", true}};
  event["outputs"] = boost::json::array{{{"file", "lib" + unit.name + ".rlib"}, {"bytes", 100}}};
  event["cache"] = {{"result", unit.cache}};
  return event;
}

// A session record of a build with these units (none: no event directory);
// `edit` changes the record before it is written.
inline void write_session(const store::WorkspaceStore& store, const std::string& id,
                          const std::vector<FixtureUnit>& units, std::uint64_t start_ns = 1'000'000'000,
                          const std::function<void(boost::json::object&)>& edit = {}) {
  namespace fs = std::filesystem;
  fs::path events = store::events_dir(store, id);
  boost::json::object record;
  record["id"] = id;
  record["state"] = "completed";
  record["started_wall_ns"] = start_ns;
  record["duration_ns"] = 2'000'000'000;
  // Without a workspace root, the working directory falls back to "/" and `workspace_root` is JSON
  // null.
  record["cwd"] = store.root ? store.root->string() : "/";
  record["workspace_root"] = store.root ? boost::json::value(store.root->string()) : boost::json::value(nullptr);
  record["command"] = {{"family", "build"},
                       {"entry", "zelko"},
                       {"argv_redacted", {"cargo", "build"}},
                       {"release", false},
                       {"targets", boost::json::array()}};
  record["result"] = {{"exit_code", 0}, {"signal", nullptr}};
  // No units: the session counts as not instrumented, `events_dir` is null and no event files are
  // written.
  record["instrumented"] = !units.empty();
  record["events_in_parent"] = false;
  record["events_dir"] = units.empty() ? boost::json::value(nullptr) : boost::json::value(events.string());
  record["cargo_messages_file"] = nullptr;
  record["policy"] = {{"cache", {{"state", "disabled"}, {"artifacts", "on"}}}};
  // `edit` runs after every default is set and before anything is written, so it can replace or
  // erase any member of the record.
  if (edit) edit(record);
  fs::create_directories(store.dir / "sessions");
  std::ofstream(store::session_record_path(store, id)) << util::json_compact(record);
  if (units.empty()) return;
  fs::create_directories(events);
  int n = 0;
  // File names are `start_ns` plus the unit's position in the list. Two units both starting at
  // 1,000,000,000 become 1000000000.json and 1000000001.json instead of overwriting each other.
  for (const auto& unit : units)
    std::ofstream(events / (std::to_string(unit.start_ns + static_cast<std::uint64_t>(n++)) + ".json"))
        << util::json_compact(compile_event(store.dir / "target/debug/deps", unit));
}

// Three crates: app uses lib_b, which uses lib_a.
inline std::vector<FixtureUnit> chain_of_three(std::uint64_t start_ns = 1'000'000'000) {
  // Back to back with no overlap: with the default start, lib_a runs 1.0–1.3 s, lib_b 1.3–1.5 s
  // and app 1.5–1.6 s.
  return {{"lib_a", start_ns, 300'000'000, {}},
          {"lib_b", start_ns + 300'000'000, 200'000'000, {"lib_a"}},
          {"app", start_ns + 500'000'000, 100'000'000, {"lib_b"}}};
}

}  // namespace testing_support
