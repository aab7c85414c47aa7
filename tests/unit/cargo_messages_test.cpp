/*
 * Checks that session::parse_cargo_message cuts one line of Cargo's JSON output down to a compact
 * message of a kept kind, or refuses the line. A table of hand-written lines fixes the exact
 * reduced text for each kept kind and lists the refusals. A real `cargo test --no-run` over a
 * fixture project then checks every output line against its own full parse, member by member, and
 * counts the kinds seen.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "cargo_fixture.hpp"
#include "cargo_messages.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace {

using namespace testing_support;

TEST(CargoMessages, ReducedForms) {
  struct Case {
    std::string line;
    std::optional<std::string> want;  // compact JSON of the reduced message
  };
  // Kept forms: build-finished gains `success: null` when absent and accepts trailing spaces and a
  // carriage return; compiler-message keeps only `message.level`; compiler-artifact always has
  // eleven members in one order, null when absent, with `target` from `target.name` (a plain
  // string gives null) and `opt_level` and `test` from `profile`; build-script-executed keeps only
  // `out_dir` and `linked_libs`.
  const Case cases[] = {
      {R"({"reason":"build-finished","success":true})", R"({"reason":"build-finished","success":true})"},
      {R"({"reason":"build-finished"})", R"({"reason":"build-finished","success":null})"},
      {R"({"reason":"build-finished","success":false}  )"
       "\r",
       R"({"reason":"build-finished","success":false})"},
      {R"({"reason":"compiler-message","package_id":"p","message":{"level":"warning","rendered":"x"},"target":{}})",
       R"({"reason":"compiler-message","package_id":"p","level":"warning"})"},
      {R"({"reason":"compiler-artifact","package_id":"p","target":"lib","fresh":false,"filenames":["a","b"],"executable":null})",
       R"({"reason":"compiler-artifact","package_id":"p","target":null,"kind":null,"fresh":false,"features":null,)"
       R"("filenames":["a","b"],"executable":null,"manifest_path":null,"opt_level":null,"test":null})"},
      {R"({"reason":"compiler-artifact","profile":{"test":true,"opt_level":"3"},"target":{"kind":["lib"],"name":"x"},"package_id":"p"})",
       R"({"reason":"compiler-artifact","package_id":"p","target":"x","kind":["lib"],"fresh":null,"features":null,)"
       R"("filenames":null,"executable":null,"manifest_path":null,"opt_level":"3","test":true})"},
      {R"({"reason":"build-script-executed","package_id":"p","linked_libs":[],"linked_paths":[],"cfgs":[],"out_dir":"/o"})",
       R"({"reason":"build-script-executed","package_id":"p","out_dir":"/o","linked_libs":[]})"},
      {R"({ "reason":"build-finished","success":true})", std::nullopt},
      {R"({"reason")", std::nullopt},
      {R"({"reason":"build-finished-x","success":true})", std::nullopt},
      {R"({"reason":"build-finished","succ)", std::nullopt},
      {R"({"reason":"build-finished"} x)", std::nullopt},
      {R"({"reason":7})", std::nullopt},
      {R"({"reason":"timing-info","package_id":"p"})", std::nullopt},
      {"{\"reason\":\"build-finished\",\"x\":\"\xff\"}", std::nullopt},
  };
  // Refused lines: a space after the brace, truncation, trailing text, a non-string or unknown
  // reason, the unkept timing-info kind and a byte outside UTF-8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = session::parse_cargo_message(c.line);
    // Presence is checked first, so the dereferences below only run on kept lines.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->json, *c.want);
    // The object re-serialized must equal the stored text, and `reason()` must equal the `reason`
    // member read generically.
    EXPECT_EQ(boost::json::serialize(got->object()), *c.want);
    EXPECT_EQ(got->reason(), util::json_str_field(got->object(), "reason"));
  }
}

// Every JSON line of a real build with warnings, a build script and a test
// target: the four kept kinds are kept with their members, the rest dropped.
TEST(CargoMessages, RealBuild) {
  TempDir dir;
  write_files(dir.path(), warnings_only());
  auto build = run_cargo(dir.path(), rendered_args({"test", "--no-run"}));
  ASSERT_EQ(build.code, 0) << build.err;
  std::map<std::string, int> kept;
  std::size_t start = 0;
  // Splits stdout at each newline; any text after the last one is not examined.
  for (std::size_t lf; (lf = build.out.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = build.out.substr(start, lf - start);
    auto original = util::parse_json(line);
    ASSERT_TRUE(original) << line;
    auto message = session::parse_cargo_message(line);
    std::string reason = util::json_str_field(*original, "reason");
    ASSERT_TRUE(message) << "every line of this build is of a kept kind: " << line;
    ++kept[reason];
    auto object = message->object();
    EXPECT_EQ(object.begin()->key(), "reason");
    // Every kept kind except build-finished copies `package_id` unchanged.
    if (reason != "build-finished") {
      EXPECT_EQ(object.at("package_id"), original->at("package_id"));
    }
    if (reason == "compiler-message") {
      EXPECT_EQ(object.size(), 3u);
      EXPECT_EQ(object.at("level"), original->at("message").at("level"));
    } else if (reason == "compiler-artifact") {
      // Eleven members here too, with `target` flattened to the target's name and `test` read from
      // `profile`.
      EXPECT_EQ(object.size(), 11u);
      EXPECT_EQ(object.at("target"), original->at("target").at("name"));
      EXPECT_EQ(object.at("test"), original->at("profile").at("test"));
      EXPECT_EQ(object.at("filenames"), original->at("filenames"));
    } else if (reason == "build-script-executed") {
      EXPECT_EQ(object.at("out_dir"), original->at("out_dir"));
    }
  }
  // Exactly one build finish and one build-script run are expected; the other kinds are only
  // bounded from below.
  EXPECT_EQ(kept["build-finished"], 1);
  EXPECT_EQ(kept["build-script-executed"], 1);
  EXPECT_GE(kept["compiler-message"], 4);
  EXPECT_GE(kept["compiler-artifact"], 5);
}

}  // namespace
