#include "remedy/diff.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "remedy/text_lines.hpp"

namespace remedy {
namespace {

// Entries of the length table the comparison may hold (256 MiB of counts):
// far beyond any manifest or configuration file.
constexpr std::uint64_t kMaxTableEntries = std::uint64_t{1} << 26;

struct Entry {
  char mark;            // ' ', '-' or '+'
  std::size_t old_pos;  // positions in the two line lists when it was made
  std::size_t new_pos;
};

std::vector<Entry> diff_entries(const std::vector<TextLine>& a, const std::vector<TextLine>& b) {
  const std::size_t n = a.size(), m = b.size(), width = m + 1;
  std::vector<std::uint32_t> lcs((n + 1) * width, 0);
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      lcs[i * width + j] =
          a[i] == b[j] ? lcs[(i + 1) * width + j + 1] + 1 : std::max(lcs[(i + 1) * width + j], lcs[i * width + j + 1]);
  std::vector<Entry> entries;
  std::size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      entries.push_back({' ', i++, j++});
    } else if (lcs[(i + 1) * width + j] >= lcs[i * width + j + 1]) {
      entries.push_back({'-', i++, j});
    } else {
      entries.push_back({'+', i, j++});
    }
  }
  while (i < n) entries.push_back({'-', i++, j});
  while (j < m) entries.push_back({'+', i, j++});
  return entries;
}

void append_line(std::string& out, char mark, const TextLine& line) {
  out += mark;
  out += line.text;
  if (line.end.empty())
    out += "\n\\ No newline at end of file\n";
  else
    out += line.end;
}

}  // namespace

util::Result<std::string> unified_diff(std::string_view old_text, std::string_view new_text, std::string_view label) {
  const auto a = split_text_lines(old_text);
  const auto b = split_text_lines(new_text);
  if (static_cast<std::uint64_t>(a.size() + 1) * static_cast<std::uint64_t>(b.size() + 1) > kMaxTableEntries)
    return util::fail(fmt::format("{} is too large to compare ({} and {} lines)", label, a.size(), b.size()));
  const auto entries = diff_entries(a, b);
  std::vector<std::size_t> changes;
  for (std::size_t k = 0; k < entries.size(); ++k)
    if (entries[k].mark != ' ') changes.push_back(k);
  if (changes.empty()) return std::string();

  std::string out = fmt::format("--- a/{}\n+++ b/{}\n", label, label);
  const std::size_t count = entries.size();
  for (std::size_t c = 0; c < changes.size();) {
    std::size_t begin = changes[c] >= 3 ? changes[c] - 3 : 0;
    std::size_t end = std::min(changes[c] + 4, count);
    ++c;
    while (c < changes.size() && changes[c] <= end + 3) end = std::min(changes[c++] + 4, count);
    std::size_t old_count = 0, new_count = 0;
    for (std::size_t k = begin; k < end; ++k) {
      if (entries[k].mark != '+') ++old_count;
      if (entries[k].mark != '-') ++new_count;
    }
    std::size_t old_start = entries[begin].old_pos + (old_count ? 1 : 0);
    std::size_t new_start = entries[begin].new_pos + (new_count ? 1 : 0);
    out += fmt::format("@@ -{},{} +{},{} @@\n", old_start, old_count, new_start, new_count);
    for (std::size_t k = begin; k < end; ++k) {
      const auto& e = entries[k];
      append_line(out, e.mark, e.mark == '+' ? b[e.new_pos] : a[e.old_pos]);
    }
  }
  return out;
}

}  // namespace remedy
