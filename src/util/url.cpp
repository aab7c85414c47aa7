#include "util/url.hpp"

namespace util {

std::string redact_url_userinfo(std::string_view text) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  auto authority_start = scheme_end + 3;
  auto authority_end = text.find_first_of("/?# \t", authority_start);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  auto authority = text.substr(authority_start, authority_end - authority_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, scheme_end));
  out += "://<redacted>@";
  out += text.substr(authority_start + at + 1);
  return out;
}

}  // namespace util
