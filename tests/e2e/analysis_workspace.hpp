#pragma once
// The workspaces the analysis and session tests build for real: a
// proc-macro, a library whose build script writes OUT_DIR and a binary with a
// test target; the analysis tests' one adds two registry crates (the
// proc-macro paste and typenum, whose build script writes OUT_DIR too).

#include <fstream>

#include "cache_fixture.hpp"
#include "cargo_fixture.hpp"

namespace testing_support {

// Debian's crates where Cargo unpacks downloaded ones, so that their units
// count as registry units.
inline fs::path analysis_registry_crates(const fs::path& home) {
  fs::path vendor = home / "cargo/registry/src/vendored";
  for (const char* name : {"paste", "typenum"}) {
    fs::path from = debian_crate(name);
    fs::path to = vendor / from.filename();
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::skip_existing);
    std::ofstream(to / ".cargo-checksum.json") << "{\"files\":{},\"package\":null}";
  }
  return vendor;
}

// The members macros, core and app: macros' proc-macro `answer!()` gives 42,
// core's build script writes `gen()` into OUT_DIR. Each workspace gives its
// own core/src/lib.rs (with `base()`), app/src/main.rs and app/tests/it.rs,
// and core's and app's dependencies beyond these.
inline Files three_member_workspace(Files own, const std::string& core_deps = "", const std::string& app_deps = "") {
  Files files = {
      {"Cargo.toml", "[workspace]\nmembers = [\"macros\", \"core\", \"app\"]\nresolver = \"2\"\n"},
      {"macros/Cargo.toml", lib_manifest("macros") + "\n[lib]\nproc-macro = true\n"},
      {"macros/src/lib.rs",
       "use proc_macro::TokenStream;\n#[proc_macro]\n"
       "pub fn answer(_: TokenStream) -> TokenStream { \"42\".parse().unwrap() }\n"},
      {"core/Cargo.toml", lib_manifest("core", core_deps)},
      {"core/build.rs",
       "fn main() {\n    let out = std::env::var(\"OUT_DIR\").unwrap();\n"
       "    std::fs::write(format!(\"{}/gen.rs\", out), \"pub fn gen() -> u32 { 1 }\").unwrap();\n"
       "    println!(\"cargo:rerun-if-changed=build.rs\");\n}\n"},
      {"app/Cargo.toml",
       lib_manifest("app", "macros = { path = \"../macros\" }\ncore = { path = \"../core\" }\n" + app_deps)},
  };
  files.merge(own);
  return files;
}

inline Files analysis_workspace(const fs::path& vendor) {
  return three_member_workspace(
      {
          {".cargo/config.toml", "[source.crates-io]\nreplace-with = \"vendored\"\n[source.vendored]\ndirectory = \"" +
                                     vendor.string() + "\"\n"},
          {"core/src/lib.rs",
           "include!(concat!(env!(\"OUT_DIR\"), \"/gen.rs\"));\n"
           "pub fn base() -> u32 { use typenum::Unsigned; gen() + typenum::U1::to_u32() }\n"},
          {"app/src/main.rs",
           "paste::paste! { fn [<the _ answer>]() -> u32 { macros::answer!() } }\n"
           "fn main() { println!(\"{}\", the_answer() + core::base()); }\n"},
          {"app/tests/it.rs", "#[test]\nfn answers() { assert_eq!(1 + 1, 2); }\n"},
      },
      "typenum = \"1\"\n", "paste = \"1\"\n");
}

}  // namespace testing_support
