#include "kovlin/charter_patterns.hpp"

#include <algorithm>

namespace kovlin {

namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A dotted-decimal IPv4 address, four numbers 0 to 255: its first number.
std::optional<int> ipv4_first_number(std::string_view host) {
  int first = -1;
  std::size_t parts = 0;
  while (true) {
    const auto dot = host.find('.');
    const auto part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return std::nullopt;
    if (parts++ == 0) first = value;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (parts != 4) return std::nullopt;
  return first;
}

// Whether the text is an IPv6 address (hex groups, at most one "::") equal to ::1.
bool is_ipv6_loopback(std::string_view host) {
  std::vector<std::string_view> head, tail;
  const auto gap = host.find("::");
  auto split = [](std::string_view text, std::vector<std::string_view>& groups) {
    if (text.empty()) return true;
    while (true) {
      const auto colon = text.find(':');
      const auto group = text.substr(0, colon);
      if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), is_hex)) return false;
      groups.push_back(group);
      if (colon == std::string_view::npos) return true;
      text.remove_prefix(colon + 1);
    }
  };
  if (gap == std::string_view::npos) {
    if (!split(host, head) || head.size() != 8) return false;
  } else {
    if (!split(host.substr(0, gap), head) || !split(host.substr(gap + 2), tail) || head.size() + tail.size() > 7) {
      return false;
    }
  }
  std::vector<std::string_view> groups = head;
  if (gap != std::string_view::npos) groups.insert(groups.end(), 8 - head.size() - tail.size(), "0");
  groups.insert(groups.end(), tail.begin(), tail.end());
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& group = groups[i];
    const bool zero = std::all_of(group.begin(), group.end(), [](char c) { return c == '0'; });
    if (i < 7 && !zero) return false;
    if (i == 7 && group.substr(std::min(group.find_first_not_of('0'), group.size())) != "1") return false;
  }
  return true;
}

bool is_loopback_host(std::string_view rest) {
  const auto authority = rest.substr(0, rest.find('/'));
  std::string_view host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    host = authority.substr(0, authority.rfind(':'));
  }
  if (host == "localhost") return true;
  if (auto first = ipv4_first_number(host)) return *first == 127;
  return is_ipv6_loopback(host);
}

}  // namespace

std::optional<std::string> check_https_url(std::string_view label, std::string_view value) {
  const std::string named = std::string(label) + " '" + std::string(value) + "'";
  const auto separator = value.find("://");
  if (separator == std::string_view::npos || separator + 3 == value.size() || value[separator + 3] == '/') {
    return named + " is not an https URL";
  }
  if (value.find_first_of("#?") != std::string_view::npos) return named + " carries a query or fragment";
  const auto scheme = value.substr(0, separator);
  if (scheme == "https") return std::nullopt;
  if (scheme == "http" && is_loopback_host(value.substr(separator + 3))) return std::nullopt;
  return named + " is not an https URL";
}

tl::expected<std::vector<std::string>, std::string> parse_template(std::string_view template_text) {
  const std::string whole = "'" + std::string(template_text) + "'";
  std::vector<std::string> names;
  std::size_t at = 0;
  while (true) {
    const auto brace = template_text.find_first_of("{}", at);
    if (brace == std::string_view::npos) return names;
    if (template_text[brace] == '}') return tl::unexpected(whole + " has an unmatched '}'");
    const auto close = template_text.find('}', brace + 1);
    if (close == std::string_view::npos) return tl::unexpected(whole + " has an unclosed '{'");
    const auto name = template_text.substr(brace + 1, close - brace - 1);
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; })) {
      return tl::unexpected(whole + " has a placeholder '{" + std::string(name) + "}' that is not a name");
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    at = close + 1;
  }
}

bool is_registry_slug(std::string_view text) {
  return !text.empty() && text.size() <= 63 && lower_or_digit(text.front()) &&
         std::all_of(text.begin(), text.end(), [](char c) { return lower_or_digit(c) || c == '.' || c == '-'; });
}

bool is_experiment_id(std::string_view text) {
  return !text.empty() && text.size() <= 40 && lower_or_digit(text.front()) &&
         std::all_of(text.begin(), text.end(), [](char c) { return lower_or_digit(c) || c == '-'; });
}

}  // namespace kovlin
