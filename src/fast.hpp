#pragma once
// Fast mode: two Cargo profile settings for development builds, given as
// `--config` values for one Cargo run and never written to the project,
// each left out when the user set it anywhere.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "resolve/resolve.hpp"

namespace fast {

// A user's profile setting: its key below `profile` ("dev.debug",
// "dev.package.*.debug"; for a CARGO_PROFILE_ variable the lower-cased rest
// of its name) and where it is set ("env NAME" for a variable).
using ProfileEntry = std::pair<std::string, std::string>;

struct Plan {
  std::vector<std::string> args;
  boost::json::object report;
};

Plan plan_overrides(const resolve::CargoInvocation& invocation, std::string_view mode,
                    const std::vector<ProfileEntry>& entries);

}  // namespace fast
