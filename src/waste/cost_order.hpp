#pragma once
// The one order of the sections' record lists: most expensive first, records
// without the cost last, equal records in the order they came.

#include <algorithm>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace waste {

// Stable, descending by `cost(row)`, an optional unsigned integer; rows
// without one sort after every row that has one.
template <class Rows, class Cost>
void sort_costliest_first(Rows& rows, Cost cost) {
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    auto ca = cost(a), cb = cost(b);
    if (!cb) return ca.has_value();
    return ca && *ca > *cb;
  });
}

// Stable, descending by the unsigned integer `member` of each row; a row that
// is no object or lacks such a value sorts after every row that has one.
void sort_by_member(boost::json::array& rows, std::string_view member);

inline void sort_by_compile_time(boost::json::array& rows) { sort_by_member(rows, "compile_ns"); }
inline void sort_by_duration(boost::json::array& rows) { sort_by_member(rows, "duration_ns"); }
inline void sort_by_time(boost::json::array& rows) { sort_by_member(rows, "time_ns"); }

}  // namespace waste
