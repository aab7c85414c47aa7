#pragma once
// The aligned plain-text table of every report: two blanks of indent, columns
// two blanks apart, upper-case header words, no rule line.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace render {

using TableRow = std::vector<std::string>;

// The header line and one line per row. Widths count code points; each line
// loses its trailing white space. Off a terminal that is all; while a
// TerminalFit with a width lives on this thread, a table wider than that
// narrows its widest columns and wraps their texts onto continuation lines:
// header words at their blanks, cells at blanks and after "-", "@" and "/".
// A word is cut only when the columns cannot be narrowed enough otherwise,
// and then, from a width of 20 up, no line of a table of up to nine columns
// is wider than the width: where one character a column two blanks apart is
// still too wide, the columns stand one blank apart. Below 20 the gaps stay
// two blanks, and lines may be wider than the width.
void text_table(std::string& out, std::span<const std::string_view> headers, const std::vector<TableRow>& rows);
void text_table(std::string& out, std::initializer_list<std::string_view> headers, const std::vector<TableRow>& rows);

// One line of a table whose column widths are known.
void table_row(std::string& out, std::span<const std::size_t> widths, std::span<const std::string> cells);

// The width tables must fit into while it lives on this thread, or none
// (the plain layout: pipes, files, HTML). Command handlers create one around
// rendering a text for standard output when that is a terminal, so the
// renderers stay functions of the document and need no width of their own.
class TerminalFit {
 public:
  explicit TerminalFit(std::optional<std::size_t> columns);
  ~TerminalFit();
  TerminalFit(const TerminalFit&) = delete;
  TerminalFit& operator=(const TerminalFit&) = delete;

 private:
  std::optional<std::size_t> previous_;
};

}  // namespace render
