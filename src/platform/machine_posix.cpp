#include "platform/machine.hpp"

#include <sched.h>

#include "platform/file_io.hpp"
#include "platform/fs.hpp"

namespace platform {

std::string_view os_name() { return "linux"; }
std::string_view os_display_name() { return "Linux"; }

std::string_view arch_name() {
  std::string_view triple = host_triple();
  return triple.substr(0, triple.find('-'));
}

namespace {

// The value of a "model name" line; nothing for any other line.
std::optional<std::string> model_name(std::string_view line) {
  if (!line.starts_with("model name")) return std::nullopt;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
    value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

// The kernel's "model name" line, the text `lscpu` shows as the model. The
// file is read only as far as that line: the kernel writes each processor's
// entry, and measures its clock, as the file is read, which takes about a
// millisecond for eight processors and every session asks.
std::optional<std::string> cpu_model() {
  auto file = InputFile::open("/proc/cpuinfo");
  if (!file) return std::nullopt;
  std::string text;
  std::size_t line_start = 0;
  char buffer[4096];
  for (;;) {
    auto got = file->read(buffer, sizeof buffer);
    if (!got) return std::nullopt;
    const bool at_end = *got == 0;
    text.append(buffer, *got);
    while (line_start < text.size()) {
      std::size_t end = text.find('\n', line_start);
      if (end == std::string::npos && !at_end) break;  // the line's rest is still to come
      if (end == std::string::npos) end = text.size();
      if (auto model = model_name(std::string_view(text).substr(line_start, end - line_start))) return model;
      line_start = end + 1;
    }
    if (at_end) return std::nullopt;
  }
}

std::optional<std::uint32_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(count);
}

}  // namespace platform
