#include "waste/cost_order.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "util/json_fields.hpp"

namespace waste {

namespace json = boost::json;

void sort_by_member(json::array& rows, std::string_view member) {
  auto cost = [&](const json::value& row) -> std::optional<std::uint64_t> {
    const auto* object = row.if_object();
    return object ? util::unsigned_member(*object, member) : std::nullopt;
  };
  // Moved, not copied: a row may hold large records.
  std::vector<json::value> sorted;
  sorted.reserve(rows.size());
  for (auto& row : rows) sorted.push_back(std::move(row));
  sort_costliest_first(sorted, cost);
  rows.clear();
  for (auto& row : sorted) rows.push_back(std::move(row));
}

}  // namespace waste
