// A build directory's files read from their paths alone: unit names and
// hashes, and each file's category and group.

#include <gtest/gtest.h>

#include "inventory/classify.hpp"
#include "inventory/layout_rules.hpp"

namespace {

using inventory::Category;

// Splits on every slash and keeps empty parts, so "a//b" gives three parts and "" gives one empty
// part. For the last part slash is npos, and substr clamps the too-long count to the end of the
// view.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// A unit hash is exactly sixteen hexadecimal digits of either case. Fifteen or seventeen digits, a
// non-hex letter, or an empty name fail.
TEST(InventoryLayoutRules, NamesAndHashes) {
  for (std::string_view name : {"0123456789ABCDEF", "0123456789abcdef", "aaaaBBBB00001111"})
    EXPECT_TRUE(inventory::is_unit_hash(name)) << name;
  for (std::string_view name : {"0123456789abcdeg", "0123456789abcde", "0123456789abcdef0", ""})
    EXPECT_FALSE(inventory::is_unit_hash(name)) << name;

  struct Case {
    std::string_view name;
    std::optional<std::string> hash;
    std::string_view unit;
  };
  // unit_name appends "-" and the hash only when the name does not already end in a dash and a
  // valid hash. "foo" gains the hash, and "foo-0123" keeps its short suffix and gains it too. A
  // name already ending in a hash keeps that hash even when another one is passed, even with an
  // empty stem as in "-0123456789abcdef".
  const Case units[] = {
      {"foo-0123456789abcdef", "1111111111111111", "foo-0123456789abcdef"},
      {"foo", "0123456789abcdef", "foo-0123456789abcdef"},
      {"foo-bar", std::nullopt, "foo-bar"},
      {"foo-0123", "0123456789abcdef", "foo-0123-0123456789abcdef"},
      {"-0123456789abcdef", "1111111111111111", "-0123456789abcdef"},
  };
  for (const auto& c : units) EXPECT_EQ(inventory::unit_name(c.name, c.hash), c.unit) << c.name;

  // crate_name_of_file drops a leading "lib" and everything from the first dot. So "libfoo.so.1"
  // gives "foo", "lib.rs" gives an empty name and "library.dll" gives "rary". "li.x" keeps "li"
  // because it has no full "lib" prefix.
  const std::pair<std::string_view, std::string_view> crates[] = {{"foo.d", "foo"}, {"noext", "noext"},
                                                                  {"lib.rs", ""},   {"library.dll", "rary"},
                                                                  {"li.x", "li"},   {"libfoo.so.1", "foo"}};
  for (const auto& [file, crate] : crates) EXPECT_EQ(inventory::crate_name_of_file(file), crate) << file;

  // Names compare case-sensitively.
  EXPECT_FALSE(inventory::unit_hash_of_out_dir("/b/foo/0123456789abcdef/OUT"));
  // A one-part relative path yields no build-script output paths.
  EXPECT_FALSE(inventory::build_script_output_paths("out"));
  // The name-hash directory under build is itself a build-script directory, but a path below it is
  // not.
  EXPECT_TRUE(inventory::is_build_script_dir("/w/debug/build/foo-0123456789abcdef"));
  EXPECT_FALSE(inventory::is_build_script_dir("/w/debug/build/foo-0123456789abcdef/out"));
}

// Each row runs a relative path through classify_with_prefix with one known proc-macro unit.
// Unless the row sets its own set, run_dirs marks debug/build/foo/<hash> as a directory a script
// has run in. Comparing category names instead of enum values makes failures print readable text.
TEST(InventoryClassify, PathTable) {
  const std::string hash = "0123456789abcdef";
  const inventory::NameSet proc_macros = {"derive_x-" + hash};
  const inventory::NameSet run_dirs = {"debug/build/foo/" + hash};
  const inventory::NameSet no_runs;
  struct Case {
    std::string path;
    Category category;
    std::string group;
    const inventory::NameSet* runs = nullptr;
  };
  const std::string unit = "unit:bar-" + hash;
  // Files under deps group as "unit:" plus name-hash, with "lib" stripped. An unknown extension of
  // any length is UnknownGenerated, and no extension or .exe is Final. A dll or so is ProcMacro
  // only when its unit is in proc_macros, otherwise Dependency. In the foo/<hash> layout, out/ is
  // script output only when the run set lists the directory; otherwise each file is classified by
  // its own name. zelko-bench and zelko-exp run prefixes stay in front of the group.
  const Case cases[] = {
      {"debug/deps/libbar-" + hash + ".rlib", Category::Dependency, unit},
      {"debug/deps/bar-" + hash + ".d", Category::Fingerprint, unit},
      {"debug/deps/libbar-" + hash + ".rlib.zelko-relink", Category::Relink, unit},
      {"debug/deps/libbar-" + hash + ".rmeta", Category::Metadata, unit},
      {"debug/deps/bar-" + hash + ".o", Category::Debug, unit},
      {"debug/deps/bar-" + hash + ".x", Category::UnknownGenerated, unit},
      {"debug/deps/bar-" + hash + ".abcdefghijklm", Category::UnknownGenerated, unit},
      {"debug/deps/bar-" + hash, Category::Final, unit},
      {"debug/deps/app-" + hash + ".exe", Category::Final, "unit:app-" + hash},
      {"debug/deps/derive_x-" + hash + ".dll", Category::ProcMacro, "unit:derive_x-" + hash},
      {"debug/deps/libderive_x-" + hash + ".so", Category::ProcMacro, "unit:derive_x-" + hash},
      {"debug/deps/derive_y-" + hash + ".dll", Category::Dependency, "unit:derive_y-" + hash},
      {"debug/app.exe", Category::Final, "debug"},
      {"debug/app.d", Category::Fingerprint, "debug"},
      {"x86_64-pc-windows-msvc/debug/app.exe", Category::Final, "x86_64-pc-windows-msvc/debug"},
      {"x86_64-pc-windows-msvc/debug/deps/libbar-" + hash + ".rlib", Category::Dependency, unit},
      {"debug/examples/demo", Category::Final, "debug/examples"},
      {"debug/examples/demo.d", Category::Fingerprint, "debug/examples"},
      {"debug/.fingerprint/bar-" + hash + "/lib-bar.json", Category::Fingerprint, unit},
      {"debug/incremental/app-2xk1/s-abc/dep-graph.bin", Category::Incremental, "debug/incremental/app-2xk1"},
      {"debug/build/foo-" + hash + "/build_script_build-" + hash + ".exe", Category::BuildScriptBinary,
       "debug/build/foo-" + hash},
      {"debug/build/foo-" + hash + "/output", Category::BuildScriptOutput, "debug/build/foo-" + hash},
      {"debug/build/foo-" + hash + "/out/gen.rs", Category::BuildScriptOutput, "debug/build/foo-" + hash},
      {"debug/build/foo-" + hash + "/out/build_script_x_generated", Category::BuildScriptOutput,
       "debug/build/foo-" + hash},
      {"debug/build/foo/" + hash + "/out/gen.rs", Category::BuildScriptOutput, "debug/build/foo/" + hash, &run_dirs},
      {"debug/build/foo/" + hash + "/out/gen.rs", Category::UnknownGenerated, "unit:gen-" + hash, &no_runs},
      {"debug/build/foo/" + hash + "/out/build-script-build", Category::BuildScriptBinary, "debug/build/foo/" + hash,
       &no_runs},
      {"debug/build/foo/" + hash + "/out/libfoo.rlib", Category::Dependency, "unit:foo-" + hash, &no_runs},
      {"debug/build/foo/" + hash + "/run/stdout", Category::BuildScriptOutput, "debug/build/foo/" + hash},
      {"debug/build/foo/" + hash + "/fingerprint/x", Category::Fingerprint, "unit:foo-" + hash},
      {"debug/.cargo-lock", Category::Fingerprint, "cargo-bookkeeping"},
      {"CACHEDIR.TAG", Category::Fingerprint, "cargo-bookkeeping"},
      {".rustc_info.json", Category::Fingerprint, "cargo-bookkeeping"},
      {"notes.txt", Category::UnknownGenerated, "notes.txt"},
      {"a/b/c/d.txt", Category::UnknownGenerated, "a/b"},
      {"doc/foo/index.html", Category::Documentation, "doc"},
      {"x/doc/y", Category::Documentation, "doc"},
      {"package/foo-0.1.0.crate", Category::PackageOutput, "package"},
      {"debug/app.dSYM/Contents/Info.plist", Category::Debug, "debug/app.dSYM/Contents"},
      {"debug/deps/bar-" + hash + ".zelko-objects/a.o", Category::Relink, unit},
      {"debug/build/bar/" + hash + "/out/bar.zelko-objects/a.o", Category::Relink, unit},
      {"zelko-bench/small-edit-7/debug/deps/libx-" + hash + ".rlib", Category::Dependency,
       "zelko-bench/small-edit-7/unit:x-" + hash},
      {"zelko-exp/e1/debug/app", Category::Final, "zelko-exp/e1/debug"},
      {"zelko-bench/small-edit-7", Category::Final, "zelko-bench"},
  };
  // Rows with no set of their own fall back to run_dirs.
  for (const auto& c : cases) {
    auto parts = split(c.path);
    // Only the category and group of the result are checked.
    auto got = inventory::classify_with_prefix(parts, proc_macros, c.runs ? *c.runs : run_dirs);
    EXPECT_EQ(inventory::category_name(got.category), inventory::category_name(c.category)) << c.path;
    EXPECT_EQ(got.group, c.group) << c.path;
  }
}

// Searching from index 1, hash_dir_kind returns index 4 and "out", the kind directory after
// build/foo/<hash>, only when a file lies beneath it. With the last part dropped, "out" ends the
// path and nothing is returned, and the unrecognised kind "other" gives nothing either.
TEST(InventoryClassify, HashDirKindNeedsAFileBelowTheKind) {
  auto parts = split("debug/build/foo/0123456789abcdef/out/x");
  EXPECT_EQ(inventory::hash_dir_kind(parts, 1), (std::pair<std::size_t, std::string_view>{4, "out"}));
  parts.pop_back();
  EXPECT_FALSE(inventory::hash_dir_kind(parts, 1));
  EXPECT_FALSE(inventory::hash_dir_kind(split("debug/build/foo/0123456789abcdef/other/x"), 1));
}

}  // namespace
