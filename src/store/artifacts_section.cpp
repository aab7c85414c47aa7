/*
 * Holds the run report's artifacts section as a list of inventory reports, each kept whole, and
 * reads single numbers out of a report on demand. The accessors reach members through
 * util::member_of, and plan_count looks a name up inside the report's gc_plan object. serialize
 * and parse_artifacts_section convert between the section and its JSON form, where null stands for
 * no inventory.
 */
#include "store/artifacts_section.hpp"

#include <string_view>

#include <boost/json/array.hpp>

#include "util/json_fields.hpp"

namespace store {

namespace json = boost::json;

namespace {

// Nests two member_of lookups: first gc_plan in the report, then `name` inside it.
std::optional<std::uint64_t> plan_count(const json::value& report, std::string_view name) {
  return util::unsigned_of(util::member_of(util::member_of(&report, "gc_plan"), name));
}

}  // namespace

std::string DirectoryInventory::root() const { return util::text_or_empty(util::member_of(&report, "root")); }

std::optional<std::uint64_t> DirectoryInventory::logical_bytes() const {
  return util::unsigned_of(util::member_of(&report, "logical_bytes"));
}

std::optional<std::uint64_t> DirectoryInventory::allocated_bytes() const {
  return util::unsigned_of(util::member_of(&report, "allocated_bytes"));
}

std::optional<std::uint64_t> DirectoryInventory::stale_days() const { return plan_count(report, "stale_days"); }

std::optional<std::uint64_t> DirectoryInventory::candidate_groups() const {
  return plan_count(report, "candidate_groups");
}

std::optional<std::uint64_t> DirectoryInventory::candidate_bytes() const {
  return plan_count(report, "candidate_bytes");
}

// Null when no inventory was taken. Otherwise the reports are copied in order, and an empty list
// stays an empty array, which differs from null.
json::value serialize(const ArtifactsSection& section) {
  if (!section.directories) return nullptr;
  json::array reports;
  reports.reserve(section.directories->size());
  for (const auto& directory : *section.directories) reports.push_back(directory.report);
  return reports;
}

// For a value that is not an array, directories stays empty, which reads as no inventory taken.
ArtifactsSection parse_artifacts_section(const json::value& value) {
  ArtifactsSection section;
  if (const auto* reports = value.if_array()) {
    section.directories.emplace();
    section.directories->reserve(reports->size());
    for (const auto& report : *reports) section.directories->push_back({report});
  }
  return section;
}

}  // namespace store
