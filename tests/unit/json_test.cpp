/*
 * Exercises the util JSON helpers: lenient file reads, loose field accessors, typed member reads
 * that fail with an error naming the member, numeric equality across spellings, parse errors, and
 * the pretty and compact printers. Each test builds values either by parsing a literal with
 * parse_json or by constructing boost::json values directly. It then checks them against a table
 * of cases whose failure output names the case. Tests share no state; a TempDir lives only inside
 * the test that makes it.
 */
#include "util/json.hpp"
#include "util/json_fields.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support.hpp"

namespace {

using testing_support::TempDir;

// Trailing whitespace after a value is accepted and a top-level array is readable. Trailing words,
// an empty file, a leading UTF-8 byte order mark and a truncated object all make the read return
// no value, and so does a missing file.
TEST(JsonRecords, ForgivingReads) {
  TempDir dir;
  struct Case {
    const char* content;
    bool readable;
  } cases[] = {
      {"{\"a\": 1} word", false},
      {"{\"a\": 1}\n\n \t\r\n", true},
      {"", false},
      {"\xEF\xBB\xBF{\"a\": 1}", false},
      {"{\"a\": ", false},
      {"[1, 2]", true},
  };
  for (const auto& c : cases) {
    auto file = dir / "r.json";
    // Binary mode with trunc rewrites the same path for each case, so nothing from an earlier case
    // survives and no line endings are translated. The temporary stream is closed at the end of
    // the statement, before the read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(util::read_json_file(file).has_value(), c.readable) << c.content;
  }
  EXPECT_FALSE(util::read_json_file(dir / "missing.json"));
}

TEST(JsonRecords, FieldAccessors) {
  // "n" is 2^64-1, which fits u64 but not int64. "neg" and "f" check that the u64 accessor refuses
  // negative and fractional numbers rather than converting them.
  auto v = *util::parse_json(R"({"s": "x", "n": 18446744073709551615, "neg": -1, "f": 1.5, "o": {"p": {"q": 3}}})");
  EXPECT_EQ(util::json_str_field(v, "s"), "x");
  // json_str_field yields an empty string both for a member that is not a string and for a value
  // that is not an object.
  EXPECT_EQ(util::json_str_field(v, "n"), "");
  EXPECT_EQ(util::json_str_field(boost::json::value(3), "s"), "");
  EXPECT_EQ(util::json_u64_field(v, "n"), 18446744073709551615ull);
  EXPECT_EQ(util::json_u64_field(v, "neg"), std::nullopt);
  EXPECT_EQ(util::json_u64_field(v, "f"), std::nullopt);
  ASSERT_NE(util::json_path(v, "o.p.q"), nullptr);
  EXPECT_EQ(util::json_path(v, "o.p.q")->as_int64(), 3);
  // A path with an empty segment between dots finds nothing, just like a path through a missing
  // key.
  EXPECT_EQ(util::json_path(v, "o..q"), nullptr);
  EXPECT_EQ(util::json_path(v, "o.x"), nullptr);
  // Unsigned 64-bit values survive a write and a read.
  EXPECT_EQ(util::json_pretty(v).find("18446744073709551615") != std::string::npos, true);
}

// Every accessor is tried on every name. names_read joins the accepted names in table order with
// single spaces. For example json_u64 takes "n" and "i", giving "n i", while -1, 1.0 and null are
// refused. Each refusal, whatever its cause, must read "no `name`".
TEST(JsonRecords, TypedMemberReads) {
  auto v = *util::parse_json(
      R"({"s": "x", "n": 18446744073709551615, "i": 5, "neg": -1, "f": 1.0, "b": false, "o": {"k": 1}, "a": [1, 2],
          "z": null})");
  // Which member names each accessor takes; every other one (and a missing
  // one) fails naming the member.
  auto names_read = [&](auto read) {
    std::string taken;
    for (const char* name : {"s", "n", "i", "neg", "f", "b", "o", "a", "z", "missing"}) {
      auto result = read(v, name);
      if (result)
        taken += std::string(taken.empty() ? "" : " ") + name;
      else
        EXPECT_EQ(result.error().message, fmt::format("no `{}`", name));
    }
    return taken;
  };
  EXPECT_EQ(names_read(util::json_string), "s");
  EXPECT_EQ(names_read(util::json_u64), "n i");
  EXPECT_EQ(names_read(util::json_bool), "b");
  EXPECT_EQ(names_read(util::json_object), "o");
  EXPECT_EQ(names_read(util::json_array), "a");

  EXPECT_EQ(util::json_string(v, "s"), "x");
  EXPECT_EQ(util::json_u64(v, "n"), 18446744073709551615ull);
  EXPECT_EQ(util::json_bool(v, "b"), false);
  EXPECT_EQ((*util::json_object(v, "o"))->size(), 1u);
  EXPECT_EQ((*util::json_array(v, "a"))->size(), 2u);
  // A value that is not an object has no members.
  EXPECT_EQ(util::json_string(boost::json::value("s"), "s").error().message, "no `s`");
  // json_member distinguishes a present null, which gives a pointer to a null value, from a
  // missing member or a non-object container, which give nullptr.
  EXPECT_EQ(util::json_member(v, "z")->is_null(), true);
  EXPECT_EQ(util::json_member(v, "missing"), nullptr);
  EXPECT_EQ(util::json_member(boost::json::array{1}, "0"), nullptr);
}

// The comparison is numeric, so 1, 1.0 and 1e0 all equal 1. The string "1", true, a missing member
// and a non-object root never match.
TEST(JsonRecords, NumberEqualityAcceptsEverySpelling) {
  struct Case {
    const char* json;
    bool is_one;
  } cases[] = {
      {R"({"format": 1})", true},
      {R"({"format": 1.0})", true},
      {R"({"format": 1e0})", true},
      {R"({"format": 2})", false},
      {R"({"format": -1})", false},
      {R"({"format": 1.5})", false},
      {R"({"format": "1"})", false},
      {R"({"format": true})", false},
      {R"({})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::json_number_is(*util::parse_json(c.json), "format", 1), c.is_one) << c.json;
}

// Only the kind and a non-empty message are fixed; the exact wording comes from the parser.
TEST(JsonRecords, ParseFailureCarriesTheParsersText) {
  auto parsed = util::parse_json("{\"a\": ");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, util::ErrorKind::Invalid);
  EXPECT_FALSE(parsed.error().message.empty());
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
  EXPECT_EQ(util::json_compact(v), R"({"list":[1,"two",null],"empty":[],"obj":{"k":true},"esc":"a\"b\\c\n\u0001"})");
  // 3.0 keeps its ".0" in compact output too, so it reads back as a double, while the integer -1
  // stays bare.
  EXPECT_EQ(util::json_compact(boost::json::array{0.25, 3.0, -1}), "[0.25,3.0,-1]");
}

// Doubles read back as the same value and as floating-point numbers: a whole
// one keeps a fraction, and what JSON cannot spell is null.
TEST(JsonPrinter, DoublesInTheirShortestFormWithAFraction) {
  // 1e300 stays in exponent form, 1e-7 prints with a two-digit exponent as 1e-07, and 0.1+0.2
  // needs all 17 significant digits to round-trip exactly.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"},
      {0.188, "0.188"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {1e300, "1e+300"},
      {1e-7, "1e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(util::json_pretty(boost::json::value(value)), text) << value;
    // Infinity and NaN print as null, which cannot parse back to a double, so only finite values
    // are read back.
    if (std::isfinite(value)) {
      EXPECT_EQ(util::parse_json(text)->as_double(), value) << text;
    }
  }
}

}  // namespace
