/*
 * Builds the environment in which a toolchain's programs run. toolchain_environment chooses the
 * toolchain for a directory, installs it when needed while showing progress, links the engine
 * program, and derives the variables from the inherited PATH, RUSTC, RUSTDOC and ZELKO_ENGINE
 * through environment_entries. engine_for_dir first gathers build targets from the cargo
 * configuration so they are installed too, then runs cargo through the new engine to find the
 * workspace root and adds any managed target directory. The *_command functions turn an Engine
 * into a platform::Command with that environment, differing in which program runs and whether
 * CARGO is passed on.
 */
#include <algorithm>

#include "platform/fs.hpp"
#include "toolchain/engine.hpp"
#include "toolchain/path_list.hpp"
#include "toolchain/upkeep.hpp"
#include "relocate.hpp"
#include "ui.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"

namespace engine {

namespace {

// Whether `path` lies inside `dir`, compared component by component.
bool is_within(const fs::path& path, const fs::path& dir) {
  // Both paths are normalized lexically, with no symlinks resolved; each component of dir must
  // equal the matching one of path, so /a/bc is not within /a/b.
  auto p = path.lexically_normal();
  auto d = dir.lexically_normal();
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    // A dir ending in a separator has an empty last component, which is not compared.
    if (di->empty() && std::next(di) == d.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

std::string text(const fs::path& path) { return util::os_to_string_lossy(path); }

// An entry is kept unless it is the user's own: set, not empty, and outside
// the outer engine this process runs inside.
bool replaces_inherited(const std::optional<std::string>& value, const std::optional<std::string>& outer) {
  // An unset or empty value is replaced, and so is one inside the outer engine's directory; any
  // other value was set by the user and stays.
  if (!value || value->empty()) return true;
  return outer && is_within(fs::path(*value), fs::path(*outer));
}

platform::Command with_env(platform::Command command, const Engine& engine, bool keep_cargo) {
  for (const auto& [name, value] : engine.env)
    if (keep_cargo || name != "CARGO") command.set_env(name, value);
  return command;
}

std::vector<std::string> cargo_args(const std::vector<std::string>& args, const resolve::CargoInvocation& invocation) {
  // With a toolchain override the first argument is dropped; an empty argument list is passed on
  // as is.
  if (invocation.toolchain_override && !args.empty()) return {args.begin() + 1, args.end()};
  return args;
}

// A repository's toolchain file that names a directory runs programs from
// wherever it says; say so once per file, so that whoever cloned it knows.
void note_path_toolchain(const fs::path& home, const toolchain::ToolchainChoice& choice) {
  const auto* path = std::get_if<toolchain::PathSpec>(&choice.spec);
  if (!path || choice.source.kind != toolchain::ChoiceSource::Kind::File) return;
  std::string file = text(choice.source.file);
  // The marker's name is a short digest of the toolchain file's path, so the note appears once per
  // file; a failed marker write only means the note shows again.
  fs::path marker = home / "notices" / ("path-toolchain-" + util::short_digest({file}));
  std::error_code ec;
  // An error while checking counts as no marker, so the note is shown.
  if (fs::exists(marker, ec)) return;
  ui::print_status(StatusLevel::Note,
                   fmt::format("{} runs the toolchain's programs from {}", file, text(path->dir)));
  (void)util::write_bytes(marker, "");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> environment_entries(const fs::path& home,
                                                                     const toolchain::ResolvedToolchain& toolchain,
                                                                     const fs::path& engine_program,
                                                                     const InheritedEnv& inherited) {
  std::vector<std::pair<std::string, std::string>> env;
  fs::path bin = home / "bin";
  fs::path tool_bin = toolchain.dir / "bin";
  env.emplace_back("CARGO_HOME", text(home / "cargo"));
  env.emplace_back("RUSTUP_TOOLCHAIN", toolchain.name);
  env.emplace_back("CARGO_CACHE_AUTO_CLEAN_FREQUENCY", "never");
  env.emplace_back("ZELKO_ENGINE", text(toolchain.dir));
  // RUSTC and RUSTDOC point at this toolchain only when replaces_inherited allows it.
  if (replaces_inherited(inherited.rustc, inherited.outer_engine))
    env.emplace_back("RUSTC", text(toolchain::tool_path(toolchain.dir, "rustc")));
  if (replaces_inherited(inherited.rustdoc, inherited.outer_engine))
    env.emplace_back("RUSTDOC", text(toolchain::tool_path(toolchain.dir, "rustdoc")));

  // PATH becomes the home's bin first, then the inherited entries without the home's bin, this
  // toolchain's bin or the outer engine's bin, then this toolchain's bin last; so the home's
  // programs come before the toolchain's own, and a nested run does not add to PATH.
  std::vector<std::string> entries{text(bin)};
  if (inherited.path) {
    std::optional<fs::path> outer_bin;
    if (inherited.outer_engine) outer_bin = fs::path(*inherited.outer_engine) / "bin";
    for (const auto& entry : platform::split_path_list(*inherited.path)) {
      fs::path p{entry};
      if (same_path(p, bin) || same_path(p, tool_bin) || (outer_bin && same_path(p, *outer_bin))) continue;
      entries.push_back(entry);
    }
  }
  entries.push_back(text(tool_bin));
  // When the entries cannot be joined, no PATH entry is set.
  if (auto joined = join_path_list(entries)) env.emplace_back("PATH", *joined);

  // CARGO is set to the first cargo candidate in the home's bin, unless the engine program is the
  // toolchain's own cargo.
  if (engine_program != toolchain::tool_path(toolchain.dir, "cargo"))
    env.emplace_back("CARGO", text(util::exe_candidates(bin, "cargo").front()));
  return env;
}

util::Result<Engine> toolchain_environment(const fs::path& dir, std::optional<std::string_view> override_name,
                                           const toolchain::ToolchainRequest& request,
                                           const config::EffectiveSettings& settings) {
  fs::path home = util::home_dir();
  auto choice = toolchain::choose_toolchain(home, dir, override_name);
  if (!choice) return util::fail(choice.error());
  std::string display = toolchain::format_toolchain_spec(choice->spec);
  auto progress = ui::install_progress_new(display);
  repair_shims(home);
  std::string server;
  // An absent or non-string setting leaves server empty.
  if (auto found = settings.values.find("toolchain.dist-server"); found != settings.values.end())
    if (const auto* value = std::get_if<std::string>(&found->second.value)) server = *value;

  auto cache = relocate::resolved_cache_dir();
  // Without a cache directory no install is tried; the cache error goes through the same
  // failed-progress path as an install error.
  util::Result<toolchain::ResolvedToolchain> installed =
      cache ? toolchain::ensure_installed(toolchain::InstallPaths{home, cache->dir}, *choice, request, server, progress)
            : util::Result<toolchain::ResolvedToolchain>(util::fail(cache.error()));
  if (!installed) {
    ui::install_progress_failed(std::move(progress), installed.error().message);
    return util::fail(fmt::format("toolchain {} (from {}): {}", display, toolchain::format_choice_source(choice->source),
                                  installed.error().message));
  }
  ui::install_progress_done(std::move(progress), installed->name, toolchain::version_text(*installed));
  // The toolchain is marked used and the path note given only after a successful install.
  toolchain::mark_used(*installed);
  note_path_toolchain(home, *choice);

  auto program = toolchain::link_engine(*installed);
  if (!program) return util::fail(fmt::format("toolchain {}: {}", installed->name, program.error().message));

  Engine engine;
  engine.toolchain = std::move(*installed);
  engine.engine_program = std::move(*program);
  // ZELKO_ENGINE is read before this run's entries replace it, so it names the enclosing engine,
  // if any.
  InheritedEnv inherited{util::env_var("PATH"), util::env_var("RUSTC"), util::env_var("RUSTDOC"),
                         util::env_var("ZELKO_ENGINE")};
  engine.env = environment_entries(home, engine.toolchain, engine.engine_program, inherited);
  engine.channel_key = toolchain::channel_key(choice->spec);
  engine.source = choice->source;
  return engine;
}

util::Result<Engine> engine_for_dir(const resolve::CargoInvocation& invocation, const fs::path& cwd,
                                    const config::EffectiveSettings& settings) {
  fs::path dir = invocation.directory ? cwd / *invocation.directory : cwd;
  auto cargo_config = resolve::effective_cargo_config(dir, invocation.configs);
  std::vector<std::string> targets;
  // Only target triples are requested, with any glibc suffix stripped.
  for (const auto& target : resolve::build_targets(invocation, cargo_config))
    if (toolchain::is_target_triple(target)) targets.emplace_back(toolchain::strip_glibc_suffix(target));

  std::optional<std::string_view> override_name;
  if (invocation.toolchain_override) override_name = *invocation.toolchain_override;
  // The request carries only the targets, with no extra components.
  auto engine = toolchain_environment(dir, override_name, toolchain::ToolchainRequest{{}, targets, std::nullopt},
                                      settings);
  if (!engine) return engine;

  fs::path start = builddir::locate_start_dir(invocation, cwd);
  // The runner goes through the new engine with a blank invocation, so none of the given arguments
  // is dropped.
  builddir::CargoRunner runner{
      [&](const std::vector<std::string>& args) { return cargo_command(*engine, args, resolve::CargoInvocation{}); },
      engine->engine_program};
  auto root = builddir::locate_workspace_root(runner, start);
  if (!root) return util::fail(root.error());
  auto variant = builddir::build_variant(settings);
  if (!variant) return util::fail(variant.error());
  auto choice = builddir::user_target_dir(invocation, cwd, *root, *variant);
  if (!choice) return util::fail(choice.error());
  // Managed-directory variables are added only when user_target_dir chooses a directory; an empty
  // choice is not an error.
  if (*choice)
    for (auto& entry : builddir::managed_dir_env(**choice)) engine->env.push_back(std::move(entry));

  engine->cargo_config = std::move(cargo_config);
  engine->build_targets = std::move(targets);
  engine->workspace_root = std::move(*root);
  engine->target_dir = std::move(*choice);
  return engine;
}

platform::Command cargo_command(const Engine& engine, const std::vector<std::string>& args,
                                const resolve::CargoInvocation& invocation) {
  // The engine program runs with every entry, CARGO included.
  return with_env(platform::Command(engine.engine_program.string(), cargo_args(args, invocation)), engine, true);
}

platform::Command upstream_cargo_command(const Engine& engine, const std::vector<std::string>& args,
                                         const resolve::CargoInvocation& invocation) {
  // The toolchain's own cargo runs without CARGO.
  return with_env(platform::Command(toolchain::tool_path(engine.toolchain.dir, "cargo").string(),
                                    cargo_args(args, invocation)),
                  engine, false);
}

platform::Command tool_command(const Engine& engine, std::string_view name) {
  // Only names of the form "cargo-" followed by at least one character get CARGO; other tools run
  // without it.
  bool keep_cargo = name.size() > 5 && name.starts_with("cargo-");
  return with_env(platform::Command(toolchain::tool_path(engine.toolchain.dir, name).string()), engine, keep_cargo);
}

}  // namespace engine
