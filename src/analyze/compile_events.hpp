#pragma once
// The compiler wrapper's event files of one session, read back as units.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "store/unit.hpp"
#include "util/redact.hpp"

namespace analyze {

struct CompileEvents {
  std::vector<store::Unit> units;
  std::optional<std::string> observed_rustc;
  std::unordered_map<std::string, std::uint64_t> cache_results;
  std::uint64_t non_unit_compiles = 0;
  std::uint64_t non_unit_time_ns = 0;
  std::uint64_t other_events = 0;
  std::uint64_t restore_time_ns = 0;
  std::uint64_t restored_with_foreign_out_dir = 0;
};

// Never fails: an unreadable directory gives an empty result, a damaged
// file counts as absent, so one bad event never hides the others.
CompileEvents load_compile_events(const std::filesystem::path& events_dir, bool sccache_active,
                                  const util::RedactionRules& rules);

// Nothing when the event carries no crate identity (a build script's own
// compiler run).
std::optional<store::Unit> parse_compile_event(const boost::json::value& event, bool sccache_active,
                                               const util::RedactionRules& rules);

std::optional<store::InputFile> input_file_from_json(const boost::json::value& entry);

std::string env_dep_row(const boost::json::value& entry);

}  // namespace analyze
