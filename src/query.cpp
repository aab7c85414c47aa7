#include "query.hpp"

#include <array>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include <fmt/ranges.h>

#include "util/numbers.hpp"

namespace query {

namespace json = boost::json;

namespace {

struct SectionPaths {
  std::string_view section;
  std::vector<RecordPath> paths;
};

const std::vector<SectionPaths>& section_table() {
  static const std::vector<SectionPaths> table = {
      {"timing", {{"units"}}},
      {"rebuilds", {{"rebuilds", "units"}}},
      {"duplication", {{"duplication", "versions"}, {"duplication", "variants"}}},
      {"scripts", {{"build_scripts"}}},
      {"proc-macros", {{"proc_macros", "units"}}},
      {"storage", {{"artifacts", "*", "gc_plan", "candidates"}}},
      {"recommendations", {{"recommendations"}}},
  };
  return table;
}

constexpr std::array<std::string_view, 7> kSections = {"timing",      "rebuilds", "duplication",    "scripts",
                                                       "proc-macros", "storage",  "recommendations"};

std::string joined(const auto& texts) { return fmt::format("{}", fmt::join(texts, ", ")); }

// Every value the path reaches, in document order.
template <class Value, class Visit>
void walk(const RecordPath& path, std::size_t at, Value& value, const Visit& visit) {
  if (at == path.size()) {
    visit(value);
    return;
  }
  if (path[at] == "*") {
    if (auto* array = value.if_array())
      for (auto& element : *array) walk(path, at + 1, element, visit);
    return;
  }
  auto* object = value.if_object();
  if (!object) return;
  if (auto* member = object->if_contains(path[at])) walk(path, at + 1, *member, visit);
}

const json::value& field_of(const json::value& record, std::string_view field) {
  static const json::value null;
  const auto* object = record.if_object();
  const auto* member = object ? object->if_contains(field) : nullptr;
  return member ? *member : null;
}

std::optional<double> number_of(const json::value& value) {
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_double()) return value.get_double();
  return std::nullopt;
}

std::string text_of(const json::value& value) {
  if (const auto* text = value.if_string()) return std::string(*text);
  return json::serialize(value);
}

}  // namespace

std::span<const std::string_view> sections_with_records() { return kSections; }

util::Result<Filter> parse_filter_argument(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return util::fail(fmt::format("--filter expects KEY=VALUE, got {}", text));
  return Filter{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

util::Result<SectionQuery> parse_section_query(const std::vector<std::string>& filters,
                                               const std::optional<std::string>& sort,
                                               std::optional<std::uint64_t> limit) {
  SectionQuery query;
  for (const auto& text : filters) {
    auto filter = parse_filter_argument(text);
    if (!filter) return tl::unexpected(filter.error());
    query.filters.push_back(std::move(*filter));
  }
  if (sort) {
    auto colon = sort->find(':');
    query.sort_field = sort->substr(0, colon);
    if (colon != std::string::npos) {
      std::string_view direction = std::string_view(*sort).substr(colon + 1);
      if (direction == "asc")
        query.sort_direction = SortDirection::Ascending;
      else if (direction == "desc")
        query.sort_direction = SortDirection::Descending;
      else
        return util::fail(fmt::format("--sort direction must be asc or desc, got {}", direction));
    }
  }
  if (limit && *limit == 0) return util::fail("--limit must be at least 1");
  query.limit = limit;
  return query;
}

std::set<std::string> collect_field_names(const RecordPath& path, const json::value& report) {
  std::set<std::string> names;
  walk(path, 0, report, [&](const json::value& end) {
    if (const auto* list = end.if_array())
      for (const auto& record : *list)
        if (const auto* object = record.if_object())
          for (const auto& member : *object) names.emplace(member.key());
  });
  return names;
}

namespace {

bool all_fields_named(const RecordPath& path, const json::value& report, std::span<const std::string_view> fields) {
  std::vector<bool> named(fields.size(), false);
  std::size_t left = fields.size();
  walk(path, 0, report, [&](const json::value& end) {
    if (const auto* list = end.if_array())
      for (const auto& record : *list) {
        if (left == 0) return;
        if (const auto* object = record.if_object())
          for (std::size_t i = 0; i < fields.size(); ++i)
            if (!named[i] && object->contains(fields[i])) {
              named[i] = true;
              --left;
            }
      }
  });
  return left == 0;
}

}  // namespace

std::vector<json::array*> find_record_lists(const RecordPath& path, json::value& report) {
  std::vector<json::array*> lists;
  walk(path, 0, report, [&](json::value& end) {
    if (auto* list = end.if_array()) lists.push_back(list);
  });
  return lists;
}

bool value_matches(const json::value& value, std::string_view filter) {
  if (value.is_bool()) return filter == (value.get_bool() ? "true" : "false");
  if (auto number = number_of(value)) {
    if (json::serialize(value) == filter) return true;
    auto parsed = util::parse_real(filter);
    return parsed && !std::isnan(*parsed) && !std::isnan(*number) && *parsed == *number;
  }
  if (const auto* text = value.if_string()) return *text == filter;
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array)
      if (value_matches(element, filter)) return true;
  }
  return false;
}

void retain_matching_records(json::array& list, const std::vector<Filter>& filters) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    bool matches = true;
    for (const auto& filter : filters)
      if (!value_matches(field_of(list[i], filter.field), filter.value)) {
        matches = false;
        break;
      }
    if (!matches) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
}

int compare_values(const json::value& a, const json::value& b, SortDirection direction) {
  if (a.is_null() || b.is_null()) return a.is_null() == b.is_null() ? 0 : a.is_null() ? 1 : -1;
  auto x = number_of(a);
  auto y = number_of(b);
  if (x && y) {
    if (std::isnan(*x) || std::isnan(*y) || *x == *y) return 0;
    int order = *x < *y ? -1 : 1;
    return direction == SortDirection::Ascending ? order : -order;
  }
  int order = text_of(a).compare(text_of(b));
  order = order < 0 ? -1 : order > 0 ? 1 : 0;
  return direction == SortDirection::Descending ? -order : order;
}

// A bottom-up merge sort of positions: stable, and safe with an order that is
// not transitive (numbers among texts compare one way as numbers and another
// as texts), where the standard sorts may run off the range.
void sort_records_by_field(json::array& list, std::string_view field, SortDirection direction) {
  const std::size_t n = list.size();
  std::vector<std::size_t> order(n), buffer(n);
  // Each record's field looked up once, not at every comparison.
  std::vector<const json::value*> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = i;
    keys[i] = &field_of(list[i], field);
  }
  auto before = [&](std::size_t right, std::size_t left) {
    return compare_values(*keys[right], *keys[left], direction) < 0;
  };
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, out = lo;
      while (i < mid && j < hi) buffer[out++] = before(order[j], order[i]) ? order[j++] : order[i++];
      while (i < mid) buffer[out++] = order[i++];
      while (j < hi) buffer[out++] = order[j++];
    }
    order.swap(buffer);
  }
  json::array sorted(list.storage());
  sorted.reserve(n);
  for (std::size_t index : order) sorted.push_back(std::move(list[index]));
  list = std::move(sorted);
}

util::Result<QueryCounts> apply_section_query(const SectionQuery& query, json::value& report,
                                              std::string_view section) {
  const auto& table = section_table();
  auto found = std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.section == section; });
  if (found == table.end())
    return util::fail(
        fmt::format("`zelko analyze {}` has no list of records to filter, sort or limit; sections that "
                    "have: {}",
                    section, joined(kSections)));
  std::vector<std::string_view> fields;
  for (const auto& filter : query.filters) fields.push_back(filter.field);
  if (query.sort_field) fields.push_back(*query.sort_field);
  // A field is known when the records of any of the section's lists name
  // it: a section's lists differ (versions have no build time, variants
  // do). Every field named by some record, the common case, needs no list
  // of all the names; that is built only for the message.
  const bool all_named = std::all_of(fields.begin(), fields.end(), [&](std::string_view field) {
    return std::any_of(found->paths.begin(), found->paths.end(), [&](const RecordPath& path) {
      return all_fields_named(path, report, std::span<const std::string_view>(&field, 1));
    });
  });
  if (!all_named) {
    std::set<std::string> names;
    for (const auto& path : found->paths) names.merge(collect_field_names(path, report));
    for (auto field : fields)
      if (!names.empty() && !names.contains(std::string(field)))
        return util::fail(
            fmt::format("the records of `{}` have no field `{}`; they have: {}", section, field, joined(names)));
  }
  QueryCounts counts;
  for (const auto& path : found->paths) {
    for (auto* list : find_record_lists(path, report)) {
      counts.before += list->size();
      retain_matching_records(*list, query.filters);
      counts.matched += list->size();
      if (query.sort_field) sort_records_by_field(*list, *query.sort_field, query.sort_direction);
      if (query.limit && list->size() > *query.limit) list->resize(static_cast<std::size_t>(*query.limit));
    }
  }
  return counts;
}

std::string join_field_names(const SectionQuery& query) {
  std::vector<std::string> parts;
  for (const auto& filter : query.filters) parts.push_back(filter.field + "=" + filter.value);
  return joined(parts);
}

}  // namespace query
