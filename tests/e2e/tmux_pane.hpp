#pragma once
// What a person sees of a command's output on a terminal of a given width:
// the command run in a detached tmux pane, read back with capture-pane; and
// the checks that the text tables on it fit the pane.

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linked_home.hpp"
#include "support.hpp"

namespace testing_support {

inline std::string shell_quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The pane's lines (standard output's) once the program ended, lines that the terminal wrapped
// joined again (so a line wider than the pane shows as one), trailing empty
// rows dropped. The pane is `columns` wide; its scroll-back keeps what
// scrolled off.
inline std::vector<std::string> tmux_screen(const Home& h, std::size_t columns, const std::vector<std::string>& args,
                                            const fs::path& cwd) {
  // A server of its own each time: a server being killed still holds its socket.
  static int servers = 0;
  const fs::path socket = h.work.path() / ("tmux-" + std::to_string(++servers));
  // The pane stays, dead, once the program ended, with all it scrolled.
  const fs::path config = h.work.path() / "tmux.conf";
  std::ofstream(config) << "set -g remain-on-exit on\nset -g history-limit 50000\n";
  auto tmux = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {"-S", socket.string(), "-f", config.string()});
    return run(h.command("tmux", std::move(words), cwd));
  };
  std::string line = shell_quoted(zelko_exe().string());
  for (const auto& arg : args) line += " " + shell_quoted(arg);
  // Standard error goes elsewhere: the pane shows the text alone, and the
  // program must take the width from standard output's terminal.
  line += " 2>>" + shell_quoted((h.work.path() / "tmux-stderr").string());
  // The pane signals its end itself, so no output is read before it is all there.
  line += "; tmux wait-for -S ended";
  auto started = tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", "40", line});
  EXPECT_EQ(started.code, 0) << started.err;
  auto waited = tmux({"wait-for", "ended"});
  EXPECT_EQ(waited.code, 0) << waited.err;
  auto captured = tmux({"capture-pane", "-p", "-J", "-S", "-", "-E", "-"});
  EXPECT_EQ(captured.code, 0) << captured.err;
  tmux({"kill-server"});
  auto lines = split_lines(captured.out);
  auto drop_blank_end = [&] {
    while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) lines.pop_back();
  };
  drop_blank_end();
  // tmux's own note under a pane whose program ended before the capture.
  if (!lines.empty() && lines.back().starts_with("Pane is dead")) {
    lines.pop_back();
    drop_blank_end();
  }
  return lines;
}

inline std::size_t code_point_count(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A header line of a text table: upper-case words (RERUN-IF and OUT_DIR
// among them), columns two blanks apart.
inline bool is_table_header(const std::string& line) {
  static const std::regex header("  [A-Z][A-Z_-]*( [A-Z][A-Z_-]*)*(  +[A-Z][A-Z_-]*( [A-Z][A-Z_-]*)*)+");
  return std::regex_match(line, header);
}

// A line of prose among tables: "  slowest units (3 of 3):", "  peak rss: ...",
// "  Nothing was rebuilt.", a section title.
inline bool is_free_line(const std::string& line) {
  static const std::regex label("  +[a-z][a-z -]*[a-z]( \\([^)]*\\))?:( .*)?");
  static const std::regex sentence("  [A-Z][a-z].*");
  return line.empty() || line[0] != ' ' || std::regex_match(line, label) || std::regex_match(line, sentence);
}

// A header line's continuation on a narrow terminal: the rest of header
// words that wrapped at their blanks (or were cut), under their columns.
inline bool is_header_continuation(const std::string& line) {
  static const std::regex rest(" +[A-Z_-]+( [A-Z_-]+)*(  +[A-Z_-]+( [A-Z_-]+)*)*");
  return std::regex_match(line, rest);
}

struct ScreenTable {
  std::string header;                    // its first line
  std::vector<std::string> header_rest;  // the header's continuation lines
  std::vector<std::size_t> starts;       // where each column begins
  std::vector<std::string> rows;         // the lines below the header
};

// The text tables of a screen: each header and the lines under it up to the
// next free line.
inline std::vector<ScreenTable> screen_tables(const std::vector<std::string>& lines) {
  std::vector<ScreenTable> tables;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_table_header(lines[i])) continue;
    ScreenTable table{lines[i], {}, {}, {}};
    for (std::size_t at = 2; at < lines[i].size();) {
      table.starts.push_back(at);
      std::size_t gap = lines[i].find("  ", at);
      if (gap == std::string::npos) break;
      at = lines[i].find_first_not_of(' ', gap);
    }
    std::size_t j = i + 1;
    for (; j < lines.size() && is_header_continuation(lines[j]); ++j) table.header_rest.push_back(lines[j]);
    for (; j < lines.size() && !is_free_line(lines[j]) && !is_table_header(lines[j]); ++j)
      table.rows.push_back(lines[j]);
    i = j - 1;
    tables.push_back(std::move(table));
  }
  return tables;
}

// The blank-separated words of a text, each with how often it occurs.
inline std::map<std::string, int> word_counts(const std::vector<std::string>& lines) {
  std::map<std::string, int> words;
  for (const auto& line : lines) {
    std::size_t at = 0;
    while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
      std::size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      ++words[line.substr(at, end - at)];
      at = end;
    }
  }
  return words;
}

// On a pane `columns` wide: every table line fits, header lines too, each
// cell stays inside its column (the two blanks before every column start are
// blank), and the words of the piped text are all there: where a word was
// wrapped or cut, its characters still are.
inline void expect_tables_fit(const std::vector<std::string>& screen, const std::string& piped, std::size_t columns,
                              const std::string& what) {
  SCOPED_TRACE(what + " at " + std::to_string(columns) + " columns");
  auto tables = screen_tables(screen);
  EXPECT_FALSE(tables.empty());
  for (const auto& table : tables) {
    EXPECT_LE(code_point_count(table.header), columns) << table.header;
    std::vector<std::string> lines = table.header_rest;
    lines.insert(lines.end(), table.rows.begin(), table.rows.end());
    for (const auto& row : lines) {
      EXPECT_LE(code_point_count(row), columns) << row;
      for (std::size_t c = 1; c < table.starts.size(); ++c) {
        const std::size_t start = table.starts[c];
        for (std::size_t blank : {start - 1, start - 2})
          EXPECT_TRUE(blank >= row.size() || row[blank] == ' ') << "column " << c << " of\n"
                                                                << table.header << "\n"
                                                                << row;
      }
    }
  }
  const auto plain = word_counts(split_lines(piped));
  const auto shown = word_counts(screen);
  std::string missing;
  for (const auto& [word, count] : plain) {
    auto it = shown.find(word);
    if (it == shown.end() || it->second < count) missing += word + " ";
  }
  if (!missing.empty()) {
    // Words cut at a column's width: their characters, blanks aside, are
    // still on the screen.
    std::string plain_chars, shown_chars;
    for (char c : piped)
      if (c != ' ' && c != '\n') plain_chars += c;
    for (const auto& line : screen)
      for (char c : line)
        if (c != ' ') shown_chars += c;
    std::sort(plain_chars.begin(), plain_chars.end());
    std::sort(shown_chars.begin(), shown_chars.end());
    EXPECT_TRUE(std::includes(shown_chars.begin(), shown_chars.end(), plain_chars.begin(), plain_chars.end()))
        << "words not shown: " << missing;
  }
}

}  // namespace testing_support
