/*
 * Keeps self-update.json under the layout's home as the record that checks and notices share.
 * check_now asks the release server and records the outcome. spawn_background_check starts a
 * detached background check at most once a day. print_notice_once reads only the record to decide
 * on a newer-release notice, again at most once a day. Every write goes through save_state, which
 * drops user information from the server. load_state turns any unreadable or malformed file, or
 * one that repeats a member, into the empty State. update_url decides which configured server a
 * check may use.
 */
#include "selfupdate.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "proc.hpp"
#include "release/release.hpp"
#include "resolve/resolve.hpp"
#include "setup/managed.hpp"
#include "util/atomic_file.hpp"
#include "util/build_identity.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/json_keys.hpp"
#include "util/paths.hpp"
#include "util/redact.hpp"
#include "util/semver.hpp"
#include "util/time.hpp"

namespace selfupdate {

namespace {

constexpr config::Key kUpdateUrlKey = config::Key::SelfUpdateUrl;

// Due once a day, and at once when the clock went back past the mark.
bool due(std::uint64_t mark_ns, std::uint64_t now_ns) {
  // The end is clamped so that a mark near the maximum cannot wrap. An empty state has mark 0, so
  // its end is kDayNs, and any current Unix time is past that, making the check due.
  const std::uint64_t end = mark_ns > std::numeric_limits<std::uint64_t>::max() - kDayNs
                                ? std::numeric_limits<std::uint64_t>::max()
                                : mark_ns + kDayNs;
  return now_ns < mark_ns || now_ns >= end;
}

// An absent or null member gives nothing and leaves `ok` alone. A member of any other non-string
// type clears `ok`, which makes load_state discard the whole file.
std::optional<std::string> optional_text(const boost::json::object& record, std::string_view name, bool& ok) {
  const auto* value = record.if_contains(name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string())
    ok = false;
  else
    return std::string(value->as_string());
  return std::nullopt;
}

// The state is of this line's server and channel. The server is compared
// without its user information, which the state never keeps; a state
// written with it still matches.
bool same_target(const State& state, const release::CheckLine& line) {
  // The channel must match exactly.
  return util::redact_userinfo(state.registry) == util::redact_userinfo(line.line.server) &&
         state.channel == line.line.channel;
}

// A member given twice leaves it open which value was meant.
bool repeats_a_member(std::string_view text) {
  auto keys = util::json_top_level_keys(text);
  // Sorting puts any repeated name next to its twin, where adjacent_find sees it.
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace

fs::path state_path(const util::Layout& layout) { return layout.home / "self-update.json"; }

// A missing file, bad JSON, a non-object value, a repeated member, any wrong member type or a
// format other than 1 all give the default State, format 0.
State load_state(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return {};
  auto value = util::parse_json(*bytes);
  if (!value || !value->is_object() || repeats_a_member(*bytes)) return {};
  const auto& record = value->as_object();
  State state;
  bool ok = true;
  // Accepts an unsigned value or a non-negative signed one. An absent member or any other type
  // clears `ok` and yields 0.
  auto number = [&](std::string_view name) -> std::uint64_t {
    const auto* member = record.if_contains(name);
    if (member && member->is_uint64()) return member->as_uint64();
    if (member && member->is_int64() && member->as_int64() >= 0) return static_cast<std::uint64_t>(member->as_int64());
    ok = false;
    return 0;
  };
  auto text = [&](std::string_view name) -> std::string {
    const auto* member = record.if_contains(name);
    if (member && member->is_string()) return std::string(member->as_string());
    ok = false;
    return {};
  };
  const std::uint64_t format = number("format");
  state.checked_ns = number("checked_ns");
  state.registry = text("registry");
  state.channel = text("channel");
  state.latest = optional_text(record, "latest", ok);
  state.failed = optional_text(record, "failed", ok);
  state.notified_ns = number("notified_ns");
  // Every member is read before `ok` is consulted. A format above 1 is discarded the same way as a
  // damaged file.
  if (!ok || format != 1) return {};
  state.format = 1;
  return state;
}

util::IoResult<void> save_state(const fs::path& path, State state) {
  boost::json::object record;
  // Every member is written, with null for an absent optional, so load_state finds every required
  // member in any file written here.
  record["format"] = 1;
  record["checked_ns"] = state.checked_ns;
  // A password in the update URL stays in the settings it came from.
  record["registry"] = util::redact_userinfo(state.registry);
  record["channel"] = state.channel;
  record["latest"] = state.latest ? boost::json::value(*state.latest) : boost::json::value(nullptr);
  record["failed"] = state.failed ? boost::json::value(*state.failed) : boost::json::value(nullptr);
  record["notified_ns"] = state.notified_ns;
  return util::write_json_durable(path, record);
}

UpdateUrl update_url(const config::EffectiveSettings& settings, const util::Layout& layout) {
  UpdateUrl out{config::get_text(settings, kUpdateUrlKey), std::nullopt};
  const std::string source = config::source_of(settings, kUpdateUrlKey);
  // The source is compared with the repository file's path as text. A value from anywhere else is
  // returned unchanged with no note.
  if (!settings.repository_config || source != util::os_to_string_lossy(*settings.repository_config)) return out;
  // The repository's value stands over the user's: read the user's alone.
  auto user = config::builtin_defaults();
  // The user's file is merged over the built-in defaults alone. If the merge fails, the URL is
  // empty, which means the built-in server.
  out.url = config::merge_config_file(user, layout.config_file()) ? config::get_text(user, kUpdateUrlKey) : "";
  out.note = fmt::format("{} sets {}, which only your own configuration ({}) or ZELKO_UPDATE_URL may set: ignored",
                         source, config::key_name(kUpdateUrlKey), util::os_to_string_lossy(layout.config_file()));
  return out;
}

util::Result<release::CheckLine> release_line_for_checks(std::string_view update_url) {
  auto builtin = release::builtin_release_line();
  if (!builtin) return tl::unexpected(builtin.error());
  // An error from builtin_release_line is passed on; a build with no release line gets this
  // message instead.
  if (!*builtin)
    return util::fail("this Zelkorin was built from source, so it has no release line to look for a newer release on");
  release::CheckLine line{std::move(**builtin), std::string(release::platform_key())};
  if (!update_url.empty()) line.line.server = std::string(update_url);
  return line;
}

std::optional<release::CheckLine> background_check_line(const config::EffectiveSettings& settings,
                                                        const util::Layout& layout, const util::Environment& env) {
  // Anything other than "background", or running under CI as `env` shows it, yields no line.
  if (config::get_text(settings, config::Key::SelfUpdateCheck) != "background" || util::is_ci(env)) return std::nullopt;
  auto line = release_line_for_checks(update_url(settings, layout).url);
  if (!line) return std::nullopt;
  return std::move(*line);
}

util::Result<std::optional<std::string>> check_now(const fs::path& path, const release::CheckLine& line,
                                                   const net::HttpClient& client, std::uint64_t now_ns) {
  // The release check takes whole seconds; the record keeps nanoseconds.
  auto found = release::check_latest_release(client, line, now_ns / 1'000'000'000);
  State state = load_state(path);
  // `same` is taken before registry and channel are overwritten with this line's.
  const bool same = same_target(state, line);
  state.checked_ns = now_ns;
  state.registry = line.line.server;
  state.channel = line.line.channel;
  std::optional<std::string> latest;
  if (found) {
    // A successful check that finds no release stores nothing as latest, clearing any earlier
    // version.
    if (*found) latest = (*found)->version;
    state.latest = latest;
    state.failed.reset();
  } else {
    // After a failure, the earlier version is kept only when it was found on this same server and
    // channel.
    if (!same) state.latest.reset();
    state.failed = found.error().message;
  }
  // The state is saved after both success and failure. A save failure is reported in place of the
  // check's own outcome.
  if (auto saved = save_state(path, std::move(state)); !saved)
    return util::fail(fmt::format("cannot record the check in {}: {}", util::os_to_string_lossy(path),
                                  util::error_text(saved.error())));
  if (!found) return tl::unexpected(found.error());
  return latest;
}

std::optional<std::string> newer_release(const State& state, const release::CheckLine& line, std::string_view version) {
  if (!same_target(state, line) || !state.latest) return std::nullopt;
  auto latest = util::parse_semver(*state.latest);
  auto own = util::parse_semver(version);
  // For example, "1.4.0" recorded against a running "1.3.2" gives "1.4.0". An equal or older
  // version, or either one failing to parse, gives nothing.
  if (!latest || !own || *latest <= *own) return std::nullopt;
  return state.latest;
}

void spawn_background_check(const config::EffectiveSettings& settings, const util::Layout& layout,
                            const util::Environment& env, const fs::path& program) {
  if (!background_check_line(settings, layout, env) || program.empty()) return;
  const fs::path path = state_path(layout);
  State state = load_state(path);
  const std::uint64_t now = util::now_unix_ns();
  // Uses the same daily rule as the notice, so a clock set back also makes the check due.
  if (!due(state.checked_ns, now)) return;
  // Marked before the start, so that a slow or failing check is not started
  // again by every build of the day.
  state.checked_ns = now;
  // When the mark cannot be saved, nothing starts, so a home that cannot be written never spawns
  // checks.
  if (!save_state(path, std::move(state))) return;
  auto log = proc::open_log(layout.home / "self-update.log");
  if (!log) return;
  auto command = resolve::hidden_command_args(program);
  // Whether the spawn succeeded is not looked at; nothing is printed either way.
  command.arg("self").arg("check").arg("--background");
  (void)proc::spawn_detached(command, log->get());
}

std::optional<std::string> show_update_notice(const config::EffectiveSettings& settings, const util::Layout& layout,
                                              const util::Environment& env, const fs::path& program) {
  auto line = background_check_line(settings, layout, env);
  if (!line) return std::nullopt;
  // The update command is worked out only inside print_notice_once, after a notice is found due.
  return print_notice_once(state_path(layout), *line, util::program_version(), util::now_unix_ns(),
                           [&] { return setup::update_command(layout.bin(), program); });
}

std::optional<std::string> print_notice_once(const fs::path& path, const release::CheckLine& line,
                                             std::string_view version, std::uint64_t now_ns,
                                             const UpdateCommand& update_command) {
  State state = load_state(path);
  auto newer = newer_release(state, line, version);
  // A notice needs a newer recorded release and a day since the last notice; the update command is
  // asked for only after both hold.
  if (!newer || !due(state.notified_ns, now_ns)) return std::nullopt;
  auto command = update_command();
  if (!command) return std::nullopt;
  state.notified_ns = now_ns;
  // The notice is shown only once its time is recorded, so a state that cannot be saved gives no
  // notice at all.
  if (!save_state(path, std::move(state))) return std::nullopt;
  return format_update_notice(*newer, version, *command);
}

std::string format_update_notice(std::string_view newer, std::string_view version, std::string_view command) {
  return fmt::format("Zelkorin {} is available (this is {}): run `{}` to update", newer, version, command);
}

}  // namespace selfupdate
