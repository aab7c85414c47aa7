#include "install/options.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace install {
namespace {

enum class Takes { Value, Flag };

struct OptionSpec {
  std::string_view name;
  Takes takes;
  void (*apply)(InstallOptions&, std::string_view typed, std::string value);
};

void append_features(InstallOptions& options, std::string_view, std::string value) {
  std::string piece;
  for (char c : value + ",") {
    if (c == ',' || c == ' ') {
      if (!piece.empty()) options.features.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
}

void pass_value(InstallOptions& options, std::string_view typed, std::string value) {
  options.passthrough.emplace_back(typed);
  options.passthrough.push_back(std::move(value));
}

void pass_flag(InstallOptions& options, std::string_view typed, std::string) {
  options.passthrough.emplace_back(typed);
}

// The options Cargo's install knows that are carried out here or handed on.
constexpr OptionSpec kOptions[] = {
    {"-F", Takes::Value, append_features},
    {"--features", Takes::Value, append_features},
    {"--all-features", Takes::Flag, [](InstallOptions& o, std::string_view, std::string) { o.all_features = true; }},
    {"--no-default-features", Takes::Flag,
     [](InstallOptions& o, std::string_view, std::string) { o.no_default_features = true; }},
    {"--bin", Takes::Value, [](InstallOptions& o, std::string_view, std::string v) { o.bins.push_back(std::move(v)); }},
    {"--bins", Takes::Flag, [](InstallOptions& o, std::string_view, std::string) { o.all_bins = true; }},
    {"--example", Takes::Value,
     [](InstallOptions& o, std::string_view, std::string v) { o.examples.push_back(std::move(v)); }},
    {"--examples", Takes::Flag, [](InstallOptions& o, std::string_view, std::string) { o.all_examples = true; }},
    {"--git", Takes::Value, [](InstallOptions& o, std::string_view, std::string v) { o.git = std::move(v); }},
    {"--path", Takes::Value, [](InstallOptions& o, std::string_view, std::string v) { o.path = std::move(v); }},
    {"--registry", Takes::Value, [](InstallOptions& o, std::string_view, std::string v) { o.registry = std::move(v); }},
    {"--root", Takes::Value, [](InstallOptions& o, std::string_view, std::string v) { o.root = std::move(v); }},
    {"--target", Takes::Value, [](InstallOptions& o, std::string_view, std::string v) { o.target = std::move(v); }},
    {"--profile", Takes::Value, [](InstallOptions& o, std::string_view, std::string v) { o.profile = std::move(v); }},
    {"--debug", Takes::Flag, [](InstallOptions& o, std::string_view, std::string) { o.profile = "dev"; }},
    {"--locked", Takes::Flag, [](InstallOptions& o, std::string_view, std::string) { o.locked = true; }},
    {"-f", Takes::Flag, [](InstallOptions& o, std::string_view, std::string) { o.force = true; }},
    {"--force", Takes::Flag, [](InstallOptions& o, std::string_view, std::string) { o.force = true; }},
    {"--list", Takes::Flag, [](InstallOptions& o, std::string_view, std::string) { o.list = true; }},
    {"--no-track", Takes::Flag, [](InstallOptions& o, std::string_view, std::string) { o.no_track = true; }},
    {"-j", Takes::Value, pass_value},
    {"--jobs", Takes::Value, pass_value},
    {"--config", Takes::Value, pass_value},
    {"-q", Takes::Flag, pass_flag},
    {"--quiet", Takes::Flag, pass_flag},
    {"-v", Takes::Flag, pass_flag},
    {"-vv", Takes::Flag, pass_flag},
    {"--verbose", Takes::Flag, pass_flag},
    {"--offline", Takes::Flag, pass_flag},
    {"--frozen", Takes::Flag, pass_flag},
    {"--ignore-rust-version", Takes::Flag, pass_flag},
};

bool is_crate_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

util::Result<InstallOptions> parse_install_options(const std::vector<std::string>& args) {
  InstallOptions options;
  std::optional<std::string> version;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> inline_value;
    if (arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
      name = arg.substr(0, arg.find('='));
      inline_value = std::string(arg.substr(arg.find('=') + 1));
    }
    if (name == "--index")
      return util::fail("--index is not supported: name the registry in Cargo's configuration and use --registry");
    if (name == "--version" || name == "--vers" || name == "--branch" || name == "--tag" || name == "--rev") {
      std::string value;
      if (inline_value)
        value = std::move(*inline_value);
      else if (i + 1 < args.size())
        value = args[++i];
      else
        return util::fail(fmt::format("{} needs a value", name));
      if (name == "--version" || name == "--vers") {
        version = std::move(value);
      } else {
        if (options.git_ref) return util::fail("only one of --branch, --tag and --rev");
        options.git_ref = GitRef{std::string(name.substr(2)), std::move(value)};
      }
      continue;
    }
    const auto* spec = std::find_if(std::begin(kOptions), std::end(kOptions),
                                    [&](const OptionSpec& option) { return option.name == name; });
    if (spec != std::end(kOptions)) {
      std::string value;
      if (spec->takes == Takes::Value) {
        if (inline_value)
          value = std::move(*inline_value);
        else if (i + 1 < args.size())
          value = args[++i];
        else
          return util::fail(fmt::format("{} needs a value", name));
      }
      spec->apply(options, name, std::move(value));
      continue;
    }
    if (name.starts_with("-")) return util::fail(fmt::format("`zelko install` has no option `{}`", name));
    PackageArg package;
    auto at = arg.find('@');
    package.name = std::string(arg.substr(0, at));
    if (at != std::string_view::npos) package.version = std::string(arg.substr(at + 1));
    if (!is_crate_name(package.name)) return util::fail(fmt::format("`{}` is not a crate name", arg));
    options.packages.push_back(std::move(package));
  }
  if (version) {
    if (options.packages.size() != 1) return util::fail("--version needs exactly one crate");
    if (options.packages[0].version) return util::fail("the version is given twice (`name@version` and --version)");
    options.packages[0].version = std::move(version);
  }
  if (options.git && options.path) return util::fail("--git and --path exclude each other");
  if (options.git_ref && !options.git) return util::fail("--branch, --tag and --rev go with --git");
  if (options.packages.empty() && !options.git && !options.path && !options.list)
    return util::fail("`zelko install` needs a crate, --git or --path (or --list)");
  return options;
}

util::Result<UninstallOptions> parse_uninstall_options(const std::vector<std::string>& args) {
  UninstallOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-q" || arg == "-v" || arg == "--quiet" || arg == "--verbose") continue;
    if (arg == "--bin" || arg == "--root") {
      if (i + 1 == args.size()) return util::fail(fmt::format("{} needs a value", arg));
      if (arg == "--bin")
        options.bins.push_back(args[++i]);
      else
        options.root = args[++i];
      continue;
    }
    if (arg.starts_with("-")) return util::fail(fmt::format("`zelko uninstall` has no option `{}`", arg));
    options.packages.push_back(arg.substr(0, arg.find('@')));
  }
  if (options.packages.empty()) return util::fail("`zelko uninstall` needs a package");
  return options;
}

}  // namespace install
