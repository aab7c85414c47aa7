#pragma once
// The rows of the Build scripts, Procedural macros and Codegen and linking
// tables, one record each.

#include <boost/json/value.hpp>

#include "render/text_table.hpp"
#include "store/codegen_section.hpp"

namespace render {

// PACKAGE, THIS RUN, RUN TIME, COMPILE, RERUN-IF, OUT_DIR, RUNS SEEN, STATE.
TableRow build_script_row(const boost::json::value& script);

// MACRO CRATE, STATE, OWN COMPILE, DIRECT USERS, DOWNSTREAM, DOWNSTREAM TIME, CLASS.
TableRow proc_macro_row(const boost::json::value& macro);

// CLASS, ROLE, OPT, DEBUG, CGU, LTO, INCR, UNITS, TIME of one group of
// `codegen.settings`.
TableRow codegen_settings_row(const store::CodegenGroup& group);

}  // namespace render
