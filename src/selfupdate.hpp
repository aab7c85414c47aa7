#pragma once
// Looking for newer releases of the program: on request (`self check`) and
// once a day in the background after a build, each check recorded in
// <home>/self-update.json, from which alone the newer-release notice after
// a build is made: showing it costs no request.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "net/net.hpp"
#include "release/release_line.hpp"
#include "util/env.hpp"
#include "util/error.hpp"
#include "util/layout.hpp"

namespace selfupdate {

namespace fs = std::filesystem;

// The record of the last check. A file that cannot be read as one is the
// empty state (format 0); writing always sets format 1.
struct State {
  std::uint32_t format = 0;
  std::uint64_t checked_ns = 0;  // when the last check started
  std::string registry;          // the server it asked, kept without user information
  std::string channel;
  std::optional<std::string> latest;  // newest version published there, as far as known
  std::optional<std::string> failed;  // why the last check failed
  std::uint64_t notified_ns = 0;      // when the notice was last given
};

inline constexpr std::uint64_t kDayNs = 86'400'000'000'000;

fs::path state_path(const util::Layout& layout);
State load_state(const fs::path& path);
util::IoResult<void> save_state(const fs::path& path, State state);

// `self.update-url` as a check may use it: from the user's configuration or
// the environment only, since a repository's file must not choose where the
// program's own code comes from. `note` says when a repository's value was
// ignored.
struct UpdateUrl {
  std::string url;  // empty: the built-in server
  std::optional<std::string> note;
};
UpdateUrl update_url(const config::EffectiveSettings& settings, const util::Layout& layout);

// The built-in line, its server replaced by a non-empty `update_url`, with
// this platform's key; or why there is none.
util::Result<release::CheckLine> release_line_for_checks(std::string_view update_url);

// The line for the daily check and the notice: only with `self.update-check`
// "background", outside CI, and in a build with a release line.
std::optional<release::CheckLine> background_check_line(const config::EffectiveSettings& settings,
                                                        const util::Layout& layout, const util::Environment& env);

// One check, recorded in the state at `path` (a failed check of the same
// server and channel keeps the version found before). The newest version
// published (nothing when none is), or the check's failure.
util::Result<std::optional<std::string>> check_now(const fs::path& path, const release::CheckLine& line,
                                                   const net::HttpClient& client, std::uint64_t now_ns);

// The recorded version, when it is of this line's server and channel and
// newer than `version`.
std::optional<std::string> newer_release(const State& state, const release::CheckLine& line, std::string_view version);

// Starts `program __zelko self check --background` detached when a day has
// passed since the last check; says nothing, whatever happens.
void spawn_background_check(const config::EffectiveSettings& settings, const util::Layout& layout,
                            const util::Environment& env, const fs::path& program);

// The notice of a newer release, at most once a day; nothing otherwise.
std::optional<std::string> show_update_notice(const config::EffectiveSettings& settings, const util::Layout& layout,
                                              const util::Environment& env, const fs::path& program);

using UpdateCommand = std::function<util::Result<std::string>()>;
std::optional<std::string> print_notice_once(const fs::path& path, const release::CheckLine& line,
                                             std::string_view version, std::uint64_t now_ns,
                                             const UpdateCommand& update_command);

std::string format_update_notice(std::string_view newer, std::string_view version, std::string_view command);

}  // namespace selfupdate
