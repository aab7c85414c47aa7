#pragma once
// Discovery: where a build runs or is analysed, told by the programs that
// know it (Cargo, the compiler, git) and by the workspace's files. The parts
// of the environment fingerprint live beside this header, one per concept;
// here is how every part runs the toolchain's programs.
//
// A discovery never prints: what cannot be learnt becomes a null member and
// a reason, or an error text for the caller to show.

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "platform/process.hpp"
#include "toolchain/engine_report.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"

namespace discover {

namespace fs = std::filesystem;

// Cargo as the engine runs it for `dir` (the toolchain named, else the one
// the directory chooses, installed on first use), started in `dir` with an
// empty standard input and marked so that a Cargo that is this program
// refuses to run. The engine's error, unchanged, when it cannot be opened.
util::Result<platform::Command> engine_cargo_command(const util::Layout& layout, const util::Environment& env,
                                                     const config::EffectiveSettings& settings, const fs::path& dir,
                                                     const std::optional<std::string>& toolchain,
                                                     engine::Report& report);

// Runs the command to its end with its output captured: its standard output
// (invalid UTF-8 replaced, not trimmed) when it exits with 0. Otherwise the
// first line of its standard error that begins with "error" (else its first
// non-blank line), trimmed; "command failed" when it wrote none; or
// "could not run \"<program>\": <reason>" when it cannot start.
util::Result<std::string> run_captured(platform::Command command);

}  // namespace discover
