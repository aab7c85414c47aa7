#pragma once
// Whole-build replay: a stored whole build served again when nothing changed.
// A successful rendered build is stored under a key made of everything it
// depended on but files (program, toolchain, directory, command line,
// environment), with the list of every file it depended on, each with its
// size and modification time; the same key with every file as listed
// replays the stored output instead of running Cargo.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace prebuilt {

namespace fs = std::filesystem;

inline constexpr std::string_view kFormat = "zelko-prebuilt-2";
inline constexpr std::size_t kRecordsKept = 32;

// Everything but files that a whole build depends on.
struct KeyInputs {
  std::vector<std::string> cargo_args;                         // as the session passes them to Cargo, in order
  fs::path session_dir;                                        // the directory Cargo runs for
  fs::path cargo;                                              // the toolchain's `cargo`
  std::vector<std::pair<std::string, std::string>> cargo_env;  // the engine's entries, in its order
  fs::path program;                                            // this program's own executable
  // "env=NAME=value" for each variable of the process environment but `_`
  // and OLDPWD (keeps_env_var), in any order.
  std::vector<std::string> env_lines;
};

// What an accepted record gives the session.
struct PrebuiltHit {
  fs::path output;  // <key>.output.jsonl
  std::uint64_t units = 0;
  std::optional<std::string> warnings_line;
};

// A finished build to store.
struct StoredBuild {
  std::vector<boost::json::value> messages;  // Cargo's reduced messages, in arrival order
  fs::path session_dir;
  std::optional<fs::path> workspace_root;
  fs::path cargo;
  std::string output;  // the cargo-output.jsonl text
  std::uint64_t units = 0;
  std::optional<std::string> warnings_line;
  // The program's home: its Cargo home's registry and git directories are
  // left out, its toolchain state and Cargo configuration are inputs.
  fs::path home;
  // Where Cargo writes (besides the directories its messages name): files
  // there may change while Cargo runs.
  std::optional<fs::path> target_dir;
  std::uint64_t started_wall_ns = 0;  // when Cargo was started
  bool messages_cut = false;          // a line or a message was not kept
};

// "<path>:<size>:<mtime ns>", or "<path>:absent".
std::string file_stamp(const fs::path& path);

// [path, size, mtime ns], or [path, null, null] when it cannot be read.
boost::json::array file_entry(const fs::path& path);

// The short digest of the key's parts.
std::string record_key(const KeyInputs& inputs);

// <store>/prebuilt/<key>.json
fs::path record_path(const fs::path& store_dir, std::string_view key);

// The stored build under the key when every listed file is as recorded;
// a record that is missing, cut short or mistyped gives nothing.
std::optional<PrebuiltHit> load_record(const fs::path& store_dir, std::string_view key);

// Stores the build under the key, or removes what the key held when the
// build's inputs cannot be known; silent, as a store that fails only costs
// the next replay.
void store_build(const fs::path& store_dir, std::string_view key, const StoredBuild& build);

struct EntryTime {
  std::uint64_t modified_ns = 0;  // last write, nanoseconds since the Unix epoch; 0 before 1970
  fs::path path;                  // the directory read joined with the entry's name
};

// The entry's last-write time as the directory listing gave it.
EntryTime entry_with_mtime(const fs::directory_entry& entry);

// The whole-build key lists the environment without `_` and `OLDPWD`, which
// change with every shell command and say nothing about the build.
bool keeps_env_var(std::string_view name);

// True when no excluded directory is the path or one of its ancestors,
// compared component by component.
bool outside_excluded(const fs::path& path, const std::vector<fs::path>& excluded);

}  // namespace prebuilt
