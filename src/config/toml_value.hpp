#pragma once
// Reading one configuration value from a TOML document.

#include <string_view>

#include <toml++/toml.h>

#include "config/config.hpp"

namespace config {

// A string is validated as text; a non-negative integer for an int, size or
// threads key by its decimal text; a boolean for a bool key as itself.
// Anything else is the wrong type for the key.
util::Result<SettingValue> from_toml_value(const ConfigKeySpec& spec, const toml::node& node, std::string_view source);

}  // namespace config
