#pragma once
// Small Cargo workspaces written by the tests, and real Cargo runs over them
// (offline, with the options a rendering session gives Cargo).

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support.hpp"

namespace testing_support {

// path relative to the workspace -> content
using Files = std::map<std::string, std::string>;

inline void write_files(const fs::path& root, const Files& files) {
  for (const auto& [name, content] : files) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << content;
  }
}

inline std::string lib_manifest(const std::string& name, const std::string& deps = "") {
  return "[package]\nname = \"" + name + "\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n" + deps;
}

// Three crates, nothing to warn about: app (bin) uses util and helper.
inline Files three_clean_crates() {
  return {{"Cargo.toml", "[workspace]\nmembers = [\"app\", \"util\", \"helper\"]\nresolver = \"2\"\n"},
          {"app/Cargo.toml", lib_manifest("app", "util = { path = \"../util\" }\nhelper = { path = \"../helper\" }\n")},
          {"app/src/main.rs", "fn main() { println!(\"{}\", util::add(1, helper::two())); }\n"},
          {"util/Cargo.toml", lib_manifest("util")},
          {"util/src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 { a + b }\n"},
          {"helper/Cargo.toml", lib_manifest("helper")},
          {"helper/src/lib.rs", "pub fn two() -> i32 { 2 }\n"}};
}

// Two errors in the library "demo", one in the binary "util".
inline Files errors_in_two_crates() {
  return {{"Cargo.toml", "[workspace]\nmembers = [\"demo\", \"util\"]\nresolver = \"2\"\n"},
          {"demo/Cargo.toml", lib_manifest("demo")},
          {"demo/src/lib.rs", "pub fn f() -> i32 {\n    let x: i32 = \"a\";\n    x + undefined_name\n}\n"},
          {"util/Cargo.toml", lib_manifest("util")},
          {"util/src/main.rs", "fn main() {\n    let y: u8 = 1000u32;\n}\n"}};
}

// Warnings only: three of dead_code in "demo", one of unused_imports in "util",
// and a build script that prints a warning and a line on standard error.
inline Files warnings_only() {
  return {{"Cargo.toml", "[workspace]\nmembers = [\"demo\", \"util\"]\nresolver = \"2\"\n"},
          {"demo/Cargo.toml", lib_manifest("demo")},
          {"demo/src/lib.rs", "fn a() {}\nfn b() {}\nfn c() {}\npub fn used() {}\n"},
          {"util/Cargo.toml", lib_manifest("util")},
          {"util/build.rs",
           "fn main() {\n    println!(\"cargo:warning=hello from the build script\");\n"
           "    eprintln!(\"a line on standard error\");\n}\n"},
          {"util/src/lib.rs", "use std::collections::HashMap;\npub fn used() {}\n"}};
}

// The options a rendering session adds to Cargo's command line.
inline std::vector<std::string> rendered_args(std::vector<std::string> args, bool json = true) {
  std::vector<std::string> extra = {"--config", "term.progress.when=\"always\"",
                                    "--config", "term.progress.width=1000",
                                    "--config", "term.unicode=false",
                                    "--config", "term.color=\"never\""};
  if (json) extra.insert(extra.begin(), "--message-format=json-diagnostic-rendered-ansi");
  auto separator = std::find(args.begin(), args.end(), "--");
  args.insert(separator, extra.begin(), extra.end());
  return args;
}

// Cargo in the workspace, offline, with its target directory beside it.
inline platform::Command cargo_in(const fs::path& root, std::vector<std::string> args) {
  platform::Command command("cargo", std::move(args));
  command.cwd = root;
  command.set_env("CARGO_NET_OFFLINE", "true");
  command.set_env("CARGO_TARGET_DIR", (root / "target").string());
  command.remove_env("RUSTC_WRAPPER");
  command.remove_env("CARGO_BUILD_RUSTC_WRAPPER");
  return command;
}

inline RunResult run_cargo(const fs::path& root, std::vector<std::string> args) {
  return run(cargo_in(root, std::move(args)));
}

}  // namespace testing_support
