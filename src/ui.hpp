#pragma once
// Status lines, colour and the texts of closing lines.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.hpp"

enum class StatusLevel : std::uint8_t { Ok = 0, Fail = 1, Warn = 2, Note = 3 };

namespace ui {

using platform::StdStream;

std::string_view status_label(StatusLevel level);
std::string_view status_colour_code(StatusLevel level);

// "ESC[<code>m<text>ESC[0m"
std::string colourize(std::string_view code, std::string_view text);

std::string format_status_label(StatusLevel level, std::string_view text, bool colour);
void print_status(StatusLevel level, std::string_view text);
void print_status_stdout(StatusLevel level, std::string_view text);

bool colour_env_override();
bool colour_for_stream(StdStream stream);
unsigned terminal_width();

std::string format_timed_text(std::string_view text, const std::vector<std::string>& details, bool timed,
                              std::uint64_t elapsed_ns);
std::string dim_text(std::string_view text, bool colour);

// Writes text to a standard stream in one write while holding that stream's lock.
void write_locked(StdStream stream, std::string_view text);

}  // namespace ui
