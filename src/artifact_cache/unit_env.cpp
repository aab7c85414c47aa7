/*
 * Builds a UnitEnv from the running process and answers lookups on it: var returns the stored
 * bytes, text also refuses a value that UTF-8 repair would change, and nonempty also refuses an
 * empty value.
 */
#include "artifact_cache/unit_env.hpp"

#include "platform/env.hpp"
#include "util/unicode.hpp"

namespace artifact_cache {

std::optional<std::string> UnitEnv::var(std::string_view name) const {
  auto found = vars.find(name);
  if (found == vars.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> UnitEnv::text(std::string_view name) const {
  auto value = var(name);
  // A value is accepted only when to_valid_utf8 returns it unchanged, so one invalid byte yields
  // nothing rather than a repaired string.
  if (!value || util::to_valid_utf8(*value) != *value) return std::nullopt;
  return value;
}

std::optional<std::string> UnitEnv::nonempty(std::string_view name) const {
  auto value = var(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

UnitEnv read_unit_env() {
  UnitEnv env;
  std::error_code ec;
  fs::path cwd = platform::current_dir(ec);
  // A failed directory read is kept as its error in cwd and does not fail the whole read.
  if (ec)
    env.cwd = util::io_fail(ec);
  else
    env.cwd = std::move(cwd);
  // The first of two equal names wins, as getenv finds it.
  for (auto& [name, value] : platform::env_entries()) env.vars.emplace(std::move(name), std::move(value));
  return env;
}

}  // namespace artifact_cache
