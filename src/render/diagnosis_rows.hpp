#pragma once
// The rows of the Build scripts, Procedural macros and Codegen and linking
// tables, one record each.

#include <boost/json/value.hpp>

#include "render/text_table.hpp"
#include "store/build_scripts_section.hpp"
#include "store/codegen_section.hpp"
#include "store/proc_macros_section.hpp"

namespace render {

// PACKAGE, THIS RUN, RUN TIME, COMPILE, RERUN-IF, OUT_DIR, RUNS SEEN, STATE.
TableRow build_script_row(const store::BuildScriptRow& script);

// MACRO CRATE, STATE, OWN COMPILE, DIRECT USERS, DOWNSTREAM, DOWNSTREAM TIME, CLASS
// of a row and the stored row it was read from.
TableRow proc_macro_row(const store::ProcMacroRow& macro, const boost::json::value& stored);

// CLASS, ROLE, OPT, DEBUG, CGU, LTO, INCR, UNITS, TIME of one group of
// `codegen.settings`.
TableRow codegen_settings_row(const store::CodegenGroup& group);

}  // namespace render
