// The release check, `self check` and `self update` of the test builds
// against nginx on 127.0.0.1 publishing signed releases made at test time.

#include <sys/stat.h>

#include <chrono>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "release_world.hpp"
#include "selfupdate.hpp"
#include "util/atomic_file.hpp"
#include "util/blake3.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace {

using namespace testing_support;
using namespace release_world;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

ino_t inode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// A user of the test build: a home of their own, the release server named
// by ZELKO_UPDATE_URL and its test CA trusted through SSL_CERT_FILE only.
struct User {
  // Members are initialised in declaration order, so dir_ must stay declared before home,
  // zelko_home and bin, which are all derived from dir_.path(); the constructor then creates only
  // home, leaving .zelko to whatever the program or the test makes.
  explicit User(const ReleaseServer& server) : server(server) { fs::create_directories(home); }

  // Builds every run's environment from the User's fields: HOME and ZELKO_HOME point into the
  // temporary directory, PATH is cut to the system directories, and NO_COLOR keeps the messages
  // plain so the tests' find() calls match them byte for byte.
  platform::Command command(const fs::path& program, std::vector<std::string> args) const {
    platform::Command command(program.string(), std::move(args));
    command.set_env("HOME", home.string());
    command.set_env("ZELKO_HOME", zelko_home.string());
    command.set_env("PATH", "/usr/bin:/bin");
    command.set_env("NO_COLOR", "1");
    // With url_in_env off the variable is removed, so only configuration files can name the
    // server; server_url, when set, replaces the server's own URL, for example with a trailing
    // slash or a password in it.
    if (url_in_env)
      command.set_env("ZELKO_UPDATE_URL", server_url.value_or(server.server()));
    else
      command.remove_env("ZELKO_UPDATE_URL");
    // CURL_CA_BUNDLE is removed so SSL_CERT_FILE is the only source of trust for the test CA; CI
    // is removed because CI=true suppresses the after-build notice, as the last test shows.
    command.remove_env("CURL_CA_BUNDLE");
    command.remove_env("CI");
    if (trust_server)
      command.set_env("SSL_CERT_FILE", server.ca_file().string());
    else
      command.remove_env("SSL_CERT_FILE");
    // Without an explicit cwd the program runs in home, so a project's .zelko/config.toml is only
    // seen when a test sets cwd.
    command.cwd = cwd.value_or(home);
    return command;
  }
  // Runs the given program, the current build by default, and returns its exit code and captured
  // output.
  RunResult zelko(std::vector<std::string> args, const fs::path& program = current_build()) const {
    return run(command(program, std::move(args)));
  }
  // `zelko setup` of the project's version into <bin>.
  void set_up() const {
    // Setup runs from the staged copy rather than from the build directory, installs no toolchain
    // and leaves PATH alone; it fills bin and writes setup.json, which the update tests read back.
    auto result = zelko({"setup", "--toolchain", "none", "--no-modify-path"}, staged_current());
    ASSERT_EQ(result.code, 0) << result.err;
  }
  // The build copied beside a wrapper, as setup needs it.
  fs::path staged_current() const {
    // The staged pair is copied once per User; later calls find download/zelko and reuse it, with
    // the wrapper named zelko-rustc-wrapper beside it.
    const fs::path dir = dir_.path() / "download";
    if (!fs::exists(dir / "zelko")) {
      stripped_copy(current_build(), dir / "zelko");
      stripped_copy(wrapper_build(), dir / "zelko-rustc-wrapper");
    }
    return dir / "zelko";
  }
  // A missing or non-object self-update.json gives an empty object, so state()["x"] yields null
  // instead of throwing, which is what the is_null checks rely on.
  boost::json::object state() const {
    auto value = util::read_json_file(zelko_home / "self-update.json");
    return value && value->is_object() ? value->as_object() : boost::json::object{};
  }

  // Held by reference: a User must not outlive the ReleaseServer it was made with.
  const ReleaseServer& server;
  TempDir dir_;
  fs::path home = dir_.path() / "home";
  fs::path zelko_home = home / ".zelko";
  fs::path bin = zelko_home / "bin";
  // Replaces server.server() as ZELKO_UPDATE_URL when set.
  std::optional<std::string> server_url;
  // When false, SSL_CERT_FILE is removed, so the server's certificate cannot be verified.
  bool trust_server = true;
  bool url_in_env = true;
  std::optional<fs::path> cwd;
};

// Cuts each logged request at the first space found from index 4, which skips the space after the
// method; a line "GET /charter.json <rest>" becomes "GET /charter.json", and a line with no later
// space is kept whole.
std::vector<std::string> request_lines(const ReleaseServer& server) {
  std::vector<std::string> out;
  for (const auto& line : server.https().requests()) out.push_back(line.substr(0, line.find(' ', 4)));
  return out;
}

// Default-constructs T and lets the lambda change it, so each case differs from the defaults only
// in the fields it sets; release_with, charter_with and content_with fix T for the three kinds.
template <typename T, typename Change>
T changed(Change change) {
  T value;
  change(value);
  return value;
}
template <typename Change>
ManifestRelease release_with(Change change) {
  return changed<ManifestRelease>(change);
}
template <typename Change>
CharterFields charter_with(Change change) {
  return changed<CharterFields>(change);
}
template <typename Change>
ArchiveContent content_with(Change change) {
  return changed<ArchiveContent>(change);
}
// A default release with only its version changed; an empty version is used below for a manifest
// that lists no release.
ManifestRelease release_of(std::string version) {
  return release_with([&](auto& r) { r.version = std::move(version); });
}

// The full uncached check, in order: charter, its signature, then the manifest and its signature;
// tests compare against this vector exactly, so any extra or reordered request fails.
const std::vector<std::string> kFourRequests = {"GET /charter.json", "GET /charter.json.sig",
                                                "GET /zelkorin/manifest.json", "GET /zelkorin/manifest.json.sig"};

// Each test gets a fresh ReleaseServer, so request logs and published files never carry over
// between tests.
class ReleaseCheck : public ::testing::Test {
 protected:
  ReleaseServer server;
};

TEST_F(ReleaseCheck, FindsTheNewerReleaseWithFourUncachedRequestsAndRecordsIt) {
  server.publish_charter();
  server.publish_manifest({});
  User user(server);
  auto result = user.zelko({"self", "check"});
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.err.find("OK   Zelkorin 9.9.9 is available (this is " ZELKO_VERSION
                            "): run `zelko self update` to update"),
            std::string::npos)
      << result.err;
  // Exactly the four documents, in order, with no download; the next line checks that each was
  // asked with no-cache and answered 200.
  EXPECT_EQ(request_lines(server), kFourRequests);
  for (const auto& line : server.https().requests()) EXPECT_NE(line.find("|no-cache|200"), std::string::npos) << line;
  auto state = user.state();
  EXPECT_EQ(state["format"], 1);
  EXPECT_EQ(state["registry"], boost::json::value(server.server()));
  EXPECT_EQ(state["channel"], "release");
  EXPECT_EQ(state["latest"], "9.9.9");
  // A successful check leaves failed null next to the version it found.
  EXPECT_TRUE(state["failed"].is_null());

  // doctor shows the line and what the check found.
  auto doctor = user.command(current_build(), {"doctor"});
  doctor.set_env("ZELKO_TOOLCHAIN_DIST_SERVER", "https://127.0.0.1:1");
  auto report = run(doctor);
  EXPECT_NE(report.out.find("\n  release line       the release channel of https://127.0.0.1:9 (3 signing roots, "
                            "prod; 3 charter roots)\n  newest release     9.9.9 on " +
                            server.server() + ", checked "),
            std::string::npos)
      << report.out;

  // A failed check of the same server keeps what the last one found.
  fs::remove(server.root() / "zelkorin/manifest.json.sig");
  // Removing the manifest signature makes the check fail with code 2, yet latest still holds 9.9.9
  // because the server is the same; failed now holds the message.
  result = user.zelko({"self", "check", "--background"});
  EXPECT_EQ(result.code, 2);
  state = user.state();
  EXPECT_EQ(state["latest"], "9.9.9");
  EXPECT_TRUE(state["failed"].is_string());
  // The background form prints one line on standard output.
  server.publish_manifest({});
  result = user.zelko({"self", "check", "--background"});
  ASSERT_EQ(result.code, 0) << result.err;
  // Republishing restores the signature; the background form writes a single line to standard
  // output and clears failed.
  EXPECT_EQ(result.out, "the newest release release at " + server.server() + " is 9.9.9\n");
  EXPECT_TRUE(user.state()["failed"].is_null());
}

TEST_F(ReleaseCheck, SaysWhenThisIsTheLatest) {
  server.publish_charter();
  User user(server);
  // One User for all three cases, so the state carries over: a manifest at this version or at an
  // older one reports "latest", and an empty version reports that nothing is published.
  for (const auto& [version, expected] : std::vector<std::pair<std::string, std::string>>{
           {ZELKO_VERSION, "Zelkorin " ZELKO_VERSION " is the latest"},
           {"0.0.1", "Zelkorin " ZELKO_VERSION " is the latest"},
           {"", "no Zelkorin release is published on the release channel at " + server.server() + " yet"}}) {
    server.publish_manifest(release_of(version));
    auto result = user.zelko({"self", "check"});
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_NE(result.err.find(expected), std::string::npos) << version << ": " << result.err;
  }
}

// A 404 for each document gives its own message, and no later request is made.
TEST_F(ReleaseCheck, AMissingDocumentStopsTheCheckWithItsMessage) {
  // The cases follow the order of the four requests, so removing document i means i documents were
  // fetched before it, and the 404 itself makes i+1; for example, a missing zelkorin/manifest.json
  // (i = 2) gives 3 requests and nothing after it.
  const std::string s = server.server();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"charter.json", s + " has no charter (" + s +
                           "/charter.json is missing), so it is not a release registry "
                           "Orvalane chartered"},
      {"charter.json.sig", s + " has a charter and no signature for it (" + s + "/charter.json.sig is missing)"},
      {"zelkorin/manifest.json", "no Zelkorin release is published at " + s + " yet"},
      {"zelkorin/manifest.json.sig", server.manifest_url() + " is published without a signature (" +
                                         server.manifest_url() + ".sig is missing), so nothing in it can be trusted"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [missing, message] = cases[i];
    // Republishing both documents at the top of each round restores the file removed in the
    // previous round.
    server.publish_charter();
    server.publish_manifest({});
    fs::remove(server.root() / missing);
    const std::size_t before = server.https().requests().size();
    User user(server);
    auto result = user.zelko({"self", "check"});
    EXPECT_EQ(result.code, 2) << missing;
    EXPECT_NE(result.err.find("FAIL " + message), std::string::npos) << result.err;
    EXPECT_EQ(server.https().requests().size() - before, i + 1) << missing;
    // The recorded failure is the message text exactly, without the "FAIL " prefix.
    EXPECT_EQ(user.state()["failed"], boost::json::value(message));
  }
}

TEST_F(ReleaseCheck, RefusesWhatItCannotTrust) {
  // The manifest is published once for every case; each arrange step publishes or alters only the
  // charter, or changes how the User runs.
  server.publish_manifest({});
  const std::string s = server.server();
  auto not_yet = valid_certificate();
  // Issued a day ahead and valid until two days ahead, so the certificate is not yet valid at the
  // time of the check.
  not_yet.issued_at = now_s() + 86400;
  not_yet.not_after = now_s() + 2 * 86400;
  struct Case {
    std::string name;
    std::function<void(User&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"tampered charter",
       [&](User&) {
         server.publish_charter();
         auto bytes = kovlin_fixture::read_file(server.root() / "charter.json");
         // Inserts a space two bytes from the end, changing the charter's bytes after
         // publish_charter has written them.
         bytes.insert(bytes.size() - 2, " ");
         server.write("charter.json", bytes);
       },
       "the charter of " + s + " was refused: "},
      {"server URL ending in /",
       [&](User& user) {
         server.publish_charter();
         // The trailing slash makes the URL the user gave differ from the one the charter is for.
         user.server_url = s + "/";
       },
       "the charter of " + s + "/ was refused: "},
      {"kind orval", [&](User&) { server.publish_charter(charter_with([](auto& c) { c.kind = "orval"; })); },
       "the charter of " + s + " was refused: "},
      {"certificate not yet valid",
       [&](User&) { server.publish_charter(charter_with([&](auto& c) { c.certificate = not_yet; })); },
       "the charter of " + s + " was refused: "},
      {"no SSL_CERT_FILE",
       [&](User& user) {
         server.publish_charter();
         // With SSL_CERT_FILE and CURL_CA_BUNDLE both removed, the TLS connection fails before any
         // document arrives, so the message is a download error rather than a refusal.
         user.trust_server = false;
       },
       "could not download " + s + "/charter.json: "},
  };
  std::set<std::string> reasons;
  for (const auto& c : cases) {
    User user(server);
    c.arrange(user);
    auto result = user.zelko({"self", "check"});
    EXPECT_EQ(result.code, 2) << c.name;
    auto at = result.err.find("FAIL " + c.message);
    EXPECT_NE(at, std::string::npos) << c.name << ": " << result.err;
    // Keeps the text from "FAIL" on; equal texts from two cases would collapse into one entry, and
    // the size check below would then fail.
    if (at != std::string::npos) reasons.insert(result.err.substr(at));
  }
  // Each refusal says its own reason.
  EXPECT_EQ(reasons.size(), cases.size());
}

// Where the program's own updates come from is the user's choice: a
// repository's configuration cannot name another server.
TEST_F(ReleaseCheck, TheUpdateUrlOfARepositoryIsIgnored) {
  server.publish_charter();
  server.publish_manifest({});
  User user(server);
  user.url_in_env = false;
  fs::create_directories(user.zelko_home);
  kovlin_fixture::write_file(user.zelko_home / "config.toml", "[self]\nupdate-url = \"" + server.server() + "\"\n");
  user.cwd = user.home / "project";
  fs::create_directories(*user.cwd / ".zelko");
  kovlin_fixture::write_file(*user.cwd / ".zelko" / "config.toml", "[self]\nupdate-url = \"https://127.0.0.1:1\"\n");
  auto result = user.zelko({"self", "check"});
  ASSERT_EQ(result.code, 0) << result.err;
  // The project's setting is reported by its path and not used: the check succeeds and records the
  // server from the user's file.
  EXPECT_NE(result.err.find("NOTE " + (*user.cwd / ".zelko" / "config.toml").string() + " sets self.update-url"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("OK   Zelkorin 9.9.9 is available"), std::string::npos) << result.err;
  EXPECT_EQ(user.state()["registry"], boost::json::value(server.server()));
}

// A password in the update URL reaches the server alone: no line shows it,
// the state keeps the server without it, and a state written with it still
// matches its server and is written again without it.
TEST_F(ReleaseCheck, APasswordInTheUpdateUrlIsKeptNowhere) {
  // A random password, so finding it anywhere can only mean it leaked from the given URL.
  const std::string secret = "pw" + std::to_string(std::random_device{}());
  const std::string host = server.server().substr(std::string_view("https://").size());
  // given carries the password; shown is the form every message and the state must use instead.
  const std::string given = "https://u:" + secret + "@" + host, shown = "https://<redacted>@" + host;
  server.publish_manifest({});
  User user(server);
  user.server_url = given;
  std::vector<RunResult> results;

  // Anchored at the server without the password, the charter is refused.
  server.publish_charter();
  // The default charter is anchored at the server without the password, so it is refused; the
  // message names the redacted URL, and the state records it too.
  results.push_back(user.zelko({"self", "check"}));
  EXPECT_EQ(results.back().code, 2);
  EXPECT_NE(results.back().err.find("FAIL the charter of " + shown + " was refused: the charter is for '" +
                                    server.server() + "', not for '" + shown + "'"),
            std::string::npos)
      << results.back().err;
  EXPECT_EQ(user.state()["registry"], boost::json::value(shown));

  // Anchored at the URL as given: the release is found.
  server.publish_charter(charter_with([&](auto& c) { c.anchor = given; }));
  results.push_back(user.zelko({"self", "check"}));
  ASSERT_EQ(results.back().code, 0) << results.back().err;
  EXPECT_NE(results.back().err.find("OK   Zelkorin 9.9.9 is available"), std::string::npos) << results.back().err;
  EXPECT_EQ(user.state()["registry"], boost::json::value(shown));

  // A state written before, with the password: a failed check of the same
  // server keeps the version found there.
  auto state = user.state();
  // Writes a state as it would look with the raw URL, then fails the check by removing the
  // manifest signature: latest survives, so the stored URL still counts as the same server, and it
  // is rewritten redacted.
  state["registry"] = given;
  ASSERT_TRUE(util::write_json_durable(user.zelko_home / "self-update.json", state));
  fs::remove(server.root() / "zelkorin/manifest.json.sig");
  results.push_back(user.zelko({"self", "check"}));
  EXPECT_EQ(results.back().code, 2);
  EXPECT_EQ(user.state()["latest"], "9.9.9");
  EXPECT_EQ(user.state()["registry"], boost::json::value(shown));

  // No output of any of the three runs and no file under ZELKO_HOME may contain the password.
  for (const auto& result : results) EXPECT_EQ((result.out + result.err).find(secret), std::string::npos) << result.err;
  for (const auto& entry : fs::recursive_directory_iterator(user.zelko_home)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(test_servers::slurp(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }
}

// "xyz" is not a SHA-256 digest, so the manifest reader rejects it and the check fails naming the
// release, its platform and the bad value.
TEST_F(ReleaseCheck, AManifestThatIsNotOneFailsWithTheReadersMessage) {
  server.publish_charter();
  server.publish_manifest(release_with([](auto& r) { r.sha256 = "xyz"; }));
  User user(server);
  auto result = user.zelko({"self", "check"});
  EXPECT_EQ(result.code, 2);
  EXPECT_NE(result.err.find("FAIL Zelkorin 9.9.9 for linux-x86_64 carries \"xyz\" as its SHA-256"), std::string::npos)
      << result.err;
}

// `self update` from the project's version to 9.9.9.
class SelfUpdate : public ::testing::Test {
 protected:
  // Every file of <bin> by name, and its SHA-256.
  static std::map<std::string, std::string> bin_files(const fs::path& bin) {
    // Maps each file name in bin to its SHA-256; comparing two such maps catches any changed,
    // added or removed file.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(bin))
      out[entry.path().filename().string()] = sha256_of(entry.path());
    return out;
  }

  ReleaseServer server;
};

TEST_F(SelfUpdate, InstallsTheNewerReleaseInPlaceAndLeavesNothingBehind) {
  server.publish_release();
  User user(server);
  user.set_up();
  // Runs the installed copy from bin, so the update replaces the program that is running.
  auto result = user.zelko({"self", "update"}, user.bin / "zelko");
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.err.find("OK   Zelkorin 9.9.9 installed (was " ZELKO_VERSION ")"), std::string::npos) << result.err;
  EXPECT_EQ(trimmed(user.zelko({"--version"}, user.bin / "zelko").out), "zelko 9.9.9");
  // The shims share the program's inode, meaning they are hard links to the new zelko.
  for (const char* shim : {"cargo", "rustc", "rust-analyzer"})
    EXPECT_EQ(inode(user.bin / shim), inode(user.bin / "zelko"));
  auto record = util::read_json_file(user.zelko_home / "setup.json");
  ASSERT_TRUE(record && record->is_object());
  EXPECT_EQ(record->as_object().at("version"), "9.9.9");
  const auto& binaries = record->as_object().at("binaries").as_array();
  // setup.json now lists the BLAKE3 digest of the new zelko among its binaries.
  EXPECT_NE(std::find(binaries.begin(), binaries.end(),
                      boost::json::value(util::file_blake3_hex(user.bin / "zelko").value_or(""))),
            binaries.end());
  // The update's staging directory under cache/tmp is gone after success.
  EXPECT_TRUE(fs::is_empty(user.zelko_home / "cache" / "tmp"));
  // Lists the files in bin whose names contain ".old.", the replaced programs set aside while
  // their process was still running.
  auto asides = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(user.bin))
      if (entry.path().filename().string().find(".old.") != std::string::npos)
        names.insert(entry.path().filename().string());
    return names;
  };
  EXPECT_EQ(asides().size(), 2u);  // the program and the wrapper, named after the update's process

  // Up to date now: the four requests of the check and nothing else; the
  // replaced programs go, their process being gone.
  const std::size_t before = server.https().requests().size();
  // A second update finds 9.9.9 current: only the check's four requests, no download, and the
  // set-aside files are removed because the process they were named after has exited.
  result = user.zelko({"self", "update"}, user.bin / "zelko");
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.err.find("OK   Zelkorin 9.9.9 is the latest"), std::string::npos) << result.err;
  EXPECT_EQ(server.https().requests().size() - before, 4u);
  EXPECT_EQ(asides(), std::set<std::string>{});

  // What an update killed midway leaves (its staging directory, replaced
  // programs) goes at the next `self check` or `self update`; a running
  // process's, and what is not an update's, stay.

  platform::Command exits("/bin/true", {});
  // Spawning and waiting for /bin/true yields the pid of a process that has surely exited; the
  // test's own pid stands for a running one.
  auto child = platform::spawn(exits);
  ASSERT_TRUE(child);
  ASSERT_TRUE(platform::wait(*child));
  const std::string gone = std::to_string(child->pid), running = std::to_string(platform::current_pid());
  const fs::path tmp = user.zelko_home / "cache" / "tmp";
  for (const char* action : {"check", "update"}) {
    SCOPED_TRACE(action);
    // Per round, three staging directories: an update's for the exited pid, which must be swept;
    // an update's for the running pid, which must stay; and an install's for the exited pid, which
    // must stay because it is not an update's.
    for (const auto& name : {"self-update-" + gone, "self-update-" + running, "install-" + gone}) {
      fs::create_directories(tmp / name / "zelko");
      kovlin_fixture::write_file(tmp / name / "zelko" / "zelko", "part of a release");
    }
    // Set-aside copies named after the exited pid must be removed as well.
    fs::copy_file(user.bin / "zelko", user.bin / (".zelko.old." + gone));
    fs::copy_file(user.bin / "zelko-rustc-wrapper", user.bin / (".zelko-rustc-wrapper.old." + gone));
    auto swept = user.zelko({"self", action}, user.bin / "zelko");
    EXPECT_EQ(swept.code, 0) << swept.err;
    EXPECT_NE(swept.err.find("OK   Zelkorin 9.9.9 is the latest"), std::string::npos) << swept.err;
    EXPECT_FALSE(fs::exists(tmp / ("self-update-" + gone)));
    EXPECT_TRUE(fs::exists(tmp / ("self-update-" + running)));
    EXPECT_TRUE(fs::exists(tmp / ("install-" + gone)));
    EXPECT_EQ(asides(), std::set<std::string>{});
  }
}

// A release equal to this version costs only the check: bin is unchanged and cache/tmp is never
// created.
TEST_F(SelfUpdate, AnEqualOrOlderReleaseCostsTheFourRequestsOnly) {
  server.publish_charter();
  server.publish_manifest(release_of(ZELKO_VERSION));
  User user(server);
  user.set_up();
  const auto before = bin_files(user.bin);
  auto result = user.zelko({"self", "update"}, user.bin / "zelko");
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.err.find("OK   Zelkorin " ZELKO_VERSION " is the latest"), std::string::npos) << result.err;
  EXPECT_EQ(request_lines(server), kFourRequests);
  EXPECT_EQ(bin_files(user.bin), before);
  EXPECT_FALSE(fs::exists(user.zelko_home / "cache" / "tmp"));
}

TEST_F(SelfUpdate, ABadReleaseChangesNothing) {
  const std::string url = server.server() + "/zelkorin/zelkorin-9.9.9-linux-x86_64.tar.gz";
  struct Case {
    std::string name;
    ArchiveContent content;
    ManifestRelease latest;
    std::string message;
  };
  // Two digest and size cases fail the download check, and two content cases fail after unpacking;
  // the wrong top directory is checked only for the "FAIL " prefix.
  const std::vector<Case> cases = {
      {"wrong digest",
       {},
       release_with([](auto& r) { r.sha256 = std::string(64, 'a'); }),
       url + " is not the published file: its SHA-256 is "},
      {"longer than the manifest says", {}, release_with([](auto& r) { r.size = 1000; }), url + " is "},
      {"wrong top directory", content_with([](auto& c) { c.top = "zelko"; }), {}, ""},
      {"another version",
       content_with([](auto& c) { c.program = current_build(); }),
       {},
       "the downloaded Zelkorin says \"zelko " ZELKO_VERSION "\", not zelko 9.9.9"},
  };
  // One User for all cases, so bin must still match the first snapshot after every failed update,
  // and cache/tmp must be empty after each.
  User user(server);
  user.set_up();
  const auto before = bin_files(user.bin);
  for (const auto& c : cases) {
    server.publish_release(c.content, c.latest);
    auto result = user.zelko({"self", "update"}, user.bin / "zelko");
    EXPECT_EQ(result.code, 2) << c.name;
    EXPECT_NE(result.err.find("FAIL " + c.message), std::string::npos) << c.name << ": " << result.err;
    EXPECT_EQ(bin_files(user.bin), before) << c.name;
    EXPECT_TRUE(fs::is_empty(user.zelko_home / "cache" / "tmp")) << c.name;
  }
  // The size message names both lengths.
  server.publish_release({}, release_with([](auto& r) { r.size = 1000; }));
  auto result = user.zelko({"self", "update"}, user.bin / "zelko");
  EXPECT_NE(result.err.find("; the release manifest says 1000"), std::string::npos) << result.err;
}

// Killed at any moment, an update leaves a working program of one version or
// the other, whole files only, and the next update completes.
TEST_F(SelfUpdate, SurvivesKillNineAtEveryStage) {
  server.publish_release();
  User user(server);
  user.set_up();
  // The set of whole programs: the old program and wrapper, and the new ones taken from an archive
  // built by make_archive and unpacked here.
  std::set<std::string> versions{sha256_of(user.bin / "zelko"), sha256_of(user.bin / "zelko-rustc-wrapper")};
  {
    TempDir scratch;
    make_archive(scratch.path(), scratch / "a.tar.gz");
    kovlin_fixture::tool("tar", {"-C", scratch.path().string(), "-xzf", (scratch / "a.tar.gz").string()});
    versions.insert(sha256_of(scratch / "zelkorin/zelko"));
    versions.insert(sha256_of(scratch / "zelkorin/zelko-rustc-wrapper"));
  }
  // After a kill, the program must report one of the two versions, and every file in bin must hash
  // to one of the four whole programs; the shims hash like zelko because they are hard links.
  auto check_whole = [&](const std::string& when) {
    auto version = trimmed(user.zelko({"--version"}, user.bin / "zelko").out);
    EXPECT_TRUE(version == "zelko " ZELKO_VERSION || version == "zelko 9.9.9") << when << ": " << version;
    for (const auto& [name, digest] : bin_files(user.bin))
      EXPECT_TRUE(versions.count(digest)) << when << ": " << name << " is no whole program";
  };

  // During the slow download, at a random moment.
  std::mt19937 random(std::random_device{}());
  // The manifest points at the server's slow path, so the download is still in progress when the
  // child is killed 50 to 600 ms after it starts.
  const std::string slow = server.server() + "/slow/zelkorin/zelkorin-9.9.9-linux-x86_64.tar.gz";
  server.publish_manifest(release_with([&](auto& r) { r.path = slow; }));
  for (int i = 0; i < 3; ++i) {
    auto command = user.command(user.bin / "zelko", {"self", "update"});
    without_outside_zelko_env(command);
    // Null stdio, so the background child has no pipes to read or to block on.
    command.in.kind = command.out.kind = command.err.kind = platform::Stdio::Null;
    auto child = platform::spawn(command);
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 600)(random)));
    platform::kill(*child);
    (void)platform::wait(*child);
    check_whole("download " + std::to_string(i));
  }
  // Republishing the default manifest restores the normal download path for the staged kills.
  server.publish_manifest({});

  // After each install stage; the next update completes what was left.
  for (const char* stage : {"checked", "program-files", "shims", "record"}) {
    auto command = user.command(user.bin / "zelko", {"self", "update"});
    // The program kills itself after the named stage; 128 + 9 = 137 is how a SIGKILL shows as an
    // exit code.
    command.set_env("ZELKORIN_TEST_KILL_AT", stage);
    auto killed = run(command);
    EXPECT_EQ(killed.code, 128 + 9) << stage << ": " << killed.err;
    check_whole(stage);
    // The next update must finish the job: version 9.9.9, cargo linked to zelko, and setup.json
    // recording 9.9.9.
    auto next = user.zelko({"self", "update"}, user.bin / "zelko");
    EXPECT_EQ(next.code, 0) << stage << ": " << next.err;
    EXPECT_EQ(trimmed(user.zelko({"--version"}, user.bin / "zelko").out), "zelko 9.9.9") << stage;
    EXPECT_EQ(inode(user.bin / "cargo"), inode(user.bin / "zelko")) << stage;
    auto record = util::read_json_file(user.zelko_home / "setup.json");
    EXPECT_EQ(record->as_object().at("version"), "9.9.9") << stage;
    // Back to the old version for the next stage.
    fs::remove(user.bin / "zelko");
    user.set_up();
  }
}

TEST_F(SelfUpdate, TwoAtOnceLeaveWholeFiles) {
  server.publish_release();
  User user(server);
  user.set_up();
  // Two updates run at once against the same bin; both must succeed, and the result must be the
  // new version with its shims still hard links to it.
  std::vector<platform::Child> children;
  for (int i = 0; i < 2; ++i) {
    auto command = user.command(user.bin / "zelko", {"self", "update"});
    without_outside_zelko_env(command);
    command.in.kind = command.out.kind = command.err.kind = platform::Stdio::Null;
    auto child = platform::spawn(command);
    ASSERT_TRUE(child);
    children.push_back(std::move(*child));
  }
  for (auto& child : children) {
    auto status = platform::wait(child);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->shell_code(), 0);
  }
  EXPECT_EQ(trimmed(user.zelko({"--version"}, user.bin / "zelko").out), "zelko 9.9.9");
  for (const char* shim : {"cargo", "rustfmt"}) EXPECT_EQ(inode(user.bin / shim), inode(user.bin / "zelko"));
}

}  // namespace

namespace {

// After builds: the notice once a day from the recorded state, and one
// background check a day; neither under CI nor with the check off.
TEST(SelfUpdateAfterBuilds, NoticeAndBackgroundCheckOnceADay) {
  // Needs a rustup stable toolchain linked into the home; without one the test is skipped.
  auto home = testing_support::linked_sys_home();
  if (!home) GTEST_SKIP() << "no rustup stable toolchain";
  ReleaseServer server;
  server.publish_charter();
  server.publish_manifest({});
  kovlin_fixture::write_file(home->ws / "Cargo.toml",
                             "[package]\nname = \"notice\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  fs::create_directories(home->ws / "src");
  kovlin_fixture::write_file(home->ws / "src/main.rs", "fn main() {}\n");
  const fs::path state_path = home->home.path() / "self-update.json";
  // The notice is for a terminal: each build runs under `script`.
  auto build = [&](std::vector<std::pair<std::string, std::string>> env = {}) {
    // script runs the build under a pseudo-terminal, since the notice is only for terminals; -e
    // passes on the build's exit code, and the typescript goes to /dev/null while output still
    // reaches the captured stdout.
    auto command =
        home->command("script", {"-qefc", "'" + current_build().string() + "' build", "/dev/null"}, home->ws);
    command.set_env("ZELKO_UPDATE_URL", server.server());
    command.set_env("SSL_CERT_FILE", server.ca_file().string());
    command.remove_env("CI");
    for (auto& [name, value] : env) command.set_env(name, value);
    return run(command);
  };
  const std::string notice = "NOTE Zelkorin 9.9.9 is available (this is " ZELKO_VERSION "): run `zelko self update`";

  // A check recorded just now: the notice, and no background check.
  selfupdate::State recorded{1, util::now_unix_ns(), server.server(), "release", "9.9.9", std::nullopt, 0};
  ASSERT_TRUE(selfupdate::save_state(state_path, recorded));
  // CI=true or ZELKO_SELF_UPDATE_CHECK=off each keep the notice out of the build's output.
  for (const auto& env : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"CI", "true"}}, {{"ZELKO_SELF_UPDATE_CHECK", "off"}}}) {
    auto quiet = build(env);
    ASSERT_EQ(quiet.code, 0) << quiet.out;
    EXPECT_EQ(quiet.out.find(notice), std::string::npos) << quiet.out;
  }
  auto first = build();
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_NE(first.out.find(notice), std::string::npos) << first.out;
  // The first ordinary build shows the notice and the next does not: once a day. Neither build
  // contacted the server or wrote the log.
  EXPECT_EQ(build().out.find(notice), std::string::npos);
  EXPECT_TRUE(server.https().requests().empty());
  EXPECT_FALSE(fs::exists(home->home.path() / "self-update.log"));

  // A day later: one background check, recorded by the process it started.
  recorded.checked_ns -= selfupdate::kDayNs;
  recorded.latest = std::nullopt;
  ASSERT_TRUE(selfupdate::save_state(state_path, recorded));
  ASSERT_EQ(build().code, 0);
  // The check records its state before it writes its line: wait for both.
  EXPECT_TRUE(test_servers::wait_until(std::chrono::seconds(30), [&] {
    return selfupdate::load_state(state_path).latest == std::optional<std::string>("9.9.9") &&
           test_servers::slurp(home->home.path() / "self-update.log").ends_with("\n");
  })) << test_servers::slurp(home->home.path() / "self-update.log");
  EXPECT_EQ(test_servers::slurp(home->home.path() / "self-update.log"),
            "the newest release release at " + server.server() + " is 9.9.9\n");
  // A later build starts no other check: the server saw only the one check's four requests.
  ASSERT_EQ(build().code, 0);
  EXPECT_EQ(request_lines(server), kFourRequests);
}

}  // namespace
