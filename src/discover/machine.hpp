#pragma once
// The machine part of the environment fingerprint: the computer described
// coarsely enough to group runs by machine class.

#include <filesystem>
#include <optional>

#include <boost/json/object.hpp>

#include "util/env.hpp"

namespace discover {

// The record with `os`, `arch`, `cpu_model`, `logical_cpus`, `memory_bytes`,
// `filesystem`, `ci`, `class` and `unavailable`. `class` is 12 hex digits over
// the system, the architecture, the processor model and the processors
// available, so that two runs on one kind of machine share it. The build
// directory is not consulted yet. Never fails.
boost::json::object machine_fingerprint(const std::optional<std::filesystem::path>& build_dir);
// The same with the CI and processor variables of `env`.
boost::json::object machine_fingerprint(const std::optional<std::filesystem::path>& build_dir,
                                        const util::Environment& env);

}  // namespace discover
