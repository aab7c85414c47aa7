/*
 * Keeps `<cache>/gc-log.jsonl` as a bounded log of JSON lines, one per collection. append_gc_log
 * rewrites the whole file atomically with the format-3 lines that are still there plus the new
 * one, trimmed to the newest 200. read_gc_log returns the last lines of that format and ignores
 * any other line. A file that is not valid UTF-8 reads as empty.
 */
#include "space/gc_log.hpp"

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace space {

namespace {

// Lines whose "format" field holds any other number are dropped on reading and on the next append.
constexpr std::uint64_t kFormat = 3;
constexpr std::size_t kKeptLines = 200;

std::filesystem::path log_path(const std::filesystem::path& cache_dir) { return cache_dir / "gc-log.jsonl"; }

// The log's lines that still count, as text, in file order: every piece
// between line feeds that is one JSON value of the current format.
std::vector<std::string_view> current_lines(std::string_view text) {
  std::vector<std::string_view> kept;
  // Empty pieces, such as the one after the final line feed, fail the current-format test and are
  // dropped.
  for (auto line : util::split(text, '\n'))
    if (is_current_gc_log_line(line)) kept.push_back(line);
  return kept;
}

}  // namespace

bool is_current_gc_log_line(const boost::json::value& value) {
  return value.is_object() && util::json_number_is(value, "format", kFormat);
}

bool is_current_gc_log_line(std::string_view line) {
  if (line.empty()) return false;
  auto value = util::parse_json(line);
  return value && is_current_gc_log_line(*value);
}

std::vector<boost::json::value> read_gc_log(const std::filesystem::path& cache_dir, std::size_t count) {
  auto text = platform::read_file(log_path(cache_dir));
  // A file with any invalid UTF-8 reads as no lines at all, not as the lines that survive.
  if (!text || util::to_valid_utf8(*text) != *text) return {};
  std::vector<boost::json::value> lines;
  for (auto line : util::split(*text, '\n')) {
    if (line.empty()) continue;
    auto value = util::parse_json(line);
    if (value && is_current_gc_log_line(*value)) lines.push_back(std::move(*value));
  }
  // Keeps the newest `count` lines: with 5 lines and count 3, the first 2 go.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

util::Result<void> append_gc_log(const std::filesystem::path& cache_dir, const boost::json::object& line) {
  const auto path = log_path(cache_dir);
  auto read = platform::read_file(path);
  // A log that is there but cannot be read is left as it is, not replaced.
  if (!read && read.error() != std::errc::no_such_file_or_directory)
    return util::fail(fmt::format("cannot log the collection in {}: {}", util::os_to_string_lossy(path),
                                  util::error_text(read.error())));
  // A missing log starts empty. `kept` holds views into `old` and `added`, so both must outlive
  // the loop that copies them out.
  std::string old = read.value_or(std::string());
  auto kept = current_lines(old);
  const std::string added = util::json_compact(line);
  kept.push_back(added);
  // With 200 lines kept and one added, there are 201 lines, so first is 1 and the oldest line is
  // dropped.
  const std::size_t first = kept.size() > kKeptLines ? kept.size() - kKeptLines : 0;
  std::string text;
  for (std::size_t index = first; index < kept.size(); ++index) {
    text.append(kept[index]);
    text.push_back('\n');
  }
  if (auto written = util::write_file_atomic(path, text, false); !written)
    return util::fail(fmt::format("cannot log the collection in {}: {}", util::os_to_string_lossy(path),
                                  util::error_text(written.error())));
  return {};
}

}  // namespace space
