// One event file per compiler run: what ran, how long, how it ended, what the
// unit wrote and read, and what the artifact cache did. Build analysis reads
// these members by name, order and type.

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/redact.hpp"
#include "util/sha256.hpp"
#include "util/unicode.hpp"
#include "wrapper.hpp"

namespace wrapper {

namespace {

namespace json = boost::json;

constexpr std::uint64_t kFreshWindowNs = 2'000'000'000;
constexpr std::uint64_t kHashLimit = 8 * 1024 * 1024;

json::value text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json::value(*text);
}

// A variable counts only with a valid UTF-8 value (an empty one included).
std::optional<std::string> env_text(const char* name) {
  auto value = util::env_var(name);
  if (!value || util::to_valid_utf8(*value) != *value) return std::nullopt;
  return value;
}

// "@file" arguments replaced by the file's lines, as the compiler reads them.
std::vector<std::string> expand_arg_files(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& raw : args) {
    std::string arg = util::to_valid_utf8(raw);
    if (arg.size() > 1 && arg[0] == '@') {
      auto content = platform::read_file(arg.substr(1));
      if (content && util::to_valid_utf8(*content) == *content) {
        std::string_view rest = *content;
        while (!rest.empty()) {
          std::size_t end = rest.find('\n');
          std::string_view line = rest.substr(0, end);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          out.emplace_back(line);
          if (end == std::string_view::npos) break;
          rest.remove_prefix(end + 1);
        }
        continue;
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

std::optional<std::string> crate_name_of(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--crate-name") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    if (args[i].starts_with("--crate-name=")) return args[i].substr(13);
  }
  return std::nullopt;
}

std::optional<std::string> out_dir_of(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--out-dir") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    if (args[i].starts_with("--out-dir=")) return args[i].substr(10);
  }
  return std::nullopt;
}

std::string short_sha(std::string_view bytes) { return util::sha256_hex(bytes).substr(0, 16); }

json::object env_member() {
  json::object env;
  env["pkg_name"] = text_or_null(env_text("CARGO_PKG_NAME"));
  env["pkg_version"] = text_or_null(env_text("CARGO_PKG_VERSION"));
  env["manifest_dir"] = text_or_null(env_text("CARGO_MANIFEST_DIR"));
  env["primary"] = env_text("CARGO_PRIMARY_PACKAGE").has_value();
  env["out_dir"] = text_or_null(env_text("OUT_DIR"));
  env["toolchain"] = text_or_null(env_text("RUSTUP_TOOLCHAIN"));
  env["jobserver"] = env_text("CARGO_MAKEFLAGS").has_value();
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

// The unit's inputs from its dep-info file; nothing when the file cannot be read.
std::optional<json::object> inputs_member(const fs::path& dep_info, const fs::path& cwd,
                                          const std::optional<fs::path>& target_dir) {
  auto content = platform::read_file(dep_info);
  if (!content || util::to_valid_utf8(*content) != *content) return std::nullopt;
  json::array env_deps;
  std::optional<std::vector<std::string>> listed;
  std::string_view rest = *content;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 10 && line.starts_with("# env-dep:")) {
      std::string_view dep = line.substr(10);
      std::size_t eq = dep.find('=');
      std::string name(dep.substr(0, eq));
      json::object entry;
      entry["name"] = name;
      entry["set"] = eq != std::string_view::npos;
      if (eq == std::string_view::npos || util::is_secret_env_name(name)) entry["value_sha"] = nullptr;
      else entry["value_sha"] = short_sha(dep.substr(eq + 1));
      env_deps.push_back(std::move(entry));
      continue;
    }
    if (listed) continue;
    if (!line.empty() && line[0] == '#') continue;
    std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    auto paths = split_dep_paths(line.substr(colon + 2));
    if (!paths.empty()) listed = std::move(paths);
  }

  json::array local, generated;
  std::uint64_t external = 0;
  auto out_dir_env = env_text("OUT_DIR");
  std::optional<std::string> target_text;
  if (target_dir) target_text = util::os_to_string_lossy(*target_dir);
  for (const auto& path : listed.value_or(std::vector<std::string>{})) {
    fs::path joined = cwd / path;
    if (input_origin(joined)) {
      ++external;
      continue;
    }
    auto stat = util::stat_file(joined);
    if (!stat) continue;
    std::string joined_text = util::os_to_string_lossy(joined);
    bool is_generated = out_dir_env ? joined_text.starts_with(*out_dir_env)
                                    : (target_text && joined_text.starts_with(*target_text));
    (is_generated ? generated : local).push_back(input_entry(path, joined, *stat));
  }
  json::object inputs;
  inputs["local"] = std::move(local);
  inputs["generated"] = std::move(generated);
  inputs["external_count"] = external;
  inputs["env_deps"] = std::move(env_deps);
  return inputs;
}

void compile_members(json::object& record, const EventInput& input, const std::vector<std::string>& args,
                     const std::string& crate) {
  record["args"] = json::value_from(util::redact_args(args));
  record["args_non_utf8"] = std::any_of(input.args.begin(), input.args.end(),
                                        [](const std::string& arg) { return util::to_valid_utf8(arg) != arg; });
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  record["cwd"] = ec ? std::string() : util::os_to_string_lossy(cwd);
  record["env"] = env_member();

  auto out_dir_arg = out_dir_of(args);
  if (!out_dir_arg) return;
  fs::path out_dir = cwd / *out_dir_arg;
  std::string stem = crate + codegen_value(args, "extra-filename").value_or("");
  json::array outputs;
  for (const std::string& name : {"lib" + stem + ".rmeta", "lib" + stem + ".rlib", "lib" + stem + ".dylib",
                                  "lib" + stem + ".so", "lib" + stem + ".a", stem + ".dll", stem + ".exe",
                                  stem + ".wasm", stem, stem + ".d"}) {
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

  auto manifest = env_text("CARGO_MANIFEST_DIR");
  if (!manifest || input_origin(*manifest) || input.exit.code != 0) return;
  if (auto inputs = inputs_member(out_dir / (stem + ".d"), cwd, input.target_dir))
    record["inputs"] = std::move(*inputs);
}

void write_record(const json::object& record, std::uint64_t start_wall_ns, const fs::path& event_dir) {
  std::string bytes;
  bytes.reserve(128);
  bytes = util::json_compact(record);
  (void)util::write_file_atomic(event_dir / event_file_name(start_wall_ns), bytes, false);
}

}  // namespace

boost::json::object cache_off(std::string_view reason) {
  return {{"result", "off"}, {"reason", reason}};
}

boost::json::object cache_miss(std::string_view not_stored) {
  return {{"result", "miss"}, {"not_stored", not_stored}};
}

std::string event_file_name(std::uint64_t start_wall_ns) {
  return fmt::format("{:020}-{}.json", start_wall_ns, platform::current_pid());
}

boost::json::object event_record(const EventInput& input) {
  auto args = expand_arg_files(input.args);
  auto crate = crate_name_of(args);
  bool probe = !crate || *crate == "___" ||
               std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--print"); });

  json::object record;
  record["v"] = 1;
  record["session"] = text_or_null(env_text("ZELKO_SESSION_ID"));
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
  if (!probe) compile_members(record, input, args, *crate);
  return record;
}

void write_event(const EventInput& input, const EventExtras& extras, const fs::path& event_dir) {
  try {
    auto record = event_record(input);
    record["cache"] = extras.cache;
    if (extras.driver) record["driver"] = util::os_to_string_lossy(*extras.driver);
    if (extras.driver_failure) record["driver_failure"] = util::os_to_string_lossy(*extras.driver_failure);
    if (extras.link != LinkState::None && extras.relink_prepared && !extras.driver_failure) {
      if (extras.link == LinkState::Relinked) record["link"] = "relinked";
      else if (!extras.objects_kept_reason) record["link"] = "objects kept";
      else record["link"] = "objects not kept: " + *extras.objects_kept_reason;
    }
    if (extras.early_exit) record["early_exit"] = true;
    write_record(record, input.start_wall_ns, event_dir);
  } catch (...) {
    // The exit status never depends on the event.
  }
}

void write_hit_event(const std::string& compiler, const std::vector<std::string>& args,
                     std::uint64_t start_wall_ns, std::chrono::steady_clock::time_point start,
                     const std::optional<Settings>& settings, const std::string& entry,
                     const std::optional<std::string>& foreign_out_dir, const fs::path& event_dir) {
  try {
    EventInput input;
    input.compiler = compiler;
    input.args = args;
    input.start_wall_ns = start_wall_ns;
    input.dur_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    input.exit.code = 0;
    if (settings) input.target_dir = settings->target_dir;
    auto record = event_record(input);
    record["cache"] = {{"result", "hit"}, {"entry", entry}, {"foreign_out_dir", text_or_null(foreign_out_dir)}};
    write_record(record, start_wall_ns, event_dir);
  } catch (...) {
  }
}

}  // namespace wrapper
