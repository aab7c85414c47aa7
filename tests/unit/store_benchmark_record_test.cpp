// The benchmark record's one writer and its lenient reader.

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "store/benchmark_record.hpp"
#include "util/json.hpp"

namespace {

namespace json = boost::json;

// Sets every member, with some nulls placed in optional slots, so one record covers both the
// present and the null form of each field.
store::BenchmarkRecord full_record() {
  store::BenchmarkRecord record;
  record.id = "01JF0";
  record.state = "invalid";
  record.failure = "no valid measured run";
  record.scenario = store::BenchmarkScenarioRecord{"small-edit", "warm", "default", {"a=1"}, {"RUSTFLAGS"}};
  record.command = std::vector<std::string>{"cargo", "build"};
  record.build_directory = "/w/target/zelko-bench/small-edit-default";
  record.requested = store::BenchmarkRequest{3, 1, std::nullopt};
  record.runs = {
      {"01JF0A", "prime", 1, 83, 0, std::nullopt, true, std::nullopt},
      {std::nullopt, "measured", 2, std::nullopt, std::nullopt, 9, false, "cargo was terminated by signal 9"}};
  record.samples_valid = 0;
  record.samples_discarded = 2;
  // Excluded runs hold raw JSON values; nullptr is written as null.
  record.excluded_heterogeneous = {{"R", "1.2", nullptr}};
  record.mutation = store::BenchmarkMutation{"/w/src/lib.rs", false, "gone"};
  record.summary = json::object{{"kind", "benchmark"}};
  return record;
}

TEST(BenchmarkRecord, WritesItsMembersInOrderAndReadsThemBack) {
  const auto record = full_record();
  // The expected text fixes member order. schema_version and kind are written although the record
  // does not set them.
  EXPECT_EQ(util::json_compact(store::serialize(record)),
            R"({"schema_version":"1.0","id":"01JF0","kind":"benchmark","state":"invalid",)"
            R"("failure":"no valid measured run","scenario":{"name":"small-edit","cache_state":"warm",)"
            R"("label":"default","overlays":["a=1"],"env":["RUSTFLAGS"]},"command":["cargo","build"],)"
            R"("build_directory":"/w/target/zelko-bench/small-edit-default",)"
            R"("requested":{"repetitions":3,"warmups":1,"timeout_ns":null},)"
            R"("runs":[{"run_id":"01JF0A","phase":"prime","iteration":1,"wall_time_ns":83,"exit_code":0,)"
            R"("signal":null,"valid":true,"invalid_reason":null},{"run_id":null,"phase":"measured","iteration":2,)"
            R"("wall_time_ns":null,"exit_code":null,"signal":9,"valid":false,)"
            R"("invalid_reason":"cargo was terminated by signal 9"}],"samples_valid":0,"samples_discarded":2,)"
            R"("excluded_heterogeneous":[{"run_id":"R","rustc_version":"1.2","machine_class":null}],)"
            R"("mutation":{"file":"/w/src/lib.rs","restored":false,"restore_error":"gone"},)"
            R"("summary":{"kind":"benchmark"}})");
  // Reading back both the value and its compact text must give a record equal to the original.
  EXPECT_TRUE(store::parse_benchmark_record(store::serialize(record)) == record);
  EXPECT_TRUE(store::parse_benchmark_record(json::parse(util::json_compact(store::serialize(record)))) == record);
}

TEST(BenchmarkRecord, ReadsDamagedAndOlderRecordsLeniently) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(const store::BenchmarkRecord&)> check;
  };
  const Case cases[] = {
      {"no object", "\"x\"",
       [](const auto& r) {
         EXPECT_TRUE(r.id.empty());
         EXPECT_TRUE(r.runs.empty());
         EXPECT_TRUE(r.summary.is_null());
       }},
      {"members of another type",
       R"({"id":1,"state":null,"failure":3,"command":"cargo build","runs":{},"samples_valid":-1,)"
       R"("samples_discarded":1.5,"mutation":[],"scenario":"s","requested":7})",
       [](const auto& r) {
         EXPECT_TRUE(r.id.empty());
         EXPECT_TRUE(r.state.empty());
         EXPECT_FALSE(r.failure);
         EXPECT_FALSE(r.command);
         EXPECT_TRUE(r.runs.empty());
         EXPECT_FALSE(r.samples_valid);
         EXPECT_FALSE(r.samples_discarded);
         EXPECT_FALSE(r.mutation);
         EXPECT_FALSE(r.scenario);
         EXPECT_FALSE(r.requested);
       }},
      {"samples with strays",
       R"({"runs":[null,{"phase":"measured","iteration":"2","wall_time_ns":-5,"exit_code":101,"valid":"true"}]})",
       [](const auto& r) {
         ASSERT_EQ(r.runs.size(), 2u);
         EXPECT_TRUE(r.runs[0] == store::BenchmarkSample{});
         EXPECT_EQ(r.runs[1].phase, "measured");
         EXPECT_FALSE(r.runs[1].iteration);
         EXPECT_FALSE(r.runs[1].wall_time_ns);
         EXPECT_EQ(r.runs[1].exit_code, 101);
         EXPECT_FALSE(r.runs[1].valid);
       }},
      {"an edit whose restore is not true", R"({"mutation":{"file":"src/lib.rs","restored":"true"}})",
       [](const auto& r) {
         ASSERT_TRUE(r.mutation);
         EXPECT_EQ(r.mutation->file, "src/lib.rs");
         EXPECT_FALSE(r.mutation->restored);
         EXPECT_FALSE(r.mutation->restore_error);
       }},
      {"excluded runs keep what they hold", R"({"excluded_heterogeneous":[{"run_id":5},"x"]})",
       [](const auto& r) {
         ASSERT_EQ(r.excluded_heterogeneous.size(), 2u);
         EXPECT_EQ(r.excluded_heterogeneous[0].run_id, json::value(5));
         EXPECT_TRUE(r.excluded_heterogeneous[0].machine_class.is_null());
         EXPECT_TRUE(r.excluded_heterogeneous[1].run_id.is_null());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(store::parse_benchmark_record(json::parse(c.text)));
  }
}

}  // namespace
