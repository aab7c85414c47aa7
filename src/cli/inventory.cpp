// `zelko inventory`: what the workspace's build directories hold, by
// category and by how safely it could go, with the dry-run plan of stale
// output and, on request, the caches shared with other workspaces.

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "active_sessions.hpp"
#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "discover/metadata.hpp"
#include "inventory/inventory.hpp"
#include "inventory/measure.hpp"
#include "render/inventory_text.hpp"
#include "store/store.hpp"
#include "ui/engine_report.hpp"
#include "ui/ui.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "util/size.hpp"
#include "util/time.hpp"
#include "waste/unit_index.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kTextJson[] = {"text", "json"};

util::Result<inventory::InventoryOptions> inventory_options(const CommandContext& context, CommandArgs& args) {
  inventory::InventoryOptions options;
  options.stale_days = static_cast<std::uint64_t>(
      std::max<std::int64_t>(config::get_int(context.settings, config::Key::ArtifactsStaleDays), 0));
  options.now_ns = util::now_unix_ns();
  auto older_than = take_option_value(args, "--older-than");
  if (!older_than) return util::fail(older_than.error());
  if (*older_than) {
    auto days = util::parse_integer<std::uint64_t>(**older_than);
    if (!days) return util::fail(fmt::format("--older-than expects a number, got {}", util::quote_text(**older_than)));
    options.stale_days = *days;
  }
  auto max_size = take_option_value(args, "--max-size");
  if (!max_size) return util::fail(max_size.error());
  if (*max_size) {
    auto bytes = util::parse_size(**max_size);
    if (!bytes)
      return util::fail(
          fmt::format("--max-size {} is not a size (examples: 20GiB, 500MB)", util::quote_text(**max_size)));
    options.size_target = *bytes;
  }
  return options;
}

std::optional<fs::path> path_member(const json::value& metadata, std::string_view member) {
  const auto* value = util::json_member(metadata, member);
  if (!value || !value->is_string()) return std::nullopt;
  return fs::path(std::string(value->get_string()));
}

util::Result<std::vector<fs::path>> build_directories(const CommandContext& context) {
  if (auto root = require_workspace(context); !root) return util::fail(root.error());
  ui::EngineReport report;
  // Only the workspace's directories are read: no dependency graph is needed.
  auto metadata = discover::workspace_metadata(context.layout, context.env, context.settings, context.cwd, report);
  if (!metadata) return util::fail(metadata.error());
  return inventory::build_directories(path_member(*metadata, "build_directory"),
                                      path_member(*metadata, "target_directory"));
}

std::string shared_cache_line(const json::object& entry) {
  const auto* allocated = entry.if_contains("allocated_bytes");
  const auto* files = entry.if_contains("files");
  return fmt::format("Shared cache [{}]  {}: {} allocated, {} files\n", util::json_str_field(entry, "category"),
                     util::json_str_field(entry, "root"),
                     allocated && allocated->is_uint64() ? util::format_size(allocated->get_uint64()) : "",
                     files ? util::json_compact(*files) : "null");
}

void print_text(const json::array& reports, const std::vector<json::object>& caches) {
  std::string out;
  if (reports.empty()) out += "No build directory exists yet for this workspace; nothing to inventory.\n";
  for (const auto& report : reports) {
    out += "Build directory\n";
    render::storage_inventory_text(report, out);
    render::gc_plan_text(report, out);
  }
  for (const auto& cache : caches) out += shared_cache_line(cache);
  ui::write_locked(ui::StdStream::Out, out);
}

}  // namespace

HandlerResult inventory_command(const Frontend& frontend, const Args& raw) {
  const util::Layout& layout = frontend.layout;
  auto args = split_command_args(raw);
  auto format = parse_format_option(args, kTextJson);
  if (!format) return util::fail(format.error());
  const bool with_caches = take_flag(args, "--caches");
  auto context = command_context(frontend);
  if (!context) return util::fail(context.error());
  auto options = inventory_options(*context, args);
  if (!options) return util::fail(options.error());
  if (auto rest = reject_extra_args(std::move(args)); !rest) return util::fail(rest.error());

  // The unit index is only as new as the last analysed session.
  if (auto analyzed = ensure_latest_run_analyzed(*context); !analyzed) return util::fail(analyzed.error());
  auto dirs = build_directories(*context);
  if (!dirs) return util::fail(dirs.error());
  auto index = waste::load_unit_index(store::units_index_path(context->store));
  if (!index) return util::fail(index.error());
  const auto usage = waste::unit_usage_maps(*index, {});

  const auto sessions = session::live_sessions(layout);
  json::array reports;
  for (const auto& dir : *dirs) reports.push_back(inventory::scan_build_dir(dir, usage, *options, sessions));
  std::vector<json::object> caches;
  if (with_caches)
    caches = inventory::container_caches(
        layout.home, inventory::compiler_cache_dir(frontend.env.var("SCCACHE_DIR"), frontend.env.var("HOME"),
                                                   frontend.env.var("USERPROFILE")));

  if (*format == "json") {
    json::object document;
    document["schema_version"] = "1.0";
    document["build_directories"] = std::move(reports);
    document["shared_caches"] = json::array(caches.begin(), caches.end());
    print_json(*context, document);
  } else {
    print_text(reports, caches);
  }
  return 0;
}

}  // namespace cli
