#pragma once
// Sessions written the way the compiler wrapper and Cargo leave them: event
// files in an event directory and build-script run directories in a build
// directory, in both of Cargo's layouts.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support.hpp"

namespace testing_support {

// A compile event of a library `crate` with unit hash `hash` (16 hex
// digits), compiled by Cargo into /t/debug/deps for package `crate` in
// /ws/<crate>. Tests change members as they need.
inline boost::json::object compile_event(const std::string& crate, const std::string& hash,
                                         std::vector<std::string> extra_args = {}) {
  boost::json::array args = {"--crate-name",
                             crate,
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
                             "/t/debug/deps"};
  for (auto& arg : extra_args) args.emplace_back(arg);
  return boost::json::object{
      {"v", 1},
      {"kind", "compile"},
      {"pid", 42},
      {"start_wall_ns", 1'000'000'000'000},
      {"dur_ns", 5'000'000},
      {"exit_code", 0},
      {"rustc", "/r/bin/rustc"},
      {"rusage", {{"user_ns", 3'000'000}, {"sys_ns", 1'000'000}, {"max_rss_bytes", 90'000'000}, {"scope", "rustc"}}},
      {"rustc_id", {{"bytes", 1234}, {"mtime_ns", 5678}}},
      {"args", std::move(args)},
      {"cwd", "/ws/" + crate},
      {"env",
       {{"pkg_name", crate},
        {"pkg_version", "0.1.0"},
        {"manifest_dir", "/ws/" + crate},
        {"primary", true},
        {"out_dir", nullptr},
        {"toolchain", "stable"}}},
      {"rmeta_ready_ns", 3'000'000},
      {"outputs", boost::json::array{{{"file", "lib" + crate + "-" + hash + ".rlib"}, {"bytes", 1000}},
                                     {{"file", crate + "-" + hash + ".d"}, {"bytes", 500}}}},
      {"inputs",
       {{"local", boost::json::array{{{"path", "src/lib.rs"}, {"bytes", 10}, {"mtime_ns", 7}, {"sha", "aa"}}}},
        {"generated", boost::json::array{}},
        {"external_count", 0},
        {"env_deps", boost::json::array{{{"name", "FOO"}, {"set", true}, {"value_sha", "bb"}}}}}},
      {"cache", {{"result", "off"}, {"reason", "cache is off"}}},
  };
}

// The `--extern` arguments naming `crate`'s library file of unit `hash`.
inline std::vector<std::string> extern_args(const std::string& crate, const std::string& hash, bool rmeta = true) {
  return {"--extern", crate + "=/t/debug/deps/lib" + crate + "-" + hash + (rmeta ? ".rmeta" : ".rlib")};
}

// Writes the event under the wrapper's file name (start time, then pid).
inline fs::path write_event(const fs::path& dir, const boost::json::value& event, int sequence) {
  fs::create_directories(dir);
  char name[64];
  std::snprintf(name, sizeof name, "%020d-%d.json", sequence, 1000 + sequence);
  std::ofstream(dir / name) << boost::json::serialize(event);
  return dir / name;
}

// Sets a file's modification time, in ns since the Unix epoch.
inline void set_mtime_ns(const fs::path& path, std::uint64_t ns) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

enum class ScriptLayout { Stable, New };

// A build script's run as Cargo leaves it. Returns the output directory the
// consuming units are compiled with. `end_ns` 0: neither "stderr" nor
// "root-output" is written.
inline fs::path write_script_run(const fs::path& build_dir, ScriptLayout layout, const std::string& package,
                                 const std::string& hash, std::uint64_t stamp_ns, std::uint64_t end_ns,
                                 const std::string& output) {
  fs::path out_dir, run_dir, output_file;
  if (layout == ScriptLayout::Stable) {
    run_dir = build_dir / (package + "-" + hash);
    out_dir = run_dir / "out";
    output_file = run_dir / "output";
  } else {
    out_dir = build_dir / package / hash / "out";
    run_dir = build_dir / package / hash / "run";
    output_file = run_dir / "stdout";
  }
  fs::create_directories(out_dir);
  fs::create_directories(run_dir);
  std::ofstream(out_dir / "gen.rs") << std::string(100, 'x');
  std::ofstream(output_file) << output;
  std::ofstream(run_dir / "invoked.timestamp") << "This file has an mtime of when this was started.";
  set_mtime_ns(run_dir / "invoked.timestamp", stamp_ns);
  if (end_ns != 0) {
    std::ofstream(run_dir / "stderr");
    std::ofstream(run_dir / "root-output") << out_dir.string();
    set_mtime_ns(run_dir / "stderr", end_ns);
    set_mtime_ns(run_dir / "root-output", end_ns);
  }
  return out_dir;
}

}  // namespace testing_support
