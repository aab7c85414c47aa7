#include "util/json.hpp"

#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using testing_support::TempDir;

TEST(JsonRecords, ForgivingReads) {
  TempDir dir;
  struct Case {
    const char* content;
    bool readable;
  } cases[] = {
      {"{\"a\": 1} word", false}, {"{\"a\": 1}\n\n \t\r\n", true}, {"", false},
      {"\xEF\xBB\xBF{\"a\": 1}", false}, {"{\"a\": ", false}, {"[1, 2]", true},
  };
  for (const auto& c : cases) {
    auto file = dir / "r.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(util::read_json_file(file).has_value(), c.readable) << c.content;
  }
  EXPECT_FALSE(util::read_json_file(dir / "missing.json"));
}

TEST(JsonRecords, FieldAccessors) {
  auto v = *util::parse_json(R"({"s": "x", "n": 18446744073709551615, "neg": -1, "f": 1.5, "o": {"p": {"q": 3}}})");
  EXPECT_EQ(util::json_str_field(v, "s"), "x");
  EXPECT_EQ(util::json_str_field(v, "n"), "");
  EXPECT_EQ(util::json_str_field(boost::json::value(3), "s"), "");
  EXPECT_EQ(util::json_u64_field(v, "n"), 18446744073709551615ull);
  EXPECT_EQ(util::json_u64_field(v, "neg"), std::nullopt);
  EXPECT_EQ(util::json_u64_field(v, "f"), std::nullopt);
  ASSERT_NE(util::json_path(v, "o.p.q"), nullptr);
  EXPECT_EQ(util::json_path(v, "o.p.q")->as_int64(), 3);
  EXPECT_EQ(util::json_path(v, "o..q"), nullptr);
  EXPECT_EQ(util::json_path(v, "o.x"), nullptr);
  // Unsigned 64-bit values survive a write and a read.
  EXPECT_EQ(util::json_pretty(v).find("18446744073709551615") != std::string::npos, true);
}

TEST(JsonPrinter, NestedLayoutAndEscapes) {
  boost::json::value v = {{"list", boost::json::array{1, "two", nullptr}},
                          {"empty", boost::json::array{}},
                          {"obj", boost::json::object{{"k", true}}},
                          {"esc", "a\"b\\c\n\x01"}};
  EXPECT_EQ(util::json_pretty(v),
            "{\n  \"list\": [\n    1,\n    \"two\",\n    null\n  ],\n  \"empty\": [],\n"
            "  \"obj\": {\n    \"k\": true\n  },\n  \"esc\": \"a\\\"b\\\\c\\n\\u0001\"\n}");
  EXPECT_EQ(util::json_compact(boost::json::object{{"a", 1}}), "{\"a\":1}");
}

}  // namespace
