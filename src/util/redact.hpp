#pragma once
// The one place that decides what is secret and which paths are shown as
// placeholders: secret environment names, secret values on command lines,
// URL user information, and path prefixes such as $WORKSPACE and $HOME.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/env.hpp"
#include "util/layout.hpp"

namespace util {

inline constexpr std::string_view kRedacted = "<redacted>";

// True when a variable of this name probably holds a secret (a token, a
// password, a key, AWS_* and SCCACHE_* settings); ASCII case is ignored.
bool is_secret_env_name(std::string_view name);

// The command line with the values of secret options (--key, --token and
// the like, and a long option named by a secret word or ending in one, such
// as --api-key, --authtoken or --db-password, but not a negated one such as
// --no-auth), of secret NAME=value and --name=value arguments, the token
// after `login` (found past Cargo's global options and their values) and URL
// user information replaced by "<redacted>". The compiler's `--extern
// name=path` keeps its crate name and path. Same length as the input.
std::vector<std::string> redact_args(const std::vector<std::string>& args);

// One text as redact_args shows a lone argument: a secret NAME=value or
// key=value keeps its name, its value "<redacted>"; URL user information is
// replaced. For values kept apart from a command line, such as an
// experiment's Cargo `--config` values.
std::string redact_arg(std::string_view arg);

// The text with the user information of every URL in it replaced by
// "<redacted>" (scheme://user:pw@host/path becomes
// scheme://<redacted>@host/path); nothing when none has any. A word without
// "://" counts too when it holds `user:password@host` (as proxies, sccache's
// endpoints and mistyped URLs such as http//user:pw@host are written); a path
// (a word that starts with "/", ".", "~" or a drive, or user information
// after a directory name) and a word without a colon before its "@" (such as
// git@host:repo or 1.2@x) stay. Error texts show URLs through it.
std::optional<std::string> redact_url_userinfo(std::string_view text);

// The same, the text itself when it has no user information: how URLs and
// the values of settings are shown.
std::string redact_userinfo(std::string_view text);

// True when the text carries credentials: what redact_url_userinfo replaces.
bool value_carries_credentials(std::string_view text);

// True for a variable that holds a list of compiler flags: RUSTFLAGS,
// RUSTDOCFLAGS, CFLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS, with Cargo's and the C
// compilers' prefixes and target suffixes (CARGO_ENCODED_RUSTFLAGS,
// CARGO_TARGET_<triple>_RUSTFLAGS, CFLAGS_<target>).
bool is_build_flags_var(std::string_view name);

// A build-flag variable's value split as Cargo splits it (blanks, or the
// unit separator of CARGO_ENCODED_*), each flag redacted as the wrapper's
// compile events redact the compiler's arguments (--cfg token="x" keeps
// token=<redacted>). The value itself when nothing is secret.
std::string redact_build_flags(std::string_view name, std::string_view value);

// An environment variable's value as records and output show it:
// "<redacted>" for a secret name, a build-flag list flag by flag, and URL
// user information replaced.
std::string redact_env_value(std::string_view name, std::string_view value);

// A command line as Cargo prints it (words quoted for a shell) with its
// secrets redacted as redact_args redacts them; nothing when none is secret.
std::optional<std::string> redact_command_text(std::string_view command);

// One line of Cargo's output as it is stored: the command of its
// "Running `...`" status redacted, and URL user information replaced;
// nothing when the line keeps no secret.
std::optional<std::string> redact_output_line(std::string_view line);

// A path prefix and the placeholder shown in its place.
struct RedactionRule {
  std::string prefix;
  std::string placeholder;
  bool operator==(const RedactionRule&) const = default;
};

// Longest prefix first; no two rules share a prefix.
using RedactionRules = std::vector<RedactionRule>;

// $WORKSPACE for the workspace root; with `home_rules` also $CARGO_HOME,
// $ZELKO_CACHE (when the layout's cache is open), $ZELKO_HOME and $HOME.
// Records pass `home_rules` false so that they carry only $WORKSPACE;
// exports pass `security.redact-path-home`.
RedactionRules path_redaction_rules(const std::optional<std::filesystem::path>& workspace_root, bool home_rules,
                                    const Layout& layout);
// The same with the user's home `env` names.
RedactionRules path_redaction_rules(const std::optional<std::filesystem::path>& workspace_root, bool home_rules,
                                    const Layout& layout, const Environment& env);

// Adds the path as given and in its canonical form (when that differs), each
// only when longer than one byte and not yet in the list.
void add_redaction_rule(RedactionRules& rules, const std::filesystem::path& path, std::string_view placeholder);

// Longest prefix first; rules of equal length keep their order.
void sort_redaction_rules(RedactionRules& rules);

// Replaces each occurrence of a rule's prefix that is not followed by a
// character continuing a name (letter, digit, + - . _ ~), rule by rule.
std::string redact_paths(const RedactionRules& rules, std::string_view text);

// Applies redact_paths to every string and member name of the value.
void redact_json_in_place(boost::json::value& value, const RedactionRules& rules);
// The same on a copy.
boost::json::value redact_json_value(const boost::json::value& value, const RedactionRules& rules);

// One member of an object: its name and value redacted, inserted into `out`;
// a name that becomes equal to an earlier one replaces that member's value.
void redact_member(boost::json::object& out, std::string_view name, const boost::json::value& value,
                   const RedactionRules& rules);

}  // namespace util
