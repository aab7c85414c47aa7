/*
 * Answers questions about a rustc command line for the wrapper: flag and -C values, whether it is
 * a scheduled unit compile and whether it links. It also finds the input argument, the dep-info
 * path and a digest that names the unit. Most functions scan with artifact_cache::option_value,
 * one position at a time. expand_arg_files replaces "@file" arguments with the file's lines; the
 * other functions see only the list they are given, so file contents count only after expansion.
 */
#include "wrapper/args.hpp"

#include <algorithm>

#include "artifact_cache/options.hpp"
#include "platform/file_io.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace wrapper {

// input_argument skips the argument after any of these, so only the separate spelling matters
// there. Joined forms such as "-Lpath" begin with '-' and are skipped anyway.
const std::vector<std::string_view> kValueFlags = {"--crate-name",
                                                   "--crate-type",
                                                   "--edition",
                                                   "--emit",
                                                   "--out-dir",
                                                   "-o",
                                                   "-L",
                                                   "-l",
                                                   "--extern",
                                                   "-C",
                                                   "--codegen",
                                                   "-Z",
                                                   "--cfg",
                                                   "--check-cfg",
                                                   "--cap-lints",
                                                   "--target",
                                                   "--error-format",
                                                   "--json",
                                                   "--diagnostic-width",
                                                   "--print",
                                                   "-W",
                                                   "-A",
                                                   "-D",
                                                   "-F",
                                                   "--warn",
                                                   "--allow",
                                                   "--deny",
                                                   "--forbid",
                                                   "--force-warn",
                                                   "--remap-path-prefix",
                                                   "--explain",
                                                   "--sysroot",
                                                   "--color",
                                                   "--env-set"};

std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (auto found = artifact_cache::option_value(args, i, flag)) return found->value;
  return std::nullopt;
}

// The key includes "=", so option "metadata" does not match "metadata-extra=...". A -C with no
// value ends the search with nothing, while a -C naming another option moves on. "-C
// extra-filename=-1a2b" gives "-1a2b".
std::optional<std::string> codegen_value(const std::vector<std::string>& args, std::string_view option) {
  std::string key = std::string(option) + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto found = artifact_cache::option_value(args, i, "-C");
    if (!found) continue;
    if (!found->value) return std::nullopt;
    if (found->value->starts_with(key)) return found->value->substr(key.size());
  }
  return std::nullopt;
}

// Cargo probes the compiler with crate name "___" and --print, while a unit compile also carries
// -C metadata. Any argument starting with "--print", joined or separate, rules the command out.
bool is_unit_compile(const std::vector<std::string>& args) {
  auto crate = flag_value(args, "--crate-name");
  if (!crate || *crate == "___") return false;
  if (!codegen_value(args, "metadata")) return false;
  return std::none_of(args.begin(), args.end(),
                      [](const std::string& arg) { return arg.size() >= 7 && arg.starts_with("--print"); });
}

// --test builds a harness binary. bin, dylib, cdylib and proc-macro outputs count as linking,
// while types such as lib, rlib or staticlib do not. A list like "lib,cdylib" links if any item
// does.
bool unit_links(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--test") return true;
    auto types = artifact_cache::option_value(args, i, "--crate-type");
    if (!types || !types->value) continue;
    for (std::string_view item : util::split(*types->value, ','))
      if (item == "bin" || item == "dylib" || item == "cdylib" || item == "proc-macro") return true;
  }
  return false;
}

// The substring checks also catch linker flags passed through, as in "-C link-arg=-fuse-ld=lld".
bool user_chose_linker(const std::vector<std::string>& args) {
  for (std::string_view option : {"linker", "link-self-contained", "linker-features", "linker-flavor"})
    if (codegen_value(args, option)) return true;
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return arg.find("-fuse-ld=") != std::string::npos || arg.find("--ld-path=") != std::string::npos;
  });
}

// Each kValueFlags flag is skipped together with its value, and any other argument starting with
// '-' is skipped, "-" included. For --crate-name foo src/lib.rs --edition 2021 the result is 2; a
// second positional argument gives nothing.
std::optional<std::size_t> input_argument(const std::vector<std::string>& args) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (std::find(kValueFlags.begin(), kValueFlags.end(), arg) != kValueFlags.end()) {
      ++i;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

std::optional<fs::path> dep_info_path(const std::vector<std::string>& args) {
  auto crate = flag_value(args, "--crate-name");
  auto out_dir = flag_value(args, "--out-dir");
  if (!crate || !out_dir) return std::nullopt;
  // Crate foo, out dir target/debug/deps and extra filename "-1a2b" give
  // target/debug/deps/foo-1a2b.d; without an extra filename the name is foo.d.
  return fs::path(*out_dir) / (*crate + codegen_value(args, "extra-filename").value_or("") + ".d");
}

// The out dir is joined with cwd, so a relative one names the same unit only from the same
// directory, while an absolute one replaces cwd. A missing out dir or crate name contributes empty
// text.
std::string unit_digest(const std::vector<std::string>& args, const fs::path& cwd) {
  std::string out_dir;
  if (auto value = flag_value(args, "--out-dir")) out_dir = util::os_to_string_lossy(cwd / *value);
  std::string stem = flag_value(args, "--crate-name").value_or("") + codegen_value(args, "extra-filename").value_or("");
  return util::short_digest({out_dir, stem});
}

// An "@path" argument becomes one argument per line of the file, without further expansion. This
// happens only when the file reads and is already valid UTF-8. Otherwise the "@" argument stays,
// converted to valid UTF-8 like every other, and a lone "@" is always kept.
std::vector<std::string> expand_arg_files(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& raw : args) {
    std::string arg = util::to_valid_utf8(raw);
    if (arg.size() > 1 && arg[0] == '@') {
      auto content = platform::read_file(arg.substr(1));
      if (content && util::to_valid_utf8(*content) == *content) {
        for (auto line : util::split_lines(*content)) out.emplace_back(line);
        continue;
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace wrapper
