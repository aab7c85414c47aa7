#pragma once
// The run report's `budget`: the analysis evaluates no budget itself, so the
// report says so; a budget check records its evaluations elsewhere.
//
//   { result: "not-evaluated", evaluations: [] }

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

struct BudgetSection {
  std::string result = "not-evaluated";
  // The evaluation records, handed on as they are.
  boost::json::array evaluations;

  bool operator==(const BudgetSection&) const = default;
};

boost::json::object serialize(const BudgetSection& budget);

// A result that is no text reads as ""; evaluations that are no list as none.
BudgetSection parse_budget_section(const boost::json::value& value);

}  // namespace store
