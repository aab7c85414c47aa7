/*
 * scan_compile_args reads one compiler argument list in a single pass: split_arg separates each
 * argument into a flag and an attached value, and a flag listed as taking a value takes the next
 * argument when nothing is attached. apply_valued_flag routes "-C" to scan_codegen, "--cfg" to
 * scan_cfg and "--extern" to scan_extern, and fills the other CompileArgs fields directly.
 * Settings that shape the profile go to profile_flags, while other options go to rustflags, with
 * path values passed through util::redact_paths. Flags in kIgnoredValueFlags still consume their
 * value so that the value is not read as a flag of its own, but they record nothing.
 */
#include "analyze/compile_args.hpp"

#include <array>
#include <filesystem>
#include <string_view>

#include "inventory/layout_rules.hpp"
#include "util/paths.hpp"

namespace analyze {

namespace {

// Options that shape the profile: two builds that differ in them are
// different builds of the same crate, not different crates.
constexpr std::array<std::string_view, 13> kProfileCodegenKeys = {"opt-level",
                                                                  "debuginfo",
                                                                  "lto",
                                                                  "panic",
                                                                  "strip",
                                                                  "rpath",
                                                                  "codegen-units",
                                                                  "embed-bitcode",
                                                                  "prefer-dynamic",
                                                                  "overflow-checks",
                                                                  "split-debuginfo",
                                                                  "debug-assertions",
                                                                  "linker-plugin-lto"};

// Flags whose value is kept in rustflags, redacted, as "flag value".
constexpr std::array<std::string_view, 8> kRustflagValueFlags = {"-W", "-A",        "-D",        "-F",
                                                                 "-l", "--codegen", "--sysroot", "--remap-path-prefix"};

// Flags that take a value but leave no trace in CompileArgs; listing them makes the scanner skip
// their value.
constexpr std::array<std::string_view, 6> kIgnoredValueFlags = {
    "-L", "--json", "--color", "--error-format", "--diagnostic-width", "--cap-lints"};

// Flags that apply_valued_flag handles one by one.
constexpr std::array<std::string_view, 11> kOwnValueFlags = {"-C",           "-Z",           "--cfg",     "--check-cfg",
                                                             "--emit",       "--target",     "--edition", "--out-dir",
                                                             "--crate-name", "--crate-type", "--extern"};

// Linear search; every list is a dozen entries or fewer.
template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view flag) {
  for (auto name : names)
    if (name == flag) return true;
  return false;
}

// The empty flag that split_arg gives a positional argument matches no list, so a source file
// never consumes the argument after it.
bool takes_value(std::string_view flag) {
  return among(kRustflagValueFlags, flag) || among(kIgnoredValueFlags, flag) || among(kOwnValueFlags, flag);
}

struct SplitArg {
  std::string_view flag;  // empty: no flag
  std::optional<std::string_view> attached;
};

// Examples: "--emit=link" gives "--emit" with "link" attached; "--test" gives "--test" with
// nothing attached; "-Copt-level=3" gives "-C" with "opt-level=3"; "src/lib.rs" gives an empty
// flag.
SplitArg split_arg(std::string_view arg) {
  if (arg.starts_with("--")) {
    std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return {arg, std::nullopt};
    return {arg.substr(0, eq), arg.substr(eq + 1)};
  }
  // Any two-character argument is returned whole, which is how "-C", "-O" and "-g" arrive with no
  // attached value.
  if (arg.size() == 2) return {arg, std::nullopt};
  if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
    // A non-ASCII second character is no flag letter: the argument stays
    // whole and matches nothing below.
    if (static_cast<unsigned char>(arg[1]) >= 0x80) return {arg, std::nullopt};
    return {arg.substr(0, 2), arg.substr(2)};
  }
  // A positional argument, or one such as "x-y" that starts with no dash, gets an empty flag.
  return {};
}

// For example, "/usr/bin/clang" gives "clang"; a path ending in a separator gives an empty name.
std::string path_file_name(std::string_view path) {
  return util::os_to_string_lossy(std::filesystem::path(path).filename());
}

// Splits "key=value". A bare key becomes "true", for example "rpath" is recorded as "rpath=true".
// "opt-level=3" adds "opt-level=3" to profile_flags and sets codegen["opt-level"] to "3".
void scan_codegen(CompileArgs& out, std::string_view value, const util::RedactionRules& rules) {
  std::size_t eq = value.find('=');
  std::string key(value.substr(0, eq));
  std::string setting = eq == std::string_view::npos ? std::string("true") : std::string(value.substr(eq + 1));
  if (among(kProfileCodegenKeys, key)) {
    out.profile_flags.push_back(key + "=" + setting);
    out.codegen[key] = std::move(setting);
  } else if (key == "incremental") {
    // The directory differs per checkout; only that incremental
    // compilation was on shapes the build.
    out.incremental = true;
    out.profile_flags.push_back("incremental=on");
  } else if (key == "linker") {
    // Keeps only the linker's file name, and falls back to the whole setting when the name is
    // empty.
    std::string name = path_file_name(setting);
    out.linker = name.empty() ? setting : name;
    out.rustflags.push_back("-C linker=" + util::redact_paths(rules, setting));
  } else if (key == "link-arg" || key == "link-args") {
    // Looks through the whitespace-separated pieces for the first "-fuse-ld=" and takes the rest
    // of it as the linker, so "-fuse-ld=lld" gives "lld" (9 is the length of the prefix). The
    // whole setting is still recorded below.
    std::string_view rest = setting;
    while (!rest.empty()) {
      std::size_t start = rest.find_first_not_of(" \t\n\r\f\v");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      std::size_t end = rest.find_first_of(" \t\n\r\f\v");
      std::string_view piece = rest.substr(0, end);
      if (piece.starts_with("-fuse-ld=")) {
        out.linker = std::string(piece.substr(9));
        break;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    out.rustflags.push_back("-C " + key + "=" + util::redact_paths(rules, setting));
  } else if (key == "metadata") {
    // Only the presence of the hash matters: parse_compile_event drops runs without it.
    out.has_metadata = true;
  } else if (key == "extra-filename") {
    // parse_compile_event appends this suffix to the crate name to form the unit stem.
    out.extra_filename = std::move(setting);
  } else {
    // Unlisted codegen keys go into both rustflags and codegen.
    out.rustflags.push_back("-C " + key + "=" + util::redact_paths(rules, setting));
    out.codegen[key] = std::move(setting);
  }
}

// An "--extern" value without '=' records nothing. A prefix up to the last ':' is dropped from the
// name, so "priv:serde=/x/libserde-abc.rlib" gives the name "serde".
void scan_extern(CompileArgs& out, std::string_view value) {
  std::size_t eq = value.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view name = value.substr(0, eq);
  if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  std::string file = path_file_name(value.substr(eq + 1));
  store::ExternRef ref;
  ref.name = std::string(name);
  ref.stem = file.empty() ? std::string() : inventory::crate_name_of_file(file);
  ref.rmeta = file.ends_with(".rmeta");
  out.externs.push_back(std::move(ref));
}

// "feature=\"std\"" becomes "std"; quotes are stripped only when both ends carry one. Other cfg
// values go to rustflags unredacted.
void scan_cfg(CompileArgs& out, std::string_view value) {
  if (value.starts_with("feature=")) {
    std::string_view feature = value.substr(8);
    if (feature.size() >= 2 && feature.front() == '"' && feature.back() == '"')
      feature = feature.substr(1, feature.size() - 2);
    out.features.emplace_back(feature);
  } else {
    out.rustflags.push_back("--cfg " + std::string(value));
  }
}

// `value` is empty when a valued flag was the last argument. Flags from kIgnoredValueFlags match
// no branch and are dropped here.
void apply_valued_flag(CompileArgs& out, std::string_view flag, std::string_view value,
                       const util::RedactionRules& rules) {
  if (flag == "-C") {
    scan_codegen(out, value, rules);
  } else if (flag == "-Z") {
    // Thread counts and allowed features change no output.
    if (!value.starts_with("threads") && !value.starts_with("allow-features"))
      out.rustflags.push_back("-Z " + util::redact_paths(rules, value));
  } else if (among(kRustflagValueFlags, flag)) {
    out.rustflags.push_back(std::string(flag) + " " + util::redact_paths(rules, value));
  } else if (flag == "--cfg") {
    scan_cfg(out, value);
  } else if (flag == "--check-cfg") {
    out.check_cfg.emplace_back(value);
  } else if (flag == "--emit") {
    out.emit = std::string(value);
  } else if (flag == "--target") {
    out.target = std::string(value);
  } else if (flag == "--edition") {
    out.edition = std::string(value);
  } else if (flag == "--out-dir") {
    out.out_dir = std::string(value);
  } else if (flag == "--crate-name") {
    out.crate_name = std::string(value);
  } else if (flag == "--crate-type") {
    // Splits a comma list, so "lib,rlib" gives two entries and an empty value gives one empty
    // entry. When no comma is left, `comma - start` is huge and substr takes the rest.
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = value.find(',', start);
      out.crate_types.emplace_back(value.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  } else if (flag == "--extern") {
    scan_extern(out, value);
  }
}

}  // namespace

// The index moves past a consumed separate value, so that value is never scanned as an argument
// itself.
CompileArgs scan_compile_args(const std::vector<std::string>& args, const util::RedactionRules& rules) {
  CompileArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    SplitArg split = split_arg(arg);
    if (takes_value(split.flag)) {
      std::string_view value;
      if (split.attached) {
        value = *split.attached;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      }
      apply_valued_flag(out, split.flag, value, rules);
    } else if (split.flag == "-O" || split.flag == "-g") {
      out.profile_flags.emplace_back(arg);
    } else if (split.flag == "--test") {
      out.test = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      out.rustflags.push_back(util::redact_paths(rules, arg));
    }
  }
  return out;
}

}  // namespace analyze
