#pragma once
// What the analysis takes from one compiler command line.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/unit.hpp"
#include "util/redact.hpp"

namespace analyze {

struct CompileArgs {
  std::string crate_name;
  std::vector<std::string> crate_types;
  std::string edition;
  std::string emit;
  bool test = false;
  std::optional<std::string> target;
  std::string out_dir;
  std::string extra_filename;
  bool has_metadata = false;
  bool incremental = false;
  std::optional<std::string> linker;
  std::map<std::string, std::string> codegen;
  std::vector<std::string> profile_flags;
  std::vector<std::string> rustflags;
  std::vector<std::string> features;
  std::vector<std::string> check_cfg;
  std::vector<store::ExternRef> externs;
};

// Flag values that hold paths are redacted with `rules` so that a moved
// workspace keeps its portable fingerprint.
CompileArgs scan_compile_args(const std::vector<std::string>& args, const util::RedactionRules& rules);

}  // namespace analyze
