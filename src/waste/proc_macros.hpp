#pragma once
// The procedural-macro section: what each macro crate cost to compile, how
// much of the build hangs on it and whether it bounds the build.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/json/object.hpp>

#include "store/proc_macros_section.hpp"
#include "store/unit.hpp"
#include "waste/dependency_lists.hpp"

namespace waste {

// A macro crate's own compile time from which it counts as expensive.
inline constexpr std::uint64_t kExpensiveProcMacroNs = 5'000'000'000;

// `critical_path` holds unit positions. Never fails.
store::ProcMacrosSection proc_macros_section(const std::vector<store::Unit>& units, const DependencyLists& dependencies,
                                             const std::vector<std::size_t>& critical_path);

}  // namespace waste
