#pragma once
// The session record, `sessions/<id>.json`: what one Cargo command did, with
// its secrets hidden. Session writes it as its command ends; the analysis,
// the run listings and the worktree report read it back.
//
// Its members, in the order they are written:
//   schema_version  "1.0"
//   id, parent_session_id (text or null), state, started_wall_ns,
//   started_at, duration_ns
//   command         {family, name, alias_of, entry, argv_redacted,
//                    toolchain_override, manifest_path, targets, release,
//                    json_messages}
//   cwd, workspace_root (text or null), workspace_id
//   upstream        {path, canonical, toolchain, rule}
//   result          {exit_code, signal}: one of them is null
//   instrumented, events_in_parent, events_dir, cargo_messages_file
//   wrappers, policy, env          any value the session hands on
//   git_head (text or null), scenario (any value or null)
//   overhead        {preflight_ns, post_ns}
//   notes           [text]
//   machine         any value
// A member that is missing or of another type reads as absent (null, false,
// empty), so an older or damaged record never fails its reader.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace store {

struct SessionCommand {
  std::optional<std::string> family;
  std::optional<std::string> name;
  std::optional<std::string> alias_of;
  std::optional<std::string> entry;
  std::optional<std::vector<std::string>> argv_redacted;
  std::optional<std::string> toolchain_override;
  std::optional<std::string> manifest_path;
  std::optional<std::vector<std::string>> targets;
  bool release = false;
  bool json_messages = false;

  bool operator==(const SessionCommand&) const = default;
};

// The Cargo the command ran and the rule that chose its toolchain.
struct SessionUpstream {
  std::string path;
  std::string canonical;
  std::string toolchain;
  std::string rule;

  bool operator==(const SessionUpstream&) const = default;
};

struct SessionResult {
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;

  bool operator==(const SessionResult&) const = default;
};

// Time Zelkorin itself took before and after Cargo ran.
struct SessionOverhead {
  std::uint64_t preflight_ns = 0;
  std::uint64_t post_ns = 0;

  bool operator==(const SessionOverhead&) const = default;
};

struct SessionRecord {
  std::string schema_version = "1.0";
  std::string id;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> state;
  std::optional<std::uint64_t> started_wall_ns;
  std::optional<std::string> started_at;
  std::optional<std::uint64_t> duration_ns;
  std::optional<SessionCommand> command;
  std::optional<std::string> cwd;
  std::optional<std::string> workspace_root;
  std::string workspace_id;
  std::optional<SessionUpstream> upstream;
  SessionResult result;
  bool instrumented = false;
  bool events_in_parent = false;
  std::optional<std::string> events_dir;
  std::optional<std::string> cargo_messages_file;
  boost::json::value wrappers;
  boost::json::value policy;
  boost::json::value env;
  std::optional<std::string> git_head;
  boost::json::value scenario;
  std::optional<SessionOverhead> overhead;
  std::optional<std::vector<std::string>> notes;
  boost::json::value machine;

  // A session that ran its own instrumented build, not one whose events went
  // to a parent session.
  bool observed() const { return instrumented && !events_in_parent; }

  bool operator==(const SessionRecord&) const = default;
};

boost::json::object serialize(const SessionRecord& record);
SessionRecord parse_session_record(const boost::json::value& value);

}  // namespace store
