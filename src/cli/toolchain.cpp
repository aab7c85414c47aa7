// `zelko toolchain`: listing the toolchains and naming them (the default, the
// linked ones).

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli.hpp"
#include "cli/args.hpp"
#include "config.hpp"
#include "platform/exe.hpp"
#include "toolchain/mod.hpp"
#include "ui.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/paths.hpp"

namespace cli {

namespace {

namespace fs = std::filesystem;

// What the common start gives every action.
struct ToolchainContext {
  fs::path cwd;
  fs::path home;
  fs::path toolchains;
  config::EffectiveSettings settings;
  std::string dist_server;  // the setting `toolchain.dist-server`, for the actions that download
};

// "stable-<host>" is shown as "stable"; a key for another host stays whole.
std::string channel_label(const std::string& key) {
  std::string suffix = "-" + toolchain::default_host();
  if (key.size() > suffix.size() && key.ends_with(suffix)) return key.substr(0, key.size() - suffix.size());
  return key;
}

std::string installed_line(const toolchain::ResolvedToolchain& installed, const toolchain::ChannelState& state) {
  std::vector<std::string> channels;
  for (const auto& [key, entry] : state.channels)
    if (entry.toolchain == installed.name) channels.push_back(channel_label(key));
  std::string channels_text = channels.empty() ? "" : fmt::format("{}; ", fmt::join(channels, ", "));

  auto record = toolchain::read_toolchain_record(installed.dir);
  std::string version = record ? record->version : "?";
  std::size_t count = record ? record->components.size() : 0;
  std::vector<std::string> targets;
  if (record)
    for (const auto& component : record->components)
      if (component.pkg == "rust-std" && component.target != record->host) targets.push_back(component.target);
  std::string targets_text = targets.empty() ? "" : fmt::format("; targets {}", fmt::join(targets, ", "));

  return fmt::format("{:<44} Rust {:<18} {}{} components{}\n", installed.name, version, channels_text, count,
                     targets_text);
}

HandlerResult list_action(CommandArgs args, const ToolchainContext& context) {
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return util::fail(rejected.error());
  auto state = toolchain::load_channel_state(context.toolchains);
  if (!state) return util::fail(state.error());
  auto choice = toolchain::choose_toolchain(context.home, context.cwd, std::nullopt);
  auto installed = toolchain::installed_toolchains(context.home);

  std::string out;
  if (installed.empty() && state->linked.empty()) {
    out += fmt::format("No toolchains installed yet: the first build installs {}.\n", state->default_name);
  } else {
    for (const auto& toolchain : installed) out += installed_line(toolchain, *state);
    for (const auto& [name, dir] : state->linked)
      out += fmt::format("{:<44} linked -> {}\n", name, util::os_to_string_lossy(dir));
  }
  out += fmt::format("\ndefault: {}\n", state->default_name);
  if (choice)
    out += fmt::format("here:    {} (from {})\n", toolchain::format_toolchain_spec(choice->spec),
                       toolchain::format_choice_source(choice->source));
  else
    out += fmt::format("here:    none: {}\n", choice.error());
  ui::write_locked(ui::StdStream::Out, out);
  return 0;
}

HandlerResult default_action(CommandArgs args, const ToolchainContext& context) {
  auto typed = take_positional(args);
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return util::fail(rejected.error());
  if (!typed) {
    auto state = toolchain::load_channel_state(context.toolchains);
    if (!state) return util::fail(state.error());
    ui::write_locked(ui::StdStream::Out, state->default_name + "\n");
    return 0;
  }
  auto spec = toolchain::parse_toolchain_spec(*typed);
  if (!spec) return util::fail(spec.error());
  if (std::holds_alternative<toolchain::PathSpec>(*spec))
    return util::fail("the default toolchain is a release, a channel or a linked toolchain's name");
  if (auto set = toolchain::state_set_default(context.toolchains, *spec, *typed); !set)
    return util::fail(set.error());
  ui::print_status_stdout(StatusLevel::Ok, fmt::format("Default toolchain: {}", *typed));
  return 0;
}

// A linked directory must hold a compiler and a Cargo that are not this
// program, or every build through the link would start the program again.
util::Result<void> check_linked_dir(const fs::path& dir) {
  auto self = platform::current_exe();
  for (std::string_view program : {"rustc", "cargo"}) {
    fs::path path = toolchain::tool_path(dir, program);
    auto probe = util::probe_regular_file(path);
    if (!probe || !probe->is_regular)
      return util::fail(fmt::format("{} is not a toolchain: it has no {}", util::os_to_string_lossy(dir),
                                    util::os_to_string_lossy(path)));
    if (!self) continue;
    auto self_id = util::file_identity(*self);
    auto program_id = util::file_identity(path);
    if (self_id && program_id && self_id->volume == program_id->volume && self_id->index == program_id->index)
      return util::fail(
          fmt::format("{} is Zelkorin itself, not a toolchain's {}", util::os_to_string_lossy(path), program));
  }
  return {};
}

HandlerResult link_action(CommandArgs args, const ToolchainContext& context) {
  auto name = take_positional(args);
  auto dir = take_positional(args);
  if (!name || !dir) return util::fail("`zelko toolchain link` needs a name and a directory");
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return util::fail(rejected.error());

  auto spec = toolchain::parse_toolchain_spec(*name);
  if (!toolchain::is_valid_link_name(*name) || !spec || !std::holds_alternative<toolchain::LinkedSpec>(*spec))
    return util::fail(fmt::format(
        "`{}` cannot name a linked toolchain: use letters, digits, `-`, `_` and `.`, and not a channel or release name",
        *name));

  auto canonical = util::canonicalize_simple(fs::path(*dir));
  if (!canonical) return util::fail(fmt::format("{}: {}", *dir, util::error_text(canonical.error())));
  if (auto checked = check_linked_dir(*canonical); !checked) return util::fail(checked.error());
  if (auto linked = toolchain::state_link(context.toolchains, *name, *canonical); !linked)
    return util::fail(linked.error());
  ui::print_status_stdout(StatusLevel::Ok,
                          fmt::format("Linked {} -> {}", *name, util::os_to_string_lossy(*canonical)));
  return 0;
}

HandlerResult unlink_action(CommandArgs args, const ToolchainContext& context) {
  auto name = take_positional(args);
  if (!name) return util::fail("`zelko toolchain unlink` needs a name");
  if (auto rejected = reject_extra_args(std::move(args)); !rejected) return util::fail(rejected.error());
  if (auto unlinked = toolchain::state_unlink(context.toolchains, *name); !unlinked)
    return util::fail(unlinked.error());
  ui::print_status_stdout(StatusLevel::Ok, fmt::format("Unlinked {}", *name));
  return 0;
}

}  // namespace

HandlerResult toolchain_command(const Args& raw_args) {
  CommandArgs args = split_command_args(raw_args);
  std::string action = "list";
  if (!args.words.empty() && !args.words.front().starts_with('-')) {
    action = std::move(args.words.front());
    args.words.erase(args.words.begin());
  }

  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return util::fail(fmt::format("cannot determine the current directory: {}", util::error_text(ec)));
  auto settings = config::load_effective_settings(cwd);
  if (!settings) return util::fail(fmt::format("invalid Zelkorin configuration: {}", settings.error()));
  std::string dist_server = config::get_text(*settings, "toolchain.dist-server");
  fs::path home = util::home_dir();
  ToolchainContext context{cwd, home, toolchain::toolchains_dir(home), std::move(*settings), std::move(dist_server)};

  if (action == "list") return list_action(std::move(args), context);
  if (action == "default") return default_action(std::move(args), context);
  if (action == "link") return link_action(std::move(args), context);
  if (action == "unlink") return unlink_action(std::move(args), context);
  for (std::string_view later : {"which", "install", "update", "remove", "component", "target"})
    if (action == later) return util::fail(fmt::format("`zelko toolchain {}` is not available yet", action));
  return util::fail(fmt::format(
      "unknown `zelko toolchain` action `{}` (list, install, update, remove, default, link, unlink, which, "
      "component, target)",
      action));
}

}  // namespace cli
