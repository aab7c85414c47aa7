// `zelko cache`: where the cache stands (`status`) and moving it (`move`).
#include <array>
#include <string>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "cache.hpp"
#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "render/sections.hpp"
#include "resolve/resolve.hpp"
#include "space/bounds.hpp"
#include "space/gc_log.hpp"
#include "space/schedule.hpp"
#include "space/usage.hpp"
#include "store/store.hpp"
#include "ui/ui.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/size.hpp"
#include "util/time.hpp"

namespace cli {

namespace {

namespace json = boost::json;

// The values parse_format_option accepts for --format.
constexpr std::array<std::string_view, 2> kFormats = {"text", "json"};
// How many collection records read_gc_log is asked for.
constexpr std::size_t kRecentCollections = 5;
// Shown for a missing or unknown action, and for `move` without a directory.
constexpr std::string_view kUsage =
    "usage: zelko cache status [--format text|json] | zelko cache move DIR [--format text|json]";

// What the status shows beyond its JSON document: the texts the rows need.
struct Status {
  // What --format json prints. The text rows also read "zelko_cache", "server_statistics" and
  // "last_analysed_run" back from it.
  json::object document;
  std::string provider;
  std::string provider_source;
  std::string fail;
  // The rustc wrapper found in Cargo's effective configuration, with where it was set.
  std::optional<resolve::Origin> wrapper;
  // "local", "degraded" or "disabled", as chosen in gather_status.
  std::string state;
  std::string max_size_text;
  std::string min_free_text;
};

// An absent value becomes JSON null, so the key is always present.
json::value count_or_null(std::optional<std::uint64_t> value) {
  return value ? json::value(*value) : json::value(nullptr);
}

// Accepts an unsigned integer or a non-negative signed one. -1, doubles, strings and null give
// nothing.
std::optional<std::uint64_t> as_count(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

// Empty text rather than a placeholder when the value is not a count.
std::string size_or_empty(const json::value* value) {
  auto count = as_count(value);
  return count ? util::format_size(*count) : std::string();
}

// The sccache program looked at, if any: the user's own wrapper when it is
// sccache, else the one on PATH when the policy asks for sccache.
std::optional<std::string> sccache_program(const std::optional<resolve::Origin>& wrapper, std::string_view provider) {
  // The user's wrapper wins even when the policy is not sccache. PATH is searched only when the
  // policy is exactly "sccache".
  if (wrapper && cache::is_sccache(wrapper->value)) return wrapper->value;
  if (provider == "sccache")
    if (auto found = util::find_on_path("sccache")) return util::os_to_string_lossy(*found);
  return std::nullopt;
}

// The run report's compiler-cache section of the newest analysed build run.
json::value last_analysed_run(const CommandContext& context) {
  // Null when there is no such run or its summary cannot be read. Otherwise an object whose "run"
  // and "cache" are each null when missing from the report.
  auto id = store::resolve_run_reference(context.store, "latest", true);
  if (!id) return nullptr;
  auto report = util::read_json_file(store::run_summary_path(context.store, *id));
  if (!report) return nullptr;
  json::object run;
  const auto* run_id = util::json_path(*report, "run.id");
  run["run"] = run_id ? *run_id : json::value(nullptr);
  const auto* cache = util::json_member(*report, "cache");
  run["cache"] = cache ? *cache : json::value(nullptr);
  return run;
}

// When free space near the directory cannot be read, a warning is printed and all four bound
// fields stay null. "usage" is null when it cannot be read.
json::object zelko_cache_json(const CommandContext& context, const std::filesystem::path& cache_dir) {
  std::optional<std::uint64_t> max_bytes, min_free, free, free_counted;
  if (auto volume = space::free_space_near(cache_dir); !volume) {
    ui::print_status(StatusLevel::Warn, volume.error().message);
  } else {
    const auto bounds = space::cache_bounds(context.settings, *volume);
    max_bytes = bounds.max_bytes;
    min_free = bounds.min_free;
    free = volume->free;
    free_counted = space::expected_free_bytes(cache_dir, *volume, util::now_unix_ns());
  }
  json::object zelko;
  zelko["dir"] = util::os_to_string_lossy(cache_dir);
  auto usage = space::read_usage_json(cache_dir);
  zelko["usage"] = usage ? std::move(*usage) : json::value(nullptr);
  json::array recent;
  for (auto& line : space::read_gc_log(cache_dir, kRecentCollections)) recent.push_back(std::move(line));
  zelko["recent_collections"] = std::move(recent);
  zelko["max_bytes"] = count_or_null(max_bytes);
  zelko["min_free"] = count_or_null(min_free);
  zelko["free"] = count_or_null(free);
  zelko["free_counted"] = count_or_null(free_counted);
  return zelko;
}

// The state is chosen this way: no program means "degraded" when the policy asks for sccache and
// "disabled" otherwise; failing to read the statistics warns and gives "degraded"; only statistics
// that were read give "local".
Status gather_status(const CommandContext& context, const std::filesystem::path& cache_dir) {
  Status status;
  auto cargo_config = resolve::effective_cargo_config(context.cwd, {}, context.layout.cargo_home());
  status.wrapper = resolve::rustc_wrapper_env(cargo_config);
  status.provider = config::get_text(context.settings, config::Key::CacheProvider);
  status.provider_source = config::source_of(context.settings, config::Key::CacheProvider);
  status.fail = config::get_text(context.settings, config::Key::CacheFail);
  status.max_size_text = config::get_text(context.settings, config::Key::CacheMaxSize);
  status.min_free_text = config::get_text(context.settings, config::Key::CacheMinFree);

  json::value statistics = nullptr;
  auto program = sccache_program(status.wrapper, status.provider);
  if (!program) {
    status.state = status.provider == "sccache" ? "degraded" : "disabled";
  } else if (auto stats = cache::read_sccache_stats(*program); !stats) {
    ui::print_status(StatusLevel::Warn, stats.error().message);
    status.state = "degraded";
  } else {
    status.state = "local";
    statistics = std::move(*stats);
  }

  // Every key is written, as null when unknown, so the JSON has the same shape in every state.
  auto& doc = status.document;
  doc["provider_policy"] = status.provider;
  doc["policy_origin"] = status.provider_source;
  doc["fail"] = status.fail;
  if (status.wrapper) {
    json::object wrapper;
    wrapper["wrapper"] = status.wrapper->value;
    wrapper["source"] = status.wrapper->origin;
    doc["existing_rustc_wrapper"] = std::move(wrapper);
  } else {
    doc["existing_rustc_wrapper"] = nullptr;
  }
  doc["sccache"] = program ? json::value(*program) : json::value(nullptr);
  doc["state"] = status.state;
  doc["server_statistics"] = std::move(statistics);
  doc["last_analysed_run"] = last_analysed_run(context);
  doc["zelko_cache"] = zelko_cache_json(context, cache_dir);
  return status;
}

// A byte count as configured shows as a size; "auto" and shares as written.
std::string setting_shown(std::string_view text) {
  auto bytes = util::parse_integer<std::uint64_t>(text);
  return bytes ? util::format_size(*bytes) : std::string(text);
}

// Saturating sum of each item's "count". A missing list, a non-array, or an item without a count
// adds 0.
std::uint64_t sum_of_counts(const json::value* list) {
  std::uint64_t sum = 0;
  if (list && list->is_array())
    for (const auto& item : list->get_array())
      sum = util::saturating_add(sum, as_count(util::json_member(item, "count")).value_or(0));
  return sum;
}

// The kinds are summed with saturation, and a sum above the total is shown as shared bytes. For
// example, kinds of 6 GB and 5 GB against a 10 GB total give a 1 GB "shared" row.
void usage_rows(const json::value& usage, std::string& out) {
  const auto total = as_count(util::json_member(usage, "total_bytes")).value_or(0);
  std::uint64_t kinds_bytes = 0;
  if (const auto* by_kind = util::json_member(usage, "by_kind"); by_kind && by_kind->is_object()) {
    for (const auto& member : by_kind->get_object()) {
      const auto* bytes = util::json_member(member.value(), "bytes");
      const auto* count = util::json_member(member.value(), "count");
      kinds_bytes = util::saturating_add(kinds_bytes, as_count(bytes).value_or(0));
      out += fmt::format("  {:<24} {:>10}  {}\n", std::string_view(member.key()), size_or_empty(bytes),
                         count ? util::json_compact(*count) : std::string("null"));
    }
  }
  if (kinds_bytes > total)
    out += fmt::format("  {:<24} {:>10}  in files two kinds share (hard links), counted once in the total\n", "shared",
                       util::format_size(kinds_bytes - total));
  if (const auto* unmet = util::json_member(usage, "unmet"); unmet && unmet->is_bool() && unmet->get_bool())
    out += fmt::format(
        "  {:<24} the last collection could not get within the bounds: what is left was used in the last 15 "
        "minutes, is in use, or is the work in hand (cache.working-window); `zelko gc --dry-run` lists it, and why\n",
        "short of its bounds");
}

// The age comes from "at" when it parses as RFC 3339, else the raw text is shown, and it is empty
// when "at" is missing. "cargo_left" takes precedence over "failed" as the reason.
std::string collection_row(const json::value& line, std::uint64_t now) {
  std::string when;
  if (const auto* at = util::json_member(line, "at"); at && at->is_string()) {
    auto parsed = util::parse_rfc3339_ns(at->get_string());
    when = parsed ? util::format_age(*parsed, now) : std::string(at->get_string());
  }
  std::string short_of;
  if (const auto* unmet = util::json_member(line, "unmet"); unmet && unmet->is_bool() && unmet->get_bool()) {
    const auto* left = util::json_member(line, "left");
    short_of = left && left->is_array() ? fmt::format(", short of its goal with {} kept", sum_of_counts(left))
                                        : std::string(", short of its goal");
  }
  std::string why;
  if (const auto* cargo_left = util::json_member(line, "cargo_left"); cargo_left && cargo_left->is_string())
    why = fmt::format("; {}", std::string_view(cargo_left->get_string()));
  else if (const auto* failed = util::json_member(line, "failed"); failed && failed->is_string())
    why = fmt::format("; {}", std::string_view(failed->get_string()));
  return fmt::format("  {:<24} {}, {} -> {}, {} removed{}{}\n", "collected", when,
                     size_or_empty(util::json_member(line, "before")), size_or_empty(util::json_member(line, "after")),
                     sum_of_counts(util::json_member(line, "removed")), short_of, why);
}

// Usage is shown when it is an object whose "counted" is not explicitly false; a missing "counted"
// shows as counted.
void zelko_cache_rows(const Status& status, std::string& out) {
  const auto& zelko = status.document.at("zelko_cache");
  const std::string dir = util::text_or_empty(util::json_member(zelko, "dir"));
  const std::uint64_t now = util::now_unix_ns();
  const auto* usage = util::json_member(zelko, "usage");
  const auto* counted = usage ? util::json_member(*usage, "counted") : nullptr;
  if (usage && usage->is_object() && !(counted && counted->is_bool() && !counted->get_bool())) {
    auto scanned = as_count(util::json_member(*usage, "scanned_ns"));
    out += fmt::format("Zelkorin's cache: {}, counted {}, {}\n",
                       util::format_size(as_count(util::json_member(*usage, "total_bytes")).value_or(0)),
                       scanned ? util::format_age(*scanned, now) : std::string(), dir);
    usage_rows(*usage, out);
  } else {
    out += fmt::format(
        "Zelkorin's cache: not counted yet, {}; it is counted in the background after the next command, or now by "
        "`zelko gc`\n",
        dir);
  }
  auto max_bytes = as_count(util::json_member(zelko, "max_bytes"));
  auto min_free = as_count(util::json_member(zelko, "min_free"));
  auto free = as_count(util::json_member(zelko, "free"));
  // The bounds row needs all three counts; any one that is null, as when the volume was
  // unreadable, drops it.
  if (max_bytes && min_free && free) {
    out += fmt::format(
        "  {:<24} at most {} (cache.max-size = {}), keeps {} of the disk free (cache.min-free = {}), "
        "{} free now\n",
        "bounds", util::format_size(*max_bytes), setting_shown(status.max_size_text), util::format_size(*min_free),
        setting_shown(status.min_free_text), util::format_size(*free));
    // Shown only when the counted free space exceeds the real free space, as the difference
    // between the two.
    if (auto counted_free = as_count(util::json_member(zelko, "free_counted")); counted_free && *counted_free > *free)
      out += fmt::format(
          "  {:<24} {} removed by collections that the volume's snapshots still keep; counted as free "
          "while they do, for a day at most\n",
          "kept by snapshots", util::format_size(*counted_free - *free));
  }
  if (const auto* recent = util::json_member(zelko, "recent_collections"); recent && recent->is_array())
    for (const auto& line : recent->get_array()) out += collection_row(line, now);
}

// Hits and misses are summed over every entry of stats.<name>.counts. A missing "stats" is read as
// an empty object, so every count is 0. A missing size shows as "unavailable".
void sccache_rows(const json::value& statistics, std::string& out) {
  const json::value empty = json::object();
  const auto* stats_member = util::json_member(statistics, "stats");
  const json::value& stats = stats_member ? *stats_member : empty;
  auto per_language = [&](std::string_view name) {
    std::uint64_t sum = 0;
    const auto* counts = util::json_path(stats, fmt::format("{}.counts", name));
    if (counts && counts->is_object())
      for (const auto& member : counts->get_object()) sum += as_count(&member.value()).value_or(0);
    return sum;
  };
  auto count = [&](std::string_view name) { return as_count(util::json_member(stats, name)).value_or(0); };
  auto size = [&](std::string_view name) {
    auto bytes = as_count(util::json_member(statistics, name));
    return bytes ? util::format_size(*bytes) : std::string("unavailable");
  };
  const std::uint64_t hits = per_language("cache_hits");
  const std::uint64_t misses = per_language("cache_misses");
  const auto* requests = util::json_member(stats, "compile_requests");
  out += fmt::format("  sccache           {} at {}\n", util::text_or_empty(util::json_member(statistics, "version")),
                     util::text_or_empty(util::json_member(statistics, "cache_location")));
  // The cacheable denominator is hits plus misses, added with saturation.
  out += fmt::format("  since server start {}/{} cacheable requests hit, {} non-cacheable, {} compile requests\n", hits,
                     util::saturating_add(hits, misses),
                     util::saturating_add(count("requests_not_cacheable"), count("non_cacheable_compilations")),
                     requests ? util::json_compact(*requests) : std::string("null"));
  out += fmt::format("  cache size        {} of {}\n", size("cache_size"), size("max_cache_size"));
}

// A single line only when the state is disabled and no wrapper exists; a wrapper always gets the
// full block.
void compiler_cache_rows(const Status& status, std::string& out) {
  if (status.state == "disabled" && !status.wrapper) {
    out += fmt::format(
        "Compiler cache: none (cache.provider = {}, {}); Zelkorin's artifact cache keeps what Zelkorin "
        "builds\n",
        status.provider, status.provider_source);
    return;
  }
  out += fmt::format("Compiler cache: {}\n", status.state);
  out += fmt::format("  policy            cache.provider = {} ({}), cache.fail = {}\n", status.provider,
                     status.provider_source, status.fail);
  if (!status.wrapper)
    out += "  existing wrapper  none\n";
  else
    out += fmt::format("  existing wrapper  {} ({}), preserved; the Zelkorin wrapper runs outside it\n",
                       status.wrapper->value, status.wrapper->origin);
  if (const auto& statistics = status.document.at("server_statistics"); statistics.is_object())
    sccache_rows(statistics, out);
  const auto& run = status.document.at("last_analysed_run");
  // With no analysed run, the section ends here.
  if (!run.is_object()) {
    out += "  last run          no analysed build run yet\n";
    return;
  }
  out += fmt::format("  last run          {}\n", util::text_or_empty(util::json_member(run, "run")));
  render::compiler_cache_section_text(run, out);
}

// The cache directory comes from the layout, and its error ends the command. JSON goes through
// print_json and is redacted. The text is built whole and written once, the two sections separated
// by a blank line.
HandlerResult cache_status(const Frontend& frontend, std::string_view format) {
  auto context = command_context(frontend);
  if (!context) return util::fail(context.error());
  const auto& cache_dir = context->layout.cache();
  if (!cache_dir) return util::fail(cache_dir.error());
  auto status = gather_status(*context, *cache_dir);
  if (format == "json") {
    print_json(*context, status.document);
    return 0;
  }
  std::string out;
  zelko_cache_rows(status, out);
  out += "\n";
  compiler_cache_rows(status, out);
  ui::write_locked(ui::StdStream::Out, out);
  return 0;
}

}  // namespace

// --format is taken before the action, so it may come anywhere.
HandlerResult cache_command(const Frontend& frontend, const Args& raw) {
  auto args = split_command_args(raw);
  auto format = parse_format_option(args, kFormats);
  if (!format) return util::fail(format.error());
  auto action = take_positional(args);
  // "move" counts as the action only when words remain after it; a bare "move" falls to the usage
  // message, as does a following word that starts with "-".
  if (action == "move" && !args.words.empty()) {
    auto dir = take_positional(args);
    if (!dir) return util::fail(std::string(kUsage));
    if (auto rest = reject_extra_args(std::move(args)); !rest) return util::fail(rest.error());
    return cache_move(frontend, *dir, *format);
  }
  if (action == "status") {
    if (auto rest = reject_extra_args(std::move(args)); !rest) return util::fail(rest.error());
    return cache_status(frontend, *format);
  }
  return util::fail(std::string(kUsage));
}

}  // namespace cli
