#pragma once
// Whether a standard stream is a terminal, and how wide it is.

#include <optional>

namespace platform {

enum class StdStream { Out, Err };

bool is_terminal(StdStream stream);
bool stdin_is_terminal();

// The width in columns of the terminal the stream is, when it is one that
// knows its width.
std::optional<unsigned> terminal_columns(StdStream stream);

}  // namespace platform
