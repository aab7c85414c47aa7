#include "util/redact.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "util/cargo_global_options.hpp"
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

// Words that make an option secret when its name ends with them, with or
// without "_" before them (--github-token, --authtoken, --clientsecret).
constexpr std::array<std::string_view, 7> kSecretOptionEndings = {"TOKEN",      "SECRET",     "PASSWORD",   "PASSWD",
                                                                  "PASSPHRASE", "CREDENTIAL", "CREDENTIALS"};

// Words that make an option secret only as its whole name or its last
// "_"-separated words (--auth, --db-pass, --license-key; not --bypass).
constexpr std::array<std::string_view, 13> kSecretOptionWords = {
    "AUTH",        "PASS",        "API_KEY",  "APIKEY",  "ACCESS_KEY",    "SESSION_KEY", "SECRET_KEY",
    "PRIVATE_KEY", "SIGNING_KEY", "AUTH_KEY", "AUTHKEY", "AUTHORIZATION", "LICENSE_KEY"};

char ascii_upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when the text, its ASCII letters upper-cased, is `upper`.
bool equals_upper(std::string_view text, std::string_view upper) {
  return text.size() == upper.size() &&
         std::equal(text.begin(), text.end(), upper.begin(), [](char a, char b) { return ascii_upper_char(a) == b; });
}

bool contains_secret_word(std::string_view upper) {
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view word) { return upper.find(word) != std::string_view::npos; });
}

// A secret word of any letter case ends at `end`, inside [begin, end).
bool secret_word_ends_at(std::string_view text, std::size_t begin, std::size_t end) {
  return std::any_of(kSecretWords.begin(), kSecretWords.end(), [&](std::string_view word) {
    return end - begin >= word.size() && ascii_upper_char(text[end - 1]) == word.back() &&
           equals_upper(text.substr(end - word.size(), word.size()), word);
  });
}

// A name secret by its ends alone: *_KEY, AWS_*, SCCACHE_*. Reads at most
// eight bytes, however long the name.
bool has_secret_affix(std::string_view name) {
  auto starts = [&](std::string_view upper) {
    return name.size() >= upper.size() && equals_upper(name.substr(0, upper.size()), upper);
  };
  return (name.size() >= 4 && equals_upper(name.substr(name.size() - 4), "_KEY")) || starts("AWS_") ||
         starts("SCCACHE_");
}

// A long option whose next argument is its secret value: one of the known
// secret options, or one whose name, read as a variable name (--api-key as
// API_KEY), ends with a secret noun or is a secret word or ends in one after
// "_". So --tokenizer, --token-file, --password-stdin and
// --document-private-items stay plain, and so does a negated option
// (--no-auth), which is a flag.
bool is_secret_option_name(std::string_view option) {
  if (std::find(kSecretOptions.begin(), kSecretOptions.end(), option) != kSecretOptions.end()) return true;
  if (!option.starts_with("--") || option.size() == 2) return false;
  std::string upper = ascii_upper(option.substr(2));
  std::replace(upper.begin(), upper.end(), '-', '_');
  if (upper.starts_with("NO_")) return false;
  const std::string_view name = upper;
  if (std::any_of(kSecretOptionEndings.begin(), kSecretOptionEndings.end(),
                  [&](std::string_view word) { return name.ends_with(word); }))
    return true;
  return std::any_of(kSecretOptionWords.begin(), kSecretOptionWords.end(), [&](std::string_view word) {
    return name.ends_with(word) && (name.size() == word.size() || name[name.size() - word.size() - 1] == '_');
  });
}

bool is_secret_option(std::string_view arg) {
  return arg.find('=') == std::string_view::npos && is_secret_option_name(arg);
}

// --api-key=value and the like.
std::optional<std::string> redact_secret_option_value(std::string_view arg) {
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos || !is_secret_option_name(arg.substr(0, eq))) return std::nullopt;
  return std::string(arg.substr(0, eq + 1)) + std::string(kRedacted);
}

// Rule for NAME=value and --name=value: the first "=" whose name (its last
// dotted segment) is secret cuts the argument there. One pass up to the last
// "=": whether the segment holds a secret word is carried forward as it grows
// past each "=", and the value after the last one is never read.
std::optional<std::string> redact_assignment(std::string_view arg) {
  std::size_t segment = std::min(arg.find_first_not_of('-'), arg.size());
  std::size_t read = segment;
  bool has_word = false;
  for (std::size_t eq = arg.find('='); eq != std::string_view::npos; eq = arg.find('=', eq + 1)) {
    for (; read < eq; ++read) {
      if (arg[read] == '.') {
        segment = read + 1;
        has_word = false;
      } else if (!has_word) {
        has_word = secret_word_ends_at(arg, segment, read + 1);
      }
    }
    const std::string_view name = arg.substr(segment, eq - segment);
    // SCCACHE_DIR is a plain directory, though every other SCCACHE_ name is secret.
    if ((has_word || has_secret_affix(name)) && !equals_upper(name, "SCCACHE_DIR"))
      return std::string(arg.substr(0, eq)) + "=" + std::string(kRedacted);
  }
  return std::nullopt;
}

// The subcommand is the first argument that is no option, a toolchain
// (+stable) or the value of a global option (--color never).
bool is_login_mode(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.empty() && (arg[0] == '-' || arg[0] == '+')) {
      if (takes_global_value(arg)) ++i;
      continue;
    }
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

namespace {

// A span of the text that becomes "<redacted>".
struct Span {
  std::size_t begin;
  std::size_t end;
};

constexpr std::string_view kBlanks = " \t\r\n";

// What a byte is to the search for user information without a scheme, one
// bit for each set, looked up in a table: the search reads every byte of a
// line that may be megabytes long.
enum ByteSet : unsigned char {
  kWordEnd = 1,       // between words: blanks and the separators of lists of endpoints
  kValueStart = 2,    // a value starts after it inside a word: NAME=, a quote or a bracket
  kSeparator = 4,     // a directory separator
  kColon = 8,         // between a user name and its password
  kAuthorityEnd = 16  // where the host part of a `user:password@host` ends
};

constexpr std::array<unsigned char, 256> kByteSets = [] {
  std::array<unsigned char, 256> sets{};
  auto add = [&](std::string_view bytes, ByteSet set) {
    for (char c : bytes) sets[static_cast<unsigned char>(c)] |= set;
  };
  add(" \t\r\n,;", kWordEnd);
  add("=\"'`(<[{", kValueStart);
  add("/\\", kSeparator);
  add(":", kColon);
  add("/\\?# \t\r\n\"'`>)]},;", kAuthorityEnd);
  return sets;
}();

bool in_set(char c, ByteSet set) { return (kByteSets[static_cast<unsigned char>(c)] & set) != 0; }

// The first byte of the set at or after `from`, or the text's end.
std::size_t find_in_set(std::string_view text, std::size_t from, ByteSet set) {
  while (from < text.size() && !in_set(text[from], set)) ++from;
  return std::min(from, text.size());
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether a value, up to a directory separator in it, is a scheme mistyped
// ("http//", "http:/", "git+ssh:" and slashes) rather than a directory.
// Found once for each value: the scheme's letters and the slashes after them.
class MistypedScheme {
 public:
  explicit MistypedScheme(std::string_view word) : word_(word) {}

  // True when word[value_start, separator] is such a scheme; `separator` is
  // the last "/" or "\\" before the "@" being judged.
  bool ends_at(std::size_t value_start, std::size_t separator) {
    if (value_start != value_start_) measure(value_start);
    if (!starts_with_letter_ || separator < slashes_begin_ || separator >= slashes_end_) return false;
    // "http:/" needs one slash, "http//" two.
    return separator + 1 - slashes_begin_ >= (after_colon_ ? 1u : 2u);
  }

 private:
  void measure(std::size_t value_start) {
    value_start_ = value_start;
    starts_with_letter_ = value_start < word_.size() && is_ascii_letter(word_[value_start]);
    if (!starts_with_letter_) return;
    std::size_t i = value_start + 1;
    while (i < word_.size() && (is_ascii_alnum(word_[i]) || word_[i] == '+' || word_[i] == '.' || word_[i] == '-')) ++i;
    after_colon_ = i < word_.size() && word_[i] == ':';
    slashes_begin_ = after_colon_ ? i + 1 : i;
    slashes_end_ = std::min(word_.find_first_not_of('/', slashes_begin_), word_.size());
  }

  std::string_view word_;
  std::size_t value_start_ = std::string_view::npos;
  bool starts_with_letter_ = false;
  bool after_colon_ = false;
  std::size_t slashes_begin_ = 0;
  std::size_t slashes_end_ = 0;
};

// scheme://user:pw@host/path: the user information ends at the authority's
// last "@"; a curl error can name a redirect's target after the URL asked
// for, and either may carry a password.
void scheme_userinfo_spans(std::string_view text, std::vector<Span>& spans) {
  std::size_t scheme_end = text.find("://");
  while (scheme_end != std::string_view::npos) {
    const std::size_t host_start = scheme_end + 3;
    const std::size_t authority_end = std::min(text.find_first_of("/?# \t\r\n", host_start), text.size());
    const std::size_t at = text.substr(host_start, authority_end - host_start).rfind('@');
    if (at != std::string_view::npos) spans.push_back({host_start, host_start + at});
    scheme_end = text.find("://", host_start);
  }
}

// `user:password@host` in a word without a scheme. One pass: what each "@"
// needs of the text before it (where its value starts, the last directory
// separator, the last colon) is carried forward, and the text after it is
// read up to where its host ends, where the next search starts.
void bare_userinfo_spans(std::string_view word, std::size_t offset, std::vector<Span>& spans) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t value_start = 0;
  std::size_t separator = kNone;
  std::size_t colon = kNone;
  std::size_t read = 0;
  MistypedScheme scheme(word);
  for (std::size_t at = word.find('@'), end = 0; at != kNone; at = word.find('@', end)) {
    for (; read < at; ++read) {
      const char c = word[read];
      if (in_set(c, kValueStart))
        value_start = read + 1;
      else if (in_set(c, kSeparator))
        separator = read;
      else if (in_set(c, kColon))
        colon = read;
    }
    std::size_t start = value_start;
    bool shaped = true;
    if (separator != kNone && separator >= value_start) {
      // After a directory it is a file name; after a mistyped scheme, a URL.
      shaped = scheme.ends_at(value_start, separator);
      start = separator + 1;
    } else if (start < at && (word[start] == '.' || word[start] == '~')) {
      shaped = false;
    }
    end = find_in_set(word, at, kAuthorityEnd);
    const std::size_t last_at = word.substr(0, end).rfind('@');
    const bool has_colon =
        (colon != kNone && colon >= start) || word.substr(at, last_at - at).find(':') != std::string_view::npos;
    const bool has_host = last_at + 1 < end && (is_ascii_alnum(word[last_at + 1]) || word[last_at + 1] == '[');
    if (shaped && has_host && has_colon && word[start] != ':') spans.push_back({offset + start, offset + last_at});
  }
}

}  // namespace

std::optional<std::string> redact_url_userinfo(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return std::nullopt;
  std::vector<Span> spans;
  scheme_userinfo_spans(text, spans);
  const std::size_t with_scheme = spans.size();
  // Words are split at blanks and at the separators of lists of endpoints.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = find_in_set(text, start, kWordEnd);
    const std::string_view word = text.substr(start, end - start);
    if (word.find("://") == std::string_view::npos) bare_userinfo_spans(word, start, spans);
    start = end + 1;
  }
  if (spans.empty()) return std::nullopt;
  // Each search found its spans from left to right.
  std::inplace_merge(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(with_scheme), spans.end(),
                     [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t copied = 0;
  for (const Span& span : spans) {
    if (span.begin < copied) continue;
    out.append(text, copied, span.begin - copied);
    out += kRedacted;
    copied = span.end;
  }
  out.append(text, copied);
  return out;
}

std::string redact_userinfo(std::string_view text) { return redact_url_userinfo(text).value_or(std::string(text)); }

bool value_carries_credentials(std::string_view text) { return redact_url_userinfo(text).has_value(); }

bool is_secret_env_name(std::string_view name) {
  return contains_secret_word(ascii_upper(name)) || has_secret_affix(name);
}

std::vector<std::string> redact_args(const std::vector<std::string>& args) {
  const bool login_mode = is_login_mode(args);
  bool next_is_secret = false;
  bool login_seen = false;
  std::vector<std::string> out;
  out.reserve(args.size());
  bool next_is_extern = false;
  for (const auto& arg : args) {
    if (next_is_secret) {
      next_is_secret = false;
      out.emplace_back(kRedacted);
      continue;
    }
    // The compiler's `--extern name=path` names a dependency and the file
    // Cargo built for it: a crate called jsonwebtoken or aws-config is no
    // secret assignment, and the analysis needs its name and path.
    const bool extern_value = next_is_extern || arg.starts_with("--extern=");
    next_is_extern = arg == "--extern";
    if (!extern_value) {
      if (is_secret_option(arg)) {
        next_is_secret = true;
        out.push_back(arg);
        continue;
      }
      if (auto redacted = redact_secret_option_value(arg)) {
        out.push_back(std::move(*redacted));
        continue;
      }
      if (auto redacted = redact_assignment(arg)) {
        out.push_back(std::move(*redacted));
        continue;
      }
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

namespace {

// One word of a list: where it stands in the text and what it says.
struct Word {
  std::size_t begin;
  std::size_t end;
  std::string value;
};

// Words as a POSIX shell splits them: blanks separate, '…' is literal, "…"
// and a backslash escape.
std::vector<Word> shell_words(std::string_view text) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (true) {
    i = text.find_first_not_of(kBlanks, i);
    if (i == std::string_view::npos) break;
    Word word{i, i, {}};
    while (i < text.size() && kBlanks.find(text[i]) == std::string_view::npos) {
      const char c = text[i++];
      if (c == '\'') {
        const std::size_t close = std::min(text.find('\'', i), text.size());
        word.value.append(text.substr(i, close - i));
        i = std::min(close + 1, text.size());
      } else if (c == '"') {
        while (i < text.size() && text[i] != '"') {
          if (text[i] == '\\' && i + 1 < text.size()) ++i;
          word.value += text[i++];
        }
        i = std::min(i + 1, text.size());
      } else if (c == '\\' && i < text.size()) {
        word.value += text[i++];
      } else {
        word.value += c;
      }
    }
    word.end = i;
    words.push_back(std::move(word));
  }
  return words;
}

// Words between separators, as they stand.
std::vector<Word> separated_words(std::string_view text, std::string_view separators) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t begin = text.find_first_not_of(separators, i);
    if (begin == std::string_view::npos) break;
    const std::size_t end = std::min(text.find_first_of(separators, begin), text.size());
    words.push_back({begin, end, std::string(text.substr(begin, end - begin))});
    i = end;
  }
  return words;
}

// The text with each word that redact_args changed put in its place;
// separators, quoting and unchanged words stay as they were.
std::optional<std::string> redact_words(std::string_view text, const std::vector<Word>& words) {
  std::vector<std::string> values;
  values.reserve(words.size());
  for (const auto& word : words) values.push_back(word.value);
  const std::vector<std::string> redacted = redact_args(values);
  if (redacted == values) return std::nullopt;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (redacted[i] == values[i]) continue;
    out.append(text, copied, words[i].begin - copied);
    out += redacted[i];
    copied = words[i].end;
  }
  out.append(text, copied);
  return out;
}

bool has_flags_name(std::string_view upper) {
  for (std::string_view flags : {"RUSTFLAGS", "RUSTDOCFLAGS", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS"}) {
    const std::size_t found = upper.find(flags);
    if (found == std::string_view::npos) continue;
    const std::size_t after = found + flags.size();
    // RUSTFLAGS, CARGO_BUILD_RUSTFLAGS, CFLAGS_x86_64_unknown_linux_gnu; not CFLAGSX.
    if ((found == 0 || upper[found - 1] == '_') && (after == upper.size() || upper[after] == '_')) return true;
  }
  return false;
}

}  // namespace

bool is_build_flags_var(std::string_view name) { return has_flags_name(ascii_upper(name)); }

std::string redact_build_flags(std::string_view name, std::string_view value) {
  const bool encoded = ascii_upper(name).starts_with("CARGO_ENCODED_");
  auto redacted = redact_words(value, separated_words(value, encoded ? std::string_view("\x1f") : kBlanks));
  return redacted ? std::move(*redacted) : std::string(value);
}

std::string redact_env_value(std::string_view name, std::string_view value) {
  if (is_secret_env_name(name)) return std::string(kRedacted);
  if (is_build_flags_var(name)) return redact_build_flags(name, value);
  return redact_userinfo(value);
}

std::optional<std::string> redact_command_text(std::string_view command) {
  return redact_words(command, shell_words(command));
}

std::optional<std::string> redact_output_line(std::string_view line) {
  std::optional<std::string> out;
  // Cargo shows the program it runs, with its arguments, between backquotes.
  if (const std::size_t running = line.find("Running"); running != std::string_view::npos) {
    const std::size_t open = line.find('`', running);
    const std::size_t close = line.rfind('`');
    if (open != std::string_view::npos && close > open) {
      if (auto command = redact_command_text(line.substr(open + 1, close - open - 1))) {
        out = std::string(line.substr(0, open + 1)) + *command + std::string(line.substr(close));
      }
    }
  }
  if (auto redacted = redact_url_userinfo(out ? std::string_view(*out) : line)) out = std::move(*redacted);
  return out;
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
