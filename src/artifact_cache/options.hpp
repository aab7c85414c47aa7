#pragma once
// The one reading of an option on a compiler command line, as the compiler's
// option parser reads it: "--out-dir x" and "--out-dir=x"; a short option
// also glued to its value ("-Cx", "-Lx"). A long option glued without "="
// ("--out-dirx") is another option, never this one with a value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace artifact_cache {

struct OptionValue {
  // Nothing when the option is the last argument: the scan ends there.
  std::optional<std::string> value;
};

// Nothing when `args[i]` is not `name` in option form; otherwise its value,
// with `i` moved onto the value argument when the value was the next one.
std::optional<OptionValue> option_value(const std::vector<std::string>& args, std::size_t& i, std::string_view name);

}  // namespace artifact_cache
