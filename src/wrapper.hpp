#pragma once
// The compiler wrapper: what the front end tells every wrapper process
// (_wrapper.settings), the questions it asks of a compiler command line, how
// it runs the compiler, and the event record each compiler run leaves.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/process.hpp"
#include "util/error.hpp"

namespace wrapper {

namespace fs = std::filesystem;

// ---- settings file -------------------------------------------------------

inline constexpr std::string_view kSettingsFile = "_wrapper.settings";

// What the front end decided once per session for every compiler run of it.
struct Settings {
  std::optional<fs::path> artifact_cache;
  std::optional<std::uint32_t> frontend_threads;
  std::uint64_t min_link_store_ns = 0;
  std::optional<fs::path> linker_dir;
  bool early_cutoff = false;
  std::optional<fs::path> target_dir;
  bool operator==(const Settings&) const = default;
};

// One compact JSON object; fails without writing when a path is not UTF-8.
util::IoResult<void> write_settings(const Settings& settings, const fs::path& event_dir);
// The file's settings; nothing when the file is missing; otherwise the error
// message the wrapper shows.
util::Result<std::optional<Settings>> read_settings(const fs::path& event_dir);
// The text of a settings file, or the parser's message.
util::Result<Settings> parse_settings(std::string_view text);

// ---- compiler argument classification --------------------------------------

// The flags whose value is the next argument, in the compiler's spelling.
extern const std::vector<std::string_view> kValueFlags;

// "--flag v" or "--flag=v"; the first argument naming the flag decides.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag);
// "-C name=v" or "-Cname=v"; the first match decides.
std::optional<std::string> codegen_value(const std::vector<std::string>& args, std::string_view option);
// A unit Cargo scheduled, not one of Cargo's probes of the compiler.
bool is_unit_compile(const std::vector<std::string>& args);
bool unit_links(const std::vector<std::string>& args);
bool user_chose_linker(const std::vector<std::string>& args);
// The position of the one input file, when there is exactly one.
std::optional<std::size_t> input_argument(const std::vector<std::string>& args);
// <out-dir>/<crate-name><extra-filename>.d, whether or not it exists.
std::optional<fs::path> dep_info_path(const std::vector<std::string>& args);
// Names a unit across runs: its output directory and file stem.
std::string unit_digest(const std::vector<std::string>& args);
// True for a path in the program's Cargo registry or git checkouts, in its
// toolchains, or in a toolchain's library sources.
bool input_origin(const fs::path& path);
// The paths of a dep-info line's dependency list ("\ " is a blank in a path).
std::vector<std::string> split_dep_paths(std::string_view text);

// ---- running the compiler ---------------------------------------------------

enum class RunMode : std::uint8_t { Plain = 0, Driver = 1, Relink = 2 };

// A captured run: the child's end and its standard error, split into what was
// shown and what was held back.
struct RunResult {
  platform::ExitStatus status;
  std::string forwarded;
  std::string held_back;
  bool artifact_seen = false;
  bool early_exit = false;
};

// The compiler or the driver, with the environment the run needs; the
// compiler path is not passed to a driver.
platform::Command driver_command(const std::optional<fs::path>& keep_objects, bool unstable,
                                 const std::string& compiler, const std::vector<std::string>& args,
                                 const std::optional<fs::path>& driver);
// Runs the command with its standard error piped through this process.
util::IoResult<RunResult> spawn_with_ready(platform::Command command, RunMode mode);
// All streams inherited; the exit status or the error of starting it.
util::IoResult<platform::ExitStatus> run_plain(platform::Command command);
// The two descriptors of Cargo's jobserver that CARGO_MAKEFLAGS names
// ("--jobserver-auth=R,W", or the older "--jobserver-fds=R,W"), the last
// one given; none for a named pipe ("fifo:PATH") or anything else.
std::vector<int> jobserver_fds(std::string_view makeflags);

// ---- events -------------------------------------------------------------------

struct ExitReport {
  std::optional<int> code;
  std::optional<int> signal;
};

struct ResourceUsage {
  std::uint64_t user_ns = 0;
  std::uint64_t sys_ns = 0;
  std::uint64_t max_rss_bytes = 0;
};

// What every event has, from the wrapper's own observations.
struct EventInput {
  std::string compiler;  // the first argument as received
  std::vector<std::string> args;
  std::optional<std::string> inner_wrapper;
  bool cache_fallback = false;
  std::uint64_t start_wall_ns = 0;
  std::uint64_t dur_ns = 0;
  ExitReport exit;
  std::optional<ResourceUsage> rusage;
  std::optional<fs::path> target_dir;
};

// Members `v` to `inputs`; reads the environment and the disk, never fails.
boost::json::object event_record(const EventInput& input);

enum class LinkState : std::uint8_t { None, Compiled, Relinked };

struct EventExtras {
  boost::json::object cache;
  std::optional<fs::path> driver;
  std::optional<fs::path> driver_failure;  // empty: no report could be kept
  LinkState link = LinkState::None;
  bool relink_prepared = false;
  std::optional<std::string> objects_kept_reason;
  bool early_exit = false;
};

// The event's file name: start time (20 digits), "-", process id, ".json".
std::string event_file_name(std::uint64_t start_wall_ns);
// Errors are dropped: a build never depends on its event.
void write_event(const EventInput& input, const EventExtras& extras, const fs::path& event_dir);
void write_hit_event(const std::string& compiler, const std::vector<std::string>& args,
                     std::uint64_t start_wall_ns, std::chrono::steady_clock::time_point start,
                     const std::optional<Settings>& settings, const std::string& entry,
                     const std::optional<std::string>& foreign_out_dir, const fs::path& event_dir);

// {"result": "off", "reason": reason} and the other outcomes.
boost::json::object cache_off(std::string_view reason);
boost::json::object cache_miss(std::string_view not_stored);

// How a wrapper process ends: an exit code, and for the early ends (2, 101)
// the FAIL line its main prints.
struct Exit {
  int code = 0;
  std::optional<std::string> failure;
};

// The whole life of one zelko-rustc-wrapper process but its end; `args` are
// the arguments after the program's own name.
Exit run(const std::vector<std::string>& args);

}  // namespace wrapper
