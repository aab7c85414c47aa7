/*
 * Serializes and parses the policy section, copying workload, fast and incremental as raw JSON.
 * The four cache members are named once, in each_cache_member, and both directions walk that list,
 * so their names and order cannot drift apart.
 */
#include "store/policy_section.hpp"

#include <string_view>

#include "util/json_fields.hpp"

namespace store {
namespace {

// Templated on the cache type so the same list visits the const struct when writing and the
// mutable struct when reading; a member added here is covered in both directions.
template <class Cache, class Visit>
void each_cache_member(Cache& c, Visit&& visit) {
  visit("provider", c.provider);
  visit("state", c.state);
  visit("detail", c.detail);
  visit("fail", c.fail);
}

}  // namespace

boost::json::object serialize(const PolicySection& policy) {
  boost::json::object cache;
  each_cache_member(policy.cache,
                    [&](std::string_view name, const boost::json::value& member) { cache[name] = member; });
  return boost::json::object{{"workload", policy.workload},
                             {"fast", policy.fast},
                             {"incremental", policy.incremental},
                             {"cache", std::move(cache)}};
}

PolicySection parse_policy_section(const boost::json::value& value) {
  PolicySection policy;
  policy.workload = util::copy_or_null(util::member_of(&value, "workload"));
  policy.fast = util::copy_or_null(util::member_of(&value, "fast"));
  policy.incremental = util::copy_or_null(util::member_of(&value, "incremental"));
  // cache is null when the member is missing, and each cache member is then looked up through that
  // null pointer, which the header's rule turns into a null member.
  const auto* cache = util::member_of(&value, "cache");
  each_cache_member(policy.cache, [&](std::string_view name, boost::json::value& member) {
    member = util::copy_or_null(util::member_of(cache, name));
  });
  return policy;
}

}  // namespace store
