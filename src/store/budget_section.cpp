/*
 * Writes the budget section as its result and evaluations, and reads it back, keeping evaluations
 * only when that member is an array.
 */
#include "store/budget_section.hpp"

#include "util/json_fields.hpp"

namespace store {

boost::json::object serialize(const BudgetSection& budget) {
  return boost::json::object{{"result", budget.result}, {"evaluations", budget.evaluations}};
}

BudgetSection parse_budget_section(const boost::json::value& value) {
  BudgetSection budget;
  budget.result = util::text_or_empty(util::member_of(&value, "result"));
  // A missing or non-array evaluations member leaves the default empty list.
  if (const auto* evaluations = util::member_of(&value, "evaluations"); evaluations && evaluations->is_array())
    budget.evaluations = evaluations->get_array();
  return budget;
}

}  // namespace store
