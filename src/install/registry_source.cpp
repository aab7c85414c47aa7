// Registry packages: Cargo itself picks the version to install, through a
// throw-away project whose one dependency is the crate as a binary artifact
// and whose rust-version is the toolchain's, so that a crate whose newest
// release needs a newer compiler falls back to one that builds. The package
// Cargo unpacked is then copied whole into the cache and built from there.

#include <cctype>

#include <fmt/format.h>

#include "install/record.hpp"
#include "install/source.hpp"
#include "platform/process.hpp"
#include "proc.hpp"
#include "rustc_probe.hpp"
#include "toolchain/installed.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "util/redact.hpp"
#include "util/scope_guard.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace install {
namespace {

std::string toml_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (auto escape = util::common_escape(c); !escape.empty())
      out += escape;
    else if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\u{:04X}", c);
    else
      out += static_cast<char>(c);
  }
  return out + "\"";
}

// major.minor.patch with optional pre-release and build parts, nothing else.
bool is_complete_semver(std::string_view text) {
  auto numeric = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           (part.size() == 1 || part[0] != '0');
  };
  auto identifiers = [](std::string_view part) {
    if (part.empty()) return false;
    for (auto piece : util::split(part, '.'))
      if (piece.empty() || !std::all_of(piece.begin(), piece.end(),
                                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
        return false;
    return true;
  };
  std::string_view core = text;
  auto plus = core.find('+');
  if (plus != std::string_view::npos) {
    if (!identifiers(core.substr(plus + 1))) return false;
    core = core.substr(0, plus);
  }
  auto dash = core.find('-');
  if (dash != std::string_view::npos) {
    if (!identifiers(core.substr(dash + 1))) return false;
    core = core.substr(0, dash);
  }
  auto parts = util::split(core, '.');
  return parts.size() == 3 && std::all_of(parts.begin(), parts.end(), numeric);
}

std::string underscored(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// The package Cargo chose for the probe's one dependency.
util::Result<ResolvedPackage> read_probe_answer(const std::string& name, const boost::json::value& metadata) {
  const auto* resolve = util::json_member(metadata, "resolve");
  const auto* root = resolve ? util::json_member(*resolve, "root") : nullptr;
  if (!root || !root->is_string()) return util::fail("cargo metadata named no root");
  const boost::json::value* root_node = nullptr;
  if (const auto* nodes = util::json_member(*resolve, "nodes"); nodes && nodes->is_array())
    for (const auto& node : nodes->get_array()) {
      const auto* id = util::json_member(node, "id");
      if (id && *id == *root) {
        root_node = &node;
        break;
      }
    }
  if (!root_node) return util::fail("cargo metadata has no root node");
  std::vector<std::string> dependencies;
  if (const auto* deps = util::json_member(*root_node, "dependencies"); deps && deps->is_array())
    for (const auto& dep : deps->get_array())
      if (dep.is_string()) dependencies.emplace_back(dep.get_string());
  const auto* packages = util::json_member(metadata, "packages");
  if (packages && packages->is_array())
    for (const auto& package : packages->get_array()) {
      std::string id = util::json_str_field(package, "id");
      if (std::find(dependencies.begin(), dependencies.end(), id) == dependencies.end()) continue;
      if (underscored(util::json_str_field(package, "name")) != underscored(name)) continue;
      ResolvedPackage found;
      found.name = util::json_str_field(package, "name");
      found.version = util::json_str_field(package, "version");
      fs::path manifest = util::json_str_field(package, "manifest_path");
      if (!manifest.has_parent_path()) return util::fail("no package directory");
      found.package_dir = manifest.parent_path();
      found.source = {{"kind", "registry"}, {"id", util::json_str_field(package, "source")}};
      return found;
    }
  return util::fail(fmt::format("Cargo resolved no {}", name));
}

}  // namespace

std::string version_requirement(const std::optional<std::string>& version) {
  if (!version) return "*";
  if (!version->empty() && (*version)[0] >= '0' && (*version)[0] <= '9' && is_complete_semver(*version))
    return "=" + *version;
  return *version;
}

std::string probe_manifest(std::string_view name, std::string_view requirement,
                           const std::optional<std::string>& registry) {
  return fmt::format(
      "[package]\nname = \"zelko-install-probe\"\nversion = \"0.0.0\"\nedition = \"2021\"\npublish = false\n\n"
      "[dependencies]\n{} = {{ version = {}, artifact = \"bin\", default-features = false{} }}\n\n[workspace]\n",
      toml_quote(name), toml_quote(requirement), registry ? ", registry = " + toml_quote(*registry) : "");
}

std::vector<std::string> metadata_error_lines(std::string_view stderr_text) {
  std::vector<std::string> lines;
  for (auto line : util::split_lines(stderr_text)) {
    auto trimmed = util::trim(line);
    if (trimmed.starts_with("error") || line.find("candidate versions") != std::string_view::npos ||
        line.find("required by") != std::string_view::npos || line.find("location searched") != std::string_view::npos)
      lines.emplace_back(trimmed);
  }
  return lines;
}

util::Result<ResolvedPackage> resolve_registry_package(const Context& context, const std::string& name,
                                                       const std::optional<std::string>& version,
                                                       const InstallOptions& options) {
  const auto& cache = context.layout.cache();
  if (!cache) return util::fail(cache.error());
  fs::path probe = *cache / "tmp" / fmt::format("install-{}", platform::current_pid());
  std::error_code ec;
  fs::remove_all(probe, ec);
  fs::create_directories(probe / "src", ec);
  if (ec) return util::fail(fmt::format("cannot create {}: {}", util::os_to_string_lossy(probe), io_error_text(ec)));
  util::ScopeGuard remove_probe([&] {
    std::error_code ignored;
    fs::remove_all(probe, ignored);
  });
  std::string manifest = probe_manifest(name, version_requirement(version), options.registry);
  if (auto written = util::write_bytes(probe / "Cargo.toml", manifest); !written)
    return util::fail(io_error_text(written.error()));
  if (auto written = util::write_bytes(probe / "src/lib.rs", ""); !written)
    return util::fail(io_error_text(written.error()));

  auto engine = open_engine(context, probe, false);
  if (!engine) return util::fail(engine.error());
  auto version_text = rustc_probe::version_verbose(util::memo_path(*cache, "rustc"),
                                                   toolchain::tool_path(engine->toolchain.dir, "rustc").string());
  if (!version_text) return util::fail(version_text.error());
  std::string release(rustc_probe::version_field(*version_text, "release").value_or(""));
  release = release.substr(0, release.find('-'));
  const std::string publish = "publish = false\n";
  manifest.replace(manifest.find(publish), publish.size(), publish + "rust-version = " + toml_quote(release) + "\n");
  if (auto written = util::write_bytes(probe / "Cargo.toml", manifest); !written)
    return util::fail(io_error_text(written.error()));

  auto command =
      engine::cargo_command(*engine,
                            {"-Zbindeps", "--config", "resolver.incompatible-rust-versions=\"fallback\"", "metadata",
                             "--format-version", "1", "--manifest-path", (probe / "Cargo.toml").string()},
                            resolve::scan_cargo_args({}));
  // Artifact dependencies are an unstable Cargo feature.
  command.set_env("RUSTC_BOOTSTRAP", "1");
  resolve::guard_cargo_command(command, "install");
  auto output = proc::run_captured(std::move(command));
  if (!output)
    return util::fail(fmt::format("cannot run {}: {}", util::os_to_string_lossy(engine->engine_program),
                                  io_error_text(output.error())));
  if (!output->status.success()) {
    std::string err = util::to_valid_utf8(output->err);
    if (err.find("requires a `bin` artifact") != std::string::npos)
      return util::fail(fmt::format("there is nothing to install in `{}`: it has no binaries", name));
    std::string text;
    for (const auto& line : metadata_error_lines(err)) text += (text.empty() ? "" : "\n") + line;
    // Cargo names the registry it searched, whose URL may carry a password.
    return util::fail(util::redact_userinfo(text));
  }
  auto metadata = util::parse_json(output->out);
  if (!metadata) return util::fail(fmt::format("cargo metadata: {}", metadata.error().message));
  auto resolved = read_probe_answer(name, *metadata);
  if (!resolved) return resolved;

  std::string source_id = util::json_str_field(resolved->source, "id");
  fs::path copy =
      *cache / "src" / fmt::format("{}-{}-{}", name, resolved->version, util::short_digest({source_id}).substr(0, 8));
  auto lock = util::lock_exclusive(lock_file_path(copy));
  if (!lock) return util::fail(cannot_lock_text(copy, lock.error()));
  if (auto copied = copy_package_source(resolved->package_dir, copy); !copied) return util::fail(copied.error());
  resolved->source["display"] =
      options.registry ? fmt::format("registry `{}`", *options.registry) : std::string(kPublicRegistryDisplay);
  resolved->package_dir = copy;
  resolved->published_lock_dir = copy;
  resolved->workspace_root = copy;
  resolved->lock = std::move(*lock);
  return resolved;
}

util::Result<void> copy_package_source(const fs::path& package_dir, const fs::path& dest) {
  fs::path marker = dest / kCompleteMarker;
  if (fs::is_regular_file(marker)) {
    if (auto refreshed = util::write_bytes(marker, ""); !refreshed)
      return util::fail(
          fmt::format("cannot mark {} used: {}", util::os_to_string_lossy(dest), io_error_text(refreshed.error())));
    return {};
  }
  fs::path staging = dest.parent_path() /
                     fmt::format(".{}.{}.part", util::os_to_string_lossy(dest.filename()), platform::current_pid());
  std::error_code ec;
  fs::remove_all(staging, ec);
  auto copy_all = [&]() -> std::error_code {
    std::error_code ec;
    std::vector<fs::path> stack{fs::path()};
    while (!stack.empty()) {
      fs::path rel = std::move(stack.back());
      stack.pop_back();
      fs::create_directories(staging / rel, ec);
      if (ec) return ec;
      fs::directory_iterator it(package_dir / rel, ec);
      if (ec) return ec;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return ec;
        fs::path entry_rel = rel / it->path().filename();
        auto status = it->symlink_status(ec);
        if (ec) return ec;
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
          stack.push_back(entry_rel);
          continue;
        }
        fs::path to = staging / entry_rel;
        if (entry_rel == ".cargo-ok") continue;
        if (entry_rel == "Cargo.lock") to = staging / kPublishedLock;
        fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
        if (ec) return ec;
      }
      if (ec) return ec;
    }
    if (auto made = util::write_bytes(staging / kCompleteMarker, ""); !made) return made.error();
    fs::remove_all(dest, ec);
    if (ec) return ec;
    fs::rename(staging, dest, ec);
    return ec;
  };
  if (auto failed = copy_all()) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return util::fail(fmt::format("cannot copy {} to {}: {}", util::os_to_string_lossy(package_dir),
                                  util::os_to_string_lossy(dest), io_error_text(failed)));
  }
  return {};
}

}  // namespace install
