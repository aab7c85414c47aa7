#pragma once
// What a comparison reference names: a stored baseline ("baseline:NAME"), a
// stored benchmark's summary ("benchmark:ID") or a recorded run.

// fmt calls a function named `compare` unqualified, which this namespace
// would hide from it: fmt's headers come first.
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "config/config.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"

namespace compare {

// The comparable record the reference names; a run is analysed first when it
// has no report yet.
util::Result<boost::json::value> resolve_comparison_ref(const util::Layout& layout, const util::Environment& env,
                                                        const store::WorkspaceStore& store,
                                                        const config::EffectiveSettings& settings,
                                                        std::string_view reference);

// A benchmark record's path in the store; nothing unless `id` is one of the
// program's own identifiers, so no path is ever built from other text.
std::optional<std::filesystem::path> benchmark_record_path(const store::WorkspaceStore& store, std::string_view id);

}  // namespace compare
