// The text toolkit of every report, the analysis report's dispatch and run
// summary, and its Timing and Rebuild reasons sections, byte for byte.

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "render/members.hpp"
#include "render/render.hpp"
#include "render/report_rows.hpp"
#include "render/sections.hpp"
#include "render/text_table.hpp"
#include "render/value_text.hpp"

namespace {

namespace json = boost::json;
using render::SectionView;
using render::TableRow;

json::value parse(std::string_view text) { return json::parse(text); }

// Renders one table into a fresh string, so each case compares the whole text.
std::string table(std::initializer_list<std::string_view> headers, const std::vector<TableRow>& rows) {
  std::string out;
  render::text_table(out, headers, rows);
  return out;
}

// Splits on newlines. A final newline gives no empty last line, while an empty line in the middle
// gives an empty string: "a\n\nb\n" yields "a", "" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

TEST(TextTable, LaysOutColumnsByCodePointsAndStripsTrailingBlanks) {
  struct Case {
    const char* name;
    std::initializer_list<std::string_view> headers;
    std::vector<TableRow> rows;
    std::string expected;
  };
  // Widths are measured in code points, and columns stand two blanks apart after a two-blank
  // indent. Rows may have fewer cells than there are headers. Trailing blanks are cut from every
  // line, including a cell's own trailing white space such as the ideographic space and the tab in
  // the seventh case.
  const Case cases[] = {
      {"the example", {"UNIT", "DURATION"}, {{"app", "1.50s"}}, "  UNIT  DURATION\n  app   1.50s\n"},
      {"no rows", {"A", "B"}, {}, "  A  B\n"},
      {"header widths", {"NAME", "KIND"}, {{"a", "b"}, {"cc", "d"}}, "  NAME  KIND\n  a     b\n  cc    d\n"},
      {"naive is five characters",
       {"X", "Y"},
       {{"na\u00efve", "1"}, {"abcdef", "2"}},
       "  X       Y\n  na\u00efve   1\n  abcdef  2\n"},
      {"empty last cells", {"A", "B", "C"}, {{"x", "", ""}, {"y", "z", ""}}, "  A  B  C\n  x\n  y  z\n"},
      {"fewer cells", {"A", "B", "C"}, {{"x"}, {"long", "b"}}, "  A     B  C\n  x\n  long  b\n"},
      {"a cell's own trailing blanks, any white space", {"A", "B"}, {{"x", "y \u3000\t"}}, "  A  B\n  x  y\n"},
      {"a wide middle cell", {"A", "B", "C"}, {{"1", "wide cell", "3"}}, "  A  B          C\n  1  wide cell  3\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(table(c.headers, c.rows), c.expected) << c.name;

  // table_row takes the widths as given and appends: "a" is padded to 3, two blanks follow, and
  // the last cell "b" gets no padding.
  std::string out = "kept\n";
  const std::size_t widths[] = {3, 1};
  const std::string cells[] = {"a", "b"};
  render::table_row(out, widths, cells);
  EXPECT_EQ(out, "kept\n  a    b\n");
}

// On a terminal a table narrows its widest columns and wraps their cells at
// blanks under their own column; nothing is lost and nothing is wider than
// the terminal unless the header words alone are.
TEST(TextTable, FitsATerminalByWrappingTheWidestColumns) {
  // The plain table of these rows is exactly 121 code points wide: the indent of 2, UNIT 42 for
  // the long crate label, KIND 4, DETAIL 62 for the sentence, COST 5, and three two-blank gaps. So
  // at 121 columns nothing changes, and from 120 down the table must wrap.
  const std::vector<TableRow> rows = {
      {"serde@1.0.200", "lib", "the unit's fingerprint changed because a file it reads changed", "2.15s"},
      {"a-crate-with-a-very-long-name-indeed@0.1.0", "bin", "new", "10ms"},
  };
  std::string plain = table({"UNIT", "KIND", "DETAIL", "COST"}, rows);
  for (std::size_t columns : {121u, 120u, 60u, 40u, 30u}) {
    std::string fitted;
    {
      // TerminalFit is a scoped guard: its width applies to the tables rendered while it is alive.
      render::TerminalFit fit(columns);
      render::text_table(fitted, {"UNIT", "KIND", "DETAIL", "COST"}, rows);
    }
    if (columns >= 121) {
      EXPECT_EQ(fitted, plain);
      continue;
    }
    auto lines = lines_of(fitted);
    // More lines than a header and two rows shows that something wrapped.
    ASSERT_GT(lines.size(), 3u) << fitted;
    for (const auto& line : lines) EXPECT_LE(code_points(line), columns) << columns << "\n" << fitted;
    // Every word of the plain table is in the fitted one, in order: only
    // blanks at line breaks go, and a cut word's pieces sit on their own
    // lines of the same column.
    const std::size_t kind_at = lines[0].find("KIND");
    const std::size_t detail_at = lines[0].find("DETAIL");
    std::string unit_column, detail_column;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      unit_column += line.substr(2, kind_at - 2);
      if (line.size() > detail_at) detail_column += line.substr(detail_at, lines[0].find("COST") - detail_at) + " ";
      // On each row line the character before the KIND column must be blank, so a UNIT piece never
      // runs into KIND.
      EXPECT_TRUE(line.size() <= kind_at || line[kind_at - 1] == ' ') << line;
    }
    auto squeezed = [](const std::string& text) {
      std::string out;
      for (char c : text)
        if (c != ' ') out += c;
      return out;
    };
    EXPECT_EQ(squeezed(unit_column), "serde@1.0.200a-crate-with-a-very-long-name-indeed@0.1.0") << fitted;
    EXPECT_EQ(squeezed(detail_column), "theunit'sfingerprintchangedbecauseafileitreadschangednew") << fitted;
    for (std::string_view word : {"lib", "bin", "2.15s", "10ms"})
      EXPECT_NE(fitted.find(word), std::string::npos) << word << "\n" << fitted;
  }

  // A cell wrapped at blanks keeps each piece under its column, the other
  // cells of its continuation lines blank.
  std::string wrapped;
  {
    // At 24 columns DETAIL gets 24 - 2 - 4 - 2 = 16 code points. "one two three" is 13, and adding
    // " four" would make 18, so the cell breaks there and the continuation line leaves the UNIT
    // cell blank.
    render::TerminalFit fit(std::size_t{24});
    render::text_table(wrapped, {"UNIT", "DETAIL"}, {{"a", "one two three four five"}, {"b", "six"}});
  }
  EXPECT_EQ(wrapped,
            "  UNIT  DETAIL\n"
            "  a     one two three\n"
            "        four five\n"
            "  b     six\n");

  // Header words wider than the terminal are cut too, as the last resort:
  // no line is wider than the terminal. The guard nests and restores the
  // layout around it.
  std::string narrow;
  {
    // The inner guard with no width turns fitting off, so the first table is plain; once it ends,
    // the outer width of 10 holds again. Ten columns leave 10 - 2 - 2 = 6 for two columns, 3 each,
    // so the headers and "abcdefghij" are cut into three-character pieces, the last being "j".
    render::TerminalFit outer(std::size_t{10});
    {
      render::TerminalFit inner(std::nullopt);
      render::text_table(narrow, {"HEADER", "WORDS"}, {{"x", "y"}});
    }
    render::text_table(narrow, {"HEADER", "WORDS"}, {{"abcdefghij", "y"}});
  }
  EXPECT_EQ(narrow, "  HEADER  WORDS\n  x       y\n  HEA  WOR\n  DER  DS\n  abc  y\n  def\n  ghi\n  j\n");
}

// A fitted table taken apart again: where each column starts, and the
// pieces each column shows in the header lines and in the row lines.
struct ShownTable {
  // Offsets in the first line where each column starts.
  std::vector<std::size_t> starts;
  // Per column, the header pieces in line order.
  std::vector<std::vector<std::string>> header_pieces;
  // Per column, the row pieces in line order.
  std::vector<std::vector<std::string>> cell_pieces;
};

// The header lines are those before the first line with a lower-case letter
// or a digit (the cells of the cases below all have one in every piece).
ShownTable take_apart(std::string_view text, std::size_t columns) {
  // A column starts at the first non-blank after the indent and at any non-blank that follows two
  // blanks. So a header with one inner blank, such as "MACRO CRATE", stays one column. Every line
  // must fit the width. Once a line holds a lower-case letter or a digit, it and every later line
  // count as row lines.
  const auto lines = lines_of(text);
  ShownTable shown;
  if (lines.empty()) return shown;
  for (std::size_t at = 2; at < lines[0].size(); ++at)
    if (lines[0][at] != ' ' && (at == 2 || lines[0].compare(at - 2, 2, "  ") == 0)) shown.starts.push_back(at);
  shown.header_pieces.resize(shown.starts.size());
  shown.cell_pieces.resize(shown.starts.size());
  bool in_header = true;
  for (const auto& line : lines) {
    EXPECT_LE(code_points(line), columns) << line;
    in_header = in_header && line.find_first_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
    // A column that starts past a line's end has nothing on that line, because trailing blanks are
    // cut.
    for (std::size_t c = 0; c < shown.starts.size() && shown.starts[c] < line.size(); ++c) {
      // Only the last column reaches the line's end. Any piece followed by more of the line must
      // end in the two blanks before the next column.
      const bool last = c + 1 == shown.starts.size();
      const std::size_t end = last ? line.size() : shown.starts[c + 1];
      std::string piece = line.substr(shown.starts[c], end - shown.starts[c]);
      // Each piece stays inside its column, two blanks before the next.
      if (!last && line.size() > shown.starts[c + 1]) {
        EXPECT_TRUE(piece.ends_with("  ")) << line;
      }
      while (!piece.empty() && piece.back() == ' ') piece.pop_back();
      if (piece.empty()) continue;
      // Once its trailing blanks are gone, a piece must begin right at its column's start.
      EXPECT_NE(piece[0], ' ') << line;
      (in_header ? shown.header_pieces : shown.cell_pieces)[c].push_back(piece);
    }
  }
  return shown;
}

// Lays the pieces of one column back over its texts, in order, and gives
// the words that were cut: broken neither at a blank nor after one of
// `breaks`. Fails the test where the pieces do not spell the texts.
std::vector<std::string> cut_words(const std::vector<std::string_view>& texts, const std::vector<std::string>& pieces,
                                   std::string_view breaks) {
  std::vector<std::string> cuts;
  std::size_t next = 0;
  for (std::string_view text : texts) {
    for (std::size_t pos = text.find_first_not_of(' '); pos != std::string_view::npos;) {
      if (next == pieces.size() || text.substr(pos, pieces[next].size()) != pieces[next]) {
        ADD_FAILURE() << "the pieces do not spell \"" << text << "\" from " << pos;
        return cuts;
      }
      pos += pieces[next++].size();
      if (pos == text.size() || text[pos] == ' ') {
        pos = text.find_first_not_of(' ', pos);
      } else if (breaks.find(text[pos - 1]) == std::string_view::npos) {
        // The cut word runs from the blank before the split to the blank after it, or to the
        // text's end.
        const std::size_t blank = text.rfind(' ', pos);
        const std::size_t from = blank == std::string_view::npos ? 0 : blank + 1;
        cuts.emplace_back(text.substr(from, text.find(' ', pos) - from));
      }
    }
  }
  // Every piece must have been used; a leftover piece would be text that is not in the column's
  // cells.
  EXPECT_EQ(next, pieces.size()) << "pieces left over";
  return cuts;
}

// Narrowed to a terminal, header words wrap at their blanks and cells at
// blanks and after "-", "@" and "/"; a word is cut only when no break fits,
// and even then no line is wider than the terminal.
TEST(TextTable, WrapsAtBreaksAndCutsOnlyWordsThatCannotFit) {
  const std::vector<std::string_view> macro_headers = {"MACRO CRATE", "STATE",           "OWN COMPILE", "DIRECT USERS",
                                                       "DOWNSTREAM",  "DOWNSTREAM TIME", "CLASS"};
  const std::vector<TableRow> macros = {
      {"serde_derive@1.0.152", "compiled", "1.84s", "3", "14", "12.31s", "critical-path-candidate"},
      {"thiserror-impl@1.0.40", "fresh", "0ms", "1", "6", "3.02s", "observed"},
      {"wasm-bindgen-macro@0.2.84", "compiled", "2m05.3s", "2", "9", "5.50s", "expensive"},
  };
  const std::vector<std::string_view> script_headers = {"PACKAGE",  "THIS RUN", "RUN TIME",  "COMPILE",
                                                        "RERUN-IF", "OUT_DIR",  "RUNS SEEN", "STATE"};
  const std::vector<TableRow> scripts = {
      {"proc-macro2@1.0.56", "ran", "412ms", "1.20s", "2 file, 3 env", "12.5 KiB", "14", "over-invalidating-candidate"},
      {"libsqlite3-sys@0.26.0", "ran", "1m12.4s", "3.05s", "none", "1.2 MiB", "2", "observed"},
      {"serde@1.0.152", "not run", "2.31s", "0ms", "1 file, 0 env", "0 B", "1", "not-run"},
  };
  // 62 characters with no blank or break character, too long for a 60-column line, so it is the
  // one word this case may cut.
  const std::string unbreakable = "a_crate_name_with_no_break_at_all_that_is_longer_than_a_line_x";
  struct Case {
    const char* name;
    std::vector<std::string_view> headers;
    std::vector<TableRow> rows;
    std::size_t columns;
    std::vector<std::string> may_cut;  // "*": whatever must be
  };
  const Case cases[] = {
      {"procedural macros at 80", macro_headers, macros, 80, {}},
      {"build scripts at 80", script_headers, scripts, 80, {}},
      {"paths, labels and sentences at 60",
       {"OUTPUT PATH", "CRATE", "WHY IT RAN"},
       {{"/home/user/work/zelkorin/target/debug/build/out", "serde_derive@1.0.152",
         "the build script asked to rerun-if-changed"},
        {"target/release/deps", "a-crate@0.1.0", "new"}},
       60,
       {}},
      {"an unbreakable word at 60",
       {"UNIT", "DETAIL"},
       {{unbreakable, "fresh"}, {"critical-path-candidate", "the unit's fingerprint changed"}},
       60,
       {unbreakable}},
      {"procedural macros at 60", macro_headers, macros, 60, {"*"}},
      {"build scripts at 60", script_headers, scripts, 60, {"*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    {
      render::TerminalFit fit(c.columns);
      render::text_table(out, std::span<const std::string_view>(c.headers), c.rows);
    }
    if (c.headers == macro_headers && c.columns == 80) {
      EXPECT_TRUE(
          out.starts_with("  MACRO CRATE    STATE     OWN       DIRECT    DOWNSTREAM  DOWNSTREAM  CLASS\n"
                          "                           COMPILE   USERS                 TIME\n"
                          "  serde_derive@  compiled  1.84s     3         14          12.31s      critical-\n"
                          "  1.0.152                                                              path-\n"
                          "                                                                       candidate\n"))
          << out;
    }
    const ShownTable shown = take_apart(out, c.columns);
    ASSERT_EQ(shown.starts.size(), c.headers.size()) << out;
    for (std::size_t column = 0; column < c.headers.size(); ++column) {
      std::vector<std::string_view> cells;
      for (const auto& row : c.rows) cells.push_back(row[column]);
      // Headers are checked with no break characters, so a header piece may end only at a blank;
      // cells may also break after "-", "@" and "/".
      auto cuts = cut_words({c.headers[column]}, shown.header_pieces[column], "");
      for (auto& cut : cut_words(cells, shown.cell_pieces[column], "-@/")) cuts.push_back(std::move(cut));
      // The 60-column macro and script tables need more cuts than the breaks allow, so only the
      // spelling checks in cut_words apply to them.
      if (c.may_cut == std::vector<std::string>{"*"}) continue;
      for (const auto& cut : cuts)
        EXPECT_TRUE(std::ranges::find(c.may_cut, cut) != c.may_cut.end()) << "cut: " << cut << "\n" << out;
    }
  }
}

// The report's tables of the most columns on the narrowest terminals: from
// 20 columns up every line, header lines too, stays within the width; at any
// width, however narrow, every character of the plain table is still shown.
TEST(TextTable, FitsEveryLineFromTwentyColumnsUp) {
  struct Shape {
    const char* name;
    std::vector<std::string_view> headers;
    std::vector<TableRow> rows;
  };
  const Shape shapes[] = {
      {"slowest units",
       {"UNIT", "KIND", "MODE", "DURATION", "CRITICAL", "ROLE", "CACHE"},
       {{"wasm-bindgen-macro-support@0.2.84", "lib", "build", "2m05.3s", "yes", "host",
         "non-cacheable: incremental compilation is enabled"},
        {"serde_derive@1.0.152", "proc-macro", "build", "12.31s", "yes", "host", "miss"},
        {"libsqlite3-sys@0.26.0", "custom-build", "run", "1.84s", "no", "host", "cacheable"},
        {"zelkorin-command-line@0.1.0", "bin", "build", "412ms", "no", "target",
         "non-cacheable: crate type invokes the system linker"}}},
      {"build scripts",
       {"PACKAGE", "THIS RUN", "RUN TIME", "COMPILE", "RERUN-IF", "OUT_DIR", "RUNS SEEN", "STATE"},
       {{"proc-macro2@1.0.56", "ran", "412ms", "1.20s", "2 file, 3 env", "12.5 KiB", "14",
         "over-invalidating-candidate"},
        {"libsqlite3-sys@0.26.0", "ran", "1m12.4s", "3.05s", "none", "1.2 MiB", "2", "observed"}}},
      {"codegen settings",
       {"CLASS", "ROLE", "OPT", "DEBUG", "CGU", "LTO", "INCR", "UNITS", "TIME"},
       {{"workspace", "target", "0", "2", "256", "false", "on", "12", "48.20s"},
        {"dependency", "host", "3", "0", "default", "thin", "off", "143", "2m05.3s"}}},
      {"critical path",
       {"ON CRITICAL PATH", "KIND", "DURATION", "STATE", "EDGE"},
       {{"wasm-bindgen-macro-support", "lib", "2m05.3s", "compiled", "exact"},
        {"zelkorin-command-line", "bin", "412ms", "restored", "inferred"}}},
  };
  // Comparing the sorted non-blank characters checks that the fitted table shows every character
  // of the plain one at any width, without checking where they sit.
  auto sorted_chars = [](std::string_view text) {
    std::string chars;
    for (char c : text)
      if (c != ' ' && c != '\n') chars += c;
    std::ranges::sort(chars);
    return chars;
  };
  // Widths 0, 1, 10 and 19 lie below the range where line width is checked; 20 to 32 each lie
  // inside it.
  std::vector<std::size_t> widths = {0, 1, 10, 19};
  for (std::size_t columns = 20; columns <= 32; ++columns) widths.push_back(columns);
  for (const auto& shape : shapes) {
    std::string plain;
    render::text_table(plain, std::span<const std::string_view>(shape.headers), shape.rows);
    for (std::size_t columns : widths) {
      SCOPED_TRACE(fmt::format("{} at {} columns", shape.name, columns));
      std::string fitted;
      {
        render::TerminalFit fit(columns);
        render::text_table(fitted, std::span<const std::string_view>(shape.headers), shape.rows);
      }
      EXPECT_EQ(sorted_chars(fitted), sorted_chars(plain)) << fitted;
      // Below 20 columns only the characters are compared.
      if (columns < 20) continue;
      for (const auto& line : lines_of(fitted)) EXPECT_LE(code_points(line), columns) << line << "\n" << fitted;
    }
  }

  // Where one character a column two blanks apart is too wide, the columns
  // stand one blank apart and share the room that frees; below 20 columns
  // the two blanks stay.
  const std::vector<TableRow> units = {{"serde@1.0.200", "lib", "build", "8.00s", "yes", "target", "cacheable"}};
  // At 20 columns, seven one-character columns two blanks apart need 2 + 7 + 6 × 2 = 21, one too
  // many. So the gaps shrink to one blank, and the six freed code points widen five columns to 2:
  // 2 + 12 + 6 = 20. At 19 the gaps stay two blanks and the lines are 21 wide, which is why the
  // width check starts at 20.
  const std::pair<std::size_t, std::string_view> headers[] = {
      {20, "  U K MO DU CR RO CA\n  N I DE RA IT LE CH\n"},
      {19, "  U  K  M  D  C  R  C\n  N  I  O  U  R  O  A\n"},
  };
  for (const auto& [columns, header] : headers) {
    std::string narrow;
    {
      render::TerminalFit fit(columns);
      render::text_table(narrow, std::span<const std::string_view>(shapes[0].headers), units);
    }
    EXPECT_TRUE(narrow.starts_with(header)) << columns << "\n" << narrow;
  }
}

TEST(ValueText, DurationsRoundBeforeTheUnitIsChosen) {
  // Only integer nanoseconds format, and they are rounded before the unit is chosen. 999600000 ns
  // rounds to 1000 ms and so shows as 1.00s, and 59999000000 ns rounds to 60.0s and shows as
  // 1m00.0s. The largest unsigned 64-bit value still formats in minutes. Any double, even a whole
  // 1e3, and negatives, text, null and arrays give "unavailable".
  const std::pair<json::value, const char*> cases[] = {
      {0, "0ms"},
      {4'200'000, "4ms"},
      {999'400'000, "999ms"},
      {999'600'000, "1.00s"},
      {1'500'000'000, "1.50s"},
      {59'999'000'000, "1m00.0s"},
      {59'999'999'999, "1m00.0s"},
      {60'000'000'000, "1m00.0s"},
      {119'970'000'000, "2m00.0s"},
      {125'300'000'000, "2m05.3s"},
      {json::value(std::uint64_t{18'446'744'073'709'551'615u}), "307445734m33.7s"},
      {1.5e9, "unavailable"},
      {1e3, "unavailable"},
      {-1, "unavailable"},
      {"5", "unavailable"},
      {nullptr, "unavailable"},
      {json::array{1}, "unavailable"},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(render::format_duration_ns(value), expected) << json::serialize(value);
}

TEST(ValueText, SizesStepUnitsOnlyAt1024) {
  // Here the unit is chosen before the one decimal is rounded: 1048575 bytes, just under 1 MiB, is
  // 1023.999 KiB and shows as "1024.0 KiB". TiB is the largest unit, so 2^51 bytes is 2048.0 TiB.
  // Doubles, negatives, booleans and null give "unavailable".
  const std::pair<json::value, const char*> cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1'048'575, "1024.0 KiB"},
      {3ull << 30, "3.0 GiB"},
      {json::value(std::uint64_t{2048} << 40), "2048.0 TiB"},
      {1024.0, "unavailable"},
      {-1, "unavailable"},
      {true, "unavailable"},
      {nullptr, "unavailable"},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(render::format_bytes(value), expected) << json::serialize(value);
}

TEST(ValueText, MetricValuesByUnit) {
  struct Case {
    json::value value;
    const char* unit;
    const char* expected;
  };
  // bytes accept doubles and clamp: 2048.9 is 2.0 KiB, -5 is 0 B, and 1e30 tops out at 16777216.0
  // TiB, which is 2^64 bytes. ratio gives whole percents, so 0.123 is 12%. ns accepts doubles and
  // clamps -2 to 0ms. count and no unit print the plain number without an exponent. The largest
  // unsigned value prints as the digits of its nearest double.
  const Case cases[] = {
      {2048, "bytes", "2.0 KiB"},
      {2048.9, "bytes", "2.0 KiB"},
      {-5, "bytes", "0 B"},
      {1e30, "bytes", "16777216.0 TiB"},
      {0.123, "ratio", "12%"},
      {1, "ratio", "100%"},
      {1.5e9, "ns", "1.50s"},
      {-2, "ns", "0ms"},
      {42.0, "count", "42"},
      {2.5, "count", "2.5"},
      {-3, "", "-3"},
      {1e20, "", "100000000000000000000"},
      {1.25e-7, "", "0.000000125"},
      {json::value(std::uint64_t{18'446'744'073'709'551'615u}), "count", "18446744073709552000"},
      {"5", "ns", "unavailable"},
      {true, "count", "unavailable"},
      {nullptr, "bytes", "unavailable"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render::format_metric_value(c.value, c.unit), c.expected) << json::serialize(c.value) << " " << c.unit;
}

TEST(ValueText, ValuesListsAndPackageLabels) {
  const json::value record = parse(R"({"s":"a b","e":"","f":false,"n":8,"r":0.25,"l":[1,2],"o":{"k":"v","x":null}})");
  // value_text shows a missing member as "unavailable", a string as is, the empty string as empty,
  // and arrays and objects as compact JSON.
  const std::pair<const char*, const char*> values[] = {
      {"missing", "unavailable"},
      {"s", "a b"},
      {"e", ""},
      {"f", "false"},
      {"n", "8"},
      {"r", "0.25"},
      {"l", "[1,2]"},
      {"o", R"({"k":"v","x":null})"},
  };
  for (const auto& [name, expected] : values)
    EXPECT_EQ(render::value_text(render::member(record, name)), expected) << name;

  // join_values gives empty text for anything but an array and joins elements with ", ". A null
  // element reads "unavailable" and a nested array is shown as JSON.
  const std::pair<const char*, const char*> lists[] = {
      {"[]", ""},
      {R"("a")", ""},
      {"null", ""},
      {R"(["a", null, 3, [true]])", "a, unavailable, 3, [true]"},
  };
  for (const auto& [list, expected] : lists) EXPECT_EQ(render::join_values(parse(list)), expected) << list;

  // package_at_version adds "@version" only for a non-empty text version. A package that is not
  // text is dropped while "@1.0.0" stays, and a record that is not an object gives empty text.
  const std::pair<const char*, const char*> labels[] = {
      {R"({"package":"serde","version":"1.0.0"})", "serde@1.0.0"},
      {R"({"package":"serde","version":null})", "serde"},
      {R"({"package":"serde","version":""})", "serde"},
      {R"({"package":"serde","version":1})", "serde"},
      {R"({"package":"serde"})", "serde"},
      {R"({"package":7,"version":"1.0.0"})", "@1.0.0"},
      {R"({})", ""},
      {R"("serde")", ""},
  };
  for (const auto& [record_text, expected] : labels)
    EXPECT_EQ(render::package_at_version(parse(record_text)), expected) << record_text;
}

TEST(ValueText, SectionTitles) {
  // Known keys map to their titles; any other key comes back unchanged, including "summary" and a
  // key that is already a title.
  const std::pair<const char*, const char*> cases[] = {
      {"timing", "Timing"},
      {"rebuilds", "Rebuild reasons"},
      {"duplication", "Duplication"},
      {"scripts", "Build scripts"},
      {"proc-macros", "Procedural macros"},
      {"codegen", "Codegen and linking"},
      {"cache", "Compiler cache"},
      {"storage", "Storage"},
      {"recommendations", "Recommendations"},
      {"summary", "summary"},
      {"Timing", "Timing"},
      {"", ""},
  };
  for (const auto& [key, title] : cases) EXPECT_EQ(render::section_title(key), title) << key;
}

// A report as the analysis writes it, cut to the members these texts read.
json::value sample_report() {
  // Shaped so the texts below can be traced. libc has a null duration and is left out of the
  // slowest units. serde's null artifact_cache and syn's missing one both show the cacheability.
  // syn and app are on the critical path. serde's rebuild reason "new" keeps it out of the default
  // rebuilt-unit table. 1572864 bytes is 1.5 MiB and 209715200 is 200.0 MiB.
  return parse(R"({
    "run": {"id": "01JAAAAAAAAAAAAAAAAAAAAAAA", "started_at": "2026-12-15T04:00:00.000Z", "state": "succeeded",
            "command": {"argv_redacted": ["cargo", "build", "--features", "a, b"]},
            "result": {"cargo_exit_code": 0, "signal": null},
            "upstream": {"path": "/tc/bin/cargo", "rule": "toolchain"}},
    "toolchain": {"rustc_version": "rustc 1.80.0", "cargo_version": "cargo 1.80.0"},
    "metrics": {"wall_time_ns": 12500000000, "critical_path_ns": 9000000000, "sum_unit_time_ns": 30000000000,
                "average_parallelism": 2.4, "units_compiled": 3, "units_restored": 1, "units_fresh": 0,
                "units_observed": 4, "build_script_compiler_invocations": 0, "artifact_allocated_bytes": 1572864,
                "max_concurrent_compilers": 4, "cpu_time_ns": 31000000000, "peak_rss_bytes": 209715200},
    "units": [
      {"package": "app", "version": "0.1.0", "kind": "bin", "mode": "build", "role": "target", "duration_ns": 1000000000,
       "on_critical_path": true, "artifact_cache": "miss", "cacheability": "cacheable"},
      {"package": "serde", "version": "1.0.200", "kind": "lib", "mode": "build", "role": "target",
       "duration_ns": 8000000000, "on_critical_path": false, "artifact_cache": null, "cacheability": "cacheable"},
      {"package": "libc", "version": "0.2.150", "kind": "lib", "mode": "build", "role": "target", "duration_ns": null,
       "on_critical_path": false, "artifact_cache": "hit"},
      {"package": "syn", "version": "2.0.0", "kind": "lib", "mode": "build", "role": "host", "duration_ns": 8000000000,
       "on_critical_path": true, "cacheability": "cacheable"}
    ],
    "critical_path": [
      {"package": "syn", "kind": "lib", "duration_ns": 8000000000, "freshness": "compiled", "edge_confidence": "exact"},
      {"package": "app", "kind": "bin", "duration_ns": 1000000000, "freshness": "compiled", "edge_confidence": "exact"}
    ],
    "critical_path_model": {"completeness": "partial", "partial_reasons": ["no events for libc", 3]},
    "rebuilds": {
      "units": [
        {"package": "app", "version": "0.1.0", "kind": "bin", "reason": "source-changed", "cost_ns": 1000000000,
         "confidence": "high", "detail": "src/main.rs changed"},
        {"package": "serde", "version": "1.0.200", "kind": "lib", "reason": "new", "cost_ns": 8000000000,
         "confidence": "high", "detail": ""}
      ],
      "summary": {"by_reason": {"source-changed": {"units": 1, "time_ns": 1000000000},
                                "new": {"units": 1, "time_ns": 8000000000}},
                  "previously_known": 1, "known_units_in_index": 4, "invalidated_ratio": 0.25}
    },
    "unavailable": {}
  })");
}

std::string summary_of(const json::value& document) {
  std::string out;
  render::run_summary_text(document, out);
  return out;
}

TEST(RunSummary, LinesOfARun) {
  // Labels are padded to 12 and followed by one blank, so "critical path", at 13, gets a single
  // blank. The argument "a, b" shows as "a b".
  EXPECT_EQ(summary_of(sample_report()),
            "Run 01JAAAAAAAAAAAAAAAAAAAAAAA  (2026-12-15T04:00:00.000Z)\n"
            "  command      cargo build --features a b\n"
            "  result       succeeded (exit 0)\n"
            "  toolchain    rustc 1.80.0 / cargo 1.80.0\n"
            "  upstream     /tc/bin/cargo (toolchain)\n"
            "  wall time    12.50s\n"
            "  critical path 9.00s   (sum of unit time 30.00s, parallelism 2.4)\n"
            "  units        3 compiled, 1 restored from the artifact cache, 0 fresh, 4 observed\n"
            "  artifacts    1.5 MiB allocated\n");

  // An empty document still gives every line, with empty texts, "(unknown)" for the result and
  // "unavailable" for every number.
  EXPECT_EQ(summary_of(json::object{}),
            "Run   ()\n"
            "  command      \n"
            "  result        (unknown)\n"
            "  toolchain    unavailable / unavailable\n"
            "  upstream      ()\n"
            "  wall time    unavailable\n"
            "  critical path unavailable   (sum of unit time unavailable, parallelism unavailable)\n"
            "  units        unavailable compiled, unavailable restored from the artifact cache, unavailable fresh, "
            "unavailable observed\n"
            "  artifacts    unavailable allocated\n");
}

TEST(RunSummary, OutcomeProbesAndUnavailableParts) {
  struct Case {
    const char* name;
    const char* pointer;
    json::value value;
    const char* expected_line;  // empty: no such line
    const char* absent;         // a text the summary must not hold
  };
  // Each case puts one value at a pointer into the sample report. The exit code wins when it is an
  // integer, unsigned 101 included, but 2^63 lies past the signed range and lets the signal show.
  // A float signal gives "(unknown)". The script probes line appears only for a positive integer
  // count, not for 0 of either kind or for the float 3.0. Unavailable parts are listed one per
  // line, a null reason as "unavailable".
  const Case cases[] = {
      {"signal when no exit code", "/run/result", parse(R"({"cargo_exit_code":null,"signal":9})"),
       "  result       succeeded (signal 9)\n", ""},
      {"neither", "/run/result", parse(R"({"cargo_exit_code":null,"signal":null})"),
       "  result       succeeded (unknown)\n", ""},
      {"exit code first", "/run/result", parse(R"({"cargo_exit_code":0,"signal":9})"),
       "  result       succeeded (exit 0)\n", "signal"},
      {"negative exit code", "/run/result", parse(R"({"cargo_exit_code":-1})"), "  result       succeeded (exit -1)\n",
       ""},
      {"exit code as text", "/run/result", parse(R"({"cargo_exit_code":"1","signal":2.0})"),
       "  result       succeeded (unknown)\n", ""},
      {"script probes", "/metrics/build_script_compiler_invocations", 3,
       "  script probes 3 compiler invocation(s) started by build scripts, unavailable\n", ""},
      {"no script probes at 0", "/metrics/build_script_compiler_invocations", 0, "", "script probes"},
      // A report built in memory holds its counts as unsigned numbers.
      {"no script probes at an unsigned 0", "/metrics/build_script_compiler_invocations", json::value(std::uint64_t{0}),
       "", "script probes"},
      {"an unsigned exit code", "/run/result", json::object{{"cargo_exit_code", std::uint64_t{101}}},
       "  result       succeeded (exit 101)\n", ""},
      {"an exit code past the signed range", "/run/result",
       json::object{{"cargo_exit_code", std::uint64_t{1} << 63}, {"signal", std::uint64_t{15}}},
       "  result       succeeded (signal 15)\n", ""},
      {"no script probes as float", "/metrics/build_script_compiler_invocations", 3.0, "", "script probes"},
      {"an unavailable part", "/unavailable", parse(R"({"units":"no events were recorded","x":null})"),
       "  unavailable:\n    units: no events were recorded\n    x: unavailable\n", ""},
      {"unavailable not an object", "/unavailable", "units", "", "unavailable:"},
      {"arguments not texts", "/run/command/argv_redacted", parse(R"(["cargo", 1, null])"),
       "  command      cargo 1 unavailable\n", ""},
  };
  for (const auto& c : cases) {
    json::value document = sample_report();
    // Every pointer names a member the sample already has, so find_pointer returns its address to
    // overwrite.
    boost::system::error_code ec;
    *document.find_pointer(c.pointer, ec) = c.value;
    std::string text = summary_of(document);
    if (*c.expected_line) {
      EXPECT_NE(text.find(c.expected_line), std::string::npos) << c.name << "\n" << text;
    }
    if (*c.absent) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << c.name << "\n" << text;
    }
    // Whatever the case, the summary still ends with the artifacts line, unless an unavailable
    // block follows it.
    EXPECT_TRUE(text.ends_with("allocated\n") || text.find("unavailable:\n") != std::string::npos) << c.name;
  }
  json::value with_unavailable = sample_report();
  with_unavailable.as_object()["unavailable"] = parse(R"({"units":"why"})");
  // The unavailable block comes straight after the artifacts line.
  EXPECT_TRUE(
      summary_of(with_unavailable).ends_with("  artifacts    1.5 MiB allocated\n  unavailable:\n    units: why\n"));
}

std::string timing_of(const json::value& document, const SectionView& view = {}) {
  std::string out;
  render::timing_section_text(document, out, view);
  return out;
}

std::string rebuilds_of(const json::value& document, const SectionView& view = {}) {
  std::string out;
  render::rebuilds_section_text(document, out, view);
  return out;
}

TEST(TimingSection, CriticalPathAndSlowestUnits) {
  // The partial marker and its reasons come from critical_path_model, with the number 3 printed as
  // is. The slowest units count only the three timed ones, since libc's null duration leaves it
  // out. Critical-path units come first, syn at 8.00s before app at 1.00s, and serde comes after
  // them although it took as long as syn.
  EXPECT_EQ(timing_of(sample_report()),
            "Timing\n"
            "  critical path: 9.00s  [partial]\n"
            "    partial: no events for libc\n"
            "    partial: 3\n"
            "  ON CRITICAL PATH  KIND  DURATION  STATE     EDGE\n"
            "  syn               lib   8.00s     compiled  exact\n"
            "  app               bin   1.00s     compiled  exact\n"
            "  slowest units (3 of 3):\n"
            "  UNIT           KIND  MODE   DURATION  CRITICAL  ROLE    CACHE\n"
            "  syn@2.0.0      lib   build  8.00s     yes       host    cacheable\n"
            "  app@0.1.0      bin   build  1.00s     yes       target  miss\n"
            "  serde@1.0.200  lib   build  8.00s     no        target  cacheable\n"
            "  peak concurrent compilers: 4   cpu time: 31.00s   peak rss: 200.0 MiB\n");
}

// 16 timed units, 2 of them short ones on the critical path and two of equal
// duration, in a made-up document order.
json::value sixteen_units() {
  json::value document = sample_report();
  json::array units;
  for (int i = 0; i < 16; ++i) {
    const bool critical = i == 7 || i == 12;
    // u7 and u12 are critical at 5 ms, u3 and u9 tie at 500 ms, and every other ui takes 100 + i
    // ms. Two more units, with a null or no duration, are not timed.
    const std::uint64_t ms = critical ? 5 : (i == 3 || i == 9) ? 500 : 100 + static_cast<std::uint64_t>(i);
    units.push_back(json::object{{"package", fmt::format("u{}", i)},
                                 {"version", "1.0.0"},
                                 {"duration_ns", ms * 1'000'000},
                                 {"on_critical_path", critical}});
  }
  units.push_back(json::object{{"package", "fresh"}, {"duration_ns", nullptr}});
  units.push_back(json::object{{"package", "restored"}});
  document.as_object()["units"] = std::move(units);
  return document;
}

std::vector<std::string> unit_column(const std::string& text) {
  std::vector<std::string> names;
  auto lines = lines_of(text);
  auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  UNIT "); });
  for (auto it = header + 1; it != lines.end() && !it->starts_with("  peak"); ++it)
    names.push_back(it->substr(2, it->find(' ', 2) - 2));
  return names;
}

TEST(TimingSection, ListsFollowTheQueryOrTheirOwnDefaults) {
  const json::value document = sixteen_units();
  std::string text = timing_of(document);
  EXPECT_NE(text.find("  slowest units (15 of 16):\n"), std::string::npos) << text;
  // By default the list stops at 15 of the 16 timed units: u7 and u12 first in document order,
  // then u3 and u9 tied at 500 ms, then u15 at 115 ms down to u1 at 101 ms. u0, at 100 ms, is left
  // out.
  EXPECT_EQ(unit_column(text), (std::vector<std::string>{"u7@1.0.0", "u12@1.0.0", "u3@1.0.0", "u9@1.0.0", "u15@1.0.0",
                                                         "u14@1.0.0", "u13@1.0.0", "u11@1.0.0", "u10@1.0.0", "u8@1.0.0",
                                                         "u6@1.0.0", "u5@1.0.0", "u4@1.0.0", "u2@1.0.0", "u1@1.0.0"}));

  // A query has already ordered and cut the list: its order stands, and
  // only --limit counts.
  text = timing_of(document, SectionView{std::nullopt, true, false});
  // With the query flag set and no limit, the title becomes "units", the document order stands,
  // and all 16 timed units are listed.
  EXPECT_NE(text.find("  units (16 of 16):\n"), std::string::npos) << text;
  EXPECT_EQ(unit_column(text).front(), "u0@1.0.0");
  EXPECT_EQ(unit_column(text).size(), 16u);

  json::value three = document;
  three.as_object()["units"].as_array().resize(3);
  // A limit of 3 on the three-unit list shows all three in document order.
  text = timing_of(three, SectionView{3, true, false});
  EXPECT_NE(text.find("  units (3 of 3):\n"), std::string::npos) << text;
  EXPECT_EQ(unit_column(text), (std::vector<std::string>{"u0@1.0.0", "u1@1.0.0", "u2@1.0.0"}));
}

TEST(TimingSection, NoTimedUnitIsOneLine) {
  json::value none = sample_report();
  // One null and one float duration: no unit counts as timed.
  none.as_object()["units"] = parse(R"([{"package":"a","duration_ns":null},{"package":"b","duration_ns":1.0}])");
  struct Case {
    const char* name;
    json::value document;
    SectionView view;
    const char* expected;
  };
  json::value unavailable = none;
  unavailable.as_object()["unavailable"] = parse(R"({"units":"no compiler events"})");
  json::value missing = json::object{};
  // With the third SectionView member set, the empty message speaks of the filter. An unavailable
  // reason replaces either message. A missing document and a non-object both get the plain
  // message.
  const Case cases[] = {
      {"nothing compiled", none, {}, "Timing\n  Nothing was compiled in this run.\n"},
      {"filter", none, {std::nullopt, true, true}, "Timing\n  No unit the filter matches was compiled in this run.\n"},
      {"reason first", unavailable, {std::nullopt, true, true}, "Timing\n  Unavailable: no compiler events\n"},
      {"no document", missing, {}, "Timing\n  Nothing was compiled in this run.\n"},
      {"not an object", json::value("x"), {}, "Timing\n  Nothing was compiled in this run.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(timing_of(c.document, c.view), c.expected) << c.name;
}

TEST(TimingSection, UnitOrderIsStable) {
  const json::value units = parse(R"([
    {"package":"a","duration_ns":5},{"package":"b","duration_ns":9},{"package":"c","duration_ns":5},
    {"package":"d","duration_ns":1,"on_critical_path":true},{"package":"e"},{"package":"f","duration_ns":-1},
    {"package":"g","duration_ns":5,"on_critical_path":"true"},{"package":"h","on_critical_path":true}])");
  std::vector<store::StoredUnit> sorted;
  for (const auto& unit : units.as_array()) sorted.push_back(store::parse_unit(unit));
  // Critical units go first, d then h, with h ranked although it has no duration; g's "true" is
  // text, so g is not critical. The rest follow by descending duration: b at 9, then a, c and g
  // tied at 5 in document order. The untimed e and the negative f end the list.
  render::sort_units_critical_first(sorted);
  std::string order;
  for (const auto& unit : sorted) order += unit.package;
  EXPECT_EQ(order, "dhbacgef");

  json::value document = json::object{{"units", units}};
  std::string timed;
  // collect_timed_units keeps only non-negative integer durations, in document order, so d's 1 ns
  // counts while e, f and h drop out.
  for (const auto& unit : render::collect_timed_units(document)) timed += unit.package;
  EXPECT_EQ(timed, "abcdg");
}

TEST(RebuildsSection, ReasonsAndRebuiltUnits) {
  // Reasons appear in the order of by_reason, not by time: source-changed at 1.00s comes before
  // new at 8.00s. The unit table leaves out serde, whose reason is "new".
  EXPECT_EQ(rebuilds_of(sample_report()),
            "Rebuild reasons\n"
            "  REASON          UNITS  TIME\n"
            "  source-changed  1      1.00s\n"
            "  new             1      8.00s\n"
            "  previously known units rebuilt: 1 of 4 in the index (ratio 0.25)\n"
            "  UNIT       KIND  REASON          COST   CONFIDENCE  DETAIL\n"
            "  app@0.1.0  bin   source-changed  1.00s  high        src/main.rs changed\n");

  json::value all_new = sample_report();
  // Removing app leaves only the new serde. The default table has no rows and a closing sentence
  // takes its place, while the reason table stays.
  all_new.as_object()["rebuilds"].as_object()["units"].as_array().erase(
      all_new.as_object()["rebuilds"].as_object()["units"].as_array().begin());
  std::string text = rebuilds_of(all_new);
  EXPECT_TRUE(
      text.ends_with("  previously known units rebuilt: 1 of 4 in the index (ratio 0.25)\n"
                     "  All compiled units were seen for the first time; there is nothing to compare against yet.\n"))
      << text;
  EXPECT_NE(text.find("  REASON "), std::string::npos);
  // A query shows new units too. serde's empty detail leaves nothing after the confidence, since
  // trailing blanks are cut.
  EXPECT_TRUE(rebuilds_of(all_new, SectionView{std::nullopt, true, false})
                  .ends_with("  UNIT           KIND  REASON  COST   CONFIDENCE  DETAIL\n"
                             "  serde@1.0.200  lib   new     8.00s  high\n"));

  json::value many = sample_report();
  json::array units;
  // p0 is new and p1 to p24 changed by environment, so 24 rows could appear by default.
  for (int i = 0; i < 25; ++i)
    units.push_back(json::object{{"package", fmt::format("p{}", i)}, {"reason", i == 0 ? "new" : "env-changed"}});
  many.as_object()["rebuilds"].as_object()["units"] = units;
  auto count_rows = [](const std::string& t) {
    return std::count_if(t.begin(), t.end(), [](char c) { return c == '\n'; });
  };
  // Title, reason table of three lines, the known line, the unit header.
  EXPECT_EQ(count_rows(rebuilds_of(many)), 6 + 20);
  // The six fixed lines plus the default cap of 20 rows. p0, being new, is not among them.
  EXPECT_EQ(rebuilds_of(many).find("p0 "), std::string::npos);
  // A query without a limit shows all 25 rows, p0 included, and a limit of 4 shows four.
  EXPECT_EQ(count_rows(rebuilds_of(many, SectionView{std::nullopt, true, false})), 6 + 25);
  EXPECT_EQ(count_rows(rebuilds_of(many, SectionView{4, true, false})), 6 + 4);

  // An empty, missing or non-array unit list reads "Nothing was rebuilt", and an unavailable
  // reason replaces that sentence. A by_reason array gives only the reason header, and the summary
  // counts fall back to "unavailable".
  const std::pair<const char*, const char*> empty_cases[] = {
      {R"({})", "Rebuild reasons\n  Nothing was rebuilt.\n"},
      {R"({"rebuilds":{"units":[]}})", "Rebuild reasons\n  Nothing was rebuilt.\n"},
      {R"({"rebuilds":{"units":{}}})", "Rebuild reasons\n  Nothing was rebuilt.\n"},
      {R"({"rebuilds":null,"unavailable":{"units":"no events"}})", "Rebuild reasons\n  Unavailable: no events\n"},
      {R"({"rebuilds":{"units":[{"reason":"new"}],"summary":{"by_reason":[1]}}})",
       "Rebuild reasons\n  REASON  UNITS  TIME\n"
       "  previously known units rebuilt: unavailable of unavailable in the index (ratio unavailable)\n"
       "  All compiled units were seen for the first time; there is nothing to compare against yet.\n"},
  };
  for (const auto& [document, expected] : empty_cases) EXPECT_EQ(rebuilds_of(parse(document)), expected) << document;
}

TEST(AnalysisReport, SectionsInTheGivenOrderOneEmptyLineApart) {
  const json::value document = sample_report();
  std::string timing = timing_of(document);
  std::string rebuilds = rebuilds_of(document);
  const std::string_view keys[] = {"timing", "no-such-section", "rebuilds"};
  // Each section text ends in a newline and sections are joined by one more, so an empty line
  // stands between them. An unknown key is skipped with no extra separator.
  EXPECT_EQ(render::analysis_report_text(document, keys, {}), timing + "\n\n" + rebuilds);

  const std::string_view one[] = {"timing"};
  // A single key gives its section with nothing added before or after it.
  EXPECT_EQ(render::analysis_report_text(document, one, {}), timing);

  // Every key reaches its own renderer; recommendations get their member.
  std::string whole = render::analysis_report_text(document, render::kReportSections, {});
  // The summary comes first, then each section after an empty line, in the order of
  // kReportSections.
  EXPECT_TRUE(whole.starts_with(summary_of(document) + "\n" + timing + "\n" + rebuilds + "\n")) << whole;
  std::size_t at = 0;
  for (std::string_view key : render::kReportSections) {
    if (key == "summary") continue;
    // Searching on from the last title found checks that the titles follow kReportSections order.
    std::size_t title = whole.find(fmt::format("\n\n{}\n", render::section_title(key)), at);
    EXPECT_NE(title, std::string::npos) << key << "\n" << whole;
    at = title + 1;
  }
  std::string from_member;
  // The sample has no recommendations member, so the report must end with what that renderer
  // writes for null.
  render::recommendations_section_text(json::value(nullptr), from_member);
  EXPECT_TRUE(whole.ends_with("\n\n" + from_member)) << whole;
}

// Every member these texts read, in turn missing, null or of each other type:
// the text is still written whole, never a crash.
TEST(AnalysisReport, EveryMemberMissingNullOrOfAnotherType) {
  const json::value original = sample_report();
  std::vector<std::string> pointers;
  // Records the JSON pointer of every member, descending into objects and into only the first
  // element of each non-empty array.
  auto walk = [&](auto&& self, const json::value& value, const std::string& at) -> void {
    if (!at.empty()) pointers.push_back(at);
    if (const auto* object = value.if_object())
      for (const auto& [name, child] : *object) self(self, child, at + "/" + std::string(name));
    else if (const auto* array = value.if_array(); array && !array->empty())
      self(self, array->front(), at + "/0");
  };
  walk(walk, original, "");
  // A floor showing that the walk reached the nested members.
  ASSERT_GT(pointers.size(), 50u);
  const json::value replacements[] = {json::value(nullptr), json::value(true), json::value(-7), json::value(2.5),
                                      json::value("text"),  json::array{},     json::object{}};
  for (const auto& pointer : pointers) {
    // Variants 0 to 6 replace the member with each value above; the last variant removes it.
    for (std::size_t variant = 0; variant <= std::size(replacements); ++variant) {
      json::value document = original;
      boost::system::error_code ec;
      json::value* target = document.find_pointer(pointer, ec);
      ASSERT_TRUE(target) << pointer;
      if (variant == std::size(replacements)) {
        // Removed.
        std::size_t slash = pointer.rfind('/');
        // A pointer whose only slash is its first character names a top-level member, whose parent
        // is the document.
        json::value* parent = slash == 0 ? &document : document.find_pointer(pointer.substr(0, slash), ec);
        // An object loses the named member. An array pointer from the walk always ends in "/0", so
        // its first element is erased.
        if (auto* object = parent->if_object())
          object->erase(pointer.substr(slash + 1));
        else
          parent->as_array().erase(parent->as_array().begin());
      } else {
        *target = replacements[variant];
      }
      // Whatever changed, the report must still start with the run line, hold the Timing and
      // Rebuild reasons sections with content, and end with a newline.
      std::string text = render::analysis_report_text(document, render::kReportSections, {});
      EXPECT_TRUE(text.starts_with("Run ")) << pointer;
      EXPECT_NE(text.find("\n\nTiming\n  "), std::string::npos) << pointer << " " << variant;
      EXPECT_NE(text.find("\n\nRebuild reasons\n  "), std::string::npos) << pointer << " " << variant;
      EXPECT_TRUE(text.ends_with("\n")) << pointer;
    }
  }

  // A single member of the wrong type or null: its own fallback text, and the
  // rest of the report as before.
  struct Case {
    const char* pointer;
    json::value value;
    const char* expected;
  };
  // A text wall time reads "unavailable" and a null version drops the "@" part. A boolean kind
  // leaves a blank cell, and a non-text artifact_cache falls back to the cacheability. A double
  // duration reads "unavailable". A critical path that is not an array leaves its header alone,
  // and a null model gives empty brackets. A text ratio is shown as is.
  const Case cases[] = {
      {"/metrics/wall_time_ns", "12", "  wall time    unavailable\n"},
      {"/metrics/peak_rss_bytes", -1, "peak rss: unavailable\n"},
      {"/metrics/max_concurrent_compilers", nullptr, "  peak concurrent compilers: unavailable   cpu"},
      {"/run/id", 5, "Run   (2026"},
      {"/units/0/version", nullptr, "  app            bin   build  1.00s     yes       target  miss\n"},
      {"/units/0/kind", true, "  app@0.1.0            build  1.00s"},
      {"/units/0/artifact_cache", 1, "yes       target  cacheable\n"},
      {"/critical_path/0/duration_ns", 8e9, "  syn               lib   unavailable  compiled  exact\n"},
      {"/critical_path", "x", "  ON CRITICAL PATH  KIND  DURATION  STATE  EDGE\n  slowest units"},
      {"/critical_path_model", nullptr, "  critical path: 9.00s  []\n  ON CRITICAL"},
      {"/rebuilds/units/0/cost_ns", 1.0, "  app@0.1.0  bin   source-changed  unavailable  high"},
      {"/rebuilds/summary/invalidated_ratio", "0.25", "(ratio 0.25)\n"},
  };
  for (const auto& c : cases) {
    json::value document = original;
    boost::system::error_code ec;
    *document.find_pointer(c.pointer, ec) = c.value;
    // Each case changes one member of a fresh copy and looks for its fragment anywhere in the
    // whole report.
    std::string text = render::analysis_report_text(document, render::kReportSections, {});
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.pointer << "\n" << text;
  }
}

}  // namespace
