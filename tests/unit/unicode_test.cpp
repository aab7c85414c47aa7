#include "util/unicode.hpp"

#include <gtest/gtest.h>

namespace {

TEST(NameChars, LettersDigitsAndMarksOfAnyScript) {
  for (char32_t c : {U'a', U'Z', U'7', U'ä', U'ß', U'中', U'٣', U'Ⅻ', U'\u0301', U'\u093E'})
    EXPECT_TRUE(util::is_name_char(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'/', U'\\', U' ', U'.', U'\u00a0', U'\u2014', U'😀', U'\uFFFD', U'\0'})
    EXPECT_FALSE(util::is_name_char(c)) << static_cast<unsigned>(c);
}

TEST(DecodeUtf8, IllFormedBytesReadAsReplacementOfOneByte) {
  const std::pair<std::string_view, util::CodePoint> cases[] = {
      {"a", {U'a', 1}},
      {"ä", {U'ä', 2}},
      {"中", {U'中', 3}},
      {"😀", {U'😀', 4}},
      {"\xc3", {0xFFFD, 1}},
      {"\xc0\xaf", {0xFFFD, 1}},
      {"\xed\xa0\x80", {0xFFFD, 1}},
      {"\xf4\x90\x80\x80", {0xFFFD, 1}},
      {"\x80", {0xFFFD, 1}},
  };
  for (const auto& [in, cp] : cases) {
    auto got = util::decode_utf8_at(in, 0);
    EXPECT_EQ(got.value, cp.value);
    EXPECT_EQ(got.length, cp.length);
  }
}

}  // namespace
