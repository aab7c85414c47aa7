#pragma once
// Whether a standard stream is a terminal.

namespace platform {

enum class StdStream { Out, Err };

bool is_terminal(StdStream stream);
bool stdin_is_terminal();

}  // namespace platform
