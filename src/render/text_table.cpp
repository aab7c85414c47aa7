#include "render/text_table.hpp"

#include <algorithm>

#include "util/unicode.hpp"

namespace render {
namespace {

thread_local std::optional<std::size_t> fit_columns;

constexpr std::size_t kIndent = 2;
constexpr std::size_t kGap = 2;
// When even one character a column two blanks apart is too wide, the columns
// stand one blank apart: that still fits the nine columns of the widest
// report table into 20. One blank blurs where a column starts, so it is used
// only where it buys the fit the tables promise, from kNarrowestFit columns
// up; narrower terminals get the two blanks and lines wider than they are.
constexpr std::size_t kTightGap = 1;
constexpr std::size_t kNarrowestFit = 20;

// Code points of valid UTF-8 (a document's strings are): every byte that
// does not continue a sequence starts one.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The byte offset after `chars` code points (or the end).
std::size_t byte_offset(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  for (; pos < text.size() && chars > 0; --chars) pos += util::decode_utf8_at(text, pos).length;
  return pos;
}

void strip_trailing_space(std::string& out, std::size_t line_start) {
  std::size_t end = out.size();
  while (end > line_start) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > line_start && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
    if (!util::is_unicode_space(util::decode_utf8_at(out, start).value)) break;
    end = start;
  }
  out.resize(end);
}

template <class Cell>
void write_line(std::string& out, std::span<const std::size_t> widths, std::span<const Cell> cells,
                std::span<const std::size_t> counts, std::size_t gap) {
  const std::size_t line_start = out.size();
  out.append(kIndent, ' ');
  for (std::size_t i = 0; i < cells.size(); ++i) {
    out += cells[i];
    if (i + 1 == cells.size()) break;
    const std::size_t width = i < widths.size() ? widths[i] : 0;
    out.append((width > counts[i] ? width - counts[i] : 0) + gap, ' ');
  }
  strip_trailing_space(out, line_start);
  out += '\n';
}

// Where a text may break onto a continuation line: at blanks (dropped at
// the break) and, for cells, after one of these characters when it ends a
// word's part ("serde_derive@" over "1.0.152", "critical-" over "path").
// Header words break at blanks only.
constexpr std::string_view kCellBreaks = "-@/";
constexpr std::string_view kHeaderBreaks = "";

// The end of the part that begins at `pos` (not a blank): at the next blank,
// or right after a break character that is not the part's first.
std::size_t part_end(std::string_view text, std::size_t pos, std::string_view breaks) {
  for (std::size_t at = pos; at < text.size(); ++at) {
    if (text[at] == ' ') return at;
    if (at > pos && breaks.find(text[at]) != std::string_view::npos) return at + 1;
  }
  return text.size();
}

// The widest part of a text: the narrowest column it wraps into whole.
std::size_t widest_part(std::string_view text, std::string_view breaks) {
  std::size_t widest = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    const std::size_t end = part_end(text, pos, breaks);
    widest = std::max(widest, char_count(text.substr(pos, end - pos)));
    pos = end;
  }
  return widest;
}

// Pieces of at most `width` code points, broken where `breaks` allows; a
// part longer than the width is cut. Blanks at a break are dropped, all else
// is kept.
std::vector<std::string_view> wrap_cell(std::string_view text, std::size_t width, std::string_view breaks) {
  width = std::max<std::size_t>(width, 1);
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  auto skip_blanks = [&] {
    while (pos < text.size() && text[pos] == ' ') ++pos;
  };
  skip_blanks();
  while (pos < text.size()) {
    const std::size_t line_start = pos;
    std::size_t line_end = pos;  // end of the last whole part taken
    std::size_t line_chars = 0;
    while (pos < text.size()) {
      std::size_t gap_end = pos;
      while (gap_end < text.size() && text[gap_end] == ' ') ++gap_end;
      if (gap_end == text.size()) break;
      const std::size_t end = part_end(text, gap_end, breaks);
      const std::size_t add = char_count(text.substr(pos, end - pos));
      if (line_chars + add <= width) {
        line_chars += add;
        pos = line_end = end;
        continue;
      }
      if (line_end == line_start) {
        // A part that alone is wider than the column: cut it.
        line_end = pos = gap_end + byte_offset(text.substr(gap_end), width);
      }
      break;
    }
    if (line_end > line_start) pieces.push_back(text.substr(line_start, line_end - line_start));
    pos = std::max(pos, line_end);
    skip_blanks();
  }
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

std::size_t table_width(const std::vector<std::size_t>& widths, std::size_t gap) {
  std::size_t total = kIndent + gap * (widths.size() - 1);
  for (std::size_t width : widths) total += width;
  return total;
}

// Narrows the widest columns, one character at a time, until the table fits
// or every column is down to its floor.
void narrow_to(std::vector<std::size_t>& widths, const std::vector<std::size_t>& floors, std::size_t columns,
               std::size_t gap) {
  for (std::size_t total = table_width(widths, gap); total > columns; --total) {
    std::size_t widest = widths.size();
    for (std::size_t i = 0; i < widths.size(); ++i)
      if (widths[i] > floors[i] && (widest == widths.size() || widths[i] > widths[widest])) widest = i;
    if (widest == widths.size()) return;
    --widths[widest];
  }
}

// The widths that fit `columns`, and the gap between the columns: first every
// column down to its widest part, so that texts wrap only where they may
// break; only when that is still too wide are parts cut, down to one
// character a column; only when that is still too wide do the gaps narrow,
// and the columns are fitted afresh into the room that frees.
std::size_t fit_widths(std::vector<std::size_t>& widths, std::span<const std::string_view> headers,
                       const std::vector<TableRow>& rows, std::size_t columns) {
  std::vector<std::size_t> floors(widths.size());
  for (std::size_t i = 0; i < headers.size(); ++i) floors[i] = widest_part(headers[i], kHeaderBreaks);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size() && i < floors.size(); ++i)
      floors[i] = std::max(floors[i], widest_part(row[i], kCellBreaks));
  const std::vector<std::size_t> whole = widths;
  const std::vector<std::size_t> ones(widths.size(), 1);
  auto fit = [&](std::size_t gap) {
    widths = whole;
    narrow_to(widths, floors, columns, gap);
    narrow_to(widths, ones, columns, gap);
  };
  fit(kGap);
  if (table_width(widths, kGap) <= columns || columns < kNarrowestFit) return kGap;
  fit(kTightGap);
  return kTightGap;
}

template <class Cell>
void fitted_row(std::string& out, std::span<const std::size_t> widths, std::span<const Cell> row,
                std::string_view breaks, std::size_t gap) {
  const std::size_t cell_count = std::min(row.size(), widths.size());
  std::vector<std::vector<std::string_view>> pieces(cell_count);
  std::size_t lines = 1;
  for (std::size_t i = 0; i < cell_count; ++i) {
    if (char_count(row[i]) <= widths[i])
      pieces[i].push_back(row[i]);
    else
      pieces[i] = wrap_cell(row[i], widths[i], breaks);
    lines = std::max(lines, pieces[i].size());
  }
  std::vector<std::string_view> cells(cell_count);
  std::vector<std::size_t> counts(cell_count);
  for (std::size_t line = 0; line < lines; ++line) {
    for (std::size_t i = 0; i < cell_count; ++i) {
      cells[i] = line < pieces[i].size() ? pieces[i][line] : std::string_view();
      counts[i] = char_count(cells[i]);
    }
    write_line<std::string_view>(out, widths, cells, counts, gap);
  }
}

}  // namespace

void table_row(std::string& out, std::span<const std::size_t> widths, std::span<const std::string> cells) {
  std::vector<std::size_t> counts(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) counts[i] = char_count(cells[i]);
  write_line<std::string>(out, widths, cells, counts, kGap);
}

void text_table(std::string& out, std::span<const std::string_view> headers, const std::vector<TableRow>& rows) {
  std::vector<std::size_t> widths(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) widths[i] = char_count(headers[i]);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], char_count(row[i]));

  if (!fit_columns || headers.empty()) {
    std::vector<std::size_t> counts(headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) counts[i] = char_count(headers[i]);
    write_line<std::string_view>(out, widths, headers, counts, kGap);
    for (const auto& row : rows) table_row(out, widths, row);
    return;
  }
  const std::size_t gap = fit_widths(widths, headers, rows, *fit_columns);
  fitted_row<std::string_view>(out, widths, headers, kHeaderBreaks, gap);
  for (const auto& row : rows) fitted_row<std::string>(out, widths, row, kCellBreaks, gap);
}

void text_table(std::string& out, std::initializer_list<std::string_view> headers, const std::vector<TableRow>& rows) {
  text_table(out, std::span<const std::string_view>(headers.begin(), headers.size()), rows);
}

TerminalFit::TerminalFit(std::optional<std::size_t> columns) : previous_(fit_columns) { fit_columns = columns; }

TerminalFit::~TerminalFit() { fit_columns = previous_; }

}  // namespace render
