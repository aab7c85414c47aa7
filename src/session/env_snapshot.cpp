/*
 * Builds a session's environment record from the build-relevant variables, sorted by name. Each
 * variable is hashed into a "NAME=hash" line, and those lines feed one digest. Unless the policy
 * is "none", each variable also gets an entry: either a hidden value, or its value with paths
 * redacted and the hash beside it.
 */
#include "session/env_snapshot.hpp"

#include "session/build_env.hpp"
#include "util/sha256.hpp"

namespace session {

boost::json::object environment_snapshot(const util::RedactionRules& rules, std::string_view policy) {
  // Reads the live process environment; the overload below takes any given one.
  return environment_snapshot(rules, policy, util::process_environment());
}

boost::json::object environment_snapshot(const util::RedactionRules& rules, std::string_view policy,
                                         const util::Environment& env) {
  EnvPairs vars = build_env_vars(env);
  // Sorting makes the digest independent of the order in which the environment lists its
  // variables.
  sort_env_pairs(vars);
  std::vector<std::string> lines;
  boost::json::object kept;
  // Any policy text other than "none" keeps the entries.
  const bool persist = policy != "none";
  for (const auto& [name, value] : vars) {
    // Keeps the first 16 hex characters (64 bits) of the SHA-256 of the value.
    std::string hash = util::sha256_hex(value).substr(0, 16);
    lines.push_back(name + "=" + hash);
    // The digest line is still added under "none", so the digest is the same whatever the policy.
    if (!persist) continue;
    boost::json::object member;
    // A credential in a value is as secret as one in a secret-named variable.
    if (util::is_secret_env_name(name) || util::value_carries_credentials(value)) {
      // A hidden value stores no "sha" entry.
      member["set"] = true;
      member["value"] = util::kRedacted;
    } else {
      member["value"] = util::redact_paths(rules, util::redact_env_value(name, value));
      member["sha"] = hash;
    }
    kept[name] = std::move(member);
  }
  boost::json::object snapshot;
  snapshot["digest"] = util::short_digest(lines);
  snapshot["vars"] = std::move(kept);
  return snapshot;
}

}  // namespace session
