#include "util/cargo_global_options.hpp"

namespace util {

bool takes_global_value(std::string_view arg) {
  return arg == "-Z" || arg == "-C" || arg == "--color" || arg == "--config" || arg == "--explain";
}

}  // namespace util
