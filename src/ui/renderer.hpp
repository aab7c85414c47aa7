#pragma once
// The output renderer: the thread that owns standard error while Cargo runs.
// It shows one transient status line, prints errors grouped under their
// crate, counts warnings, rewrites or drops Cargo's own lines, closes with one
// status line and keeps what the session stores afterwards.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cargo_messages.hpp"
#include "util/channel.hpp"

namespace ui {

// How Cargo ended, sent once after it has been waited for.
struct FinishInfo {
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool interrupted = false;
  std::uint64_t elapsed_ns = 0;
  std::uint64_t restored = 0;  // units served from the artifact cache
};

struct RenderInput {
  enum class Kind { StdoutLine, StderrPiece, Finished };
  Kind kind = Kind::StdoutLine;
  std::string text;
  FinishInfo finish;
};

using RenderChannel = util::Channel<RenderInput>;

// One line of Cargo's output as received; a line of cargo-output.jsonl.
struct KeptLine {
  bool err = false;
  std::string line;
};

// {"s":"out"|"err","l":<line>}
std::string kept_line_json(const KeptLine& kept);

struct RendererResult {
  std::vector<session::CargoMessage> messages;
  std::vector<KeptLine> kept;
  std::optional<std::string> warnings_line;
  std::uint64_t units = 0;
  // A line or a message was not kept (a limit reached, a copy thread let go
  // before its pipe ended): the kept output is not the whole build's.
  bool cut = false;
  // The renderer thread failed: everything above is empty, and the session
  // prints kRendererFailed as its FAIL line; Cargo's exit code stands.
  bool renderer_failed = false;
};

inline constexpr std::string_view kRendererFailed =
    "internal error: the output renderer failed; Cargo's result stands, but this run's output was not stored";

enum class RenderVariant { Build, Command };

struct RendererParams {
  RenderVariant variant = RenderVariant::Build;
  bool hide_run_lines = false;  // build: Cargo's "Running" and "Executable" lines
  bool quiet = false;           // build: no closing line on success
  int kind = 0;                 // build: 0 Built, 1 Checked, 2 Documented
  std::string command;          // command: the subcommand
  bool colour = false;
  unsigned width = 100;
  bool terminal = false;  // draw the transient status line
  std::optional<std::filesystem::path> cache_dir;
  // Where the renderer's output goes; standard error when unset.
  std::function<void(std::string_view)> write;
};

// The closing words of a build from the subcommand as written: check-like 1,
// documentation 2, anything else 0.
int summary_kind(std::string_view command);

// The renderer's state; one per renderer thread.
struct RendererState {
  RendererParams params;

  bool status_drawn = false;
  std::optional<std::chrono::steady_clock::time_point> last_status_draw;
  std::uint64_t compiled = 0, fresh = 0, errors = 0, warnings = 0;
  std::map<std::string, std::uint64_t, std::less<>> lint_counts;
  std::vector<std::string> warning_crates, error_crates;
  std::optional<std::string> first_error_at;
  std::optional<std::string> last_header;
  std::vector<std::string> in_progress;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> building;
  std::optional<std::uint64_t> fetch_count;
  std::optional<std::string> updating;
  struct Waiting {
    std::string lock;
    bool by_collection = false;
  };
  std::optional<Waiting> waiting;
  struct Download {
    std::optional<std::uint64_t> total, remaining;
    std::string bytes;
  };
  std::optional<Download> download;
  std::vector<std::string> docs;
  bool disk_full = false;

  // Command variant.
  bool in_features = false;
  std::vector<std::string> features;
  std::vector<std::string> locked;
  bool completed = false;
  std::optional<std::string> current_text;
  std::uint64_t updated = 0, downgraded = 0, added = 0, removed = 0;

  std::vector<session::CargoMessage> messages;
  std::vector<KeptLine> kept;
  bool cut = false;
};

// The body of the renderer thread: handles events until Finished (then closes)
// or until every sender is gone (then without closing lines).
RendererResult render_cargo_output(RenderChannel::Receiver& receiver, RendererParams params);

// One event; false at Finished. For callers that drive a state themselves.
bool render_event(RendererState& state, RenderInput& event);
void render_closing(RendererState& state, const FinishInfo& finish);
RendererResult renderer_result(RendererState& state);

// The text of the transient status line (without its five blanks), or nothing.
std::optional<std::string> status_content(const RendererState& state);

// Erases a drawn status line, writes the text and a line feed unless it ends with one.
void write_line_above_status(RendererState& state, std::string_view text);

std::string strip_ansi(std::string_view text);
// "a", "a and b", "a, b and c".
std::string join_names(const std::vector<std::string>& names);
// The complete WARN line of the warnings summary, or nothing without warnings.
std::optional<std::string> warnings_summary(const RendererState& state);
// The closing of a session that replayed a stored whole build.
void up_to_date_line(std::uint64_t units, const std::optional<std::string>& warnings_line);

// The threads of one rendered Cargo run.
struct RenderThreads {
  struct Copy {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  struct Slot {
    std::optional<RendererResult> result;
    bool failed = false;
  };
  RenderChannel::Sender sender;
  std::vector<Copy> copies;  // standard output's first
  std::thread renderer;
  std::shared_ptr<Slot> slot;
};

// Gives the copy threads at most 2 s together, sends Finished and waits for
// the renderer. A renderer that failed gives an empty result so marked.
RendererResult join_renderer(RenderThreads threads, const FinishInfo& finish);

}  // namespace ui
