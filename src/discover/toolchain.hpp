#pragma once
// The toolchain part of the environment fingerprint: the Cargo and compiler
// that built, or would build, a workspace, and what the analysis can count
// on them for.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "config/config.hpp"
#include "toolchain/engine_report.hpp"
#include "util/env.hpp"
#include "util/layout.hpp"

namespace discover {

// The record with `cargo_version`, `rustc_version`, `rustc_release`,
// `rustc_commit`, `llvm_version`, `host`, `channel`, `capabilities`, `source`
// and `unavailable`, from `cargo -V` and `rustc -vV` run in `dir`. The
// compiler is `compiler_path` when it is an absolute path to a file (the one
// the wrapper saw), with the Cargo beside it; otherwise the toolchain named,
// or the one `dir` chooses. Never fails: a program that cannot answer leaves
// its members null and its reason in `unavailable`.
boost::json::object toolchain_fingerprint(const util::Layout& layout, const util::Environment& env,
                                          const config::EffectiveSettings& settings, const std::filesystem::path& dir,
                                          const std::optional<std::string>& toolchain,
                                          const std::optional<std::filesystem::path>& compiler_path,
                                          engine::Report& report);

// The same, remembered for the process's life per compiler path and
// toolchain name, so that analysing many sessions asks each compiler once.
// Requests without a compiler path are answered afresh every time. Safe from
// any thread; no lock is held while the programs run.
boost::json::object toolchain_fingerprint_cached(const util::Layout& layout, const util::Environment& env,
                                                 const config::EffectiveSettings& settings,
                                                 const std::filesystem::path& dir,
                                                 const std::optional<std::string>& toolchain,
                                                 const std::optional<std::filesystem::path>& compiler_path,
                                                 engine::Report& report);

}  // namespace discover
