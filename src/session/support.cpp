/*
 * Helpers that shape a session's recorded inputs: Cargo's arguments cut at the separator, the
 * environment as replay-key lines and as the variables builds see, a byte-wise sort of those
 * pairs, and the JSON files of an event directory with the cache hits picked out.
 */
#include "session/support.hpp"

#include <algorithm>

#include "platform/env.hpp"
#include "session.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace session {

std::vector<std::string> args_before_separator(const std::vector<std::string>& args,
                                               const std::vector<std::string>& extra) {
  // std::find stops at the first "--": {"build","--","-x"} with extra {"-v"} gives {"build","-v"},
  // and with no "--" every argument is kept.
  std::vector<std::string> out(args.begin(), std::find(args.begin(), args.end(), "--"));
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<std::string> replay_env_lines() {
  std::vector<std::string> lines;
  for (const auto& [name, value] : platform::env_entries()) {
    if (name == "_" || name == "OLDPWD") continue;
    // Name and value both pass through to_valid_utf8, so each line is text even when the
    // environment holds other bytes.
    lines.push_back("env=" + util::to_valid_utf8(name) + "=" + util::to_valid_utf8(value));
  }
  return lines;
}

EnvPairs build_env_vars() {
  EnvPairs pairs;
  for (const auto& [name, value] : platform::env_entries()) {
    // A name that is not valid text is not one of the build's variables.
    if (util::to_valid_utf8(name) != name || !is_build_env_var(name)) continue;
    // Only the value needs converting here, since the name was already required to come through
    // to_valid_utf8 unchanged.
    pairs.emplace_back(name, util::to_valid_utf8(value));
  }
  return pairs;
}

void sort_env_pairs(EnvPairs& pairs) {
  // std::string compares bytes as unsigned, a prefix first.
  std::sort(pairs.begin(), pairs.end());
}

std::vector<boost::json::value> read_json_entries(const std::filesystem::path& dir) {
  std::vector<boost::json::value> values;
  std::error_code ec;
  // An error opening or advancing the iterator ends the loop quietly, so a missing directory gives
  // an empty list; entries follow the directory's own order.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    if (auto value = util::read_json_file(it->path())) values.push_back(std::move(*value));
  }
  return values;
}

std::vector<boost::json::value> cache_hit_events(const std::filesystem::path& event_dir) {
  std::vector<boost::json::value> hits;
  // Each parsed entry that is_cache_hit_event accepts is moved into the result.
  for (auto& event : read_json_entries(event_dir))
    if (is_cache_hit_event(event)) hits.push_back(std::move(event));
  return hits;
}

std::string expand_session_placeholder(std::string_view report, std::string_view session_id) {
  constexpr std::string_view kPlaceholder = "{session}";
  std::string out;
  for (std::size_t at; (at = report.find(kPlaceholder)) != std::string_view::npos;) {
    out += report.substr(0, at);
    out += session_id;
    report.remove_prefix(at + kPlaceholder.size());
  }
  out += report;
  return out;
}

}  // namespace session
