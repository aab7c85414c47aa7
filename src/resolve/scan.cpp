#include <algorithm>
#include <array>

#include "resolve/resolve.hpp"
#include "util/cargo_global_options.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace resolve {

namespace {

struct FamilyRow {
  std::string_view word;
  CommandFamily family;
};

constexpr std::array kFamilies{
    FamilyRow{"build", CommandFamily::Build}, FamilyRow{"b", CommandFamily::Build},
    FamilyRow{"check", CommandFamily::Check}, FamilyRow{"c", CommandFamily::Check},
    FamilyRow{"test", CommandFamily::Test},   FamilyRow{"t", CommandFamily::Test},
    FamilyRow{"bench", CommandFamily::Bench}, FamilyRow{"run", CommandFamily::Run},
    FamilyRow{"r", CommandFamily::Run},       FamilyRow{"doc", CommandFamily::Doc},
    FamilyRow{"rustdoc", CommandFamily::Doc}, FamilyRow{"d", CommandFamily::Doc},
    FamilyRow{"rustc", CommandFamily::Rustc}, FamilyRow{"clippy", CommandFamily::Clippy},
    FamilyRow{"fix", CommandFamily::Fix},     FamilyRow{"clean", CommandFamily::Clean},
};

constexpr std::array<std::string_view, 17> kPassthrough{
    "add",    "new",     "rm",      "fetch",   "login",     "owner", "remove", "update",           "vendor",
    "logout", "publish", "package", "install", "uninstall", "yank",  "init",   "generate-lockfile"};

constexpr std::array<std::string_view, 13> kQuery{
    "fmt",    "tree",    "info",     "help",          "pkgid",          "search",        "config",
    "report", "version", "metadata", "read-manifest", "locate-project", "verify-project"};

bool asks_for_json(std::string_view value) {
  std::size_t start = 0;
  while (start <= value.size()) {
    auto end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    auto item = value.substr(start, end - start);
    if (item.size() >= 4 && item.starts_with("json")) return true;
    start = end + 1;
  }
  return false;
}

// Splits at Unicode white space.
std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = util::decode_utf8_at(text, i);
    if (util::is_unicode_space(cp.value)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, cp.length));
    }
    i += cp.length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

std::string_view family_name(CommandFamily family) {
  switch (family) {
    case CommandFamily::Build:
      return "build";
    case CommandFamily::Check:
      return "check";
    case CommandFamily::Test:
      return "test";
    case CommandFamily::Bench:
      return "bench";
    case CommandFamily::Run:
      return "run";
    case CommandFamily::Doc:
      return "doc";
    case CommandFamily::Rustc:
      return "rustc";
    case CommandFamily::Clippy:
      return "clippy";
    case CommandFamily::Fix:
      return "fix";
    case CommandFamily::Clean:
      return "clean";
    case CommandFamily::Passthrough:
      return "passthrough";
    case CommandFamily::Query:
      return "query";
    case CommandFamily::External:
      return "external";
  }
  return "external";
}

bool is_build_family(CommandFamily family) {
  switch (family) {
    case CommandFamily::Build:
    case CommandFamily::Check:
    case CommandFamily::Test:
    case CommandFamily::Bench:
    case CommandFamily::Run:
    case CommandFamily::Doc:
    case CommandFamily::Rustc:
    case CommandFamily::Clippy:
    case CommandFamily::Fix:
      return true;
    case CommandFamily::Clean:
    case CommandFamily::Passthrough:
    case CommandFamily::Query:
    case CommandFamily::External:
      return false;
  }
  return false;
}

CommandFamily command_family(std::string_view word) {
  for (const auto& row : kFamilies)
    if (row.word == word) return row.family;
  if (std::ranges::find(kPassthrough, word) != kPassthrough.end()) return CommandFamily::Passthrough;
  if (std::ranges::find(kQuery, word) != kQuery.end()) return CommandFamily::Query;
  return CommandFamily::External;
}

std::optional<std::string> option_value(const std::vector<std::string>& args, std::size_t index,
                                        std::string_view name) {
  if (index >= args.size()) return std::nullopt;
  std::string_view arg = args[index];
  if (arg == name) {
    if (index + 1 < args.size()) return args[index + 1];
    return std::nullopt;
  }
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=')
    return std::string(arg.substr(name.size() + 1));
  return std::nullopt;
}

CargoInvocation scan_cargo_args(const std::vector<std::string>& raw) {
  CargoInvocation inv;
  std::vector<std::string> args;
  args.reserve(raw.size());
  for (const auto& arg : raw) args.push_back(util::to_valid_utf8(arg));

  std::size_t start = 0;
  if (!args.empty() && args[0].starts_with('+')) {
    inv.toolchain_override = args[0].substr(1);
    start = 1;
  }
  for (std::size_t i = start; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (arg.empty() || arg[0] != '-') {
      inv.subcommand_index = i;
      inv.subcommand = arg;
      inv.family = command_family(arg);
      break;
    }
    if (util::takes_global_value(arg)) {
      if (arg == "-C" && i + 1 < args.size()) inv.directory = fs::path(raw[i + 1]);
      ++i;
    }
  }

  bool help = false;
  std::vector<std::pair<std::size_t, std::string>> candidates;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") help = true;
    if (auto v = option_value(args, i, "--manifest-path")) {
      inv.manifest_path = fs::path(*v);
    } else if (auto v = option_value(args, i, "--target-dir")) {
      inv.target_dir = fs::path(*v);
    } else if (auto v = option_value(args, i, "--target")) {
      inv.targets.push_back(*v);
    } else if (auto v = option_value(args, i, "--config")) {
      candidates.emplace_back(i, *v);
    } else if (auto v = option_value(args, i, "--message-format")) {
      if (asks_for_json(*v)) inv.json_messages = true;
    } else if (arg == "-r" || arg == "--release" || option_value(args, i, "--profile") == "release") {
      inv.release = true;
    }
  }

  if (help && inv.family != CommandFamily::External) inv.family = CommandFamily::Query;
  if (!inv.subcommand_index) inv.family = CommandFamily::Query;

  auto is_late = [&](const auto& c) { return inv.subcommand_index && c.first > *inv.subcommand_index; };
  bool any_late = std::ranges::any_of(candidates, is_late);
  for (const auto& candidate : candidates)
    if (!any_late || is_late(candidate)) inv.configs.push_back(candidate.second);
  return inv;
}

namespace {

// The name as Cargo spells it in a variable: CARGO_ALIAS_MY_BUILD for
// my-build, my_build and MY_BUILD.
std::string env_spelling(std::string_view name) {
  std::string spelled = util::ascii_upper(name);
  std::ranges::replace(spelled, '-', '_');
  return spelled;
}

bool serves(const CargoAlias& alias, std::string_view name) {
  if (alias.name == name) return true;
  return alias.from_env && env_spelling(alias.name) == env_spelling(name);
}

}  // namespace

void external_command_spec(CargoInvocation& inv, const std::vector<CargoAlias>& aliases) {
  if (inv.family != CommandFamily::External || !inv.subcommand) return;
  std::string name = *inv.subcommand;
  for (int lookup = 0; lookup < 4; ++lookup) {
    auto entry = std::ranges::find_if(aliases, [&](const CargoAlias& a) { return serves(a, name); });
    if (entry == aliases.end()) return;
    auto words = split_whitespace(entry->expansion);
    // Cargo reads the expansion as it reads its command line: `--color never
    // login` runs login.
    std::size_t at = 0;
    while (at < words.size() && words[at].starts_with('-')) at += util::takes_global_value(words[at]) ? 2 : 1;
    if (at >= words.size()) return;
    const std::string& word = words[at];
    auto family = command_family(word);
    if (family != CommandFamily::External) {
      inv.family = family;
      inv.alias_of = word;
      if (std::ranges::any_of(words, [](const std::string& w) { return w == "-r" || w == "--release"; }))
        inv.release = true;
      return;
    }
    name = word;
  }
}

std::vector<std::string> build_targets(const CargoInvocation& inv, const EffectiveCargoConfig& config) {
  if (!inv.targets.empty()) return inv.targets;
  if (config.build_target) return *config.build_target;
  return {};
}

}  // namespace resolve
