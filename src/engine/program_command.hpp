#pragma once
// A toolchain program's command. A leaf of the engine, including nothing
// else of it, so that the compiler probes and the compiler wrapper can start
// a toolchain program without the engine.

#include <filesystem>

#include "platform/process.hpp"

namespace engine {

// The command for a program in some toolchain's bin directory, with that
// bin directory first on PATH.
platform::Command toolchain_program_command(const std::filesystem::path& program);

}  // namespace engine
