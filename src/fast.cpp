/*
 * Works out the `--config` arguments that fast mode adds to one Cargo run, along with a JSON
 * report of them. plan_overrides walks the fixed kOverrides rows and asks user_setting whether any
 * of the user's profile entries matches a key the row yields to. A match moves the row to
 * "yielded", naming where the user set it. An unmatched row becomes a `--config profile.KEY=VALUE`
 * pair and an "applied" record. Outside fast mode, or for a non-build command, no arguments are
 * made and the report carries a note instead.
 */
#include "fast.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "util/strings.hpp"

namespace fast {
namespace {

// One setting that fast mode may add: its key below `profile`, its value as TOML text, the user
// keys that make it stand down, and the reason the report gives.
struct Override {
  std::string_view key;
  std::string_view value;
  std::vector<std::string_view> yields_to;
  std::string_view why;
};

// The package row also yields to dev.debug, so a user who set debug for the whole profile keeps it
// for dependencies too; its key quotes "*" for Cargo's --config syntax, while yields_to uses the
// unquoted form that entries carry.
const std::array<Override, 2> kOverrides = {{
    {"dev.debug",
     "\"line-tables-only\"",
     {"dev.debug"},
     "line tables keep file:line in backtraces and debuggers; full variable and type information is what makes "
     "debug builds slow to generate, link and store"},
    {"dev.package.\"*\".debug",
     "false",
     {"dev.debug", "dev.package.*.debug"},
     "no debug information for dependencies in development builds, as Cargo's own build-performance guide "
     "recommends"},
}};

// A variable's key is its name's rest, lower-cased: dots and dashes became underscores.
std::string env_form(std::string_view key) {
  // For example, "dev.package.*.debug" becomes "dev_package_*_debug", the form compared with a
  // CARGO_PROFILE_ variable's entry.
  std::string out = util::ascii_lower(key);
  for (char& c : out)
    if (c == '.' || c == '-') c = '_';
  return out;
}

const ProfileEntry* user_setting(const Override& row, const std::vector<ProfileEntry>& entries) {
  for (const auto& entry : entries)
    for (auto key : row.yields_to) {
      // An entry whose place starts with "env " came from a variable, so it is compared with the
      // key's variable form; every other entry is compared with the dotted key itself.
      bool from_env = entry.second.starts_with("env ");
      // The first entry, in list order, that matches any yields_to key is returned; nullptr means
      // the user set nothing that stands in the way.
      if (from_env ? entry.first == env_form(key) : entry.first == key) return &entry;
    }
  return nullptr;
}

boost::json::object report(std::string_view mode, boost::json::array applied, boost::json::array yielded) {
  boost::json::object out;
  out["mode"] = mode;
  out["applied"] = std::move(applied);
  out["yielded"] = std::move(yielded);
  return out;
}

}  // namespace

Plan plan_overrides(const resolve::CargoInvocation& invocation, std::string_view mode,
                    const std::vector<ProfileEntry>& entries) {
  if (mode != "fast") {
    // Compat mode adds no arguments at all, and its report has empty lists under the mode it was
    // given.
    Plan plan{{}, report(mode, {}, {})};
    plan.report["note"] = "compat mode: the build is exactly upstream Cargo's";
    return plan;
  }
  if (!resolve::is_build_family(invocation.family)) {
    Plan plan{{}, report("fast", {}, {})};
    plan.report["note"] = "not a build command";
    return plan;
  }
  Plan plan;
  boost::json::array applied, yielded;
  for (const auto& row : kOverrides) {
    if (const auto* setting = user_setting(row, entries)) {
      yielded.push_back(
          boost::json::object{{"key", fmt::format("profile.{}", row.key)},
                              {"because", fmt::format("profile.{} is set in {}", setting->first, setting->second)}});
      continue;
    }
    // Each override is its own `--config` pair, so Cargo takes it for this run only.
    plan.args.push_back("--config");
    plan.args.push_back(fmt::format("profile.{}={}", row.key, row.value));
    boost::json::object entry;
    entry["key"] = fmt::format("profile.{}", row.key);
    entry["value"] = row.value;
    entry["why"] = row.why;
    applied.push_back(std::move(entry));
  }
  plan.report = report("fast", std::move(applied), std::move(yielded));
  return plan;
}

}  // namespace fast
