#pragma once
// How the compiler runs of one session's Cargo are observed and served: the
// wrapper chain, the compiler-cache and incremental policies, and the
// environment changes Cargo's process gets.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "config/config.hpp"
#include "resolve/resolve.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"

namespace engine {
struct Engine;
}

namespace session {

namespace fs = std::filesystem;

struct WrapperSetup {
  std::vector<std::pair<std::string, std::string>> env_set;  // in the order added
  std::vector<std::string> env_remove;
  std::vector<std::string> notes;  // shown as WARN lines by the session runner
  std::optional<fs::path> event_dir;
  std::optional<std::string> sccache_program;
  std::optional<fs::path> fast_linker;
  boost::json::object wrappers;
  boost::json::object policy;  // workload, incremental, cache; the runner adds its own
  std::optional<std::uint32_t> frontend_threads;
  bool instrumented = false;
  bool events_in_parent = false;
};

// Decides the wrapper chain for one session. `store_dir` is the workspace
// store's directory; the event directory is <store_dir>/events/<session_id>.
// Fails only with the compiler-cache policy's "closed" texts.
// `artifacts_dir` is the artifact cache's directory, or why the cache is off.
util::Result<WrapperSetup> configure_wrapper(const util::Layout& layout, resolve::CommandFamily family,
                                             const config::EffectiveSettings& settings,
                                             const resolve::EffectiveCargoConfig& cargo_config,
                                             const fs::path& store_dir, std::string_view session_id,
                                             const util::Result<fs::path>& artifacts_dir, const engine::Engine& engine,
                                             const util::Environment& env);

}  // namespace session
