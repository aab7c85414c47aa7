/*
 * Runs sccache for its JSON statistics and turns two such snapshots into a record of what the
 * server did between them. Members are read leniently: a missing, negative or fractional number
 * counts as 0, so a malformed snapshot gives zero deltas rather than an error. `sccache_delta`
 * reads each counter from the "stats" object of both snapshots, subtracts with a floor of zero,
 * and adds facts copied from the later snapshot along with texts explaining the fields that cannot
 * be derived.
 */
#include "cache.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "proc.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace cache {

namespace {

namespace json = boost::json;

const json::value* member(const json::value& value, std::string_view name) { return util::json_member(value, name); }

// Accepts a uint64, a non-negative int64 or a double holding a whole number: 3.0 gives 3, while
// 2.5, -1, a string or a missing member give 0.
std::uint64_t count(const json::value* value) {
  if (!value) return 0;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  if (value->is_double()) {
    double d = value->get_double();
    // The round trip through uint64 rejects fractions, and the bound keeps the value below the
    // largest uint64, about 1.84e19.
    if (d >= 0 && d == static_cast<double>(static_cast<std::uint64_t>(d)) && d < 1.8e19)
      return static_cast<std::uint64_t>(d);
  }
  return 0;
}

// Adds up every value in the member's "counts" object, so {"counts":{"a":4,"b":6}} gives 10; no
// object gives 0.
std::uint64_t counts_sum(const json::value* value) {
  const json::value* counts = value ? member(*value, "counts") : nullptr;
  if (!counts || !counts->is_object()) return 0;
  std::uint64_t sum = 0;
  for (const auto& entry : counts->get_object()) sum += count(&entry.value());
  return sum;
}

// {"secs":2,"nanos":5} gives 2000000005; either part missing counts as 0.
std::uint64_t duration_ns(const json::value* value) {
  if (!value) return 0;
  return count(member(*value, "secs")) * 1'000'000'000ull + count(member(*value, "nanos"));
}

// A snapshot without a "stats" object reads as an empty one, so all its counters are 0; the static
// object keeps the returned reference valid.
const json::value& stats_of(const json::value& snapshot) {
  static const json::value empty = json::object();
  const json::value* stats = member(snapshot, "stats");
  return stats && stats->is_object() ? *stats : empty;
}

// A counter that fell between snapshots, say 10 then 4, gives 0 instead of wrapping around.
std::uint64_t delta(std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; }

json::value copied(const json::value& snapshot, std::string_view name) {
  const json::value* value = member(snapshot, name);
  return value ? *value : json::value(nullptr);
}

// Unlike `count`, only integer forms are taken; a double or a negative value gives no size.
std::optional<std::uint64_t> size_of(const json::value& snapshot) {
  const json::value* value = member(snapshot, "cache_size");
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

}  // namespace

// The stem drops directory and extension, so "sccache.exe", "/usr/bin/sccache" and "SCCACHE-dist"
// all match.
bool is_sccache(const std::filesystem::path& program) {
  auto stem = program.stem();
  if (stem.empty()) return false;
  return util::ascii_lower(util::os_to_string_lossy(stem)).starts_with("sccache");
}

// Fails with a text when the program cannot be started, exits unsuccessfully (quoting its trimmed
// standard error) or prints output that is not JSON.
util::Result<json::value> read_sccache_stats(std::string_view program) {
  platform::Command command(std::string(program), {"--show-stats", "--stats-format=json"});
  auto output = proc::run_captured(std::move(command));
  if (!output) return util::fail(fmt::format("could not run {}: {}", program, util::error_text(output.error())));
  if (!output->status.success())
    return util::fail(fmt::format("{} --show-stats failed: {}", program, util::trim(util::to_valid_utf8(output->err))));
  auto parsed = util::parse_json(output->out);
  if (!parsed) return util::fail(fmt::format("unreadable sccache statistics: {}", parsed.error().message));
  return std::move(*parsed);
}

json::object sccache_delta(const json::value& before, const json::value& after) {
  const json::value& b = stats_of(before);
  const json::value& a = stats_of(after);
  auto counter = [&](std::string_view name) { return delta(count(member(b, name)), count(member(a, name))); };
  auto summed = [&](std::string_view name) { return delta(counts_sum(member(b, name)), counts_sum(member(a, name))); };
  auto timed = [&](std::string_view name) { return delta(duration_ns(member(b, name)), duration_ns(member(a, name))); };
  // Errors and non-cacheable requests are added up within each snapshot first, and the difference
  // of the sums is taken.
  auto errors = [](const json::value& s) {
    return counts_sum(member(s, "cache_errors")) + count(member(s, "cache_read_errors")) +
           count(member(s, "cache_write_errors"));
  };
  auto non_cacheable = [](const json::value& s) {
    return count(member(s, "requests_not_cacheable")) + count(member(s, "non_cacheable_compilations"));
  };

  // Hits and misses are the per-kind `counts` summed; their total is reported as the cacheable
  // requests.
  std::uint64_t hits = summed("cache_hits");
  std::uint64_t misses = summed("cache_misses");
  json::object reasons;
  // Only reasons present in the later snapshot are reported, and reasons whose count did not grow
  // are left out.
  if (const json::value* after_reasons = member(a, "not_cached"); after_reasons && after_reasons->is_object()) {
    const json::value* before_reasons = member(b, "not_cached");
    for (const auto& entry : after_reasons->get_object()) {
      const json::value* old = before_reasons ? member(*before_reasons, entry.key()) : nullptr;
      if (std::uint64_t d = delta(count(old), count(&entry.value()))) reasons[entry.key()] = d;
    }
  }
  std::optional<std::uint64_t> write_bytes;
  auto size_before = size_of(before), size_after = size_of(after);
  // Bytes written are the growth of the cache size; a size that shrank, or is missing from either
  // snapshot, leaves it null and explained under "unavailable".
  if (size_before && size_after && *size_after >= *size_before) write_bytes = *size_after - *size_before;

  json::object record;
  record["provider"] = "sccache";
  record["version"] = copied(after, "version");
  record["cache_location"] = copied(after, "cache_location");
  record["scope"] = "sccache-server counters between session start and end (includes any concurrent builds)";
  record["requests"] = counter("compile_requests");
  record["cacheable_requests"] = hits + misses;
  record["hits"] = hits;
  record["misses"] = misses;
  record["non_cacheable"] = delta(non_cacheable(b), non_cacheable(a));
  record["non_cacheable_reasons"] = std::move(reasons);
  record["errors"] = delta(errors(b), errors(a));
  record["timeouts"] = counter("cache_timeouts");
  record["writes"] = counter("cache_writes");
  record["read_bytes"] = nullptr;
  record["write_bytes"] = write_bytes ? json::value(*write_bytes) : json::value(nullptr);
  record["lookup_time_ns"] = timed("cache_read_hit_duration");
  record["write_time_ns"] = timed("cache_write_duration");
  record["compile_time_on_miss_ns"] = timed("compiler_write_duration");
  record["cache_size_bytes"] = copied(after, "cache_size");
  record["max_cache_size_bytes"] = copied(after, "max_cache_size");
  // Each texted entry explains a null field; `write_bytes` is null here whenever the byte count
  // was derived.
  json::object unavailable;
  unavailable["read_bytes"] = "sccache does not report bytes restored from the cache";
  unavailable["write_bytes"] =
      write_bytes ? json::value(nullptr) : json::value("sccache did not report a cache size for both snapshots");
  record["unavailable"] = std::move(unavailable);
  return record;
}

}  // namespace cache
