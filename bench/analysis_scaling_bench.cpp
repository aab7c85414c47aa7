// Scaling of a session's analysis: from the compile events of one real
// session, derives synthetic sessions of 500, 2,000 and 8,000 units (crates
// renamed, an --extern graph about sqrt(N) layers deep, the real session's
// proc-macros and build scripts repeated) and times loading the events,
// building the unit graph and modelling the critical path, in this process.
//   bench_analysis_scaling EVENTS_DIR [WORK_DIR]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include <boost/json.hpp>

#include "analyze/compile_events.hpp"
#include "analyze/dependency_model.hpp"
#include "analyze/unit_graph.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;

namespace {

// The compile events of the real session that become units.
std::vector<boost::json::object> templates_from(const fs::path& events) {
  // Files that are not .json are skipped, and so is cargo-messages.json. An event that fails to
  // read, is not an object or is rejected by parse_compile_event is also skipped, so only events
  // that yield a unit become templates.
  std::vector<boost::json::object> out;
  for (const auto& entry : fs::directory_iterator(events)) {
    if (entry.path().extension() != ".json" || entry.path().filename() == "cargo-messages.json") continue;
    auto event = util::read_json_file(entry.path());
    if (!event || !event->is_object()) continue;
    if (!analyze::parse_compile_event(*event, false, {})) continue;
    out.push_back(event->as_object());
  }
  return out;
}

// The value is n × 2654435761 + 1, wrapping modulo 2^64 and printed as 16 zero-padded hex digits,
// so n = 0 gives 0000000000000001. The result depends only on n, so derive can rebuild a
// dependency's hash from its index alone.
std::string hash16(std::size_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016zx", n * 2654435761u + 1);
  return buf;
}

// True only when env is an object whose out_dir member is a string.
bool has_build_script_output(const boost::json::object& event) {
  const auto* env = event.if_contains("env");
  const auto* out_dir = env && env->is_object() ? env->as_object().if_contains("out_dir") : nullptr;
  return out_dir && out_dir->is_string();
}

// One synthetic unit from a template: new crate name and hash, --extern to
// units of the layer below, and for units whose template used a build
// script's output, a run directory of their own.
boost::json::object derive(const boost::json::object& from, std::size_t i, const std::vector<std::size_t>& deps,
                           const fs::path& work, std::uint64_t start_ns) {
  boost::json::object event = from;
  std::string name = "c" + std::to_string(i);
  std::string hash = hash16(i);
  boost::json::array args;
  const auto& old = from.at("args").as_array();
  // A build script keeps its crate name, which is what makes it one.
  std::string crate = name;
  // Otherwise the crate is named c<i>. The loop stops one short of the end so that old[k + 1]
  // stays in range.
  for (std::size_t k = 0; k + 1 < old.size(); ++k)
    if (old[k] == "--crate-name" && old[k + 1].is_string() &&
        std::string_view(old[k + 1].as_string()).starts_with("build_script_"))
      crate = std::string(old[k + 1].as_string());
  // Each --extern and --crate-name is dropped together with its value, and so is each -C metadata=
  // or -C extra-filename= pair. The values appended below are then the only ones. A non-string
  // argument is copied as it is.
  for (std::size_t k = 0; k < old.size(); ++k) {
    std::string_view arg = old[k].is_string() ? std::string_view(old[k].as_string()) : std::string_view();
    std::string_view next =
        k + 1 < old.size() && old[k + 1].is_string() ? std::string_view(old[k + 1].as_string()) : std::string_view();
    if (arg == "--extern" || arg == "--crate-name") {
      ++k;
      continue;
    }
    if (arg == "-C" && (next.starts_with("metadata=") || next.starts_with("extra-filename="))) {
      ++k;
      continue;
    }
    args.push_back(old[k]);
  }
  args.insert(args.end(), {"--crate-name", boost::json::value(crate), "-C", boost::json::value("metadata=" + hash),
                           "-C", boost::json::value("extra-filename=-" + hash)});
  for (std::size_t d : deps) {
    args.emplace_back("--extern");
    // The path is built from hash16(d), so it matches the extra-filename the dependency got. For d
    // = 0 it is c0=/t/deps/libc0-0000000000000001.rmeta.
    args.emplace_back("c" + std::to_string(d) + "=/t/deps/libc" + std::to_string(d) + "-" + hash16(d) + ".rmeta");
  }
  event["args"] = std::move(args);
  // The template must carry env, because as_object throws on a null or non-object value.
  auto& env = event["env"].as_object();
  env["pkg_name"] = name;
  // Units whose index is divisible by 3 go under the registry path. The rest go under /ws, which
  // the load maps to $WORKSPACE.
  env["manifest_dir"] = (i % 3 == 0 ? "/h/cargo/registry/src/x/" : "/ws/") + name;
  if (has_build_script_output(from)) {
    // The run directory holds an output file with two directives and empty invoked.timestamp and
    // stderr files. out_dir is pointed at its out subdirectory.
    fs::path run = work / "build" / (name + "-" + hash);
    fs::create_directories(run / "out");
    std::ofstream(run / "output") << "cargo:rerun-if-changed=build.rs\ncargo:rustc-link-lib=m\n";
    std::ofstream(run / "invoked.timestamp");
    std::ofstream(run / "stderr");
    env["out_dir"] = (run / "out").string();
  }
  // Start times are 1 ms apart in index order.
  event["start_wall_ns"] = start_ns + i * 1'000'000;
  return event;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Times {
  double load = 0, graph = 0, model = 0;
  double total() const { return load + graph + model; }
};

Times run(const std::vector<boost::json::object>& templates, std::size_t n, const fs::path& work) {
  fs::path dir = work / ("n" + std::to_string(n));
  fs::remove_all(dir);
  fs::create_directories(dir / "events");
  // Seeding with n gives the same graph for a given size on every run.
  std::mt19937 random(static_cast<unsigned>(n));
  // layers is floor(sqrt(n)), at least 1, and per_layer is rounded up. For n = 500 that is 22
  // layers of 23, the last holding 17. For n = 8000 it is 89 layers of 90.
  std::size_t layers = std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(static_cast<double>(n))));
  std::size_t per_layer = (n + layers - 1) / layers;
  std::uint64_t start_ns = 1'700'000'000'000'000'000;
  for (std::size_t i = 0; i < n; ++i) {
    // Only the last layer can be short, so the layer below is always full. Drawing 4 deps modulo
    // per_layer therefore stays inside it, and the same dep may be drawn twice.
    std::size_t layer = i / per_layer;
    std::vector<std::size_t> deps;
    if (layer > 0) {
      std::size_t below = (layer - 1) * per_layer;
      for (int k = 0; k < 4; ++k) deps.push_back(below + random() % per_layer);
    }
    auto event = derive(templates[i % templates.size()], i, deps, dir, start_ns);
    char name[64];
    // The 20-digit zero-padded index makes lexical order match index order.
    std::snprintf(name, sizeof name, "%020zu-%zu.json", i, i);
    std::ofstream(dir / "events" / name) << boost::json::serialize(event);
  }

  Times t;
  auto begin = std::chrono::steady_clock::now();
  // Only loading, graph building and modelling are timed, not writing the events.
  auto events = analyze::load_compile_events(dir / "events", false, {{"/ws", "$WORKSPACE"}});
  t.load = seconds_since(begin);
  begin = std::chrono::steady_clock::now();
  // The window runs from 0 to about 9.22e18. That covers every start time, since the largest,
  // 1.7e18 + 7999 ms, is far below it.
  auto graph = analyze::build_units(std::move(events.units), 0, UINT64_MAX / 2, {});
  t.graph = seconds_since(begin);
  begin = std::chrono::steady_clock::now();
  auto model = analyze::dependency_model(graph.units, graph.edges);
  t.model = seconds_since(begin);
  std::printf(
      "%6zu units (%zu in the graph, %zu build-script records, path of %zu): load %.3f s, graph %.3f s, "
      "model %.3f s, total %.3f s\n",
      n, graph.units.size(), graph.build_scripts.size(), model.critical_path.size(), t.load, t.graph, t.model,
      t.total());
  // Each size's directory is removed before the next size runs.
  fs::remove_all(dir);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_analysis_scaling EVENTS_DIR [WORK_DIR]\n");
    return 2;
  }
  auto templates = templates_from(argv[1]);
  if (templates.empty()) {
    std::fprintf(stderr, "no compile events with a unit in %s\n", argv[1]);
    return 1;
  }
  fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "zelko-analysis-bench";
  std::printf("%zu template units from the real session\n", templates.size());
  std::vector<Times> times;
  // The sizes run in this order, so times[1] is 2000 units and times[2] is 8000. A ratio near 4
  // means time grows linearly.
  for (std::size_t n : {500u, 2000u, 8000u}) times.push_back(run(templates, n, work));
  std::printf("T(8000) = %.3f s; T(8000)/T(2000) = %.2f\n", times[2].total(), times[2].total() / times[1].total());
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  fs::remove_all(work);
  return 0;
}
