// The unit key: which compiler runs the cache serves, and the digest of the
// lines that make two runs the same unit.

#include "artifact_cache/key.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "artifact_cache/identity.hpp"
#include "artifact_cache/input_origin.hpp"
#include "artifact_cache/options.hpp"
#include "platform/fs.hpp"
#include "util/blake3.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace artifact_cache {

namespace {

bool is_text(std::string_view bytes) { return util::to_valid_utf8(bytes) == bytes; }

// What one scan of the arguments found.
struct Scan {
  std::optional<std::string> crate_name;
  std::optional<std::string> out_dir;
  std::vector<std::string> crate_types;
  std::vector<std::string> externs;
  std::optional<std::string> emit;
  std::string extra_filename;
  std::string opt_level;
  std::optional<std::string> mir_opt_level;
  std::optional<std::string> inline_mir;
  bool incremental = false;
  bool metadata = false;
  bool test = false;
};

void note_unstable_option(Scan& scan, std::string_view value) {
  if (value.starts_with("mir-opt-level=")) {
    scan.mir_opt_level = std::string(value.substr(14));
  } else if (value == "inline-mir") {
    scan.inline_mir = "yes";
  } else if (value.starts_with("inline-mir=")) {
    scan.inline_mir = std::string(value.substr(11));
  } else if (value.starts_with("mir-enable-passes=")) {
    for (auto entry : util::split(value.substr(18), ','))
      if (entry.starts_with('+') && entry.find("Inline") != std::string_view::npos) scan.inline_mir = "yes";
  }
}

bool mir_inlining_active(const Scan& scan) {
  if (scan.inline_mir) {
    const auto& v = *scan.inline_mir;
    return !(v == "n" || v == "no" || v == "off" || v == "false");
  }
  if (scan.mir_opt_level) {
    auto level = util::parse_integer<std::uint32_t>(*scan.mir_opt_level);
    if (!level || *level >= 3) return true;
    if (*level <= 1) return false;
  }
  std::string_view opt = scan.opt_level.empty() ? std::string_view("0") : std::string_view(scan.opt_level);
  return (opt == "2" || opt == "3") && !scan.incremental;
}

// Scans the arguments into `scan`, adding their key lines; the refusal when
// an argument rules the unit out.
util::Result<void> scan_args(const std::vector<std::string>& args, Scan& scan, std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.empty() && arg.front() == '@') return util::fail("arguments come from an argument file");
    // An option that is the last argument has no value and ends the scan.
    auto value = [&](std::string_view name) { return option_value(args, i, name); };
    if (auto v = value("--out-dir")) {
      if (!v->value) break;
      scan.out_dir = *v->value;
    } else if (auto v = value("--crate-name")) {
      if (!v->value) break;
      scan.crate_name = *v->value;
      lines.push_back("--crate-name=" + *v->value);
    } else if (auto v = value("--crate-type")) {
      if (!v->value) break;
      for (auto type : util::split(*v->value, ',')) scan.crate_types.emplace_back(type);
      lines.push_back("--crate-type=" + *v->value);
    } else if (auto v = value("--extern")) {
      if (!v->value) break;
      scan.externs.push_back(*v->value);
    } else if (auto v = value("-L")) {
      if (!v->value) break;
      if (!v->value->starts_with("dependency=")) return util::fail("links against native libraries");
    } else if (arg.starts_with("-l") || arg.starts_with("--print")) {
      return util::fail("links native libraries or prints compiler information");
    } else if (auto v = value("-C")) {
      if (!v->value) break;
      const std::string& c = *v->value;
      if (c.starts_with("incremental")) {
        scan.incremental = true;
        lines.push_back("-Cincremental");
        continue;
      }
      if (c.starts_with("extra-filename=")) scan.extra_filename = c.substr(15);
      if (c.starts_with("opt-level=")) scan.opt_level = c.substr(10);
      if (c.starts_with("metadata=")) scan.metadata = true;
      lines.push_back("-C" + c);
    } else if (arg.starts_with("-Zthreads")) {
      continue;
    } else if (auto v = value("-Z")) {
      if (!v->value) break;
      note_unstable_option(scan, *v->value);
      lines.push_back("-Z" + *v->value);
    } else if (arg == "-O") {
      scan.opt_level = "3";
      lines.push_back("-O");
    } else if (auto v = value("--emit")) {
      if (!v->value) break;
      scan.emit = *v->value;
      lines.push_back("--emit=" + *v->value);
    } else if (arg == "--test") {
      scan.test = true;
      lines.push_back("--test");
    } else if (auto v = value("--diagnostic-width")) {
      if (!v->value) break;
    } else {
      lines.push_back(arg);
    }
  }
  return {};
}

bool has_crate_type(const Scan& scan, std::string_view type) {
  return std::find(scan.crate_types.begin(), scan.crate_types.end(), type) != scan.crate_types.end();
}

// One call's work: the key lines and the facts the steps find on the way.
struct KeyState {
  const fs::path& artifacts_dir;
  std::string_view compiler_identity;
  const std::optional<fs::path>& driver_exe;
  const std::vector<std::string>& args;
  const UnitEnv& env;
  const fs::path& home;

  CacheKey key{};
  Scan scan{};
  std::vector<std::string> lines{};
  bool object_stage = false;
  bool inlining = false;
  std::optional<std::vector<std::string>> object_lines{};
};

// A cache that cannot be written is left out: the unit compiles as if there
// were none.
util::Result<void> open_artifacts_dir(KeyState& state) {
  auto usable =
      util::ensure_dir(state.artifacts_dir).and_then([&] { return platform::check_writable(state.artifacts_dir); });
  if (!usable)
    return util::fail(fmt::format("the artifact cache {} cannot be opened: {}",
                                  util::os_to_string_lossy(state.artifacts_dir), util::error_text(usable.error())));
  state.key.artifacts_dir = state.artifacts_dir;
  return {};
}

// Only what Cargo scheduled is a unit; a registry package's is the same unit
// in every workspace, a workspace's own only in its workspace.
util::Result<void> place_unit(KeyState& state) {
  auto manifest_dir = state.env.manifest_dir();
  if (!manifest_dir) return util::fail("not a Cargo unit");
  state.key.workspace_unit = !input_origin(state.home, fs::path(*manifest_dir));
  if (!state.env.cwd) return util::fail(util::error_text(state.env.cwd.error()));
  state.key.cwd = *state.env.cwd;
  return {};
}

// Another compiler, another driver build or another workspace makes other
// outputs from the same arguments.
util::Result<void> compiler_lines(KeyState& state) {
  state.lines = {"zelko-artifact-cache-3", "rustc=" + util::sha256_hex(state.compiler_identity)};
  if (state.driver_exe)
    state.lines.push_back("driver=" + util::os_to_string_lossy(state.driver_exe->parent_path().filename()));
  if (state.key.workspace_unit) state.lines.push_back("workspace=" + util::os_to_string_lossy(state.key.cwd));
  return {};
}

// The arguments as the compiler reads them, less what only spells the same
// run differently; one the cache cannot follow refuses the unit.
util::Result<void> argument_lines(KeyState& state) { return scan_args(state.args, state.scan, state.lines); }

// Units whose outputs the cache cannot name, or would store for nobody.
util::Result<void> check_cacheable(KeyState& state) {
  const Scan& scan = state.scan;
  if (state.args.empty() || !scan.metadata)
    return util::fail("a compiler probe run by a build script, not a unit Cargo scheduled");
  if (!scan.crate_name) return util::fail("no crate name");
  if (!scan.out_dir) return util::fail("no output directory");
  for (const auto& type : scan.crate_types)
    if (type != "lib" && type != "rlib" && type != "bin" && type != "proc-macro")
      return util::fail(fmt::format("crate type {} is not cached", type));
  if (!state.key.workspace_unit && (scan.test || has_crate_type(scan, "bin")) &&
      !scan.crate_name->starts_with("build_script_"))
    return util::fail("dependency binaries other than build scripts are not cached");
  return {};
}

// What Cargo tells a unit through its variables (its version, its features
// through cfg) is compiled into it.
util::Result<void> environment_lines(KeyState& state) {
  std::vector<std::string> env_lines;
  for (const auto& [name, value] : state.env.vars)
    if (is_unit_env_var(name) && is_text(name) && is_text(value)) env_lines.push_back(name + "=" + value);
  std::sort(env_lines.begin(), env_lines.end());
  state.lines.insert(state.lines.end(), env_lines.begin(), env_lines.end());
  return {};
}

// A build script's output may be included anywhere in the unit: its whole
// content counts, wherever the directory is.
util::Result<void> out_dir_line(KeyState& state) {
  auto out_dir = state.env.out_dir();
  if (!out_dir) return {};
  auto digest = out_dir_digest(*out_dir);
  if (!digest) return util::fail(digest.error());
  state.lines.push_back("OUT_DIR=sha:" + *digest);
  state.key.out_dir_env = *out_dir;
  return {};
}

// A linked unit depends on everything it links; with the driver its objects
// may be kept under a key of their own, unless inlining copies code across
// crates.
util::Result<void> plan_linking(KeyState& state) {
  const Scan& scan = state.scan;
  if (!scan.emit || emit_includes_link(*scan.emit)) {
    if (scan.test) {
      state.key.links = true;
      state.object_stage = state.driver_exe.has_value();
    } else {
      state.key.links = has_crate_type(scan, "bin") || has_crate_type(scan, "proc-macro");
      state.object_stage = state.driver_exe && has_crate_type(scan, "bin");
    }
  }
  state.inlining = mir_inlining_active(scan);
  if (state.object_stage && !state.inlining) {
    state.object_lines = state.lines;
    state.object_lines->push_back("stage=objects");
  }
  return {};
}

// Each dependency by what the unit takes from it: its interface when the
// driver confirms one, else its content; a linked unit by all it links.
util::Result<void> extern_lines(KeyState& state) {
  IdentityMap identities;
  for (const auto& entry : state.scan.externs) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      state.lines.push_back("--extern=" + entry);
      if (state.object_lines) state.object_lines->push_back("--extern=" + entry);
      continue;
    }
    std::string name = entry.substr(0, eq);
    std::string written = entry.substr(eq + 1);
    fs::path path = written;
    std::string identity_line;
    std::optional<std::string> svh;
    if (state.driver_exe && !state.inlining) svh = dependency_interface_hash(path);
    if (svh) {
      identity_line = "--extern=" + name + "=svh:" + *svh;
    } else {
      auto hash = remembered_file_hash(state.artifacts_dir, path);
      if (!hash)
        return util::fail(fmt::format("dependency {} is unreadable: {}", written, util::error_text(hash.error())));
      identity_line = "--extern=" + name + "=sha:" + *hash;
    }
    if (state.key.links) {
      auto link = link_identity(state.artifacts_dir, path, identities);
      if (!link) return util::fail(fmt::format("what dependency {} links was not recorded", written));
      state.lines.push_back("--extern=" + name + "=link:" + *link);
      if (state.object_lines) state.object_lines->push_back(identity_line);
    } else {
      state.lines.push_back(identity_line);
    }
  }
  return {};
}

CacheKey finish_key(KeyState& state) {
  CacheKey& key = state.key;
  key.key = util::short_digest(std::span<const std::string>(state.lines));
  if (state.object_lines) key.object_key = util::short_digest(std::span<const std::string>(*state.object_lines));
  key.out_dir = key.cwd / *state.scan.out_dir;
  key.stem = *state.scan.crate_name + state.scan.extra_filename;
  return std::move(key);
}

}  // namespace

bool is_unit_env_var(std::string_view name) {
  if (name.size() < 10) return false;
  for (std::string_view prefix : {"CARGO_PKG_", "CARGO_CRATE_NAME", "CARGO_MANIFEST_DIR", "CARGO_MANIFEST_PATH",
                                  "CARGO_MANIFEST_LINKS", "CARGO_PRIMARY_PACKAGE", "CARGO_BIN_NAME", "CARGO_CFG_"})
    if (name.starts_with(prefix)) return true;
  return false;
}

bool emit_includes_link(std::string_view emit) {
  for (auto entry : util::split(emit, ','))
    if (entry == "link" || entry.starts_with("link=")) return true;
  return false;
}

util::Result<std::string> out_dir_digest(const fs::path& root) {
  const auto unreadable = util::fail("OUT_DIR is unreadable");
  std::vector<std::string> lines;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return unreadable;
    for (; it != end; it.increment(ec)) {
      if (ec) return unreadable;
      const fs::path& path = it->path();
      auto stat = platform::stat_path(path, false);
      if (!stat) return unreadable;
      if (stat->directory) {
        stack.push_back(path);
        continue;
      }
      auto relative = path.lexically_relative(root);
      if (relative.empty() || *relative.begin() == "..") return unreadable;
      auto hash = util::file_blake3_hex(path);
      if (!hash) return unreadable;
      lines.push_back(fmt::format("{}={}", util::os_to_string_lossy(relative), *hash));
    }
    if (ec) return unreadable;
  }
  std::sort(lines.begin(), lines.end());
  return util::short_digest(std::span<const std::string>(lines));
}

util::Result<CacheKey> cache_key(const std::optional<fs::path>& artifacts_dir, std::string_view compiler_identity,
                                 const std::optional<fs::path>& driver_exe, const std::vector<std::string>& args,
                                 const UnitEnv& env, const fs::path& home) {
  if (!artifacts_dir) return util::fail("the artifact cache is off");
  KeyState state{*artifacts_dir, compiler_identity, driver_exe, args, env, home};
  // The key lines in their order; the first step that refuses the unit gives
  // the outcome's reason.
  for (auto step : {open_artifacts_dir, place_unit, compiler_lines, argument_lines, check_cacheable, environment_lines,
                    out_dir_line, plan_linking, extern_lines})
    if (auto done = step(state); !done) return util::fail(std::move(done.error()));
  return finish_key(state);
}

}  // namespace artifact_cache
