#pragma once
// The workspace whose builds fill every diagnosis section: procedural
// macros, build scripts, cfg-if in two versions, arrayvec from two sources
// and a path dependency asked with and without a feature. All of it offline,
// from Debian's crates.

#include <fstream>
#include <string>

#include "cache_fixture.hpp"
#include "linked_home.hpp"

namespace testing_support {

// Where Cargo unpacks downloaded crates, so that their units count as
// registry units: Debian's paste, cfg-if 1.0 and arrayvec 0.7.2, and a
// cfg-if 0.1 made here.
inline fs::path registry_crates(const fs::path& home) {
  fs::path vendor = home / "cargo/registry/src/vendored";
  for (const char* name : {"paste", "cfg-if", "arrayvec"}) {
    fs::path from = debian_crate(name);
    fs::path to = vendor / from.filename();
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::skip_existing);
    std::ofstream(to / ".cargo-checksum.json") << "{\"files\":{},\"package\":null}";
  }
  write_files(vendor / "cfg-if-0.1.10",
              {{"Cargo.toml", "[package]\nname = \"cfg-if\"\nversion = \"0.1.10\"\nedition = \"2018\"\n"},
               {"src/lib.rs", "pub fn old() {}\n"},
               {".cargo-checksum.json", "{\"files\":{},\"package\":null}"}});
  return vendor;
}

inline std::string vendored_source(const fs::path& vendor) {
  return "[source.crates-io]\nreplace-with = \"vendored\"\n[source.vendored]\ndirectory = \"" + vendor.string() +
         "\"\n";
}

// Members a and b. a: paste and a derive macro of its own, cfg-if 1.0,
// cfg-if 0.1 as a dev-dependency, arrayvec from the registry, `shared` with
// feature x and a build script; b: arrayvec as a path copy and `shared`
// without features; c: cfg-if for its build script and for itself.
inline void write_sections_workspace(const Home& h) {
  const fs::path vendor = registry_crates(h.home.path());
  const fs::path outside = h.ws.parent_path();
  fs::copy(debian_crate("arrayvec"), outside / "arrayvec", fs::copy_options::recursive);
  write_files(outside / "serde_derive", {{"Cargo.toml", lib_manifest("serde_derive") + "\n[lib]\nproc-macro = true\n"},
                                         {"src/lib.rs",
                                          "use proc_macro::TokenStream;\n#[proc_macro_derive(Serialize)]\n"
                                          "pub fn serialize(_: TokenStream) -> TokenStream { TokenStream::new() }\n"}});
  write_files(outside / "shared", {{"Cargo.toml", lib_manifest("shared") + "\n[features]\nx = []\n"},
                                   {"src/lib.rs", "#[cfg(feature = \"x\")]\npub fn x() {}\npub fn s() {}\n"}});
  write_files(
      h.ws,
      {
          {"Cargo.toml", "[workspace]\nmembers = [\"a\", \"b\", \"c\"]\nresolver = \"2\"\n"},
          {".cargo/config.toml", vendored_source(vendor)},
          {"a/Cargo.toml", lib_manifest("a",
                                        "paste = \"1\"\ncfg-if = \"1\"\narrayvec = \"=0.7.2\"\n"
                                        "serde_derive = { path = \"../../serde_derive\" }\n"
                                        "shared = { path = \"../../shared\", features = [\"x\"] }\n") +
                               "\n[dev-dependencies]\nold-cfg-if = { package = \"cfg-if\", version = \"0.1\" }\n"},
          {"a/src/lib.rs",
           "paste::paste! { pub fn [<a _ value>]() -> usize { shared::x(); "
           "arrayvec::ArrayVec::<u8, 4>::new().capacity() } }\n"
           "#[derive(serde_derive::Serialize)]\npub struct Record;\n"},
          {"a/build.rs",
           "fn main() {\n    let out = std::env::var(\"OUT_DIR\").unwrap();\n"
           "    std::fs::write(std::path::Path::new(&out).join(\"g.rs\"), \"\").unwrap();\n"
           "    println!(\"cargo:rerun-if-changed=build.rs\");\n}\n"},
          {"b/Cargo.toml",
           lib_manifest("b", "arrayvec = { path = \"../../arrayvec\" }\nshared = { path = \"../../shared\" }\n")},
          {"c/Cargo.toml", lib_manifest("c", "cfg-if = \"1\"\n") + "\n[build-dependencies]\ncfg-if = \"1\"\n"},
          {"c/build.rs", "fn main() { println!(\"cargo:rerun-if-changed=build.rs\"); }\n"},
          {"c/src/lib.rs", "pub fn c() {}\n"},
          {"b/src/lib.rs", "pub fn b() -> usize { shared::s(); arrayvec::ArrayVec::<u8, 2>::new().capacity() }\n"},
      });
}

}  // namespace testing_support
