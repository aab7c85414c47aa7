#pragma once
// Notices: advice shown once, or at most once an hour, remembered by an empty
// marker file `<home>/notices/<kind>`. And the one way the session adds an
// argument to Cargo's command line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// Shows the NOTE line unless the kind's marker was written less than an hour ago.
void show_notice_hourly(std::string_view kind, std::string_view text);

// Shows, once per program home, the notice about restored crates whose build
// script wrote into another target directory.
void show_foreign_out_dir_notice(std::uint64_t crates);

// The arguments with `argument` inserted before the first "--", or appended.
std::vector<std::string> push_cargo_arg(std::vector<std::string> args, std::string argument);

// Cargo's message format for a rendered build: with the compiler's colours
// when the environment allows colour.
std::string message_format_arg();

}  // namespace ui
