/*
 * Tests secret redaction: which environment names count as secret, rewriting of command-line
 * arguments, removal of user information from URLs and from bare user:password@host text,
 * redaction of environment values and build-output lines, path prefixes replaced by placeholders,
 * and the build-variable allowlist. Most tests are tables of input and expected output run through
 * one function, with the input added to the failure message. Path rules come from rules_of or
 * add_redaction_rule, and the cases show redact_paths trying longer prefixes before shorter ones.
 */
#include "util/redact.hpp"

#include <optional>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "session/build_env.hpp"
#include "support.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace {

using testing_support::EnvVars;

using testing_support::TempDir;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(SecretNames, WordsAnywherePrefixesAndKeySuffix) {
  // KEY alone, KEYS_DIR and MONKEY are not secret, while MY_KEY and my_api_key are, so "key"
  // counts only as a final word after "_". GIT_AUTHOR_NAME and OAUTH_URL show that "auth" counts
  // inside a longer word. AWS and SCCACHE alone are not secret, though names starting with them
  // are.
  const std::pair<const char*, bool> cases[] = {
      {"github_token", true},
      {"CARGO_REGISTRY_TOKEN", true},
      {"GIT_AUTHOR_NAME", true},
      {"OAUTH_URL", true},
      {"db_passwd", true},
      {"MY_KEY", true},
      {"my_api_key", true},
      {"AWS_REGION", true},
      {"SCCACHE_DIR", true},
      {"SIGNING_CERT", true},
      {"KEY", false},
      {"MONKEY", false},
      {"PATH", false},
      {"AWS", false},
      {"SCCACHE", false},
      {"HOME", false},
      {"", false},
      {"KEYS_DIR", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(util::is_secret_env_name(name), secret) << name;
}

TEST(RedactArgs, SecretValuesLoginTokensAndUserInfo) {
  // A secret option takes the next argument even when it looks like an option; with nothing after
  // it nothing changes. NAME=value is judged by the text before the first "=" (abc=def goes
  // whole), and --config values by their key. After "login" every later argument goes, including
  // an empty one, unless "login" is an option's value or follows an empty first argument. URL user
  // information runs to the last "@" before the host; an "@" in a path, query or fragment stays.
  const std::pair<Args, Args> cases[] = {
      {{"publish", "--token", "abc"}, {"publish", "--token", "<redacted>"}},
      {{"publish", "--token"}, {"publish", "--token"}},
      {{"x", "--secret", "--not-an-option"}, {"x", "--secret", "<redacted>"}},
      {{"--key=abc"}, {"--key=<redacted>"}},
      {{"--password=x", "--secret-key=y"}, {"--password=<redacted>", "--secret-key=<redacted>"}},
      {{"--token=abc"}, {"--token=<redacted>"}},
      {{"CARGO_REGISTRY_TOKEN=abc=def"}, {"CARGO_REGISTRY_TOKEN=<redacted>"}},
      {{"build", "--config=registries.x.token=abc"}, {"build", "--config=registries.x.token=<redacted>"}},
      {{"--config", "net.retry=2", "--config", "registries.x.token=abc"},
       {"--config", "net.retry=2", "--config", "registries.x.token=<redacted>"}},
      {{"SCCACHE_DIR=/cache", "--sccache-dir=x", "sccache_bucket=b"},
       {"SCCACHE_DIR=/cache", "--sccache-dir=x", "sccache_bucket=<redacted>"}},
      {{"+nightly", "login", "abc"}, {"+nightly", "login", "<redacted>"}},
      {{"login", "--registry", "x", "tok", ""}, {"login", "--registry", "<redacted>", "<redacted>", "<redacted>"}},
      {{"build", "--features", "login", "x"}, {"build", "--features", "login", "x"}},
      {{"", "login", "abc"}, {"", "login", "abc"}},
      {{"login", "login"}, {"login", "<redacted>"}},
      {{"install", "--git", "https://user:pw@example.com/r.git"},
       {"install", "--git", "https://<redacted>@example.com/r.git"}},
      {{"git+ssh://a@b@host:22/x@y?q=1@2"}, {"git+ssh://<redacted>@host:22/x@y?q=1@2"}},
      {{"https://example.com/a@b", "https://host?x=a@b", "ssh://host#a@b"},
       {"https://example.com/a@b", "https://host?x=a@b", "ssh://host#a@b"}},
      {{"--index=https://u@h/p"}, {"--index=https://<redacted>@h/p"}},
      {{}, {}},
  };
  // PrintToString puts the whole argument vector into the failure message.
  for (const auto& [in, out] : cases) EXPECT_EQ(util::redact_args(in), out) << ::testing::PrintToString(in);
}

// Error texts from curl can name more than one URL (the one asked for and
// a redirect's target); each one's user information goes.
TEST(RedactUrlUserinfo, EveryUrlInATextLosesItsUserInfo) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"fetch http://m/x then https://user:pw@h/y", "fetch http://m/x then https://<redacted>@h/y"},
      {"https://a:b@h1/x -> https://c:d@h2?q", "https://<redacted>@h1/x -> https://<redacted>@h2?q"},
      {"first http://u@h\nsecond ftp://v:w@k#f", "first http://<redacted>@h\nsecond ftp://<redacted>@k#f"},
      {"ssh://x@y@host:22/p@q and http://host/a@b", "ssh://<redacted>@host:22/p@q and http://host/a@b"},
      {"http://u@h://v@k", "http://<redacted>@h://<redacted>@k"},
      {"no urls here, only a@b", std::nullopt},
      {"http://h/a@b https://k?x=@", std::nullopt},
      {"://@", "://<redacted>@"},
      {"", std::nullopt},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(util::redact_url_userinfo(text), redacted) << text;
}

// Options are secret by the words in their names, and login's token is found
// past global options that take a value.
TEST(RedactArgs, SecretOptionNamesAndLoginPastGlobalValues) {
  // Options after "--" are still judged. --pass is secret but --passes, --keys and -p are not.
  // Global options with a value (--color, -Z, --config, -C, --explain) and a +toolchain are
  // skipped when looking for login. "login" after the subcommand build, or as --color's value, is
  // not a login.
  const std::pair<Args, Args> cases[] = {
      {{"run", "--", "--api-key", "X", "--client-secret", "Y"},
       {"run", "--", "--api-key", "<redacted>", "--client-secret", "<redacted>"}},
      {{"--access-token", "X", "--pass=X", "--pass", "Y"},
       {"--access-token", "<redacted>", "--pass=<redacted>", "--pass", "<redacted>"}},
      {{"--api-key=X", "--Client-Secret=Y", "--signing-key=Z"},
       {"--api-key=<redacted>", "--Client-Secret=<redacted>", "--signing-key=<redacted>"}},
      {{"--passes", "2", "--keys", "k", "--sccache-dir", "d", "-p", "x"},
       {"--passes", "2", "--keys", "k", "--sccache-dir", "d", "-p", "x"}},
      {{"--color", "never", "login", "T"}, {"--color", "never", "login", "<redacted>"}},
      {{"-Z", "unstable-options", "login", "T"}, {"-Z", "unstable-options", "login", "<redacted>"}},
      {{"--config", "net.retry=2", "login", "T"}, {"--config", "net.retry=2", "login", "<redacted>"}},
      {{"-C", "dir", "+stable", "--explain", "E0001", "login", "T"},
       {"-C", "dir", "+stable", "--explain", "E0001", "login", "<redacted>"}},
      {{"--color=never", "build", "login"}, {"--color=never", "build", "login"}},
      {{"--color", "login", "build", "x"}, {"--color", "login", "build", "x"}},
      {{"build", "--config", "http.proxy=\"u:pw@127.0.0.1:9\""},
       {"build", "--config", "http.proxy=\"<redacted>@127.0.0.1:9\""}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::redact_args(in), out) << ::testing::PrintToString(in);
}

// An option takes the next argument as its secret only when its name is a
// secret word or ends in one after "_", and is not negated: flags and plain
// options keep their neighbours. The joined form is judged by the name's
// secret words, as NAME=value is.
TEST(RedactArgs, OnlySecretOptionsTakeTheNextArgument) {
  // Each option here, in any letter case, takes the following argument as a secret.
  for (const char* option :
       {"--api-key",     "--client-secret", "--access-token", "--auth-token",   "--github-token", "--db-password",
        "--pass",        "--passphrase",    "--auth",         "--credentials",  "--private-key",  "--signing-key",
        "--Db-Password", "--key",           "--token",        "--secret",       "--password",     "--secret-key",
        "--authtoken",   "--apitoken",      "--accesstoken",  "--clientsecret", "--auth-key",     "--authorization",
        "--license-key", "--authkey",       "--db-passwd"}) {
    EXPECT_EQ(util::redact_args({"run", "--", option, "X"}), (Args{"run", "--", option, "<redacted>"})) << option;
  }
  // Negated options, suffixes such as -file, -method and -stdin, and longer words that merely
  // contain a secret word (tokenizer, authors, bypass) leave the next argument alone.
  for (const char* option :
       {"--document-private-items", "--no-auth", "--no-token", "--tokenizer", "--authors", "--private", "--token-file",
        "--password-file", "--auth-method", "--passes", "--password-stdin", "--private-key-file", "--pass-through",
        "--auth0-domain", "--oauth-flow", "--passwords-file", "--bypass", "--no-authtoken"}) {
    const Args args = {"run", "--", option, "x"};
    EXPECT_EQ(util::redact_args(args), args) << option;
  }
  // The joined form is stricter than the separate one: --no-auth=Z and --token-file=W are redacted
  // although neither takes the next argument. In a chain of "=" pieces the piece before the last
  // "=" decides, as "k=v=w_key=z" shows, and a dotted key such as a.b_token counts by its final
  // word.
  const std::pair<Args, Args> cases[] = {
      {{"doc", "--document-private-items", "--no-deps"}, {"doc", "--document-private-items", "--no-deps"}},
      {{"--document-private-items", "-C", "metadata=0a1b", "--crate-name", "x"},
       {"--document-private-items", "-C", "metadata=0a1b", "--crate-name", "x"}},
      {{"--passphrase=X", "--db-pass=Y", "--no-auth=Z", "--token-file=W"},
       {"--passphrase=<redacted>", "--db-pass=<redacted>", "--no-auth=<redacted>", "--token-file=<redacted>"}},
      {{"a=TOKEN=x", "x=a.b_token=y", "a.b=c.d", "k=v=w_key=z"},
       {"a=TOKEN=<redacted>", "x=a.b_token=<redacted>", "a.b=c.d", "k=v=w_key=<redacted>"}},
      {{"--authtoken=X", "--license-key=Y", "--pass-through=z"},
       {"--authtoken=<redacted>", "--license-key=<redacted>", "--pass-through=z"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::redact_args(in), out) << ::testing::PrintToString(in);
}

// The compiler's dependencies keep their crate names and paths, however
// secret the names look; only user information in them goes, and the rules
// apply again after them.
TEST(RedactArgs, ExternDependenciesKeepTheirNames) {
  // --extern values, separate or joined and with a prefix such as noprelude:, keep their crate
  // names even when the names contain secret words.
  const Args plain = {"--crate-name",
                      "app",
                      "--extern",
                      "aws_config=/w/target/debug/deps/libaws_config-0a1b.rlib",
                      "--extern",
                      "jsonwebtoken=/w/target/debug/deps/libjsonwebtoken-2c3d.rmeta",
                      "--extern",
                      "noprelude:my_api_key=/w/x.rlib",
                      "--extern=password_hash=/w/libpassword_hash.rlib",
                      "--extern",
                      "oauth2"};
  EXPECT_EQ(util::redact_args(plain), plain);
  // After an --extern value the usual rules apply again. When --token comes first it takes
  // "--extern" as its secret, so aws_key=x is then judged as NAME=value.
  const std::pair<Args, Args> cases[] = {
      {{"--extern", "dep=https://u:pw@h/lib.rlib", "API_TOKEN=x"},
       {"--extern", "dep=https://<redacted>@h/lib.rlib", "API_TOKEN=<redacted>"}},
      {{"--extern", "tokens=/t/libtokens.rlib", "--token", "X"},
       {"--extern", "tokens=/t/libtokens.rlib", "--token", "<redacted>"}},
      {{"--token", "--extern", "aws_key=x"}, {"--token", "<redacted>", "aws_key=<redacted>"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::redact_args(in), out) << ::testing::PrintToString(in);
  // A Running line whose only secret-looking text is an --extern name is left unchanged, which
  // shows as nullopt.
  EXPECT_EQ(util::redact_output_line("     Running `rustc --crate-name app --extern aws_sdk_s3=/t/libaws_sdk_s3.rlib`"),
            std::nullopt);
}

// User information written without a scheme is found where a value starts;
// paths, versions and scp-like addresses stay.
TEST(RedactUrlUserinfo, BareUserPasswordAtHost) {
  // Bare user information counts only where a value starts: at the start of the text or after "=",
  // a quote, ",", ";", a space, "http//" or "http:/". Paths (/, dir/, ./, ~, a drive letter), text
  // with no ":" before the "@", an empty user or password, an empty host and a host starting with
  // "-" all stay.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"u:pw@127.0.0.1:9", "<redacted>@127.0.0.1:9"},
      {"HTTP_PROXY=u:pw@127.0.0.1:9", "HTTP_PROXY=<redacted>@127.0.0.1:9"},
      {"http//u:pw@127.0.0.1:9/dist", "http//<redacted>@127.0.0.1:9/dist"},
      {"http:/u:pw@h/x", "http:/<redacted>@h/x"},
      {"proxy=\"u:p@w@h\"", "proxy=\"<redacted>@h\""},
      {"a:b@h1,c:d@h2;http://e:f@h3", "<redacted>@h1,<redacted>@h2;http://<redacted>@h3"},
      {"cannot reach u:pw@[::1]:80 now", "cannot reach <redacted>@[::1]:80 now"},
      {"/home/me/a:b@c", std::nullopt},
      {"dir/a:b@c ./a:b@c ~a:b@c", std::nullopt},
      {"C:\\x\\a:b@c", std::nullopt},
      {"1.2@x git@github.com:org/repo user@example.com", std::nullopt},
      {"x:y@ :y@h a:b@-", std::nullopt},
      // Several in one word: each judged by what stands before it.
      {"a:b@h/c:d@k", "<redacted>@h/c:d@k"},
      {"http//a:b@h/c:d@k", "http//<redacted>@h/c:d@k"},
      {"x=a:b@h?c=d:e@k", "x=<redacted>@h?c=<redacted>@k"},
      {"a:b@c@h:1@k", "<redacted>@k"},
      {"p/x=a:b@h", "p/x=<redacted>@h"},
  };
  for (const auto& [text, redacted] : cases) EXPECT_EQ(util::redact_url_userinfo(text), redacted) << text;
}

// Build-flag variables are split as Cargo splits them and redacted as the
// compiler's arguments are; other variables lose URL user information.
TEST(RedactEnvValue, SecretNamesFlagListsAndUserInfo) {
  // RUSTFLAGS-style values are split on spaces, and CARGO_ENCODED_RUSTFLAGS on the 0x1f separator
  // Cargo uses; the separators are kept, and a quoted secret value is replaced together with its
  // quotes. Target-specific RUSTFLAGS and CFLAGS_<target> are treated as flag lists too.
  // MAKEFLAGS' --jobserver-auth is untouched, a secret name loses its whole value, and proxy
  // values lose bare user information.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"RUSTFLAGS", "--cfg token=\"X\"  -Copt-level=1", "--cfg token=<redacted>  -Copt-level=1"},
      {"CARGO_ENCODED_RUSTFLAGS", "--cfg\x1ftoken=\"X Y\"\x1f-Cdebuginfo=0",
       "--cfg\x1ftoken=<redacted>\x1f-Cdebuginfo=0"},
      {"CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUSTFLAGS", "--cfg secret=\"X\"", "--cfg secret=<redacted>"},
      {"CARGO_BUILD_RUSTFLAGS", "-C link-arg=--password=X", "-C link-arg=--password=<redacted>"},
      {"RUSTDOCFLAGS", "--api-key X", "--api-key <redacted>"},
      {"CFLAGS", "-O2 -DAPI_TOKEN=\"X\"", "-O2 -DAPI_TOKEN=<redacted>"},
      {"CFLAGS_x86_64_unknown_linux_gnu", "-DAUTH=X", "-DAUTH=<redacted>"},
      {"RUSTFLAGS", "-Cdebuginfo=0", "-Cdebuginfo=0"},
      {"RUSTDOCFLAGS", "--document-private-items -Zunstable-options", "--document-private-items -Zunstable-options"},
      {"MAKEFLAGS", "-j --jobserver-auth=3,4", "-j --jobserver-auth=3,4"},
      {"CARGO_REGISTRY_TOKEN", "X", "<redacted>"},
      {"HTTPS_PROXY", "u:pw@127.0.0.1:9", "<redacted>@127.0.0.1:9"},
      {"all_proxy", "socks5://u:pw@h", "socks5://<redacted>@h"},
      {"CARGO_HOME", "/home/me/.cargo", "/home/me/.cargo"},
  };
  for (const auto& [name, value, shown] : cases) EXPECT_EQ(util::redact_env_value(name, value), shown) << name;
}

// Cargo's "Running `...`" line shows the program's arguments, quoted for a
// shell.
TEST(RedactOutputLine, RunningCommandAndUrls) {
  // Colour escape codes around "Running" are tolerated. A shell-quoted argument such as 'a b' is
  // replaced as one, and the quoting of --cfg 'token="X"' is dropped in the result. Lines with no
  // secret, or with no backticked command, give nullopt, while other lines lose URL user
  // information.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"     Running `target/debug/app --api-key X --pass=Y`",
       "     Running `target/debug/app --api-key <redacted> --pass=<redacted>`"},
      {"\x1b[1m\x1b[32m     Running\x1b[0m `target/debug/app --client-secret 'a b' plain`",
       "\x1b[1m\x1b[32m     Running\x1b[0m `target/debug/app --client-secret <redacted> plain`"},
      {"     Running `rustc --crate-name x --cfg 'token=\"X\"' -C opt-level=0`",
       "     Running `rustc --crate-name x --cfg token=<redacted> -C opt-level=0`"},
      {"     Running `CARGO_REGISTRY_TOKEN=X target/debug/app`",
       "     Running `CARGO_REGISTRY_TOKEN=<redacted> target/debug/app`"},
      {"     Running `target/debug/app --verbose`", std::nullopt},
      {"     Running `rustdoc --document-private-items -C metadata=0a1b --crate-name x`", std::nullopt},
      {"     Running unittests src/lib.rs (target/debug/deps/x-0123)", std::nullopt},
      {"error: failed to get from https://u:pw@h/x", "error: failed to get from https://<redacted>@h/x"},
  };
  for (const auto& [line, redacted] : cases) EXPECT_EQ(util::redact_output_line(line), redacted) << line;
}

// Lets tests list rules in any order; sort_redaction_rules puts the longest prefix first, as the
// first checks in the next test show.
util::RedactionRules rules_of(std::initializer_list<std::pair<const char*, const char*>> rules) {
  util::RedactionRules out;
  for (auto [prefix, placeholder] : rules) out.push_back({prefix, placeholder});
  util::sort_redaction_rules(out);
  return out;
}

TEST(Credentials, UserInformationInUrlsAndBareEndpoints) {
  // A value carries credentials when any of its words is user:password@host or has URL user
  // information; "a b:c@host" qualifies through its second word. An address with no password part,
  // a path, plain flags and "x:y@" with no host do not.
  const std::pair<const char*, bool> cases[] = {
      {"redis://user:pw@127.0.0.1:6379", true},
      {"https://token@example.com/x", true},
      {"alice:s3cret@cache.local:11211", true},
      {"a b:c@host", true},
      {"redis://127.0.0.1:6379", false},
      {"git@github.com:org/repo", false},
      {"/home/me/src", false},
      {"-C opt-level=3", false},
      {"user@example.com", false},
      {"x:y@", false},
  };
  for (const auto& [text, secret] : cases) EXPECT_EQ(util::value_carries_credentials(text), secret) << text;
}

TEST(RedactPaths, LongestPrefixFirstAndOnlyWhereANameEnds) {
  // Given in mixed order, the rules sort to $CARGO_HOME first and $WORKSPACE last.
  const auto rules = rules_of({{"/home/ann", "$HOME"},
                               {"/home/ann/.zelko", "$ZELKO_HOME"},
                               {"/home/ann/.zelko/cargo", "$CARGO_HOME"},
                               {"/w", "$WORKSPACE"}});
  ASSERT_EQ(rules[0].placeholder, "$CARGO_HOME");
  ASSERT_EQ(rules.back().placeholder, "$WORKSPACE");
  // A prefix is replaced only where it ends the text or is followed by a character that ends a
  // name: "/", ":", ";", a quote, a space, a no-break space or a dash. A following letter, digit,
  // ".", "_", "-", "~", "+", a non-ASCII letter or a combining mark leaves it alone.
  // "/home/ann/.zelkofoo" matches only $HOME, because ".zelko" continues into "foo".
  const std::pair<const char*, const char*> cases[] = {
      {"/home/ann/src", "$HOME/src"},
      {"/home/ann", "$HOME"},
      {"/home/ann.old", "/home/ann.old"},
      {"/home/anna", "/home/anna"},
      {"/home/ann_x /home/ann-x /home/ann~ /home/ann+", "/home/ann_x /home/ann-x /home/ann~ /home/ann+"},
      {"/home/ann9 /home/ann", "/home/ann9 $HOME"},
      {"/home/ann/.zelko/cargo/registry", "$CARGO_HOME/registry"},
      {"/home/ann/.zelko/cache", "$ZELKO_HOME/cache"},
      {"/home/ann/.zelkofoo", "$HOME/.zelkofoo"},
      {"cd /home/ann; ls '/home/ann'", "cd $HOME; ls '$HOME'"},
      {"/home/annä /home/ann中 /home/ann\u0301", "/home/annä /home/ann中 /home/ann\u0301"},
      {"/home/ann\u00a0/home/ann\u2014", "$HOME\u00a0$HOME\u2014"},
      {"/w/a:/w:/wx", "$WORKSPACE/a:$WORKSPACE:/wx"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::redact_paths(rules, in), out) << in;
}

TEST(RedactPaths, EarlierRulesShapeTheTextLaterRulesSee) {
  // An occurrence a longer rule leaves alone is still open to a shorter one.
  auto rules = rules_of({{"/a/b", "$X"}, {"/a", "$Y"}});
  // Trace: "/a/b/c" becomes "$X/c". "/a/bc" is refused by $X because "c" follows "/a/b", so $Y
  // then takes its "/a" prefix, followed by "/", giving "$Y/bc".
  EXPECT_EQ(util::redact_paths(rules, "/a/b/c /a/c /a/bc"), "$X/c $Y/c $Y/bc");
}

TEST(RedactionRules, GivenAndCanonicalFormsOnce) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  util::RedactionRules rules;
  // Adds both the given link text and its canonical target under $WORKSPACE.
  util::add_redaction_rule(rules, dir / "link", "$WORKSPACE");
  // The canonical text of "real" is already a $WORKSPACE prefix, so this rule adds nothing and the
  // first placeholder wins.
  util::add_redaction_rule(rules, dir / "real", "$HOME");  // canonical text is already known
  util::add_redaction_rule(rules, "/", "$HOME");
  // The root "/" and the empty path add no rule.
  util::add_redaction_rule(rules, "", "$HOME");
  const std::string real = util::os_to_string_lossy(util::canonical_or_given(dir / "real"));
  EXPECT_EQ(rules, (util::RedactionRules{{(dir / "link").string(), "$WORKSPACE"}, {real, "$WORKSPACE"}}));
  EXPECT_EQ(util::redact_paths(rules, real + "/src"), "$WORKSPACE/src");
}

TEST(RedactionRules, RecordsCarryOnlyTheWorkspace) {
  const util::Environment home(EnvVars{{"HOME", "/home/ann"}});
  const auto layout = util::layout_at("/home/ann/.zelko", "/home/ann/.zelko/cache");
  // With the flag false only the workspace rule is made, so home and cache paths stay visible, as
  // the last check shows.
  const auto rules = util::path_redaction_rules(fs::path("/w/app"), false, layout, home);
  EXPECT_EQ(rules, (util::RedactionRules{{"/w/app", "$WORKSPACE"}}));
  EXPECT_TRUE(util::path_redaction_rules(std::nullopt, false, layout, home).empty());
  EXPECT_EQ(util::redact_paths(rules, "/home/ann/.zelko/cache/x"), "/home/ann/.zelko/cache/x");
}

TEST(RedactionRules, HomeRulesMostSpecificFirst) {
  TempDir dir;
  const fs::path user = dir.path() / "user";
  fs::create_directories(user / ".zelko");
  // The home is the layout's, whatever ZELKO_HOME says now.
  const util::Environment env({{"HOME", user.string()}, {"ZELKO_HOME", (dir.path() / "elsewhere").string()}});
  const fs::path cache = dir.path() / "cache";
  const auto layout = util::layout_at(user / ".zelko", cache);
  const auto rules = util::path_redaction_rules(user / "src" / "app", true, layout, env);
  const std::string cache_text = util::os_to_string_lossy(cache);
  EXPECT_EQ(util::redact_paths(rules, (user / ".zelko/cargo/bin").string()), "$CARGO_HOME/bin");
  EXPECT_EQ(util::redact_paths(rules, (user / "src/app/x").string()), "$WORKSPACE/x");
  EXPECT_EQ(util::redact_paths(rules, (user / ".zelko/config.toml").string()), "$ZELKO_HOME/config.toml");
  EXPECT_EQ(util::redact_paths(rules, (user / "other").string()), "$HOME/other");
  EXPECT_EQ(util::redact_paths(rules, cache_text + "/x"), "$ZELKO_CACHE/x");
  // Each rule's prefix is at least as long as the next one, so more specific placeholders are
  // tried first.
  for (std::size_t i = 1; i < rules.size(); ++i) EXPECT_GE(rules[i - 1].prefix.size(), rules[i].prefix.size());

  // A cache that could not be opened has no prefix to hide; the others stay.
  const auto closed = util::Layout::without_cache(layout.home, "the cache directory was not opened");
  const auto without_cache = util::path_redaction_rules(std::nullopt, true, closed, env);
  EXPECT_EQ(util::redact_paths(without_cache, cache_text + "/x"), cache_text + "/x");
  EXPECT_EQ(util::redact_paths(without_cache, (user / ".zelko/config.toml").string()), "$ZELKO_HOME/config.toml");

  // A HOME set to the empty text gives no $HOME rule, whatever USERPROFILE holds.
  const util::Environment empty({{"HOME", ""}, {"USERPROFILE", user.string()}});
  // An empty HOME gives no $HOME rule even though USERPROFILE holds the home.
  for (const auto& rule : util::path_redaction_rules(std::nullopt, true, layout, empty))
    EXPECT_NE(rule.placeholder, "$HOME");
}

// Every string and every object key is redacted, while numbers, booleans and null stay, and key
// order is kept. "/wx" stays because "x" continues the name. The key "/w/a" becomes
// "$WORKSPACE/a", which already exists, and the output keeps one such entry, holding 2.
TEST(RedactJson, StringsAndNamesEverywhereInOrder) {
  const auto rules = rules_of({{"/w", "$WORKSPACE"}});
  const auto input = boost::json::parse(
      R"({"cwd": "/w/src", "n": 3, "ok": true, "none": null, "list": ["/w", ["/wx"]],
          "/w/a": 1, "$WORKSPACE/a": 2, "z": {"/w": "/w/"}})");
  EXPECT_EQ(util::json_compact(util::redact_json_value(input, rules)),
            R"({"cwd":"$WORKSPACE/src","n":3,"ok":true,"none":null,"list":["$WORKSPACE",["/wx"]],)"
            R"("$WORKSPACE/a":2,"z":{"$WORKSPACE":"$WORKSPACE/"}})");

  // In place, in the value's own memory, alike.
  boost::json::monotonic_resource memory;
  // The copy is allocated from the monotonic resource.
  boost::json::value in_place(input, &memory);
  util::redact_json_in_place(in_place, rules);
  EXPECT_EQ(util::json_compact(in_place), util::json_compact(util::redact_json_value(input, rules)));
  // After redaction in place the value still uses that resource.
  EXPECT_EQ(in_place.storage().get(), &memory);
}

TEST(BuildEnvironment, AllowlistNamesAndPrefixesCaseSensitive) {
  // Matching is case-sensitive and covers whole names and prefixes. "CARGO_TARGET_" matches as a
  // prefix with nothing after it, but "CARGO_TARGET" without the underscore, RUSTFLAGS_X and CIX
  // do not.
  const std::pair<const char*, bool> cases[] = {
      {"RUSTFLAGS", true},     {"CARGO_HOME", true},
      {"MAKEFLAGS", true},     {"CI", true},
      {"CARGO_TARGET_", true}, {"CARGO_PROFILE_RELEASE_LTO", true},
      {"SCCACHE_DIR", true},   {"CARGO_UNSTABLE_X", true},
      {"cargo_home", false},   {"CARGO_TARGET", false},
      {"PATH", false},         {"RUSTFLAGS_X", false},
      {"CIX", false},          {"", false},
  };
  for (const auto& [name, build] : cases) EXPECT_EQ(session::is_build_env_var(name), build) << name;
}

}  // namespace
