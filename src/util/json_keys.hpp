#pragma once
// The member names of a JSON object as written: a record that must refuse a
// member given twice reads them here, since the parsed value keeps only the
// last of two equal names.

#include <string>
#include <string_view>
#include <vector>

namespace util {

// The member names of the top-level object in `text`, in the order written,
// a name given twice listed twice. Nothing for a text that is no object.
std::vector<std::string> json_top_level_keys(std::string_view text);

}  // namespace util
