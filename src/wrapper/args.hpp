#pragma once
// The few questions the wrapper asks of a compiler command line. It never
// parses the line fully: the compiler stays the judge of what it means.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrapper {

namespace fs = std::filesystem;

// The flags whose value is the next argument, in the compiler's spelling.
extern const std::vector<std::string_view> kValueFlags;

// "--flag v" or "--flag=v"; the first argument naming the flag decides.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag);
// "-C name=v" or "-Cname=v"; the first match decides.
std::optional<std::string> codegen_value(const std::vector<std::string>& args, std::string_view option);
// A unit Cargo scheduled, not one of Cargo's probes of the compiler.
bool is_unit_compile(const std::vector<std::string>& args);
bool unit_links(const std::vector<std::string>& args);
bool user_chose_linker(const std::vector<std::string>& args);
// The position of the one input file, when there is exactly one.
std::optional<std::size_t> input_argument(const std::vector<std::string>& args);
// <out-dir>/<crate-name><extra-filename>.d, whether or not it exists.
std::optional<fs::path> dep_info_path(const std::vector<std::string>& args);
// Names a unit across runs: its output directory (joined to `cwd`, the run's
// directory; empty when unknown) and file stem.
std::string unit_digest(const std::vector<std::string>& args, const fs::path& cwd);
// "@file" arguments replaced by the file's lines, as the compiler reads them.
std::vector<std::string> expand_arg_files(const std::vector<std::string>& args);

}  // namespace wrapper
