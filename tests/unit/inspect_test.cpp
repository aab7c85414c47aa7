// The text of `zelko inspect`, line by line, for documents whole, partial
// and damaged.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cli/inspect.hpp"

namespace {

namespace json = boost::json;

json::value doc(std::string_view text) { return json::parse(text); }

TEST(InspectText, LineByLine) {
  struct Case {
    const char* what;
    json::value document;
    std::string text;
  };
  const Case cases[] = {
      {"everything known", doc(R"({"schema_version":"1.0",
         "workspace":{"id":"sha256:0123456789abcdef","root":"/w","members":2,"member_ids":["a 0.1.0",7],
                      "virtual":true,"manifest_digest":"m32","lockfile_digest":"sha256:l",
                      "target_directory":"/t","build_directory":"/b"},
         "source":{"vcs":"git","revision":"abc","dirty":true,"dirty_files":3},
         "toolchain":{"cargo_version":"cargo 1.90.0","rustc_version":"rustc 1.90.0","host":"x86_64-unknown-linux-gnu",
                      "capabilities":["cargo_metadata_v1",5,"rustc_wrapper"]},
         "environment":{"machine":{"os":"linux","arch":"x86_64","cpu_model":"Xeon","logical_cpus":8,
                                   "memory_bytes":8589934592,"class":"0123456789ab","filesystem":"ext4"},
                        "variables":{"digest":"d","vars":{"RUSTFLAGS":{"value":"-Cdebuginfo=0"},
                                                          "A_VERY_LONG_VARIABLE_NAME":{"value":"x"},"BARE":{}}}},
         "unavailable":{"dependency_graph":"dependency graph not available offline with the current lockfile: e",
                        "other":4}})"),
       "Workspace\n"
       "  root            /w\n"
       "  id              sha256:0123456789abcdef\n"
       "  members         2 (virtual workspace)\n"
       "    a 0.1.0\n"
       "    \n"
       "  manifests       m32\n"
       "  lockfile        sha256:l\n"
       "  target dir      /t\n"
       "  build dir       /b\n"
       "  source          git abc (dirty: 3 path(s))\n"
       "Toolchain\n"
       "  cargo           cargo 1.90.0\n"
       "  rustc           rustc 1.90.0\n"
       "  host            x86_64-unknown-linux-gnu\n"
       "  capabilities    cargo_metadata_v1, rustc_wrapper\n"
       "Environment\n"
       "  machine         linux x86_64, Xeon, 8 logical CPUs, 8.0 GiB\n"
       "  class           0123456789ab   filesystem ext4\n"
       "  RUSTFLAGS       -Cdebuginfo=0\n"
       "  A_VERY_LONG_VARIABLE_NAME x\n"
       "  BARE            \n"
       "  unavailable: dependency_graph: dependency graph not available offline with the current lockfile: e\n"
       "  unavailable: other: \n"},
      {"what cannot be known",
       doc(R"({"workspace":{"root":"/w","id":"sha256:x","members":1,"member_ids":["p"],"virtual":false,
                            "manifest_digest":"m","lockfile_digest":null,"target_directory":"/t","build_directory":"/t"},
               "source":{"vcs":"git","revision":"abc","dirty":false,"dirty_files":0},
               "toolchain":{"cargo_version":null,"rustc_version":null,"host":null,"capabilities":[]},
               "environment":{"machine":{"os":"linux","arch":"aarch64","cpu_model":null,"logical_cpus":null,
                                         "memory_bytes":null,"class":"c","filesystem":null},
                              "variables":{"vars":{}}},
               "unavailable":{}})"),
       "Workspace\n"
       "  root            /w\n"
       "  id              sha256:x\n"
       "  members         1\n"
       "    p\n"
       "  manifests       m\n"
       "  lockfile        none\n"
       "  target dir      /t\n"
       "  build dir       /t\n"
       "  source          git abc (clean)\n"
       "Toolchain\n"
       "  cargo           unavailable\n"
       "  rustc           unavailable\n"
       "  host            unavailable\n"
       "  capabilities    \n"
       "Environment\n"
       "  machine         linux aarch64, cpu unavailable, null logical CPUs, memory unavailable\n"
       "  class           c   filesystem unavailable\n"},
      {"no version control; dirtiness unknown is not shown",
       doc(R"({"source":{"vcs":null,"revision":null,"dirty":null,"snapshot_digest":"s32","snapshot_files":3}})"),
       "Workspace\n"
       "  root            \n"
       "  id              \n"
       "  members         null\n"
       "  manifests       \n"
       "  lockfile        none\n"
       "  target dir      \n"
       "  build dir       \n"
       "  source          no VCS; snapshot s32 over 3 file(s)\n"
       "Toolchain\n"
       "  cargo           unavailable\n"
       "  rustc           unavailable\n"
       "  host            unavailable\n"
       "  capabilities    \n"
       "Environment\n"
       "  machine          , cpu unavailable, null logical CPUs, memory unavailable\n"
       "  class              filesystem unavailable\n"},
      {"members of the wrong types",
       doc(R"({"workspace":{"members":"two","member_ids":"p","virtual":"yes","lockfile_digest":5},
               "source":{"revision":"abc","dirty":"yes","dirty_files":2},
               "toolchain":{"capabilities":"all"},
               "environment":{"machine":{"memory_bytes":-1,"logical_cpus":"8"},"variables":{"vars":["A"]}},
               "unavailable":["x"]})"),
       "Workspace\n"
       "  root            \n"
       "  id              \n"
       "  members         \"two\"\n"
       "  manifests       \n"
       "  lockfile        none\n"
       "  target dir      \n"
       "  build dir       \n"
       "  source          git abc\n"
       "Toolchain\n"
       "  cargo           unavailable\n"
       "  rustc           unavailable\n"
       "  host            unavailable\n"
       "  capabilities    \n"
       "Environment\n"
       "  machine          , cpu unavailable, \"8\" logical CPUs, memory unavailable\n"
       "  class              filesystem unavailable\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::inspect_text(c.document), c.text) << c.what;
}

}  // namespace
