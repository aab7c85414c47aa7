/*
 * Classifies a single line of Cargo's standard error. `parse_status_line` accepts a line as
 * Cargo's only when its capitalised word sits right-aligned in 12 columns, then tells progress
 * bars, fetch counts, download activity and plain status apart; any other line is Other with the
 * input kept. The remaining parsers pick names, versions and counts out of the text after the
 * word. Every result is a view into the input, so the line must outlive it.
 */
#include "cargo_lines.hpp"

#include "util/numbers.hpp"
#include "util/strings.hpp"

namespace cargo_lines {
namespace {

// The C whitespace characters, tested without a locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Cargo's counts: digits only, an optional leading "+", no overflow.
std::optional<std::uint64_t> parse_count(std::string_view text) { return util::parse_integer<std::uint64_t>(text); }

}  // namespace

CargoLine parse_status_line(std::string_view line) {
  CargoLine other;
  other.line = line;
  std::string_view end_trimmed = trim_end(line);
  std::string_view text = trim_start(end_trimmed);
  // Only leading blanks count as indent: "    Finished dev" has indent 4, and 4 plus the 8 letters
  // of "Finished" makes 12.
  const std::size_t indent = end_trimmed.size() - text.size();
  const std::size_t space = text.find(' ');
  std::string_view word = text.substr(0, space);

  // The word must start with an uppercase letter and hold ASCII letters only, so "error:" or "1
  // warning" is Other.
  if (text.empty() || word.empty() || word.front() < 'A' || word.front() > 'Z') return other;
  for (char c : word) {
    if (!is_ascii_letter(c)) return other;
  }
  // Cargo right-aligns its status words in 12 columns; a longer word starts the line.
  if (word.size() <= 12 ? indent + word.size() != 12 : indent != 0) return other;

  // `rest` is the text after the word with its leading blanks removed, and is empty when the line
  // has no space.
  std::string_view rest = space == std::string_view::npos ? std::string_view() : trim_start(text.substr(space));

  // The bar form, such as "Building [=====>   ] 10/20: foo, bar", gives Count with done 10, total
  // 20 and text "foo, bar".
  if (!rest.empty() && rest.front() == '[') {
    if (std::size_t close = rest.find(']', 1); close != std::string_view::npos) {
      std::string_view tail = trim_start(rest.substr(close + 1));
      const std::size_t colon = tail.find(':');
      std::string_view head = util::trim(tail.substr(0, colon));
      std::string_view after =
          colon == std::string_view::npos ? std::string_view() : util::trim(tail.substr(colon + 1));
      const std::size_t slash = head.find('/');
      std::optional<std::uint64_t> done, total;
      if (slash != std::string_view::npos) {
        std::string_view total_text = head.substr(slash + 1);
        done = parse_count(head.substr(0, slash));
        // Only the part before a second slash is the total, so "3/7/x" gives total 7.
        total = parse_count(total_text.substr(0, total_text.find('/')));
      }
      CargoLine bar;
      bar.word = word;
      // A head without two numbers, such as "[==> ] waiting", gives Activity with the whole text
      // after the bracket.
      if (done && total) {
        bar.kind = CargoLine::Kind::Count;
        bar.done = *done;
        bar.total = *total;
        bar.text = after;
      } else {
        bar.kind = CargoLine::Kind::Activity;
        bar.text = util::trim(tail);
      }
      // A "[" with no closing "]" falls through to the word checks below.
      return bar;
    }
  }

  // "Fetch 12 complete; 3 pending" gives Count with done 12 and total 15; any other Fetch text
  // becomes Status.
  if (word == "Fetch") {
    constexpr std::string_view kComplete = " complete; ";
    if (std::size_t at = rest.find(kComplete); at != std::string_view::npos) {
      if (auto counts = parse_fetch_counts(rest.substr(0, at), rest.substr(at + kComplete.size()))) {
        CargoLine fetch;
        fetch.kind = CargoLine::Kind::Count;
        fetch.word = word;
        fetch.done = counts->complete;
        fetch.total = counts->complete + counts->pending;
        return fetch;
      }
    }
  } else if (word == "Downloading") {
    std::optional<std::uint64_t> count = parse_count(rest.substr(0, rest.find(' ')));
    if (count || rest.starts_with("crates")) {
      CargoLine download;
      download.kind = CargoLine::Kind::Activity;
      download.word = word;
      download.count = count;
      constexpr std::string_view kRemaining = ", remaining bytes: ";
      if (std::size_t at = rest.find(kRemaining); at != std::string_view::npos) {
        download.text = rest.substr(at + kRemaining.size());
      }
      return download;
    }
  }

  // Every other word, and Fetch or Downloading text in neither form, is a plain status.
  CargoLine status;
  status.kind = CargoLine::Kind::Status;
  status.word = word;
  status.rest = rest;
  return status;
}

// The name runs up to the first space; the next token must be "v" followed by a digit, and the
// version is that token without its "v".
std::optional<PackageVersion> parse_package_version(std::string_view rest) {
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view token = rest.substr(space + 1);
  token = token.substr(0, token.find(' '));
  if (token.size() < 2 || token[0] != 'v' || token[1] < '0' || token[1] > '9') return std::nullopt;
  return PackageVersion{rest.substr(0, space), token.substr(1)};
}

// The new version is the token after the first " -> ", cut at any further arrow or space; it only
// needs a leading "v", so a bare "v" gives an empty version.
std::optional<VersionChange> parse_version_change(std::string_view rest) {
  auto package = parse_package_version(rest);
  if (!package) return std::nullopt;
  constexpr std::string_view kArrow = " -> ";
  const std::size_t arrow = rest.find(kArrow);
  if (arrow == std::string_view::npos) return std::nullopt;
  std::string_view after = rest.substr(arrow + kArrow.size());
  after = after.substr(0, after.find(kArrow));
  std::string_view token = after.substr(0, after.find(' '));
  if (token.empty() || token.front() != 'v') return std::nullopt;
  return VersionChange{package->name, package->version, token.substr(1)};
}

// `after` must end in " pending" with something before it: "3 pending" gives 3, while " pending"
// alone or "x pending" gives nothing.
std::optional<FetchCounts> parse_fetch_counts(std::string_view before, std::string_view after) {
  constexpr std::string_view kPending = " pending";
  auto complete = parse_count(before);
  if (!complete || !after.ends_with(kPending) || after.size() == kPending.size()) return std::nullopt;
  auto pending = parse_count(after.substr(0, after.size() - kPending.size()));
  if (!pending) return std::nullopt;
  return FetchCounts{*complete, *pending};
}

}  // namespace cargo_lines
