#pragma once
// A stored list of records: each element written by its record's writer and
// read back by its reader, in order. A list that is no array reads as no
// records.

#include <type_traits>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace store {

// `parse` reads one element, whatever it holds.
template <class Parse>
auto parse_list(const boost::json::value& list, Parse&& parse) {
  std::vector<std::decay_t<std::invoke_result_t<Parse&, const boost::json::value&>>> records;
  if (const auto* array = list.if_array()) {
    records.reserve(array->size());
    for (const auto& element : *array) records.push_back(parse(element));
  }
  return records;
}

// Each record through the `serialize` of its own type.
template <class Records>
boost::json::array serialize_list(const Records& records) {
  boost::json::array out;
  out.reserve(records.size());
  for (const auto& record : records) out.emplace_back(serialize(record));
  return out;
}

}  // namespace store
