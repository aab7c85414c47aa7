#pragma once
// The standard streams: whether one is a terminal, how wide it is, and
// writing to it.

#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace platform {

enum class StdStream { Out, Err };

bool is_terminal(StdStream stream);
bool stdin_is_terminal();

// The width in columns of the terminal the stream is, when it is one that
// knows its width.
std::optional<unsigned> terminal_columns(StdStream stream);

// Writes all of `bytes` to the standard stream, going on after short or
// interrupted writes; the caller holds the stream's lock.
util::IoResult<void> write_std(StdStream stream, std::string_view bytes);

}  // namespace platform
