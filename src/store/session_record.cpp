/*
 * Converts session records to and from Boost.JSON objects. serialize writes every member, and the
 * nested command, upstream, result and overhead become sub-objects with empty optionals written as
 * null. parse_session_record starts from a default-constructed record and fills each member
 * through the util field helpers. A nested struct is rebuilt only when its member is present and
 * is an object, which object_member checks; otherwise its optional stays empty. Each nested struct
 * has a serialize overload and a matching parse_ function in the anonymous namespace, and their
 * keys must stay in step.
 */
#include "store/session_record.hpp"

#include "util/json_fields.hpp"

namespace store {
namespace {

namespace json = boost::json;

// Optional texts and text lists go through text_or_null and texts_or_null, so an empty optional is
// stored as JSON null; the two flags are always written as plain booleans.
json::object serialize(const SessionCommand& command) {
  json::object object;
  object["family"] = util::text_or_null(command.family);
  object["name"] = util::text_or_null(command.name);
  object["alias_of"] = util::text_or_null(command.alias_of);
  object["entry"] = util::text_or_null(command.entry);
  object["argv_redacted"] = util::texts_or_null(command.argv_redacted);
  object["toolchain_override"] = util::text_or_null(command.toolchain_override);
  object["manifest_path"] = util::text_or_null(command.manifest_path);
  object["targets"] = util::texts_or_null(command.targets);
  object["release"] = command.release;
  object["json_messages"] = command.json_messages;
  return object;
}

// Reads back the same keys serialize writes; renaming a key on one side only would silently drop
// that field on the next read.
SessionCommand parse_command(const json::object& object) {
  SessionCommand command;
  command.family = util::optional_text(object.if_contains("family"));
  command.name = util::optional_text(object.if_contains("name"));
  command.alias_of = util::optional_text(object.if_contains("alias_of"));
  command.entry = util::optional_text(object.if_contains("entry"));
  command.argv_redacted = util::optional_texts(object.if_contains("argv_redacted"));
  command.toolchain_override = util::optional_text(object.if_contains("toolchain_override"));
  command.manifest_path = util::optional_text(object.if_contains("manifest_path"));
  command.targets = util::optional_texts(object.if_contains("targets"));
  // The flags are read through is_true and not copied as JSON, so the struct always ends up with a
  // real bool.
  command.release = util::is_true(object, "release");
  command.json_messages = util::is_true(object, "json_messages");
  return command;
}

// An empty upstream becomes null rather than a missing key, so the record always carries an
// "upstream" member; object_member later turns that null back into an empty optional.
json::value serialize(const std::optional<SessionUpstream>& upstream) {
  if (!upstream) return nullptr;
  return json::object{{"path", upstream->path},
                      {"canonical", upstream->canonical},
                      {"toolchain", upstream->toolchain},
                      {"rule", upstream->rule}};
}

// The presence of the upstream object alone decides that the record has an upstream; each of its
// four strings is then read independently through text_or_empty.
SessionUpstream parse_upstream(const json::object& object) {
  return {util::text_or_empty(object, "path"), util::text_or_empty(object, "canonical"),
          util::text_or_empty(object, "toolchain"), util::text_or_empty(object, "rule")};
}

json::value serialize(const std::optional<SessionOverhead>& overhead) {
  if (!overhead) return nullptr;
  return json::object{{"preflight_ns", overhead->preflight_ns}, {"post_ns", overhead->post_ns}};
}

// A count that unsigned_member does not yield reads as 0, so a partial overhead object still gives
// a full SessionOverhead.
SessionOverhead parse_overhead(const json::object& object) {
  return {util::unsigned_member(object, "preflight_ns").value_or(0),
          util::unsigned_member(object, "post_ns").value_or(0)};
}

// Returns null both when the member is missing and when it holds a non-object, so callers need
// only one test before parsing a nested struct.
const json::object* object_member(const json::object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value ? value->if_object() : nullptr;
}

}  // namespace

json::object serialize(const SessionRecord& record) {
  json::object object;
  object["schema_version"] = record.schema_version;
  object["id"] = record.id;
  object["parent_session_id"] = util::text_or_null(record.parent_session_id);
  object["state"] = util::text_or_null(record.state);
  object["started_wall_ns"] = util::number_or_null(record.started_wall_ns);
  object["started_at"] = util::text_or_null(record.started_at);
  object["duration_ns"] = util::number_or_null(record.duration_ns);
  // The ternary needs both arms as json::value, because serialize(command) returns an object and
  // nullptr is not one.
  object["command"] = record.command ? json::value(serialize(*record.command)) : json::value(nullptr);
  object["cwd"] = util::text_or_null(record.cwd);
  object["workspace_root"] = util::text_or_null(record.workspace_root);
  object["workspace_id"] = record.workspace_id;
  object["upstream"] = serialize(record.upstream);
  // The result is always written as an object, even when both codes are empty, so readers find two
  // possibly-null members in it.
  object["result"] = json::object{{"exit_code", util::number_or_null(record.result.exit_code)},
                                  {"signal", util::number_or_null(record.result.signal)}};
  object["instrumented"] = record.instrumented;
  object["events_in_parent"] = record.events_in_parent;
  object["events_dir"] = util::text_or_null(record.events_dir);
  object["cargo_messages_file"] = util::text_or_null(record.cargo_messages_file);
  // wrappers, policy, env, scenario and machine are held as JSON values and written unchanged;
  // parse_session_record copies them back with member_copy.
  object["wrappers"] = record.wrappers;
  object["policy"] = record.policy;
  object["env"] = record.env;
  object["git_head"] = util::text_or_null(record.git_head);
  object["scenario"] = record.scenario;
  object["overhead"] = serialize(record.overhead);
  object["notes"] = util::texts_or_null(record.notes);
  object["machine"] = record.machine;
  return object;
}

SessionRecord parse_session_record(const json::value& value) {
  SessionRecord record;
  const auto* object = value.if_object();
  // A top-level value that is not an object yields the defaults: schema_version "1.0", empty id
  // and workspace_id, and every optional empty.
  if (!object) return record;
  // schema_version is replaced only when a text is found, so a record without one keeps the
  // default "1.0".
  if (auto version = util::optional_text(object->if_contains("schema_version"))) record.schema_version = *version;
  record.id = util::text_or_empty(*object, "id");
  record.parent_session_id = util::optional_text(object->if_contains("parent_session_id"));
  record.state = util::optional_text(object->if_contains("state"));
  record.started_wall_ns = util::unsigned_member(*object, "started_wall_ns");
  record.started_at = util::optional_text(object->if_contains("started_at"));
  record.duration_ns = util::unsigned_member(*object, "duration_ns");
  // command stays empty unless "command" is an object; a null written for an empty command reads
  // back as empty.
  if (const auto* command = object_member(*object, "command")) record.command = parse_command(*command);
  record.cwd = util::optional_text(object->if_contains("cwd"));
  record.workspace_root = util::optional_text(object->if_contains("workspace_root"));
  record.workspace_id = util::text_or_empty(*object, "workspace_id");
  if (const auto* upstream = object_member(*object, "upstream")) record.upstream = parse_upstream(*upstream);
  // When "result" is missing or not an object, both exit_code and signal stay empty.
  if (const auto* result = object_member(*object, "result")) {
    record.result.exit_code = util::signed_of(result->if_contains("exit_code"));
    record.result.signal = util::signed_of(result->if_contains("signal"));
  }
  record.instrumented = util::is_true(*object, "instrumented");
  record.events_in_parent = util::is_true(*object, "events_in_parent");
  record.events_dir = util::optional_text(object->if_contains("events_dir"));
  record.cargo_messages_file = util::optional_text(object->if_contains("cargo_messages_file"));
  // Opaque members are copied as JSON through member_copy, which keeps them out of this file's
  // schema.
  record.wrappers = util::member_copy(*object, "wrappers");
  record.policy = util::member_copy(*object, "policy");
  record.env = util::member_copy(*object, "env");
  record.git_head = util::optional_text(object->if_contains("git_head"));
  record.scenario = util::member_copy(*object, "scenario");
  if (const auto* overhead = object_member(*object, "overhead")) record.overhead = parse_overhead(*overhead);
  record.notes = util::optional_texts(object->if_contains("notes"));
  record.machine = util::member_copy(*object, "machine");
  return record;
}

}  // namespace store
