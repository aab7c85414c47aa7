#pragma once
// The incremental and compiler-cache section: how the session's incremental
// policy played out, and whether it kept sccache from caching units.

#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "store/session_record.hpp"
#include "store/unit.hpp"

namespace waste {

// The report's `policy.incremental`: the session's own incremental record
// (when it is an object) with `observed`, `sccache_conflict` and
// `explanation` set. Never fails.
boost::json::object cache_section(const std::vector<store::Unit>& units, const store::SessionRecord& session_record);

}  // namespace waste
