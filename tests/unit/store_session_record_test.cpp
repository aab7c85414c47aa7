// The session record's one writer and its lenient reader.

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "store/session_record.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

// Every member that can hold a value gets one here except result.exit_code, events_in_parent and
// cargo_messages_file. The expected text below therefore shows each of the writer's members, with
// those three in their default form.
store::SessionRecord full_record() {
  store::SessionRecord record;
  record.id = "01JABCDEFGHJKMNPQRSTVWXYZ0";
  record.parent_session_id = "01JPARENT";
  record.state = "completed";
  record.started_wall_ns = 1'700'000'000'000'000'000;
  record.started_at = "2023-11-14T22:13:20.000000000Z";
  record.duration_ns = 42;
  // The SessionCommand fields are positional and line up with the expected command object: family,
  // name, alias_of (left empty, so written null), entry, argv_redacted, toolchain_override,
  // manifest_path, targets, release, json_messages.
  record.command = store::SessionCommand{"build",
                                         "build",
                                         std::nullopt,
                                         "zelko",
                                         std::vector<std::string>{"cargo", "build"},
                                         "nightly",
                                         "$WORKSPACE/Cargo.toml",
                                         std::vector<std::string>{"x86_64-unknown-linux-gnu"},
                                         true,
                                         false};
  record.cwd = "/w";
  record.workspace_root = "/w";
  record.workspace_id = "0123456789abcdef";
  // Also positional: path, canonical, toolchain and rule, in the order the upstream object is
  // written.
  record.upstream = store::SessionUpstream{"/tc/bin/cargo", "/tc/bin/cargo", "stable", "default"};
  // Only the signal is set, so the written result shows exit_code null beside signal 15.
  record.result.signal = 15;
  record.instrumented = true;
  record.events_dir = "/h/events/1";
  record.wrappers = json::object{{"rustc", "sccache"}};
  record.policy = json::object{{"cache", json::object{{"sccache_active", true}}}};
  record.env = json::object{{"digest", "d"}};
  record.git_head = "abc";
  record.scenario = json::object{{"name", "no-change"}};
  // The two counts come out as preflight_ns 3 and post_ns 4.
  record.overhead = store::SessionOverhead{3, 4};
  record.notes = std::vector<std::string>{"a note"};
  record.machine = json::object{{"class", "c8"}};
  return record;
}

// The members in the order the file has always had them; a reader of the file
// outside this program (and the report, which repeats some) depends on it.
TEST(SessionRecord, WritesItsMembersInOrderAndReadsThemBack) {
  const auto record = full_record();
  // The compact text is compared byte for byte, so a reordered member, a renamed key or a dropped
  // null fails here. schema_version "1.0" leads the object although the record sets no version.
  EXPECT_EQ(
      util::json_compact(store::serialize(record)),
      R"({"schema_version":"1.0","id":"01JABCDEFGHJKMNPQRSTVWXYZ0","parent_session_id":"01JPARENT",)"
      R"("state":"completed","started_wall_ns":1700000000000000000,"started_at":"2023-11-14T22:13:20.000000000Z",)"
      R"("duration_ns":42,"command":{"family":"build","name":"build","alias_of":null,"entry":"zelko",)"
      R"("argv_redacted":["cargo","build"],"toolchain_override":"nightly",)"
      R"("manifest_path":"$WORKSPACE/Cargo.toml","targets":["x86_64-unknown-linux-gnu"],"release":true,)"
      R"("json_messages":false},"cwd":"/w","workspace_root":"/w","workspace_id":"0123456789abcdef",)"
      R"("upstream":{"path":"/tc/bin/cargo","canonical":"/tc/bin/cargo","toolchain":"stable","rule":"default"},)"
      R"("result":{"exit_code":null,"signal":15},"instrumented":true,"events_in_parent":false,)"
      R"("events_dir":"/h/events/1","cargo_messages_file":null,"wrappers":{"rustc":"sccache"},)"
      R"("policy":{"cache":{"sccache_active":true}},"env":{"digest":"d"},"git_head":"abc",)"
      R"("scenario":{"name":"no-change"},"overhead":{"preflight_ns":3,"post_ns":4},"notes":["a note"],)"
      R"("machine":{"class":"c8"}})");
  // The round trip on the in-memory value needs parse to restore every member serialize wrote,
  // with the written nulls read back as absent optionals.
  EXPECT_TRUE(store::parse_session_record(store::serialize(record)) == record);
  // Through the text, as a reader in another process gets it.
  EXPECT_TRUE(store::parse_session_record(json::parse(util::json_compact(store::serialize(record)))) == record);
}

// Older and damaged records: whatever a member holds, the reader gets a
// value, and what it cannot read is absent rather than made up.
TEST(SessionRecord, ReadsDamagedAndOlderRecordsLeniently) {
  // Each case has a name for SCOPED_TRACE, raw JSON text, and a check run on the record parsed
  // from it.
  struct Case {
    const char* name;
    const char* text;
    std::function<void(const store::SessionRecord&)> check;
  };
  const Case cases[] = {
      {"no object", "null",
       [](const auto& r) {
         // A top-level null gives a default record: empty id, no command, no duration, and policy
         // a JSON null.
         EXPECT_TRUE(r.id.empty());
         EXPECT_FALSE(r.command);
         EXPECT_FALSE(r.duration_ns);
         EXPECT_TRUE(r.policy.is_null());
       }},
      {"an array", "[1,2]", [](const auto& r) { EXPECT_FALSE(r.observed()); }},
      {"older record without the later members", R"({"id":"R","state":"completed","duration_ns":5})",
       [](const auto& r) {
         EXPECT_EQ(r.id, "R");
         // duration_ns holds an unsigned count, so the 5 is compared as 5u.
         EXPECT_EQ(r.duration_ns, 5u);
         EXPECT_FALSE(r.started_wall_ns);
         EXPECT_FALSE(r.upstream);
         EXPECT_FALSE(r.overhead);
         EXPECT_FALSE(r.notes);
         // An absent optional is still written, as null, so the written member set does not depend
         // on what was read.
         EXPECT_EQ(json::serialize(store::serialize(r).at("upstream")), "null");
         EXPECT_EQ(json::serialize(store::serialize(r).at("notes")), "null");
       }},
      {"flags that are no booleans", R"({"instrumented":"true","events_in_parent":1,"command":{"release":"true"}})",
       [](const auto& r) {
         // Neither the string "true" nor the number 1 is a boolean, so both flags read as false
         // instead of being coerced.
         EXPECT_FALSE(r.instrumented);
         EXPECT_FALSE(r.events_in_parent);
         ASSERT_TRUE(r.command);
         // The command is present because its value was an object; only its wrongly typed flag
         // falls back to false.
         EXPECT_FALSE(r.command->release);
       }},
      {"numbers that are no counts",
       R"({"started_wall_ns":-1,"duration_ns":1.5,"result":{"exit_code":"0","signal":9}})",
       [](const auto& r) {
         // Counts must be non-negative integers, so -1 and 1.5 are dropped, and so is the quoted
         // exit code "0". The integer signal 9 beside it is kept.
         EXPECT_FALSE(r.started_wall_ns);
         EXPECT_FALSE(r.duration_ns);
         EXPECT_FALSE(r.result.exit_code);
         EXPECT_EQ(r.result.signal, 9);
       }},
      {"texts that are no texts", R"({"id":7,"events_dir":{},"workspace_root":null,"git_head":false})",
       [](const auto& r) {
         // id is a plain string, so a non-string leaves it empty. The three optional texts become
         // absent, and a JSON null counts as absent too.
         EXPECT_TRUE(r.id.empty());
         EXPECT_FALSE(r.events_dir);
         EXPECT_FALSE(r.workspace_root);
         EXPECT_FALSE(r.git_head);
       }},
      {"sub-objects of another shape", R"({"command":[],"upstream":"cargo","overhead":3,"result":null})",
       [](const auto& r) {
         // A sub-object of the wrong JSON type is absent as a whole. result is not optional, so a
         // null result only leaves its members unset.
         EXPECT_FALSE(r.command);
         EXPECT_FALSE(r.upstream);
         EXPECT_FALSE(r.overhead);
         EXPECT_FALSE(r.result.exit_code);
       }},
      {"lists with strays", R"({"command":{"argv_redacted":["cargo",1,null,"build"],"targets":"x"},"notes":[{}]})",
       [](const auto& r) {
         ASSERT_TRUE(r.command);
         // Non-string elements are skipped and the strings keep their order. A targets value that
         // is not an array is absent, not a one-element list.
         EXPECT_EQ(r.command->argv_redacted, (std::vector<std::string>{"cargo", "build"}));
         EXPECT_FALSE(r.command->targets);
         // notes was an array, so it is present but empty once its only element, an object, is
         // dropped.
         EXPECT_EQ(r.notes, std::vector<std::string>{});
       }},
      {"members kept as given", R"({"policy":[1],"scenario":"s","machine":2,"wrappers":null})",
       [](const auto& r) {
         // policy, scenario, machine and wrappers are kept as raw JSON of any type, so an array, a
         // string and a number come back unchanged.
         EXPECT_EQ(json::serialize(r.policy), "[1]");
         EXPECT_EQ(r.scenario, json::value("s"));
         EXPECT_EQ(r.machine, json::value(2));
         EXPECT_TRUE(r.wrappers.is_null());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every input here is valid JSON; the leniency under test concerns shapes and types, not
    // syntax.
    c.check(store::parse_session_record(json::parse(c.text)));
  }
}

}  // namespace
