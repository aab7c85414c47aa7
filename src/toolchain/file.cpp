/*
 * Finds and reads toolchain files strictly. find_toolchain_file walks from a start directory
 * upward and reads the first directory that holds rust-toolchain or rust-toolchain.toml, and it
 * refuses a directory that holds both. read_toolchain_file trims Unicode white space first. A file
 * named rust-toolchain whose content is one bare line is parsed directly as a toolchain spec. Any
 * other content goes through TOML and is checked by read_table_form, and errors from either form
 * are prefixed with the file's path.
 */
#include "toolchain/file.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "util/paths.hpp"
#include "util/toml.hpp"
#include "util/unicode.hpp"

namespace toolchain {

namespace {

constexpr std::string_view kOneLineName = "rust-toolchain";
constexpr std::string_view kTomlName = "rust-toolchain.toml";

bool is_unicode_space(char32_t c) {
  // Covers tab through carriage return as well as the Unicode spaces, so CRLF line ends and a
  // trailing no-break space are trimmed alike.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = util::decode_utf8_at(text, begin);
    if (!is_unicode_space(c)) break;
    begin += length;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const auto [c, length] = util::decode_utf8_at(text, i);
    i += length;
    if (!is_unicode_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

// Only the exact name rust-toolchain qualifies. Content "nightly" is a one-line spec, while
// "[toolchain]", `channel = "stable"` or an empty file fall through to TOML.
bool is_one_line_form(const fs::path& path, std::string_view trimmed) {
  return path.filename() == kOneLineName && !trimmed.empty() && trimmed.find('\n') == std::string_view::npos &&
         trimmed.find('=') == std::string_view::npos && trimmed.front() != '[';
}

// Sorted so the checks below run, and fail, in a fixed order whatever order the TOML text used.
std::vector<std::string_view> sorted_keys(const toml::table& table) {
  std::vector<std::string_view> keys;
  for (const auto& [key, value] : table) keys.push_back(key.str());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Reads the table form; an error is the message that follows the path.
util::Result<ToolchainFile> read_table_form(const fs::path& path, const toml::table& document) {
  const toml::table* table = nullptr;
  // Any top-level key other than a table named toolchain fails, and the first such key in sorted
  // order is the one named.
  for (std::string_view key : sorted_keys(document)) {
    const toml::node* value = document.get(key);
    if (key != "toolchain" || !value->is_table())
      return util::fail(fmt::format("unexpected `{}`: a toolchain file has one table, [toolchain]", key));
    table = value->as_table();
  }
  if (!table) return util::fail("no [toolchain] table");

  std::optional<ToolchainSpec> spec;
  ToolchainFile file{path, {}, {}, {}, std::nullopt};
  bool has_profile = false;
  // Sorted order puts channel before path, so when both are set the path branch finds spec already
  // filled and reports the clash.
  for (std::string_view key : sorted_keys(*table)) {
    const toml::node& value = *table->get(key);
    if (key == "channel") {
      const auto* text = value.as_string();
      if (!text) return util::fail("`channel` is a string");
      auto parsed = parse_toolchain_spec(text->get());
      if (!parsed) return util::fail(parsed.error());
      spec = std::move(*parsed);
    } else if (key == "path") {
      if (spec) return util::fail("names its toolchain twice: `channel` and `path` exclude each other");
      const auto* text = value.as_string();
      if (!text) return util::fail("`path` is a string");
      fs::path dir(text->get());
      // A relative path counts from the file's directory: path "tc" in "/w/rust-toolchain.toml"
      // gives "/w/tc". A file path with no parent counts from ".".
      if (!dir.is_absolute()) {
        fs::path base = path.parent_path();
        dir = (base.empty() ? fs::path(".") : base) / dir;
      }
      spec = ToolchainSpec{PathSpec{dir}};
    } else if (key == "components") {
      auto list = file_string_list(key, value);
      if (!list) return util::fail(list.error());
      file.components = std::move(*list);
    } else if (key == "targets") {
      auto list = file_string_list(key, value);
      if (!list) return util::fail(list.error());
      for (const auto& target : *list)
        if (!is_target_triple(target)) return util::fail(fmt::format("`{}` is not a target triple", target));
      file.targets = std::move(*list);
    } else if (key == "profile") {
      const auto* text = value.as_string();
      if (!text) return util::fail("`profile` is a string");
      auto profile = parse_profile_name(text->get());
      if (!profile) return util::fail(profile.error());
      file.profile = *profile;
      has_profile = true;
    } else {
      return util::fail(fmt::format("unexpected key `{}` in [toolchain]", key));
    }
  }
  if (!spec) return util::fail("[toolchain] names no toolchain: `channel` or `path`");
  // Checked after the loop, because components sorts before path while profile and targets sort
  // after it.
  if (std::holds_alternative<PathSpec>(*spec) && (!file.components.empty() || !file.targets.empty() || has_profile))
    return util::fail(
        "a toolchain given by `path` is used as it is: `components`, `targets` and `profile` do not apply");
  file.spec = std::move(*spec);
  return file;
}

}  // namespace

util::Result<ToolchainProfile> parse_profile_name(std::string_view text) {
  if (text == "minimal") return ToolchainProfile::Minimal;
  if (text == "default") return ToolchainProfile::Default;
  if (text == "complete") return ToolchainProfile::Complete;
  return util::fail(fmt::format("`{}` is not a profile: expected minimal, default or complete", text));
}

std::string_view profile_name(ToolchainProfile profile) {
  switch (profile) {
    case ToolchainProfile::Minimal:
      return "minimal";
    case ToolchainProfile::Default:
      return "default";
    case ToolchainProfile::Complete:
      return "complete";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return "default";
}

// A non-array and a non-string element fail with different messages. An empty array gives an empty
// list.
util::Result<std::vector<std::string>> file_string_list(std::string_view key, const toml::node& value) {
  const auto* array = value.as_array();
  if (!array) return util::fail(fmt::format("`{}` is a list of strings", key));
  std::vector<std::string> texts;
  for (const auto& element : *array) {
    const auto* text = element.as_string();
    if (!text) return util::fail(fmt::format("`{}` holds strings", key));
    texts.push_back(text->get());
  }
  return texts;
}

util::Result<ToolchainFile> read_toolchain_file(const fs::path& path) {
  const std::string label = util::os_to_string_lossy(path);
  auto read = util::read_text_file(path, label);
  if (!read) return util::fail(std::move(read.error()));
  // An empty read result is reported as a missing file, with the Io kind.
  if (!*read)
    return util::fail(util::ErrorKind::Io,
                      fmt::format("cannot read {}: {}", label,
                                  util::error_text(std::make_error_code(std::errc::no_such_file_or_directory))));
  const std::string& content = **read;

  std::string_view trimmed = trim_unicode_space(content);
  if (is_one_line_form(path, trimmed)) {
    auto spec = parse_toolchain_spec(trimmed);
    // The spec parser's message gets the path prefix here, in the same way as table-form errors at
    // the end.
    if (!spec) return util::fail(fmt::format("{}: {}", label, spec.error()));
    return ToolchainFile{path, std::move(*spec), {}, {}, std::nullopt};
  }
  // A syntax error reads as in every TOML file, naming the file itself.
  auto document = util::parse_toml(content, label);
  if (!document) return util::fail(std::move(document.error()));
  auto file = read_table_form(path, *document);
  if (!file) return util::fail(fmt::format("{}: {}", label, file.error()));
  return file;
}

util::Result<std::optional<ToolchainFile>> find_toolchain_file(const fs::path& start) {
  // The nearest file wins: the first directory with one ends the search, and a read error there
  // stops it instead of looking further up.
  for (const fs::path& dir : util::ancestors(start)) {
    fs::path one_line = dir / kOneLineName;
    fs::path toml_file = dir / kTomlName;
    bool has_one_line = util::is_file_candidate(one_line);
    bool has_toml = util::is_file_candidate(toml_file);
    // Two files in one directory are an error rather than a choice between them.
    if (has_one_line && has_toml)
      return util::fail(
          fmt::format("{} holds both rust-toolchain and rust-toolchain.toml: keep one", util::os_to_string_lossy(dir)));
    if (has_one_line || has_toml) {
      auto file = read_toolchain_file(has_one_line ? one_line : toml_file);
      if (!file) return util::fail(file.error());
      return std::optional<ToolchainFile>(std::move(*file));
    }
  }
  return std::optional<ToolchainFile>();
}

}  // namespace toolchain
