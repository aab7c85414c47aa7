#include "util/redact.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "util/home.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace util {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 12> kSecretWords = {"TOKEN",      "SECRET",     "PASSWORD",    "PASSWD",
                                                           "CREDENTIAL", "AUTH",       "PRIVATE",     "API_KEY",
                                                           "APIKEY",     "ACCESS_KEY", "SESSION_KEY", "SIGNING"};

constexpr std::array<std::string_view, 5> kSecretOptions = {"--key", "--token", "--secret", "--password",
                                                            "--secret-key"};

bool is_secret_option(std::string_view arg) {
  return std::find(kSecretOptions.begin(), kSecretOptions.end(), arg) != kSecretOptions.end();
}

// Rule for NAME=value and --name=value: the first "=" whose name (its last
// dotted segment) is secret cuts the argument there.
std::optional<std::string> redact_assignment(std::string_view arg) {
  const std::size_t name_start = std::min(arg.find_first_not_of('-'), arg.size());
  for (std::size_t eq = arg.find('='); eq != std::string_view::npos; eq = arg.find('=', eq + 1)) {
    std::string_view name = arg.substr(name_start, eq - name_start);
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    // SCCACHE_DIR is a plain directory, though every other SCCACHE_ name is secret.
    if (is_secret_env_name(name) && ascii_lower(name) != "sccache_dir") {
      return std::string(arg.substr(0, eq)) + "=" + std::string(kRedacted);
    }
  }
  return std::nullopt;
}

bool is_login_mode(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (!arg.empty() && (arg[0] == '-' || arg[0] == '+')) continue;
    return arg == "login";
  }
  return false;
}

bool continues_name(std::string_view text, std::size_t pos) {
  const CodePoint cp = decode_utf8_at(text, pos);
  switch (cp.value) {
    case '+':
    case '-':
    case '.':
    case '_':
    case '~':
      return true;
    default:
      return is_name_char(cp.value);
  }
}

}  // namespace

// Every scheme://user:pw@host/path in the text becomes
// scheme://<redacted>@host/path: a curl error can name a redirect's target
// after the URL asked for, and either may carry a password.
std::optional<std::string> redact_url_userinfo(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t scheme_end = text.find("://");
  while (scheme_end != std::string_view::npos) {
    const std::size_t host_start = scheme_end + 3;
    const std::size_t authority_end = std::min(text.find_first_of("/?# \t\r\n", host_start), text.size());
    const std::size_t at = text.substr(host_start, authority_end - host_start).rfind('@');
    if (at != std::string_view::npos) {
      out.append(text, copied, host_start - copied);
      out += kRedacted;
      copied = host_start + at;
    }
    scheme_end = text.find("://", host_start);
  }
  if (copied == 0) return std::nullopt;
  out.append(text, copied);
  return out;
}

std::string redact_userinfo(std::string_view text) { return redact_url_userinfo(text).value_or(std::string(text)); }

bool value_carries_credentials(std::string_view text) {
  if (redact_url_userinfo(text)) return true;
  // Each blank-separated word: a colon before an "@" that has a host after it.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.find_first_of(" \t\r\n,;", start), text.size());
    std::string_view word = text.substr(start, end - start);
    std::size_t at = word.rfind('@');
    if (at != std::string_view::npos && at + 1 < word.size()) {
      std::size_t colon = word.substr(0, at).find(':');
      if (colon != std::string_view::npos && colon > 0 && word.substr(0, at).find('/') == std::string_view::npos)
        return true;
    }
    start = end + 1;
  }
  return false;
}

bool is_secret_env_name(std::string_view name) {
  const std::string upper = ascii_upper(name);
  const std::string_view u = upper;
  for (auto word : kSecretWords)
    if (u.find(word) != std::string_view::npos) return true;
  return u.ends_with("_KEY") || u.starts_with("AWS_") || u.starts_with("SCCACHE_");
}

std::vector<std::string> redact_args(const std::vector<std::string>& args) {
  const bool login_mode = is_login_mode(args);
  bool next_is_secret = false;
  bool login_seen = false;
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    if (next_is_secret) {
      next_is_secret = false;
      out.emplace_back(kRedacted);
      continue;
    }
    if (is_secret_option(arg)) {
      next_is_secret = true;
      out.push_back(arg);
      continue;
    }
    // "--key" alone is no secret name, so its joined form needs its own rule.
    if (std::string_view(arg).starts_with("--key=")) {
      out.push_back("--key=" + std::string(kRedacted));
      continue;
    }
    if (auto redacted = redact_assignment(arg)) {
      out.push_back(std::move(*redacted));
      continue;
    }
    if (login_mode) {
      if (login_seen && (arg.empty() || arg[0] != '-')) {
        out.emplace_back(kRedacted);
        continue;
      }
      if (arg == "login") login_seen = true;
    }
    if (auto redacted = redact_url_userinfo(arg)) {
      out.push_back(std::move(*redacted));
      continue;
    }
    out.push_back(arg);
  }
  return out;
}

std::string redact_arg(std::string_view arg) {
  // Alone, an argument is never a secret option's value nor login's token.
  return redact_args({std::string(arg)}).front();
}

RedactionRules path_redaction_rules(const std::optional<fs::path>& workspace_root, bool home_rules,
                                    const Layout& layout) {
  // Only the home rules read the environment.
  return path_redaction_rules(workspace_root, home_rules, layout, home_rules ? process_environment() : Environment());
}

RedactionRules path_redaction_rules(const std::optional<fs::path>& workspace_root, bool home_rules,
                                    const Layout& layout, const Environment& env) {
  RedactionRules rules;
  if (workspace_root) add_redaction_rule(rules, *workspace_root, "$WORKSPACE");
  if (home_rules) {
    add_redaction_rule(rules, layout.cargo_home(), "$CARGO_HOME");
    // Without a cache directory there is no cache prefix to hide.
    if (layout.cache()) add_redaction_rule(rules, *layout.cache(), "$ZELKO_CACHE");
    add_redaction_rule(rules, layout.home, "$ZELKO_HOME");
    if (auto user_home = user_home_dir(env)) add_redaction_rule(rules, *user_home, "$HOME");
  }
  sort_redaction_rules(rules);
  return rules;
}

void add_redaction_rule(RedactionRules& rules, const fs::path& path, std::string_view placeholder) {
  for (const fs::path& candidate : {path, canonical_or_given(path)}) {
    std::string prefix = os_to_string_lossy(candidate);
    if (prefix.size() <= 1) continue;
    const bool known = std::any_of(rules.begin(), rules.end(), [&](const auto& r) { return r.prefix == prefix; });
    if (!known) rules.push_back({std::move(prefix), std::string(placeholder)});
  }
}

void sort_redaction_rules(RedactionRules& rules) {
  std::stable_sort(rules.begin(), rules.end(),
                   [](const auto& a, const auto& b) { return a.prefix.size() > b.prefix.size(); });
}

namespace {

// Nothing when no rule's prefix occurs in the text: most strings of a record
// hold no path, and they are left alone without a copy.
std::optional<std::string> redacted_or_none(const RedactionRules& rules, std::string_view text) {
  std::optional<std::string> current;
  for (const auto& rule : rules) {
    std::string_view now = current ? std::string_view(*current) : text;
    std::size_t found = now.find(rule.prefix);
    if (found == std::string_view::npos) continue;
    std::string next;
    std::size_t copied = 0;
    for (; found != std::string_view::npos; found = now.find(rule.prefix, found + rule.prefix.size())) {
      const std::size_t after = found + rule.prefix.size();
      if (after < now.size() && continues_name(now, after)) continue;
      next.append(now, copied, found - copied);
      next += rule.placeholder;
      copied = after;
    }
    next.append(now, copied);
    current = std::move(next);
  }
  return current;
}

bool has_redacted_name(const boost::json::object& object, const RedactionRules& rules) {
  for (const auto& member : object)
    if (auto name = redacted_or_none(rules, member.key()); name && *name != member.key()) return true;
  return false;
}

}  // namespace

std::string redact_paths(const RedactionRules& rules, std::string_view text) {
  auto redacted = redacted_or_none(rules, text);
  return redacted ? std::move(*redacted) : std::string(text);
}

void redact_json_in_place(boost::json::value& value, const RedactionRules& rules) {
  switch (value.kind()) {
    case boost::json::kind::string:
      if (auto redacted = redacted_or_none(rules, value.get_string())) value.get_string() = *redacted;
      return;
    case boost::json::kind::array:
      for (auto& element : value.get_array()) redact_json_in_place(element, rules);
      return;
    case boost::json::kind::object: {
      auto& object = value.get_object();
      // Names cannot change in place; an object with a path in a name is built anew.
      if (has_redacted_name(object, rules)) {
        boost::json::object out(object.storage());
        for (const auto& member : object) redact_member(out, member.key(), member.value(), rules);
        object = std::move(out);
        return;
      }
      for (auto& member : object) redact_json_in_place(member.value(), rules);
      return;
    }
    default:
      return;
  }
}

boost::json::value redact_json_value(const boost::json::value& value, const RedactionRules& rules) {
  boost::json::value copy = value;
  redact_json_in_place(copy, rules);
  return copy;
}

void redact_member(boost::json::object& out, std::string_view name, const boost::json::value& value,
                   const RedactionRules& rules) {
  boost::json::value copy(value, out.storage());
  redact_json_in_place(copy, rules);
  out.insert_or_assign(redact_paths(rules, name), std::move(copy));
}

}  // namespace util
