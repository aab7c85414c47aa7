#include "wrapper/event.hpp"

#include <fmt/format.h>
#include <boost/json/value_from.hpp>

#include "artifact_cache/input_origin.hpp"
#include "platform/process.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "util/redact.hpp"
#include "util/sha256.hpp"
#include "util/unicode.hpp"
#include "wrapper/args.hpp"

namespace wrapper {

namespace {

namespace json = boost::json;

constexpr std::uint64_t kFreshWindowNs = 2'000'000'000;
constexpr std::uint64_t kHashLimit = 8 * 1024 * 1024;

std::string short_sha(std::string_view bytes) { return util::sha256_hex(bytes).substr(0, 16); }

// A variable counts only with a valid UTF-8 value (an empty one included).
json::object env_member(const artifact_cache::UnitEnv& unit_env) {
  json::object env;
  env["pkg_name"] = util::text_or_null(unit_env.text("CARGO_PKG_NAME"));
  env["pkg_version"] = util::text_or_null(unit_env.text("CARGO_PKG_VERSION"));
  env["manifest_dir"] = util::text_or_null(unit_env.manifest_dir());
  env["primary"] = unit_env.text("CARGO_PRIMARY_PACKAGE").has_value();
  env["out_dir"] = util::text_or_null(unit_env.out_dir());
  env["toolchain"] = util::text_or_null(unit_env.text("RUSTUP_TOOLCHAIN"));
  env["jobserver"] = unit_env.text("CARGO_MAKEFLAGS").has_value();
  return env;
}

json::object input_entry(const std::string& listed, const fs::path& joined, const util::FileStat& stat) {
  json::object entry;
  entry["path"] = listed;
  entry["bytes"] = stat.bytes;
  entry["mtime_ns"] = stat.mtime_ns;
  json::value sha = nullptr;
  if (stat.bytes <= kHashLimit)
    if (auto digest = util::file_sha256_hex(joined)) sha = json::value(digest->substr(0, 16));
  entry["sha"] = std::move(sha);
  return entry;
}

// The unit's inputs as its dep-info lists them: a file inside OUT_DIR (or,
// without one, inside the build directory) by its path components is
// generated, one in the program's registry external.
json::object inputs_member(const artifact_cache::DepInfo& dep_info, const fs::path& cwd,
                           const artifact_cache::UnitEnv& env, const EventInput& input) {
  json::array env_deps;
  for (const auto& dep : dep_info.env_deps) {
    json::object entry;
    entry["name"] = dep.name;
    entry["set"] = dep.value.has_value();
    // Even a digest of a password narrows the guesses at it.
    if (!dep.value || util::is_secret_env_name(dep.name) || util::value_carries_credentials(*dep.value))
      entry["value_sha"] = nullptr;
    else
      entry["value_sha"] = short_sha(*dep.value);
    env_deps.push_back(std::move(entry));
  }

  json::array local, generated;
  std::uint64_t external = 0;
  std::optional<std::string> generated_dir = env.out_dir();
  if (!generated_dir && input.target_dir) generated_dir = util::os_to_string_lossy(*input.target_dir);
  for (const auto& path : dep_info.inputs.value_or(std::vector<std::string>{})) {
    fs::path joined = cwd / path;
    if (artifact_cache::input_origin(input.home, joined)) {
      ++external;
      continue;
    }
    auto stat = util::stat_file(joined);
    if (!stat) continue;
    bool is_generated =
        generated_dir && artifact_cache::rest_inside(util::os_to_string_lossy(joined), *generated_dir).has_value();
    (is_generated ? generated : local).push_back(input_entry(path, joined, *stat));
  }
  json::object inputs;
  inputs["local"] = std::move(local);
  inputs["generated"] = std::move(generated);
  inputs["external_count"] = external;
  inputs["env_deps"] = std::move(env_deps);
  return inputs;
}

void compile_members(json::object& record, const EventInput& input, const artifact_cache::UnitEnv& env,
                     const std::vector<std::string>& args, const std::string& crate) {
  record["args"] = json::value_from(util::redact_args(args));
  record["args_non_utf8"] = std::any_of(input.args.begin(), input.args.end(),
                                        [](const std::string& arg) { return util::to_valid_utf8(arg) != arg; });
  fs::path cwd = env.cwd.value_or(fs::path());
  record["cwd"] = util::os_to_string_lossy(cwd);
  record["env"] = env_member(env);

  auto out_dir_arg = flag_value(args, "--out-dir");
  if (!out_dir_arg) return;
  fs::path out_dir = cwd / *out_dir_arg;
  std::string stem = crate + codegen_value(args, "extra-filename").value_or("");
  json::array outputs;
  for (const std::string& name :
       {"lib" + stem + ".rmeta", "lib" + stem + ".rlib", "lib" + stem + ".dylib", "lib" + stem + ".so",
        "lib" + stem + ".a", stem + ".dll", stem + ".exe", stem + ".wasm", stem, stem + ".d"}) {
    auto stat = util::stat_file(out_dir / name);
    if (!stat || !stat->regular) continue;
    if (stat->mtime_ns + kFreshWindowNs < input.start_wall_ns) continue;
    if (name.ends_with(".rmeta") && stat->mtime_ns >= input.start_wall_ns)
      record["rmeta_ready_ns"] = std::min(stat->mtime_ns - input.start_wall_ns, input.dur_ns);
    json::object entry;
    entry["file"] = name;
    entry["bytes"] = stat->bytes;
    entry["mtime_ns"] = stat->mtime_ns;
    outputs.push_back(std::move(entry));
  }
  record["outputs"] = std::move(outputs);

  if (!event_lists_inputs(env, input.home) || input.exit.code != 0 || !input.dep_info) return;
  record["inputs"] = inputs_member(*input.dep_info, cwd, env, input);
}

void write_record(const json::object& record, std::uint64_t start_wall_ns, const fs::path& event_dir) {
  std::string bytes;
  bytes.reserve(128);
  bytes = util::json_compact(record);
  (void)util::write_file_atomic(event_dir / event_file_name(start_wall_ns), bytes, false);
}

}  // namespace

bool event_lists_inputs(const artifact_cache::UnitEnv& env, const fs::path& home) {
  auto manifest = env.manifest_dir();
  return manifest && !artifact_cache::input_origin(home, *manifest);
}

boost::json::object cache_off(std::string_view reason) { return {{"result", "off"}, {"reason", reason}}; }

boost::json::object cache_miss(std::string_view not_stored) { return {{"result", "miss"}, {"not_stored", not_stored}}; }

std::string event_file_name(std::uint64_t start_wall_ns) {
  return fmt::format("{:020}-{}.json", start_wall_ns, platform::current_pid());
}

boost::json::object event_record(const EventInput& input, const artifact_cache::UnitEnv& env) {
  auto args = expand_arg_files(input.args);
  auto crate = flag_value(args, "--crate-name");
  bool probe = !crate || *crate == "___" ||
               std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--print"); });

  json::object record;
  record["v"] = 1;
  record["session"] = util::text_or_null(env.text("ZELKO_SESSION_ID"));
  record["kind"] = probe ? "probe" : "compile";
  record["pid"] = platform::current_pid();
  record["start_wall_ns"] = input.start_wall_ns;
  record["dur_ns"] = input.dur_ns;
  record["exit_code"] = input.exit.code ? json::value(*input.exit.code) : json::value(nullptr);
  record["signal"] = input.exit.signal ? json::value(*input.exit.signal) : json::value(nullptr);
  record["rustc"] = util::to_valid_utf8(input.compiler);
  record["inner_wrapper"] =
      input.inner_wrapper ? json::value(util::to_valid_utf8(*input.inner_wrapper)) : json::value(nullptr);
  record["cache_fallback"] = input.cache_fallback;
  if (input.rusage) {
    json::object rusage;
    rusage["user_ns"] = input.rusage->user_ns;
    rusage["sys_ns"] = input.rusage->sys_ns;
    rusage["max_rss_bytes"] = input.rusage->max_rss_bytes;
    rusage["scope"] = input.inner_wrapper && !input.cache_fallback ? "wrapper-client" : "rustc";
    record["rusage"] = std::move(rusage);
  }
  if (auto stat = util::stat_file(input.compiler)) {
    json::object id;
    id["bytes"] = stat->bytes;
    id["mtime_ns"] = stat->mtime_ns;
    record["rustc_id"] = std::move(id);
  }
  if (!probe) compile_members(record, input, env, args, *crate);
  return record;
}

void write_event(const EventInput& input, const EventExtras& extras, const artifact_cache::UnitEnv& env,
                 const fs::path& event_dir) {
  try {
    auto record = event_record(input, env);
    record["cache"] = extras.cache;
    if (extras.driver) record["driver"] = util::os_to_string_lossy(*extras.driver);
    if (extras.driver_failure) record["driver_failure"] = util::os_to_string_lossy(*extras.driver_failure);
    if (extras.link != LinkState::None && extras.relink_prepared && !extras.driver_failure) {
      if (extras.link == LinkState::Relinked)
        record["link"] = "relinked";
      else if (!extras.objects_kept_reason)
        record["link"] = "objects kept";
      else
        record["link"] = "objects not kept: " + *extras.objects_kept_reason;
    }
    if (extras.early_exit) record["early_exit"] = true;
    write_record(record, input.start_wall_ns, event_dir);
  } catch (...) {
    // The exit status never depends on the event.
  }
}

void write_hit_event(EventInput input, std::string_view entry, const std::optional<std::string>& foreign_out_dir,
                     const artifact_cache::UnitEnv& env, const fs::path& event_dir) {
  try {
    input.exit = {0, std::nullopt};
    auto record = event_record(input, env);
    record["cache"] = {{"result", "hit"}, {"entry", entry}, {"foreign_out_dir", util::text_or_null(foreign_out_dir)}};
    write_record(record, input.start_wall_ns, event_dir);
  } catch (...) {
  }
}

}  // namespace wrapper
