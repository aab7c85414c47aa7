#pragma once
// A run's stored output (`cargo-output.jsonl`): one {"s","l"} object per line
// Cargo wrote, read back to replay diagnostics or the whole log.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "ui/renderer.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace ui {

// The text of `cargo-output.jsonl`: one compact {"s","l"} object and a line
// feed per kept line, user information in URLs redacted.
std::string stored_output_text(const std::vector<KeptLine>& kept);

// Writes the text as `<session dir>/cargo-output.jsonl`.
util::IoResult<void> write_stored_output(const std::filesystem::path& session_dir, std::string_view text);

// The records of `<session dir>/cargo-output.jsonl` (lines that are not JSON
// skipped), or the text that says the run's output was not stored.
util::Result<std::vector<boost::json::value>> stored_output_path(const std::filesystem::path& session_dir);

// Prints the rendered diagnostics of one level on standard output, filtered
// by crate and lint; returns how many it printed.
std::uint64_t replay_stored_diagnostics(const std::vector<boost::json::value>& records, std::string_view level,
                                        const std::optional<std::string>& crate,
                                        const std::optional<std::string>& lint);
// The same with the colour rules of `env`.
std::uint64_t replay_stored_diagnostics(const std::vector<boost::json::value>& records, std::string_view level,
                                        const std::optional<std::string>& crate, const std::optional<std::string>& lint,
                                        const util::Environment& env);

// Prints the stored output on standard output: every line as stored (raw), or
// Cargo's standard error and the compiler's diagnostics without colour.
void replay_stored_log(const std::vector<boost::json::value>& records, bool raw);

}  // namespace ui
