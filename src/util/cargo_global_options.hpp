#pragma once
// Cargo's options that may stand before its subcommand and take the next
// argument as their value (`cargo --color never build`): whoever looks for
// the subcommand must step over that value.

#include <string_view>

namespace util {

// True for "-Z", "-C", "--color", "--config" and "--explain" written alone.
bool takes_global_value(std::string_view arg);

}  // namespace util
