// `zelko inspect`: the environment fingerprint of the current workspace
// (workspace, source, toolchain, machine and variables), taken now.

#include "cli/inspect.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "discover/machine.hpp"
#include "discover/metadata.hpp"
#include "discover/toolchain.hpp"
#include "discover/vcs.hpp"
#include "discover/workspace.hpp"
#include "session/env_snapshot.hpp"
#include "ui/engine_report.hpp"
#include "ui/ui.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/redact.hpp"
#include "util/size.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTextJson[] = {"text", "json"};

const boost::json::value& member(const boost::json::value& value, std::string_view name) {
  static const boost::json::value null;
  const auto* found = util::json_member(value, name);
  return found ? *found : null;
}

std::string as_json(const boost::json::value& value) { return util::json_compact(value); }

std::string text_or(const boost::json::value& value, std::string_view fallback) {
  return value.is_string() ? std::string(value.get_string()) : std::string(fallback);
}

std::string workspace_lines(const boost::json::value& workspace) {
  const auto& is_virtual = member(workspace, "virtual");
  std::string out = "Workspace\n";
  out += fmt::format("  root            {}\n", util::json_str_field(workspace, "root"));
  out += fmt::format("  id              {}\n", util::json_str_field(workspace, "id"));
  out += fmt::format("  members         {}{}\n", as_json(member(workspace, "members")),
                     is_virtual.is_bool() && is_virtual.get_bool() ? " (virtual workspace)" : "");
  if (const auto& ids = member(workspace, "member_ids"); ids.is_array())
    for (const auto& id : ids.get_array()) out += fmt::format("    {}\n", text_or(id, ""));
  out += fmt::format("  manifests       {}\n", util::json_str_field(workspace, "manifest_digest"));
  out += fmt::format("  lockfile        {}\n", text_or(member(workspace, "lockfile_digest"), "none"));
  out += fmt::format("  target dir      {}\n", util::json_str_field(workspace, "target_directory"));
  out += fmt::format("  build dir       {}\n", util::json_str_field(workspace, "build_directory"));
  return out;
}

std::string source_line(const boost::json::value& source) {
  const auto& revision = member(source, "revision");
  if (!revision.is_string())
    return fmt::format("  source          no VCS; snapshot {} over {} file(s)\n",
                       util::json_str_field(source, "snapshot_digest"), as_json(member(source, "snapshot_files")));
  const auto& dirty = member(source, "dirty");
  std::string state;
  if (dirty.is_bool())
    state = dirty.get_bool() ? fmt::format(" (dirty: {} path(s))", as_json(member(source, "dirty_files"))) : " (clean)";
  return fmt::format("  source          git {}{}\n", revision.get_string(), state);
}

std::string toolchain_lines(const boost::json::value& toolchain) {
  std::string capabilities;
  if (const auto& list = member(toolchain, "capabilities"); list.is_array())
    for (const auto& capability : list.get_array()) {
      if (!capability.is_string()) continue;
      if (!capabilities.empty()) capabilities += ", ";
      capabilities += capability.get_string();
    }
  std::string out = "Toolchain\n";
  out += fmt::format("  cargo           {}\n", text_or(member(toolchain, "cargo_version"), "unavailable"));
  out += fmt::format("  rustc           {}\n", text_or(member(toolchain, "rustc_version"), "unavailable"));
  out += fmt::format("  host            {}\n", text_or(member(toolchain, "host"), "unavailable"));
  out += fmt::format("  capabilities    {}\n", capabilities);
  return out;
}

std::string environment_lines(const boost::json::value& environment) {
  const auto& machine = member(environment, "machine");
  auto memory = util::json_u64_field(machine, "memory_bytes");
  std::string out = "Environment\n";
  out += fmt::format("  machine         {} {}, {}, {} logical CPUs, {}\n", util::json_str_field(machine, "os"),
                     util::json_str_field(machine, "arch"), text_or(member(machine, "cpu_model"), "cpu unavailable"),
                     as_json(member(machine, "logical_cpus")),
                     memory ? util::format_size(*memory) : std::string("memory unavailable"));
  out += fmt::format("  class           {}   filesystem {}\n", util::json_str_field(machine, "class"),
                     text_or(member(machine, "filesystem"), "unavailable"));
  if (const auto& vars = member(member(environment, "variables"), "vars"); vars.is_object())
    for (const auto& [name, entry] : vars.get_object())
      out += fmt::format("  {:<15} {}\n", std::string_view(name), util::json_str_field(entry, "value"));
  return out;
}

}  // namespace

std::string inspect_text(const boost::json::value& document) {
  std::string out = workspace_lines(member(document, "workspace"));
  out += source_line(member(document, "source"));
  out += toolchain_lines(member(document, "toolchain"));
  out += environment_lines(member(document, "environment"));
  if (const auto& unavailable = member(document, "unavailable"); unavailable.is_object())
    for (const auto& [fact, reason] : unavailable.get_object())
      out += fmt::format("  unavailable: {}: {}\n", std::string_view(fact), text_or(reason, ""));
  return out;
}

HandlerResult inspect_command(const Frontend& frontend, const Args& raw) {
  const util::Layout& layout = frontend.layout;
  auto args = split_command_args(raw);
  auto format = parse_format_option(args, kTextJson);
  if (!format) return util::fail(format.error());
  if (auto rest = reject_extra_args(args); !rest) return util::fail(rest.error());
  auto context = command_context(frontend);
  if (!context) return util::fail(context.error());
  auto root = require_workspace(*context);
  if (!root) return util::fail(root.error());

  ui::EngineReport report;
  auto metadata = discover::cargo_metadata(layout, context->env, context->settings, context->cwd, std::nullopt,
                                           std::nullopt, report);
  if (!metadata) return util::fail(metadata.error());
  boost::json::object workspace = discover::workspace_fingerprint(metadata->document);
  std::vector<fs::path> leave_out;
  std::optional<fs::path> target_dir;
  if (const auto* target = workspace.if_contains("target_directory"); target && target->is_string()) {
    target_dir = std::string(target->get_string());
    leave_out.push_back(*target_dir);
  }
  boost::json::object source = discover::vcs_fingerprint(*root, leave_out);
  auto rules = util::path_redaction_rules(*root, false, layout, context->env);

  boost::json::object document;
  document["schema_version"] = "1.0";
  document["workspace"] = std::move(workspace);
  document["source"] = std::move(source);
  document["toolchain"] = discover::toolchain_fingerprint_cached(layout, context->env, context->settings, context->cwd,
                                                                 std::nullopt, std::nullopt, report);
  boost::json::object environment;
  environment["machine"] = discover::machine_fingerprint(target_dir, context->env);
  environment["variables"] = session::environment_snapshot(
      rules, config::get_text(context->settings, config::Key::SecurityPersistEnvironment), context->env);
  document["environment"] = std::move(environment);
  boost::json::object unavailable;
  if (metadata->note) unavailable["dependency_graph"] = *metadata->note;
  document["unavailable"] = std::move(unavailable);

  if (*format == "json")
    print_json(*context, document);
  else
    ui::write_locked(ui::StdStream::Out, inspect_text(document));
  return 0;
}

}  // namespace cli
