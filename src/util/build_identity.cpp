#include "util/build_identity.hpp"

// A test build defines ZELKO_TEST_BUILD, its own version and the file with
// its release line, made from keys generated in the build directory.
#ifdef ZELKO_TEST_BUILD
#include <string>

#include "platform/env.hpp"
#include "platform/signals.hpp"
#endif

namespace util {

#ifdef ZELKO_TEST_BUILD

std::string_view program_version() { return ZELKO_TEST_VERSION; }

std::optional<std::string_view> baked_release_line() {
  return std::string_view(
#include "test_release_line.inc"
  );
}

// Only a test build reads this variable: the name keeps it apart from the
// ZELKO_ configuration variables.
void test_stop_point(std::string_view point) {
  auto wanted = platform::env_value("ZELKORIN_TEST_KILL_AT");
  if (wanted && point == *wanted) platform::kill_current_process();
}

#else

std::string_view program_version() { return ZELKO_VERSION; }

std::optional<std::string_view> baked_release_line() { return std::nullopt; }

void test_stop_point(std::string_view) {}

#endif

}  // namespace util
