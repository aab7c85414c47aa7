// The self-update state, the newer-release comparison and the daily notice.

#include <gtest/gtest.h>

#include "net/net.hpp"
#include "selfupdate.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"

namespace {

using namespace testing_support;
using selfupdate::State;

release::CheckLine line_of(std::string server = "https://r.example", std::string channel = "release") {
  return {{std::move(server), std::move(channel), "prod", {}, {}}, "linux-x86_64"};
}

State recorded(std::optional<std::string> latest, std::uint64_t notified_ns = 0) {
  return {1, 5, "https://r.example", "release", std::move(latest), std::nullopt, notified_ns};
}

TEST(SelfUpdateState, WrittenInOrderAndReadBack) {
  TempDir dir;
  const auto path = dir / "self-update.json";
  State state = recorded("1.2.0", 7);
  state.format = 0;  // written as 1 whatever it held
  ASSERT_TRUE(selfupdate::save_state(path, state));
  EXPECT_EQ(platform::read_file(path).value_or(""),
            "{\n  \"format\": 1,\n  \"checked_ns\": 5,\n  \"registry\": \"https://r.example\",\n  \"channel\": "
            "\"release\",\n  \"latest\": \"1.2.0\",\n  \"failed\": null,\n  \"notified_ns\": 7\n}\n");
  State read = selfupdate::load_state(path);
  EXPECT_EQ(read.format, 1u);
  EXPECT_EQ(read.latest, "1.2.0");
  EXPECT_EQ(read.notified_ns, 7u);
}

TEST(SelfUpdateState, AnythingElseIsTheEmptyState) {
  TempDir dir;
  const auto path = dir / "self-update.json";
  const std::string good = R"("checked_ns":5,"registry":"r","channel":"c","latest":null,"notified_ns":0)";
  for (const std::string& text :
       {std::string("not json"), std::string("[]"), R"({"format":2,)" + good + "}",
        std::string(R"({"format":1,"checked_ns":5,"registry":"r","channel":"c"})"),
        R"({"format":1,"checked_ns":"5",)" + good.substr(good.find("\"registry")) + "}",
        R"({"format":1,)" + good + R"(,"failed":3})",
        // A member given twice, with the same value or another.
        R"({"format":1,)" + good + R"(,"checked_ns":5})", R"({"format":1,"latest":"9.0.0",)" + good + "}"}) {
    ASSERT_TRUE(util::write_bytes(path, text));
    State state = selfupdate::load_state(path);
    EXPECT_EQ(state.format, 0u) << text;
    EXPECT_EQ(state.checked_ns, 0u) << text;
  }
  ASSERT_TRUE(util::write_bytes(path, R"({"format":1,)" + good + "}"));
  EXPECT_EQ(selfupdate::load_state(path).format, 1u);
}

TEST(SelfUpdateState, NewerOnlyForTheSameServerAndChannel) {
  struct Case {
    std::optional<std::string> latest;
    release::CheckLine line;
    std::optional<std::string> newer;
  };
  const std::vector<Case> cases = {
      {"1.0.1", line_of(), "1.0.1"},
      {"1.0.0", line_of(), std::nullopt},
      {"0.9.0", line_of(), std::nullopt},
      {"1.0.0-beta.1", line_of(), std::nullopt},
      {"not a version", line_of(), std::nullopt},
      {std::nullopt, line_of(), std::nullopt},
      {"2.0.0", line_of("https://other.example"), std::nullopt},
      {"2.0.0", line_of("https://r.example", "beta"), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(selfupdate::newer_release(recorded(c.latest), c.line, "1.0.0"), c.newer) << c.latest.value_or("none");
}

TEST(SelfUpdateState, TheNoticeComesOnceADay) {
  TempDir dir;
  const auto path = dir / "self-update.json";
  const std::uint64_t day = selfupdate::kDayNs, t = 10 * day;
  auto command = [] { return util::Result<std::string>("zelko self update"); };
  ASSERT_TRUE(selfupdate::save_state(path, recorded("2.0.0")));
  auto notice = selfupdate::print_notice_once(path, line_of(), "1.0.0", t, command);
  EXPECT_EQ(notice, "Zelkorin 2.0.0 is available (this is 1.0.0): run `zelko self update` to update");
  EXPECT_EQ(selfupdate::load_state(path).notified_ns, t);
  EXPECT_FALSE(selfupdate::print_notice_once(path, line_of(), "1.0.0", t + day - 1, command));
  EXPECT_TRUE(selfupdate::print_notice_once(path, line_of(), "1.0.0", t + day, command));
  // The clock set back: due at once.
  EXPECT_TRUE(selfupdate::print_notice_once(path, line_of(), "1.0.0", t, command));
  // No update command, or nothing newer: no notice, nothing recorded.
  ASSERT_TRUE(selfupdate::save_state(path, recorded("2.0.0")));
  EXPECT_FALSE(selfupdate::print_notice_once(path, line_of(), "1.0.0", t,
                                             [] { return util::Result<std::string>(util::fail("managed")); }));
  EXPECT_FALSE(selfupdate::print_notice_once(path, line_of(), "2.0.0", t, command));
  EXPECT_EQ(selfupdate::load_state(path).notified_ns, 0u);
  // A notified mark near the end of time does not wrap round.
  ASSERT_TRUE(selfupdate::save_state(path, recorded("2.0.0", UINT64_MAX - 1)));
  EXPECT_FALSE(selfupdate::print_notice_once(path, line_of(), "1.0.0", UINT64_MAX - 1, command));
}

// A failed check keeps what is known of the same server, and forgets what
// was found on another.
TEST(SelfUpdateState, AFailedCheckIsRecorded) {
  TempDir dir;
  const auto path = dir / "self-update.json";
  const auto client = net::agent_with_timeout(std::chrono::seconds(2));
  for (const auto& [server, kept] :
       std::vector<std::pair<std::string, bool>>{{"https://127.0.0.1:1", true}, {"https://127.0.0.1:2", false}}) {
    State before = recorded("2.0.0", 3);
    before.registry = "https://127.0.0.1:1";
    ASSERT_TRUE(selfupdate::save_state(path, before));
    auto line = line_of(server);
    line.line.signing_root_keys = line.line.charter_root_keys = {"bad"};
    auto checked = selfupdate::check_now(path, line, client, 42);
    ASSERT_FALSE(checked);
    State after = selfupdate::load_state(path);
    EXPECT_EQ(after.failed, checked.error().message);
    EXPECT_EQ(after.latest.has_value(), kept) << server;
    EXPECT_EQ(after.checked_ns, 42u);
    EXPECT_EQ(after.registry, server);
    EXPECT_EQ(after.notified_ns, 3u);
  }
  // A state that cannot be written is the check's failure.
  ASSERT_TRUE(util::write_bytes(dir / "file", "x"));
  auto checked = selfupdate::check_now(dir / "file" / "self-update.json", line_of(), client, 42);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message.starts_with("cannot record the check in ")) << checked.error().message;
}

// The state keeps the server without its user information; one written
// with it still matches that server, and the next save drops it.
TEST(SelfUpdateState, KeepsNoPasswordAndMatchesAStateThatDid) {
  TempDir dir;
  const auto path = dir / "self-update.json";
  const std::string given = "https://u:s3cr3t@127.0.0.1:1", shown = "https://<redacted>@127.0.0.1:1";
  ASSERT_TRUE(util::write_bytes(path, R"({"format":1,"checked_ns":5,"registry":")" + given +
                                          R"(","channel":"release","latest":"2.0.0","failed":null,"notified_ns":0})"));
  auto line = line_of(given);
  EXPECT_EQ(selfupdate::newer_release(selfupdate::load_state(path), line, "1.0.0"), "2.0.0");
  EXPECT_EQ(selfupdate::newer_release(selfupdate::load_state(path), line_of(shown), "1.0.0"), "2.0.0");
  // A failed check of that server keeps what was found there.
  line.line.signing_root_keys = line.line.charter_root_keys = {"bad"};
  ASSERT_FALSE(selfupdate::check_now(path, line, net::agent_with_timeout(std::chrono::seconds(2)), 42));
  EXPECT_EQ(platform::read_file(path).value_or("").find("s3cr3t"), std::string::npos);
  State after = selfupdate::load_state(path);
  EXPECT_EQ(after.registry, shown);
  EXPECT_EQ(after.latest, "2.0.0");
  EXPECT_EQ(selfupdate::newer_release(after, line, "1.0.0"), "2.0.0");
  // Another server is another state.
  EXPECT_FALSE(selfupdate::newer_release(after, line_of("https://u:s3cr3t@127.0.0.1:2"), "1.0.0"));
}

}  // namespace
