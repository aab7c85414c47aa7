/*
 * Parses and prints toolchain names, which are a distribution channel with an optional date and
 * host, a linked name, or an absolute path. parse_toolchain_spec applies the caller's path rule
 * first. Otherwise it reads the word before the first dash as a channel, and falls back to a
 * linked name only when that word is no channel. format_toolchain_spec joins channel, date and
 * host back with dashes. channel_key and is_tracked_channel decide which specs name a moving
 * channel: release names count only in major.minor form.
 */
#include "toolchain/spec.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "util/paths.hpp"

namespace toolchain {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }

bool is_release_text(std::string_view text) {
  int groups = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view group = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (group.empty() || group.size() > 4) return false;
    for (char c : group)
      if (!is_ascii_digit(c)) return false;
    ++groups;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return groups == 2 || groups == 3;
}

std::optional<DistChannel> channel_named(std::string_view channel_word) {
  using Kind = DistChannel::Kind;
  if (channel_word == "stable") return DistChannel{Kind::Stable, {}};
  if (channel_word == "beta") return DistChannel{Kind::Beta, {}};
  if (channel_word == "nightly") return DistChannel{Kind::Nightly, {}};
  if (is_release_text(channel_word)) return DistChannel{Kind::Release, std::string(channel_word)};
  return std::nullopt;
}

// The first word of a linked name must not look like a number or a version.
bool has_char_other_than_digit_or_dot(std::string_view first_word) {
  // For example 1.2x passes, while 12 fails: 12 is no release, yet it is still refused as a link
  // name.
  for (char c : first_word)
    if (!is_ascii_digit(c) && c != '.') return true;
  return false;
}

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool is_native_absolute_path(std::string_view text) { return fs::path(text).is_absolute(); }

bool is_windows_absolute_path(std::string_view text) {
  // \\server\share, \\?\..., \\.\...: the prefix carries its own root.
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') return true;
  // The drive form needs a separator after the colon: C:\x and C:/x are absolute, while C:x, which
  // is relative to that drive's current directory, is not.
  return text.size() >= 3 && is_ascii_alpha(text[0]) && text[1] == ':' && is_windows_separator(text[2]);
}

// Up to 64 characters, starting with a letter or digit, followed by letters, digits, '-', '.' and
// '_'.
bool is_valid_link_name(std::string_view text) {
  if (text.empty() || text.size() > 64 || !is_ascii_alnum(text[0])) return false;
  for (char c : text)
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Only the first ten characters are checked, for the YYYY-MM-DD shape alone: 9999-99-99 passes,
// and any text after them is left to the caller.
bool is_date(std::string_view text) {
  if (text.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : !is_ascii_digit(text[i])) return false;
  }
  return true;
}

// At least two dash-separated fields of lowercase letters, digits, '_' or '.', starting with a
// lowercase letter: x86_64-unknown-linux-gnu passes, while x86_64 and x86_64--gnu fail.
bool is_target_triple(std::string_view text) {
  if (text.empty() || text[0] < 'a' || text[0] > 'z') return false;
  int fields = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = text.find('-', start);
    std::string_view field = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (field.empty()) return false;
    for (char c : field) {
      bool ok = (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '_' || c == '.';
      if (!ok) return false;
    }
    ++fields;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return fields >= 2;
}

std::string_view strip_glibc_suffix(std::string_view target) {
  std::size_t dot = target.find('.');
  if (dot == std::string_view::npos) return target;
  std::string_view before = target.substr(0, dot);
  std::string_view after = target.substr(dot + 1);
  std::size_t second = after.find('.');
  if (second == std::string_view::npos) return target;
  std::string_view major = after.substr(0, second);
  std::string_view minor = after.substr(second + 1);
  auto all_digits = [](std::string_view group) {
    if (group.empty()) return false;
    for (char c : group)
      if (!is_ascii_digit(c)) return false;
    return true;
  };
  if (!all_digits(major) || !all_digits(minor)) return target;
  if (before.find("-linux-gnu") == std::string_view::npos) return target;
  return before;
}

util::Result<ToolchainSpec> parse_toolchain_spec(std::string_view text, AbsolutePathRule is_absolute) {
  auto refuse = [&](std::string_view reason) {
    return util::fail(fmt::format("`{}` is not a toolchain: {}", text, reason));
  };
  if (text.empty()) return refuse("the name is empty");
  // The absolute-path rule comes from the caller, so the same text can be a directory under one
  // platform's rule and be refused under another's.
  if (is_absolute(text)) return ToolchainSpec{PathSpec{fs::path(text)}};
  // A relative path is refused rather than read as a name.
  if (text.find_first_of("/\\") != std::string_view::npos)
    return refuse("a toolchain directory is named by its absolute path");

  // The first word runs up to the first dash, or is the whole text when there is no dash.
  std::size_t dash = text.find('-');
  std::string_view first_word = text.substr(0, dash);
  std::optional<std::string_view> after_channel;
  if (dash != std::string_view::npos) after_channel = text.substr(dash + 1);

  auto channel = channel_named(first_word);
  if (!channel) {
    if (is_valid_link_name(text) && has_char_other_than_digit_or_dot(first_word))
      return ToolchainSpec{LinkedSpec{std::string(text)}};
    return refuse(
        "expected stable, beta, nightly, a release such as 1.98 or 1.98.1, a linked toolchain's name, or an "
        "absolute path");
  }

  DistSpec dist{*channel, std::nullopt, std::nullopt};
  if (!after_channel) return ToolchainSpec{std::move(dist)};

  std::string_view host_text;
  bool has_host = true;
  // The rest is a date alone (exactly ten characters), a date followed by a dash and a host, or
  // only a host; in nightly-YYYY-MM-DD-<host>, the host starts at offset 11.
  if (after_channel->size() == 10 && is_date(*after_channel)) {
    dist.date = std::string(*after_channel);
    has_host = false;
  } else if (after_channel->size() >= 11 && (*after_channel)[10] == '-' && is_date(*after_channel)) {
    dist.date = std::string(after_channel->substr(0, 10));
    host_text = after_channel->substr(11);
  } else {
    host_text = *after_channel;
  }
  // A release cannot carry a date: 1.98-YYYY-MM-DD is refused.
  if (dist.date && channel->kind == DistChannel::Kind::Release) return refuse("a release is not dated");
  if (has_host) {
    // Text after the channel that is neither a date nor a triple fails here; stable-foo fails
    // because foo is a single field.
    if (!is_target_triple(host_text))
      return refuse(fmt::format("`{}` is neither a date (YYYY-MM-DD) nor a target triple", host_text));
    dist.host = std::string(host_text);
  }
  return ToolchainSpec{std::move(dist)};
}

std::string channel_text(const DistChannel& channel) {
  switch (channel.kind) {
    case DistChannel::Kind::Stable:
      return "stable";
    case DistChannel::Kind::Beta:
      return "beta";
    case DistChannel::Kind::Nightly:
      return "nightly";
    case DistChannel::Kind::Release:
      return channel.release;
  }
  return {};
}

std::string format_toolchain_spec(const ToolchainSpec& spec) {
  if (const auto* linked = std::get_if<LinkedSpec>(&spec)) return linked->name;
  if (const auto* path = std::get_if<PathSpec>(&spec)) return util::os_to_string_lossy(path->dir);
  const auto& dist = std::get<DistSpec>(spec);
  std::string text = channel_text(dist.channel);
  if (dist.date) text += "-" + *dist.date;
  if (dist.host) text += "-" + *dist.host;
  return text;
}

std::string default_host() { return std::string(platform::host_triple()); }

// Dated specs, linked and path specs, and releases without exactly one dot have no key. 1.98 gives
// 1.98-<host>, 1.98.1 gives nothing, and an absent host takes the given default.
std::optional<std::string> channel_key(const ToolchainSpec& spec, std::string_view default_host) {
  const auto* dist = std::get_if<DistSpec>(&spec);
  if (!dist || dist->date) return std::nullopt;
  if (dist->channel.kind == DistChannel::Kind::Release &&
      std::count(dist->channel.release.begin(), dist->channel.release.end(), '.') != 1)
    return std::nullopt;
  return fmt::format("{}-{}", channel_text(dist->channel), dist->host ? std::string_view(*dist->host) : default_host);
}

std::optional<std::string> channel_key(const ToolchainSpec& spec) { return channel_key(spec, default_host()); }

// Uses the same release rule as channel_key, but stable counts even when dated, while beta and
// nightly count only when undated.
bool is_tracked_channel(const DistChannel& channel, bool dated) {
  switch (channel.kind) {
    case DistChannel::Kind::Stable:
      return true;
    case DistChannel::Kind::Beta:
    case DistChannel::Kind::Nightly:
      return !dated;
    case DistChannel::Kind::Release:
      return std::count(channel.release.begin(), channel.release.end(), '.') == 1;
  }
  return false;
}

}  // namespace toolchain
