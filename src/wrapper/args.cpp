// The few questions the wrapper asks of a compiler command line. It never
// parses the line fully: the compiler stays the judge of what it means.

#include <algorithm>

#include "util/home.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"
#include "wrapper.hpp"

namespace wrapper {

const std::vector<std::string_view> kValueFlags = {
    "--crate-name", "--crate-type", "--edition", "--emit",     "--out-dir",       "-o",
    "-L",           "-l",           "--extern",  "-C",         "--codegen",       "-Z",
    "--cfg",        "--check-cfg",  "--cap-lints", "--target", "--error-format",  "--json",
    "--diagnostic-width", "--print", "-W",       "-A",         "-D",              "-F",
    "--warn",       "--allow",      "--deny",    "--forbid",   "--force-warn",    "--remap-path-prefix",
    "--explain",    "--sysroot",    "--color",   "--env-set"};

std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == flag) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=')
      return arg.substr(flag.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> codegen_value(const std::vector<std::string>& args, std::string_view option) {
  std::string key = std::string(option) + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-C") {
      if (i + 1 >= args.size()) return std::nullopt;
      const std::string& next = args[++i];
      if (next.starts_with(key)) return next.substr(key.size());
    } else if (arg.size() > 2 && arg.starts_with("-C")) {
      std::string_view rest = std::string_view(arg).substr(2);
      if (rest.starts_with(key)) return std::string(rest.substr(key.size()));
    }
  }
  return std::nullopt;
}

bool is_unit_compile(const std::vector<std::string>& args) {
  auto crate = flag_value(args, "--crate-name");
  if (!crate || *crate == "___") return false;
  if (!codegen_value(args, "metadata")) return false;
  return std::none_of(args.begin(), args.end(),
                      [](const std::string& arg) { return arg.size() >= 7 && arg.starts_with("--print"); });
}

bool unit_links(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--test") return true;
    std::optional<std::string_view> types;
    if (arg == "--crate-type") {
      if (i + 1 < args.size()) types = args[i + 1];
    } else if (arg.starts_with("--crate-type=")) {
      types = std::string_view(arg).substr(13);
    }
    if (!types) continue;
    for (std::string_view item : util::split(*types, ','))
      if (item == "bin" || item == "dylib" || item == "cdylib" || item == "proc-macro") return true;
  }
  return false;
}

bool user_chose_linker(const std::vector<std::string>& args) {
  for (std::string_view option : {"linker", "link-self-contained", "linker-features", "linker-flavor"})
    if (codegen_value(args, option)) return true;
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return arg.find("-fuse-ld=") != std::string::npos || arg.find("--ld-path=") != std::string::npos;
  });
}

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
  return fs::path(*out_dir) / (*crate + codegen_value(args, "extra-filename").value_or("") + ".d");
}

std::string unit_digest(const std::vector<std::string>& args) {
  std::string out_dir;
  if (auto value = flag_value(args, "--out-dir")) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    out_dir = util::os_to_string_lossy(ec ? fs::path(*value) : cwd / *value);
  }
  std::string stem = flag_value(args, "--crate-name").value_or("") + codegen_value(args, "extra-filename").value_or("");
  return util::short_digest({out_dir, stem});
}

bool input_origin(const fs::path& path) {
  fs::path home = util::home_dir();
  auto under = [&](const fs::path& base) {
    auto [base_end, path_it] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return base_end == base.end();
  };
  if (under(home / "cargo/registry") || under(home / "cargo/git") || under(home / "toolchains")) return true;
  return util::os_to_string_lossy(path).find("/lib/rustlib/") != std::string::npos;
}

std::vector<std::string> split_dep_paths(std::string_view text) {
  std::vector<std::string> paths;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == ' ') {
      current += ' ';
      ++i;
    } else if (c == ' ' || c == '\t') {
      if (!current.empty()) paths.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) paths.push_back(std::move(current));
  return paths;
}

}  // namespace wrapper
