// Secrets typed by the user (on a command line, in an environment variable,
// in a setting) reach Cargo and the programs it runs as typed, while no
// record, report file or output of Zelkorin keeps them: each row of commands
// carries marker secrets, and afterwards no byte of the home, the
// workspace's .zelko directory, the report files or any output holds one.

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cargo_fixture.hpp"
#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/sha256.hpp"

namespace {

using namespace testing_support;
namespace json = boost::json;

std::string read_text(const fs::path& path) {
  auto bytes = platform::read_file(path);
  return bytes ? *bytes : std::string();
}

// A marker no program would print by chance.
std::string marker(std::string_view row) { return fmt::format("mk-{}-{:012x}", row, util::random_u64() >> 16); }

// FNV-1a, as the program below computes it at compile time.
std::string fnv_hex(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3;
  return fmt::format("{:016x}", hash);
}

// One package with a build script that appends what Cargo handed it
// (HTTP_PROXY, CARGO_ENCODED_RUSTFLAGS, CFLAGS) to $SECRETS_ECHO, and a
// program that writes its arguments to $SECRETS_ARGS and prints a digest of
// the DATABASE_URL it was compiled with (the address itself stays out of the
// program, so that only Cargo's dep-info holds it). Cargo's configuration
// names `login` by two aliases, one behind a global option.
Files secrets_crate() {
  return {{"Cargo.toml", lib_manifest("sec")},
          {".cargo/config.toml", "[alias]\nlg = \"login\"\nlgc = \"--color never login\"\n"},
          {"build.rs",
           "use std::io::Write;\n"
           "fn main() {\n"
           "    for name in [\"SECRETS_ECHO\", \"HTTP_PROXY\", \"CFLAGS\"] {\n"
           "        println!(\"cargo:rerun-if-env-changed={name}\");\n"
           "    }\n"
           "    if let Ok(path) = std::env::var(\"SECRETS_ECHO\") {\n"
           "        let mut seen = String::new();\n"
           "        for name in [\"HTTP_PROXY\", \"CARGO_ENCODED_RUSTFLAGS\", \"CFLAGS\"] {\n"
           "            seen += &format!(\"{}={}\\n\", name, std::env::var(name).unwrap_or_default());\n"
           "        }\n"
           "        let mut file = std::fs::OpenOptions::new().create(true).append(true).open(path).unwrap();\n"
           "        file.write_all(seen.as_bytes()).unwrap();\n"
           "    }\n"
           "}\n"},
          {"src/main.rs",
           "const fn fnv(text: &str) -> u64 {\n"
           "    let bytes = text.as_bytes();\n"
           "    let mut hash: u64 = 0xcbf29ce484222325;\n"
           "    let mut i = 0;\n"
           "    while i < bytes.len() {\n"
           "        hash = (hash ^ bytes[i] as u64).wrapping_mul(0x100000001b3);\n"
           "        i += 1;\n"
           "    }\n"
           "    hash\n"
           "}\n"
           "const DATABASE: u64 = match option_env!(\"DATABASE_URL\") {\n"
           "    Some(url) => fnv(url),\n"
           "    None => 0,\n"
           "};\n"
           "fn main() {\n"
           "    if let Ok(path) = std::env::var(\"SECRETS_ARGS\") {\n"
           "        let args: Vec<String> = std::env::args().skip(1).collect();\n"
           "        std::fs::write(path, args.join(\"\\n\")).unwrap();\n"
           "    }\n"
           "    println!(\"{DATABASE:016x}\");\n"
           "}\n"}};
}

// One command of a row.
struct Step {
  std::vector<std::string> args;
  EnvVars env = {};
  // Under a pseudo-terminal, so that Zelkorin renders Cargo's output and
  // stores it (both streams then arrive as one).
  bool terminal = false;
  std::optional<fs::path> cwd = std::nullopt;
};

struct Row {
  std::string name;
  std::vector<std::string> markers;
  std::vector<Step> steps;
  // Checks beyond the markers' absence: what was shown in their place, and
  // that Cargo or the program got the real values. Gets each step's result.
  std::function<void(const std::vector<RunResult>&)> check;
};

// Files that are Cargo's own and hold what Cargo was given by design: the
// registry token `cargo login` keeps in the Cargo home, and Cargo's build
// directories wherever Zelkorin puts them (<home>/cache/builds/<dir>/, the
// benchmarks' directories inside): fingerprints, dep-info, incremental
// state, build-script output, its cache of rustc's answers
// (.rustc_info.json holds RUSTFLAGS). What Zelkorin writes among them
// (.zelko-owned, the .zelko-artifacts store) is checked, and so is its
// artifact cache but for the compiler's own outputs it keeps.
bool cargo_owned(const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  if (parts.size() == 2 && parts[0] == "cargo" && (parts[1] == "credentials.toml" || parts[1] == "credentials"))
    return true;
  // The artifact cache keeps the compiler's dep-info as the compiler wrote
  // it, like the unit's other outputs: a crate that reads a variable at
  // compile time has its value there, as in the build directory.
  if (parts.size() >= 3 && parts[0] == "cache" && parts[1] == "artifacts" && relative.extension() == ".d") return true;
  if (parts.size() < 4 || parts[0] != "cache" || parts[1] != "builds") return false;
  return std::none_of(parts.begin() + 3, parts.end(), [](const auto& part) { return part.starts_with(".zelko"); });
}

class SecretsWorld {
 public:
  std::unique_ptr<Home> h = linked_sys_home();
  fs::path reports, echo, args_file, pinned, store;

  SecretsWorld() {
    if (!h) return;
    reports = h->work / "reports";
    echo = h->work / "seen.txt";
    args_file = h->work / "args.txt";
    pinned = util::canonical_or_given(h->work.path()) / "pinned";
    store = h->home / "workspaces" / store::workspace_id(h->ws);
    write_files(h->ws, secrets_crate());
    // A directory whose toolchain file names a Rust this machine lacks, so
    // that Zelkorin goes to the distribution server for it.
    write_files(pinned, {{"rust-toolchain.toml", "[toolchain]\nchannel = \"1.61.0\"\n"}});
    h->env.emplace_back("ZELKO_REPORT", (reports / "{session}.json").string());
    h->env.emplace_back("SECRETS_ECHO", echo.string());
    h->env.emplace_back("SECRETS_ARGS", args_file.string());
    // Its compiler driver needs rustc-dev, which the machine's toolchain lacks.
    h->env.emplace_back("ZELKO_EARLY_CUTOFF", "off");
  }

  RunResult run(const Step& step) const {
    const fs::path cwd = step.cwd.value_or(h->ws);
    if (step.terminal) return on_terminal(*h, zelko_exe(), step.args, cwd, step.env);
    auto command = h->command(zelko_exe(), step.args, cwd);
    for (const auto& [name, value] : step.env) command.set_env(name, value);
    return testing_support::run(command);
  }

  // The workspace's session records, oldest first.
  std::vector<json::object> sessions() const { return records(store / "sessions"); }
  // Its run reports, oldest first.
  std::vector<json::object> run_reports() const { return records(store / "runs"); }

  // The newest experiment's result as the workspace keeps it.
  json::object last_experiment() const {
    auto all = records(store / "benchmarks");
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->contains("candidate_settings")) return *it;
    ADD_FAILURE() << "no experiment record";
    return {};
  }

  // Every regular file where Zelkorin keeps anything, links not followed,
  // Cargo's own files left out; a file of many names (the tool shims are
  // links to the program) once.
  std::vector<fs::path> kept_files() const {
    std::vector<fs::path> files;
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const fs::path& root : {h->home.path(), h->ws / ".zelko", pinned / ".zelko", reports}) {
      std::error_code ec;
      if (!fs::is_directory(root, ec)) continue;
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        if (root == h->home.path() && cargo_owned(it->path().lexically_relative(root))) continue;
        auto id = platform::file_identity(it->path());
        if (id && !seen.emplace(id->volume, id->index).second) continue;
        files.push_back(it->path());
      }
    }
    return files;
  }

 private:
  static std::vector<json::object> records(const fs::path& dir) {
    std::vector<fs::path> paths;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".json") paths.push_back(it->path());
    std::sort(paths.begin(), paths.end());
    std::vector<json::object> out;
    for (const auto& path : paths)
      if (auto value = util::read_json_file(path); value && value->is_object()) out.push_back(value->as_object());
    return out;
  }
};

// The values the build scripts saw of the variable, in the order they ran.
std::vector<std::string> echoed(const fs::path& echo, std::string_view name) {
  std::vector<std::string> values;
  const std::string text = read_text(echo);
  const std::string prefix = std::string(name) + "=";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(prefix)) values.emplace_back(line.substr(prefix.size()));
    at = end + 1;
  }
  return values;
}

bool any_holds(const std::vector<std::string>& values, std::string_view part) {
  return std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.find(part) != std::string::npos; });
}

// The member at the dotted path, compact, or "missing".
std::string compact_at(const json::value& value, std::string_view path) {
  const auto* member = util::json_path(value, path);
  return member ? util::json_compact(*member) : "missing";
}

// The lines of `text` that hold `word`.
std::string lines_with(const std::string& text, std::string_view word) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line(text.data() + at, end - at);
    if (line.find(word) != std::string_view::npos) out.append(line).push_back('\n');
    at = end + 1;
  }
  return out;
}

TEST(Secrets, ReachCargoButNoRecordReportOrOutput) {
  SecretsWorld w;
  if (!w.h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  const Home& h = *w.h;
  const std::string a = marker("a"), b = marker("b"), c_proxy = marker("c1"), c_dist = marker("c2"),
                    c_update = marker("c3"), d_color = marker("d1"), d_unstable = marker("d2"), d_config = marker("d3"),
                    e_key = marker("e1"), e_secret = marker("e2"), e_token = marker("e3"), e_pass = marker("e4"),
                    g_rust = marker("g1"), g_c = marker("g2"), g_encoded = marker("g3"), g_candidate = marker("g4"),
                    h_remote = marker("h1"), h_local = marker("h2"), i = marker("i"), j_config = marker("j1"),
                    j_env = marker("j2"), j_spelled = marker("j3"), j_global = marker("j4");
  auto output_of = [](const RunResult& r) { return r.out + r.err; };
  const EnvVars servers = {{"ZELKO_DIST_SERVER", "u:" + c_dist + "@127.0.0.1:9"},
                           {"ZELKO_UPDATE_URL", "http//u:" + c_update + "@127.0.0.1:9/x"}};
  const EnvVars remote_server = {{"ZELKO_DIST_SERVER", "http://u:" + h_remote + "@example.invalid"}};
  const EnvVars local_server = {{"ZELKO_DIST_SERVER", "http://u:" + h_local + "@127.0.0.1:9"}};
  const std::string not_https = "is not an https address";
  const std::string database = "postgres://u:" + i + "@db/x";
  // Both flag variables at once: Cargo takes the encoded one (its build
  // script shows it), Zelkorin must hide the secret in each.
  const EnvVars flags = {{"RUSTFLAGS", "--cfg token=\"" + g_rust + "\""},
                         {"CARGO_ENCODED_RUSTFLAGS", "--cfg\x1ftoken=\"" + g_encoded + "\""},
                         {"CFLAGS", "-DAPI_TOKEN=\"" + g_c + "\""}};
  const std::string proxy = "u:" + c_proxy + "@127.0.0.1:9";

  // The cheap rows first, the experiment (two full builds) last.
  const std::vector<Row> rows = {
      {"d: the token of `login` after Cargo's options",
       {d_color, d_unstable, d_config},
       // Offline, `cargo login` cannot read the registry's configuration and
       // fails (and -Z fails on stable); the command is recorded all the same.
       {{{"--color", "never", "login", d_color}},
        {{"-Z", "unstable-options", "login", d_unstable}},
        {{"--config", "net.retry=2", "login", d_config}},
        {{"runs"}}},
       [&](const std::vector<RunResult>& r) {
         const std::vector<std::string> shown = {"cargo --color never login <redacted>",
                                                 "cargo -Z unstable-options login <redacted>",
                                                 "cargo --config net.retry=2 login <redacted>"};
         for (const auto& line : shown) EXPECT_NE(r[3].out.find(line + "\n"), std::string::npos) << r[3].out;
         std::set<std::string> recorded, reported;
         for (const auto& s : w.sessions()) recorded.insert(compact_at(s, "command.argv_redacted"));
         for (const auto& report : w.run_reports()) reported.insert(compact_at(report, "run.command.argv_redacted"));
         for (const char* argv : {R"(["cargo","--color","never","login","<redacted>"])",
                                  R"(["cargo","-Z","unstable-options","login","<redacted>"])",
                                  R"(["cargo","--config","net.retry=2","login","<redacted>"])"}) {
           EXPECT_TRUE(recorded.contains(argv)) << argv;
           EXPECT_TRUE(reported.contains(argv)) << argv;
         }
       }},
      {"j: the token of `login` run through an alias",
       {j_config, j_env, j_spelled, j_global},
       // Aliases from .cargo/config.toml and from the environment, one of
       // them named with "_" where its variable is read for "-" too.
       {{{"lg", j_config}},
        {{"lgn", j_env}, {{"CARGO_ALIAS_LGN", "login"}}},
        {{"my_lg", j_spelled}, {{"CARGO_ALIAS_MY_LG", "login"}}},
        {{"lgc", j_global}},
        {{"runs"}}},
       [&](const std::vector<RunResult>& r) {
         for (const char* line :
              {"cargo lg <redacted>\n", "cargo lgn <redacted>\n", "cargo my_lg <redacted>\n", "cargo lgc <redacted>\n"})
           EXPECT_NE(r[4].out.find(line), std::string::npos) << line << r[4].out;
         std::set<std::string> recorded, reported;
         for (const auto& s : w.sessions()) recorded.insert(compact_at(s, "command.argv_redacted"));
         for (const auto& report : w.run_reports()) reported.insert(compact_at(report, "run.command.argv_redacted"));
         for (const char* argv : {R"(["cargo","lg","<redacted>"])", R"(["cargo","lgn","<redacted>"])",
                                  R"(["cargo","my_lg","<redacted>"])", R"(["cargo","lgc","<redacted>"])"}) {
           EXPECT_TRUE(recorded.contains(argv)) << argv;
           EXPECT_TRUE(reported.contains(argv)) << argv;
         }
       }},
      {"b: a git address that cannot be cloned",
       {b},
       {{{"install", "--git", "https://u:" + b + "@127.0.0.1:9/x.git", "foo"}}},
       [&](const std::vector<RunResult>& r) {
         EXPECT_NE(r[0].code, 0);
         EXPECT_NE(r[0].err.find("FAIL "), std::string::npos) << r[0].err;
         EXPECT_NE(r[0].err.find("https://<redacted>@127.0.0.1:9/x.git"), std::string::npos) << r[0].err;
       }},
      {"c: servers' user information without a scheme",
       {c_dist, c_update},
       {{{"policy", "explain"}, servers}, {{"policy", "explain", "--format", "json"}, servers}},
       [&](const std::vector<RunResult>& r) {
         const std::pair<const char*, std::string> shown[] = {
             {"toolchain.dist-server", R"("<redacted>@127.0.0.1:9")"},
             {"self.update-url", R"("http//<redacted>@127.0.0.1:9/x")"}};
         EXPECT_EQ(r[0].code, 0) << r[0].err;
         for (const auto& [key, value] : shown)
           EXPECT_NE(lines_with(r[0].out, key).find(value), std::string::npos) << key << "\n" << r[0].out;
         EXPECT_EQ(r[1].code, 0) << r[1].err;
         std::map<std::string, std::string> values;
         auto explained = util::parse_json(r[1].out);
         ASSERT_TRUE(explained && util::json_member(*explained, "settings")) << r[1].out;
         for (const auto& setting : explained->at("settings").as_array())
           values[std::string(setting.at("key").as_string())] = compact_at(setting, "value");
         for (const auto& [key, value] : shown) EXPECT_EQ(values[key], util::json_compact(json::value(value))) << key;
       }},
      {"h: a distribution server's user information",
       {h_remote, h_local},
       {{{"+1.61.0", "build"}, remote_server},
        {{"doctor"}, remote_server, false, w.pinned},
        {{"toolchain", "install", "1.61.0"}, remote_server},
        // (Four tries of a refused connection: 3.5 s.)
        {{"+1.61.0", "build"}, local_server}},
       [&](const std::vector<RunResult>& r) {
         for (std::size_t n : {0u, 1u, 2u}) {
           EXPECT_NE(r[n].code, 0) << n;
           EXPECT_NE(output_of(r[n]).find("FAIL "), std::string::npos) << n << ": " << output_of(r[n]);
           EXPECT_NE(output_of(r[n]).find("the distribution server http://<redacted>@example.invalid " + not_https),
                     std::string::npos)
               << n << ": " << output_of(r[n]);
         }
         // The same server on this machine may use http: what fails is the
         // connection, and its error names the server without the password.
         EXPECT_NE(r[3].code, 0);
         EXPECT_EQ(output_of(r[3]).find(not_https), std::string::npos) << output_of(r[3]);
         EXPECT_NE(output_of(r[3]).find("http://<redacted>@127.0.0.1:9/dist/"), std::string::npos) << output_of(r[3]);
       }},
      {"e: the program's arguments after --",
       {e_key, e_secret, e_token, e_pass},
       // Flags and plain options after them keep their neighbours.
       {{{"run", "--", "--api-key", e_key, "--client-secret", e_secret, "--access-token", e_token, "--pass=" + e_pass,
          "--no-auth", "in.txt", "--tokenizer", "bert"},
         {},
         true},
        {{"runs"}}},
       [&](const std::vector<RunResult>& r) {
         EXPECT_EQ(r[0].code, 0) << r[0].out;
         EXPECT_EQ(read_text(w.args_file), "--api-key\n" + e_key + "\n--client-secret\n" + e_secret +
                                               "\n--access-token\n" + e_token + "\n--pass=" + e_pass +
                                               "\n--no-auth\nin.txt\n--tokenizer\nbert");
         const std::string redacted =
             "--api-key <redacted> --client-secret <redacted> --access-token <redacted> --pass=<redacted> "
             "--no-auth in.txt --tokenizer bert";
         EXPECT_NE(r[1].out.find("cargo run -- " + redacted + "\n"), std::string::npos) << r[1].out;
         const std::string argv = R"(["cargo","run","--","--api-key","<redacted>","--client-secret","<redacted>",)"
                                  R"("--access-token","<redacted>","--pass=<redacted>","--no-auth","in.txt",)"
                                  R"("--tokenizer","bert"])";
         auto session = w.sessions().back();
         EXPECT_EQ(compact_at(session, "command.argv_redacted"), argv);
         const std::string id(session.at("id").as_string());
         auto report = util::read_json_file(w.store / "runs" / (id + ".json"));
         ASSERT_TRUE(report);
         EXPECT_EQ(compact_at(*report, "run.command.argv_redacted"), argv);
         auto report_file = util::read_json_file(w.reports / (id + ".json"));
         ASSERT_TRUE(report_file) << "the report file of the run";
         EXPECT_EQ(compact_at(*report_file, "run.command.argv_redacted"), argv);
       }},
      {"f: Cargo's `Running` line of that run, stored and replayed",
       {e_key, e_secret, e_token, e_pass},
       {{{"log"}}},
       [&](const std::vector<RunResult>& r) {
         const std::string running =
             " --api-key <redacted> --client-secret <redacted> --access-token <redacted> --pass=<redacted> "
             "--no-auth in.txt --tokenizer bert`";
         EXPECT_EQ(r[0].code, 0) << r[0].err;
         EXPECT_NE(lines_with(r[0].out, "Running `").find(running), std::string::npos) << r[0].out;
         auto session = w.sessions().back();
         ASSERT_EQ(compact_at(session, "command.argv_redacted").find(R"(["cargo","run",)"), 0u);
         const std::string stored =
             read_text(fs::path(std::string(session.at("events_dir").as_string())) / "cargo-output.jsonl");
         EXPECT_NE(lines_with(stored, "Running `").find(running), std::string::npos) << stored;
       }},
      {"i: a credential read by option_env!",
       {i},
       {{{"build"}, {{"DATABASE_URL", database}}}},
       [&](const std::vector<RunResult>& r) {
         ASSERT_EQ(r[0].code, 0) << output_of(r[0]);
         auto program = h.command(h.managed_dir() / "debug/sec", {}, h.ws);
         program.remove_env("SECRETS_ARGS");
         EXPECT_EQ(testing_support::run(program).out, fnv_hex(database) + "\n") << "compiled with the address";
         auto session = w.sessions().back();
         std::size_t deps = 0;
         for (const auto& entry : fs::directory_iterator(std::string(session.at("events_dir").as_string()))) {
           auto event = util::read_json_file(entry.path());
           const auto* env_deps = event ? util::json_path(*event, "inputs.env_deps") : nullptr;
           if (!env_deps || !env_deps->is_array()) continue;
           for (const auto& dep : env_deps->as_array()) {
             if (dep.at("name") != "DATABASE_URL") continue;
             ++deps;
             EXPECT_EQ(util::json_compact(dep), R"({"name":"DATABASE_URL","set":true,"value_sha":null})");
           }
         }
         EXPECT_EQ(deps, 1u) << "the program's compile event names the variable";
       }},
      {"g: compiler and C flags in the environment",
       {g_rust, g_c, g_encoded},
       {{{"build"}, flags}, {{"inspect"}, flags}, {{"inspect", "--format", "json"}, flags}},
       [&](const std::vector<RunResult>& r) {
         for (std::size_t n : {0u, 1u, 2u}) EXPECT_EQ(r[n].code, 0) << n << ": " << output_of(r[n]);
         const auto rustflags = echoed(w.echo, "CARGO_ENCODED_RUSTFLAGS");
         EXPECT_TRUE(any_holds(rustflags, "--cfg\x1ftoken=\"" + g_encoded + "\""))
             << ::testing::PrintToString(rustflags);
         const auto cflags = echoed(w.echo, "CFLAGS");
         EXPECT_TRUE(any_holds(cflags, "-DAPI_TOKEN=\"" + g_c + "\"")) << ::testing::PrintToString(cflags);
         auto inspected = util::parse_json(r[2].out);
         ASSERT_TRUE(inspected) << r[2].out;
         for (const auto& [name, value] : flags) {
           EXPECT_NE(lines_with(r[1].out, name + " ").find("<redacted>"), std::string::npos) << name << r[1].out;
           auto shown = compact_at(*inspected, "environment.variables.vars." + name);
           EXPECT_NE(shown.find("<redacted>"), std::string::npos) << name << r[2].out;
         }
         // The build's record and report, and the report file, show each
         // variable with the secret replaced.
         auto session = w.sessions().back();
         const std::string id(session.at("id").as_string());
         const auto report = util::read_json_file(w.store / "runs" / (id + ".json"));
         const auto file = util::read_json_file(w.reports / (id + ".json"));
         ASSERT_TRUE(report && file);
         for (const auto& [name, value] : flags) {
           for (const auto& [where, shown] :
                {std::pair{"session record", compact_at(session, "env.vars." + name)},
                 std::pair{"run report", compact_at(*report, "environment.variables.vars." + name)},
                 std::pair{"report file", compact_at(*file, "environment.variables.vars." + name)}})
             EXPECT_NE(shown.find("<redacted>"), std::string::npos) << where << " " << name << ": " << shown;
         }
       }},
      // One experiment for the candidate settings of three rows: each
      // experiment builds twice from nothing.
      {"a, c, g: an experiment's candidate settings and --verify command",
       {a, c_proxy, g_candidate},
       {{{"experiment", "--scenario", "no-change", "--reps", "1", "--warmups", "0", "--env", "A=1", "--env",
          "HTTP_PROXY=" + proxy, "--env", "RUSTFLAGS=--cfg token=\"" + g_candidate + "\"", "--verify",
          "build --config http.proxy=\"http://u:" + a + "@127.0.0.1:9\""}}},
       [&](const std::vector<RunResult>& r) {
         EXPECT_EQ(r[0].code, 0) << output_of(r[0]);
         const std::string settings =
             "candidate settings:  A=1, HTTP_PROXY=<redacted>@127.0.0.1:9, RUSTFLAGS=--cfg token=<redacted>\n";
         EXPECT_NE(r[0].out.find(settings), std::string::npos) << r[0].out;
         auto result = w.last_experiment();
         EXPECT_EQ(compact_at(result, "candidate_settings.environment"),
                   R"(["A=1","HTTP_PROXY=<redacted>@127.0.0.1:9","RUSTFLAGS=--cfg token=<redacted>"])");
         // Offline builds of a package without dependencies never use the
         // proxy; the verification that passed shows Cargo took the option.
         EXPECT_EQ(compact_at(result, "verification.passed"), "true");
         EXPECT_EQ(compact_at(result, "verification.command"),
                   R"(["build","--config","http.proxy=\"http://<redacted>@127.0.0.1:9\""])");
         const auto proxies = echoed(w.echo, "HTTP_PROXY");
         EXPECT_TRUE(any_holds(proxies, proxy)) << ::testing::PrintToString(proxies);
         const auto rustflags = echoed(w.echo, "CARGO_ENCODED_RUSTFLAGS");
         EXPECT_TRUE(any_holds(rustflags, "--cfg\x1ftoken=\"" + g_candidate + "\""))
             << ::testing::PrintToString(rustflags);
       }},
  };

  // Row by row: each command's streams, then each row's own checks.
  std::vector<std::pair<std::string, std::string>> markers;  // marker, the first row using it
  for (const auto& row : rows)
    for (const auto& m : row.markers)
      if (std::none_of(markers.begin(), markers.end(), [&](const auto& known) { return known.first == m; }))
        markers.emplace_back(m, row.name);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<RunResult> results;
    for (const auto& step : row.steps) {
      results.push_back(w.run(step));
      const std::string shown = "`zelko " + fmt::format("{}", fmt::join(step.args, " ")) + "`";
      for (const auto& [m, owner] : markers) {
        EXPECT_EQ(results.back().out.find(m), std::string::npos)
            << m << " (row " << owner << ") on the standard output of " << shown << ":\n"
            << results.back().out;
        EXPECT_EQ(results.back().err.find(m), std::string::npos)
            << m << " (row " << owner << ") on the standard error of " << shown << ":\n"
            << results.back().err;
      }
    }
    row.check(results);
  }

  // Then every file Zelkorin keeps. A hash is no marker: the digest the
  // wrapper keeps of an ordinary variable's value must not be kept of the
  // credential either.
  const std::string digest = util::sha256_hex(database).substr(0, 16);
  std::size_t reports = 0;
  for (const auto& file : w.kept_files()) {
    if (file.parent_path() == w.reports) ++reports;
    const std::string bytes = read_text(file);
    for (const auto& [m, owner] : markers)
      EXPECT_EQ(bytes.find(m), std::string::npos) << m << " (row " << owner << ") in " << file;
    EXPECT_EQ(bytes.find(digest), std::string::npos) << "the digest of DATABASE_URL (row i) in " << file;
  }
  EXPECT_GT(reports, 5u) << "a report file for each recorded command";
}

}  // namespace
