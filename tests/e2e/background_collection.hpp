#pragma once
// The collection a command starts in the background, waited for: a test
// that looks at the cache after a command looks at it once the count is in.

#include <chrono>
#include <optional>
#include <thread>

#include <boost/json/value.hpp>

#include "support.hpp"
#include "util/json.hpp"
#include "util/lock.hpp"

namespace testing_support {

// Waits until a background collection has recorded its count and let go of
// its lock.
inline std::optional<boost::json::value> counted_usage(const fs::path& cache) {
  for (int i = 0; i < 1200; ++i) {
    auto usage = util::read_json_file(cache / "usage.json");
    const auto* counted = usage ? util::json_member(*usage, "counted") : nullptr;
    if (counted && counted->is_bool() && counted->as_bool()) {
      auto lock = util::lock_exclusive(cache / "gc.lock");
      if (lock) return util::read_json_file(cache / "usage.json");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace testing_support
