#pragma once
// A workspace with real registry dependencies for the artifact cache's tests:
// crates from Debian's packages vendored where Cargo unpacks downloaded
// crates (`<home>/cargo/registry`), so they count as shared dependencies.
// Among them a proc-macro crate (paste), a crate whose build script writes
// into OUT_DIR (typenum), a workspace library with a build script of its own
// and a binary of ours.

#include <fstream>
#include <string>

#include "cargo_fixture.hpp"

namespace testing_support {

inline fs::path debian_crate(const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/usr/share/cargo/registry")) {
    std::string dir = entry.path().filename().string();
    if (dir.rfind(name + "-", 0) == 0 && dir.size() > name.size() + 1 && std::isdigit(dir[name.size() + 1]))
      return entry.path();
  }
  ADD_FAILURE() << "no Debian crate " << name << " (scripts/setup.sh installs it)";
  return {};
}

// Copies the crates into `<home>/cargo/registry/vendor` once; the directory.
inline fs::path vendor_crates(const fs::path& home) {
  fs::path vendor = home / "cargo" / "registry" / "vendor";
  if (fs::exists(vendor)) return vendor;
  for (const char* name : {"paste", "typenum"}) {
    fs::path from = debian_crate(name);
    fs::path to = vendor / from.filename();
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive);
    std::ofstream(to / ".cargo-checksum.json") << "{\"files\":{},\"package\":null}";
  }
  return vendor;
}

// The workspace: `app` (a binary using paste, typenum and `gen`) and `gen`
// (a library whose build script turns data.txt into code in OUT_DIR).
inline void write_cache_workspace(const fs::path& root, const fs::path& home) {
  fs::path vendor = vendor_crates(home);
  write_files(
      root,
      {
          {"Cargo.toml", "[workspace]\nmembers = [\"app\", \"gen\"]\nresolver = \"2\"\n"},
          {".cargo/config.toml", "[source.crates-io]\nreplace-with = \"vendored\"\n[source.vendored]\ndirectory = \"" +
                                     vendor.string() + "\"\n"},
          {"app/Cargo.toml", lib_manifest("app", "paste = \"1\"\ntypenum = \"1\"\ngen = { path = \"../gen\" }\n")},
          {"app/src/main.rs",
           "use typenum::Unsigned;\n"
           "paste::paste! { fn [<answer _ value>]() -> u32 { typenum::U7::to_u32() } }\n"
           "fn main() {\n"
           "    println!(\"{} {} {}\", answer_value(), gen::GENERATED, "
           "option_env!(\"APP_FLAVOR\").unwrap_or(\"plain\"));\n"
           "}\n"},
          {"gen/Cargo.toml", lib_manifest("gen") + "\n[features]\nloud = []\n"},
          {"gen/data.txt", "hello"},
          {"gen/build.rs",
           "fn main() {\n"
           "    println!(\"cargo:rerun-if-changed=data.txt\");\n"
           "    let data = std::fs::read_to_string(\"data.txt\").unwrap();\n"
           "    let out = std::path::PathBuf::from(std::env::var(\"OUT_DIR\").unwrap());\n"
           "    std::fs::write(out.join(\"gen.rs\"), format!(\"pub const DATA: &str = {:?};\\n\", "
           "data.trim())).unwrap();\n"
           "}\n"},
          {"gen/src/lib.rs",
           "include!(concat!(env!(\"OUT_DIR\"), \"/gen.rs\"));\n"
           "#[cfg(feature = \"loud\")]\npub const GENERATED: &str = \"LOUD\";\n"
           "#[cfg(not(feature = \"loud\"))]\npub const GENERATED: &str = DATA;\n"},
      });
}

}  // namespace testing_support
