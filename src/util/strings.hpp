#pragma once
// Plain text helpers that know nothing of Unicode beyond ASCII.

#include <string>
#include <string_view>
#include <vector>

namespace util {

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);
// Upper-cases ASCII letters only.
std::string ascii_upper(std::string_view text);

// The text without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);

// The pieces between separators, empty ones included: "a--b" gives a, "", b.
std::vector<std::string_view> split(std::string_view text, char separator);

// Lines ended by a line feed, a carriage return before it dropped; text
// after the last line feed is a line when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace util
