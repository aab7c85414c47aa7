// The unit key: which compiler runs the cache serves, and the digest of the
// lines that make two runs the same unit.

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "artifact_cache.hpp"
#include "artifact_cache/options.hpp"
#include "platform/env.hpp"
#include "util/blake3.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"
#include "wrapper.hpp"

namespace artifact_cache {

namespace {

bool is_text(std::string_view bytes) { return util::to_valid_utf8(bytes) == bytes; }

std::optional<std::string> env_text(const char* name) {
  auto value = util::env_var(name);
  if (!value || !is_text(*value)) return std::nullopt;
  return value;
}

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

// Scans the arguments into `scan`, adding their key lines; the refusal text
// when an argument rules the unit out.
std::optional<std::string> scan_args(const std::vector<std::string>& args, Scan& scan, std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.empty() && arg.front() == '@') return "arguments come from an argument file";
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
      if (!v->value->starts_with("dependency=")) return "links against native libraries";
    } else if (arg.starts_with("-l") || arg.starts_with("--print")) {
      return "links native libraries or prints compiler information";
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
  return std::nullopt;
}

bool has_crate_type(const Scan& scan, std::string_view type) {
  return std::find(scan.crate_types.begin(), scan.crate_types.end(), type) != scan.crate_types.end();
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

tl::expected<std::string, std::string> out_dir_digest(const fs::path& root) {
  const std::string unreadable = "OUT_DIR is unreadable";
  std::vector<std::string> lines;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return tl::unexpected(unreadable);
    for (; it != end; it.increment(ec)) {
      if (ec) return tl::unexpected(unreadable);
      const fs::path& path = it->path();
      auto stat = platform::stat_path(path, false);
      if (!stat) return tl::unexpected(unreadable);
      if (stat->directory) {
        stack.push_back(path);
        continue;
      }
      auto relative = path.lexically_relative(root);
      if (relative.empty() || *relative.begin() == "..") return tl::unexpected(unreadable);
      auto hash = util::file_blake3_hex(path);
      if (!hash) return tl::unexpected(unreadable);
      lines.push_back(fmt::format("{}={}", util::os_to_string_lossy(relative), *hash));
    }
    if (ec) return tl::unexpected(unreadable);
  }
  std::sort(lines.begin(), lines.end());
  return util::short_digest(std::span<const std::string>(lines));
}

tl::expected<CacheKey, std::string> cache_key(const std::optional<fs::path>& artifacts_dir,
                                              std::string_view compiler_identity,
                                              const std::optional<fs::path>& driver_exe,
                                              const std::vector<std::string>& args) {
  auto off = [](std::string reason) { return tl::unexpected(std::move(reason)); };
  if (!artifacts_dir) return off("the artifact cache is off");
  // A cache that cannot be written is left out: the unit compiles as if
  // there were none.
  if (auto made = util::ensure_dir(*artifacts_dir); !made || ::access(artifacts_dir->c_str(), W_OK) != 0) {
    auto error = made ? util::last_os_error() : made.error();
    return off(fmt::format("the artifact cache {} cannot be opened: {}", util::os_to_string_lossy(*artifacts_dir),
                           error.message()));
  }
  auto manifest_dir = env_text("CARGO_MANIFEST_DIR");
  if (!manifest_dir) return off("not a Cargo unit");
  CacheKey key;
  key.artifacts_dir = *artifacts_dir;
  key.workspace_unit = !wrapper::input_origin(fs::path(*manifest_dir));
  std::error_code ec;
  key.cwd = fs::current_path(ec);
  if (ec) return off(ec.message());

  std::vector<std::string> lines{"zelko-artifact-cache-3", "rustc=" + util::sha256_hex(compiler_identity)};
  if (driver_exe) lines.push_back("driver=" + util::os_to_string_lossy(driver_exe->parent_path().filename()));
  if (key.workspace_unit) lines.push_back("workspace=" + util::os_to_string_lossy(key.cwd));

  Scan scan;
  if (auto refused = scan_args(args, scan, lines)) return off(*refused);
  if (args.empty() || !scan.metadata)
    return off("a compiler probe run by a build script, not a unit Cargo scheduled");
  if (!scan.crate_name) return off("no crate name");
  if (!scan.out_dir) return off("no output directory");
  for (const auto& type : scan.crate_types)
    if (type != "lib" && type != "rlib" && type != "bin" && type != "proc-macro")
      return off(fmt::format("crate type {} is not cached", type));
  if (!key.workspace_unit && (scan.test || has_crate_type(scan, "bin")) &&
      !scan.crate_name->starts_with("build_script_"))
    return off("dependency binaries other than build scripts are not cached");

  std::vector<std::string> env_lines;
  for (auto& [name, value] : platform::env_entries())
    if (is_unit_env_var(name) && is_text(name) && is_text(value)) env_lines.push_back(name + "=" + value);
  std::sort(env_lines.begin(), env_lines.end());
  lines.insert(lines.end(), env_lines.begin(), env_lines.end());

  if (auto out_dir = env_text("OUT_DIR")) {
    auto digest = out_dir_digest(*out_dir);
    if (!digest) return off(digest.error());
    lines.push_back("OUT_DIR=sha:" + *digest);
    key.out_dir_env = *out_dir;
  }

  bool object_stage = false;
  if (!scan.emit || emit_includes_link(*scan.emit)) {
    if (scan.test) {
      key.links = true;
      object_stage = driver_exe.has_value();
    } else {
      key.links = has_crate_type(scan, "bin") || has_crate_type(scan, "proc-macro");
      object_stage = driver_exe && has_crate_type(scan, "bin");
    }
  }
  bool inlining = mir_inlining_active(scan);
  std::optional<std::vector<std::string>> object_lines;
  if (object_stage && !inlining) {
    object_lines = lines;
    object_lines->push_back("stage=objects");
  }

  IdentityMap identities;
  for (const auto& entry : scan.externs) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      lines.push_back("--extern=" + entry);
      if (object_lines) object_lines->push_back("--extern=" + entry);
      continue;
    }
    std::string name = entry.substr(0, eq);
    std::string written = entry.substr(eq + 1);
    fs::path path = written;
    std::string identity_line;
    std::optional<std::string> svh;
    if (driver_exe && !inlining) svh = dependency_interface_hash(path);
    if (svh) {
      identity_line = "--extern=" + name + "=svh:" + *svh;
    } else {
      auto hash = remembered_file_hash(*artifacts_dir, path);
      if (!hash) return off(fmt::format("dependency {} is unreadable: {}", written, hash.error().message()));
      identity_line = "--extern=" + name + "=sha:" + *hash;
    }
    if (key.links) {
      auto link = link_identity(*artifacts_dir, path, identities);
      if (!link) return off(fmt::format("what dependency {} links was not recorded", written));
      lines.push_back("--extern=" + name + "=link:" + *link);
      if (object_lines) object_lines->push_back(identity_line);
    } else {
      lines.push_back(identity_line);
    }
  }

  key.key = util::short_digest(std::span<const std::string>(lines));
  if (object_lines) key.object_key = util::short_digest(std::span<const std::string>(*object_lines));
  key.out_dir = key.cwd / *scan.out_dir;
  key.stem = *scan.crate_name + scan.extra_filename;
  return key;
}

}  // namespace artifact_cache
