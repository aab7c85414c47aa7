#include "compare/budget_policy.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "compare/metric_table.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "util/size.hpp"
#include "util/time.hpp"
#include "util/toml.hpp"

namespace compare {
namespace {

namespace fs = std::filesystem;
using util::fail;

// The keys of a table in ascending byte order, whatever order the reader keeps.
std::vector<std::string> sorted_keys(const toml::table& table) {
  std::vector<std::string> keys;
  for (const auto& [key, node] : table) keys.emplace_back(key.str());
  std::sort(keys.begin(), keys.end());
  return keys;
}

util::Result<Budget> parse_budget(const toml::node& node, std::size_t number, std::string_view source) {
  const auto* table = node.as_table();
  if (!table) return fail(util::ErrorKind::Invalid, fmt::format("budget #{} in {} must be a table", number, source));
  const auto* metric = table->get_as<std::string>("metric");
  if (!metric) return fail(util::ErrorKind::Invalid, fmt::format("budget #{} in {} needs a `metric`", number, source));
  Budget budget;
  budget.metric = metric->get();
  auto unit = metric_unit(budget.metric);
  if (!unit) return fail(util::ErrorKind::Invalid, unknown_metric_error(number, source, budget.metric));

  for (const auto& key : sorted_keys(*table)) {
    const toml::node& value = *table->get(key);
    std::string label = fmt::format("budget #{} `{}`", number, key);
    std::optional<double>* threshold = nullptr;
    std::string_view threshold_unit = *unit;
    if (key == "metric") continue;
    if (key == "scenario") {
      const auto* text = value.as_string();
      if (!text) return fail(util::ErrorKind::Invalid, fmt::format("{} must be a string", label));
      budget.scenario = text->get();
      continue;
    }
    if (key == "max-value")
      threshold = &budget.max_value;
    else if (key == "min-value")
      threshold = &budget.min_value;
    else if (key == "max-increase-percent")
      threshold = &budget.max_increase_percent, threshold_unit = "percent";
    else if (key == "max-decrease-percent")
      threshold = &budget.max_decrease_percent, threshold_unit = "percent";
    else
      return fail(util::ErrorKind::Invalid, fmt::format("unknown key `{}` in budget #{} of {}", key, number, source));
    auto parsed = parse_threshold_value(label, value, threshold_unit);
    if (!parsed) return tl::unexpected(parsed.error());
    *threshold = *parsed;
  }
  if (!budget.max_value && !budget.min_value && !budget.is_relative())
    return fail(util::ErrorKind::Invalid, fmt::format("budget #{} in {} sets no threshold", number, source));
  return budget;
}

util::Result<void> parse_policy_table(const toml::table& table, BudgetPolicy& policy) {
  for (const auto& key : sorted_keys(table)) {
    const toml::node& value = *table.get(key);
    bool valid = false;
    if (key == "mode") {
      if (const auto* text = value.as_string()) {
        if (text->get() == "warn")
          policy.mode = BudgetMode::Warn, valid = true;
        else if (text->get() == "blocking")
          policy.mode = BudgetMode::Blocking, valid = true;
      }
    } else if (key == "incomparable") {
      if (const auto* text = value.as_string()) {
        if (text->get() == "warn")
          policy.incomparable = IncomparableRule::Warn, valid = true;
        else if (text->get() == "fail")
          policy.incomparable = IncomparableRule::Fail, valid = true;
      }
    } else if (key == "noise-percent") {
      std::optional<double> noise;
      if (const auto* integer = value.as_integer())
        noise = static_cast<double>(integer->get());
      else if (const auto* real = value.as_floating_point())
        noise = real->get();
      if (noise) {
        policy.noise_percent = std::isnan(*noise) ? 0.0 : std::max(*noise, 0.0);
        valid = true;
      }
    }
    if (!valid) return fail(util::ErrorKind::Invalid, fmt::format("invalid `policy.{}` in {}", key, policy.source));
  }
  return {};
}

}  // namespace

bool BudgetPolicy::needs_baseline() const {
  return std::any_of(budgets.begin(), budgets.end(), [](const Budget& budget) { return budget.is_relative(); });
}

std::string unknown_metric_error(std::size_t budget_number, std::string_view source, std::string_view metric) {
  std::string known;
  for (const auto& row : kMetricTable) {
    if (!known.empty()) known += ", ";
    known += row.name;
  }
  return fmt::format("budget #{} in {}: unknown metric `{}` (known: {})", budget_number, source, metric, known);
}

util::Result<double> parse_threshold_value(std::string_view label, const toml::node& value, std::string_view unit) {
  if (const auto* integer = value.as_integer()) return static_cast<double>(integer->get());
  if (const auto* real = value.as_floating_point()) return real->get();
  const auto* text = value.as_string();
  if (!text) return fail(util::ErrorKind::Invalid, fmt::format("`{}` must be a number or a string with a unit", label));
  std::optional<double> parsed;
  if (unit == "ns") {
    if (auto ns = util::parse_duration_ns(text->get())) parsed = static_cast<double>(*ns);
  } else if (unit == "bytes") {
    if (auto bytes = util::parse_size(text->get())) parsed = static_cast<double>(*bytes);
  } else {
    parsed = util::parse_real(text->get());
  }
  if (!parsed)
    return fail(util::ErrorKind::Invalid,
                fmt::format("`{}` = {} is not a valid {} value", label, util::quote_text(text->get()), unit));
  return *parsed;
}

util::Result<BudgetPolicy> parse_budget_policy(std::string_view text, std::string_view source) {
  auto document = util::parse_toml(text, source);
  if (!document) return tl::unexpected(document.error());
  BudgetPolicy policy;
  policy.source = source;
  for (const auto& key : sorted_keys(*document)) {
    const toml::node& value = *document->get(key);
    if (key == "budget") {
      const auto* list = value.as_array();
      if (!list)
        return fail(util::ErrorKind::Invalid,
                    fmt::format("`budget` in {} must be an array of tables (`[[budget]]`)", source));
      for (std::size_t i = 0; i < list->size(); ++i) {
        auto budget = parse_budget(*list->get(i), i + 1, source);
        if (!budget) return tl::unexpected(budget.error());
        policy.budgets.push_back(std::move(*budget));
      }
    } else if (key == "policy") {
      const auto* table = value.as_table();
      if (!table) return fail(util::ErrorKind::Invalid, fmt::format("`policy` in {} must be a table", source));
      if (auto parsed = parse_policy_table(*table, policy); !parsed) return tl::unexpected(parsed.error());
    } else {
      return fail(util::ErrorKind::Invalid, fmt::format("unknown key `{}` in {}", key, source));
    }
  }
  return policy;
}

util::Result<BudgetPolicy> read_budget_policy(const fs::path& path, std::string_view label, std::string_view source) {
  auto text = util::read_text_file(path, label);
  if (!text) return tl::unexpected(text.error());
  if (!*text)
    return fail(util::ErrorKind::Io,
                fmt::format("cannot read {}: {}", label,
                            util::error_text(std::make_error_code(std::errc::no_such_file_or_directory))));
  return parse_budget_policy(**text, source);
}

util::Result<BudgetPolicy> load_budget_policy(const fs::path& workspace_root,
                                              const config::EffectiveSettings& settings) {
  fs::path path = workspace_root / fs::path(config::get_text(settings, config::Key::CiBudgetPolicy));
  std::string shown = util::os_to_string_lossy(path);
  return read_budget_policy(path, "budget policy " + shown, shown);
}

}  // namespace compare
