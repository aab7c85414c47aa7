// The Compiler cache section: what sccache did for the run's compilations.

#include <cstdint>

#include <fmt/format.h>

#include "render/members.hpp"
#include "render/sections.hpp"
#include "render/value_text.hpp"
#include "store/run_report.hpp"
#include "util/json.hpp"

namespace render {

namespace {

namespace json = boost::json;

// Why there are no statistics: the provider's own reason when it gave one.
std::string missing_statistics_reason(const store::CacheSection& cache) {
  if (!cache.unavailable.empty()) return cache.unavailable;
  if (const auto* detail = cache.detail.if_string()) return std::string(*detail);
  return "no statistics";
}

std::string reasons_text(const json::value& reasons) {
  if (!reasons.is_object() || reasons.get_object().empty()) return {};
  std::string text = "(";
  for (const auto& entry : reasons.get_object()) {
    if (text.size() > 1) text += ", ";
    text += fmt::format("{}: {}", std::string_view(entry.key()), util::json_compact(entry.value()));
  }
  return text + ")";
}

}  // namespace

void compiler_cache_section_text(const json::value& document, std::string& out) {
  out += "Compiler cache\n";
  const auto cache = store::cache_of(document);
  if (!cache.statistics) {
    out += fmt::format("  {}: {}\n", value_text(cache.state), missing_statistics_reason(cache));
    return;
  }
  const std::uint64_t hits = cache.hits().value_or(0);
  const std::uint64_t misses = cache.misses().value_or(0);
  // Two counts near the top of the range would wrap in 64 bits.
  const unsigned __int128 requests = static_cast<unsigned __int128>(hits) + misses;
  const std::string share =
      requests == 0 ? std::string()
                    : fmt::format(" ({:.0f}%)", static_cast<double>(hits) * 100 / static_cast<double>(requests));
  out += fmt::format("  sccache {}  [{}]\n", value_text(cache.statistic("version")), value_text(cache.state));
  out += fmt::format("  hits            {}/{} cacheable requests{}\n", hits, requests, share);
  out += fmt::format("  misses          {}\n", misses);
  out += fmt::format("  non-cacheable   {}  {}\n", value_text(cache.statistic("non_cacheable")),
                     reasons_text(cache.statistic("non_cacheable_reasons")));
  out += fmt::format("  compile requests {}   errors {}   timeouts {}\n", value_text(cache.statistic("requests")),
                     value_text(cache.statistic("errors")), value_text(cache.statistic("timeouts")));
  out += fmt::format("  restore latency {}   write latency {}\n", format_duration_ns(cache.statistic("lookup_time_ns")),
                     format_duration_ns(cache.statistic("write_time_ns")));
  out += fmt::format("  bytes restored  {}   bytes written {}\n", format_bytes(cache.statistic("read_bytes")),
                     format_bytes(cache.statistic("write_bytes")));
  out += fmt::format("  units by rule   {} cacheable, {} linking, {} incremental\n", value_text(cache.units.cacheable),
                     value_text(cache.units.non_cacheable_linking), value_text(cache.units.non_cacheable_incremental));
  out += fmt::format("  scope: {}\n", text_of(cache.statistic("scope")));
}

}  // namespace render
