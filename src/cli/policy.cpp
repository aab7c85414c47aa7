// `zelko policy explain`: every effective setting of the current directory,
// with its value, its variable and where the value came from.

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "config/config.hpp"
#include "ui/ui.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/redact.hpp"

namespace cli {

namespace {

constexpr std::string_view kUsage = "usage: zelko policy explain [--format text|json]";
constexpr std::string_view kFormats[] = {"text", "json"};

boost::json::value policy_json(const CommandContext& context, const std::vector<config::ExplainRow>& rows,
                               std::string_view workload, const std::filesystem::path& user_config) {
  boost::json::object doc;
  doc["workload"] = workload;
  if (context.settings.repository_config)
    doc["repository_config"] = util::os_to_string_lossy(*context.settings.repository_config);
  else
    doc["repository_config"] = nullptr;
  doc["user_config"] = util::os_to_string_lossy(user_config);
  boost::json::array settings;
  for (const auto& row : rows) {
    boost::json::object entry;
    entry["key"] = row.key;
    entry["value"] = util::is_secret_env_name(row.key) ? std::string(util::kRedacted) : row.value;
    entry["origin"] = row.source;
    entry["env"] = row.env;
    entry["description"] = row.description;
    settings.push_back(std::move(entry));
  }
  doc["settings"] = std::move(settings);
  return doc;
}

std::string policy_text(const CommandContext& context, const std::vector<config::ExplainRow>& rows,
                        std::string_view workload, const std::filesystem::path& user_config) {
  std::string out = "Effective Zelkorin configuration (precedence: default < user < repository < environment)\n";
  out += fmt::format("  user config        {}\n", util::os_to_string_lossy(user_config));
  out += fmt::format("  repository config  {}\n", context.settings.repository_config
                                                      ? util::os_to_string_lossy(*context.settings.repository_config)
                                                      : "none found");
  out += fmt::format("  workload class     {}  (decides which incremental.* policy applies)\n\n", workload);
  out += fmt::format("  {:<32} {:<22} {:<34} {}\n", "KEY", "VALUE", "ENVIRONMENT VARIABLE", "ORIGIN");
  for (const auto& row : rows)
    out +=
        fmt::format("  {:<32} {:<22} {:<34} {}\n      {}\n", row.key, row.value, row.env, row.source, row.description);
  return out;
}

}  // namespace

HandlerResult policy_command(const Frontend& frontend, const Args& raw) {
  const util::Layout& layout = frontend.layout;
  auto args = split_command_args(raw);
  auto format = parse_format_option(args, kFormats);
  if (!format) return tl::unexpected(format.error());
  auto action = take_positional(args);
  if (!action || *action != "explain") return util::fail(std::string(kUsage));
  if (auto rest = reject_extra_args(std::move(args)); !rest) return tl::unexpected(rest.error());
  auto context = command_context(frontend);
  if (!context) return tl::unexpected(context.error());

  auto rows = config::explain_rows(context->settings);
  std::string_view workload = util::is_ci(frontend.env) ? "ci" : "local-dev";
  std::filesystem::path user_config = layout.config_file();
  if (*format == "json")
    print_json(*context, policy_json(*context, rows, workload, user_config));
  else
    ui::write_locked(ui::StdStream::Out, policy_text(*context, rows, workload, user_config));
  return 0;
}

}  // namespace cli
