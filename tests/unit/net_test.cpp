#include "net/net.hpp"
#include "net/download.hpp"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "servers/servers.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/sha256.hpp"

namespace {

using testing_support::EnvVars;

namespace fs = std::filesystem;
using test_servers::FaultServer;
using test_servers::HttpsServer;
using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string some_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

void put(const fs::path& path, std::string_view bytes) { ASSERT_TRUE(util::write_bytes(path, bytes)); }

std::string contents(const fs::path& path) { return platform::read_file(path).value_or("<missing>"); }

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string text_of(const net::DownloadError& error) { return net::describe_download_error(error); }

// Clears the variables the client reads so a developer's own settings do
// not leak into a test.
struct CleanNetEnv {
  ScopedEnv vars[10] = {{"ALL_PROXY", std::nullopt},     {"all_proxy", std::nullopt},  {"HTTPS_PROXY", std::nullopt},
                        {"https_proxy", std::nullopt},   {"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt},
                        {"NO_PROXY", std::nullopt},      {"no_proxy", std::nullopt},   {"SSL_CERT_FILE", std::nullopt},
                        {"CURL_CA_BUNDLE", std::nullopt}};
};

class FaultServerTest : public testing::Test {
 protected:
  // A file on the server: its name's URL and its SHA-256.
  std::pair<std::string, std::string> serve(const std::string& name, const std::string& bytes) {
    put(server.root() / name, bytes);
    return {server.url(name), util::sha256_hex(bytes)};
  }

  CleanNetEnv env;
  FaultServer server;
  TempDir dir;
};

TEST(DownloadErrorText, EachVariant) {
  using E = net::DownloadError;
  EXPECT_EQ(text_of({E::Status{"https://h/x", 503}}), "https://h/x answered 503");
  EXPECT_EQ(text_of({E::Transport{"https://h/x", "Connection refused"}}),
            "could not download https://h/x: Connection refused");
  EXPECT_EQ(text_of({E::Digest{"https://h/x", "ab", "CD"}}),
            "https://h/x is not the published file: its SHA-256 is ab, the published one CD");
  EXPECT_EQ(text_of({E::TooLarge{"https://h/x", 67108864}}), "https://h/x is larger than 67108864 bytes");
  EXPECT_EQ(text_of({E::Write{"/d/a.part", std::make_error_code(std::errc::no_space_on_device)}}),
            "could not write /d/a.part: No space left on device");
}

TEST_F(FaultServerTest, TransientStatusIsRetriedAfterHalfASecondOneAndTwo) {
  auto result = net::get_with_retry(net::new_agent(), server.url("a.bin?status=503"));
  ASSERT_FALSE(result);
  EXPECT_EQ(text_of(result.error()), server.url("a.bin?status=503") + " answered 503");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  // Sleeps last at least as long as asked; only the lower bound is certain.
  double waits[] = {0.5, 1.0, 2.0};
  for (std::size_t i = 1; i < seen.size(); ++i) {
    double gap = seen[i].at("t").to_number<double>() - seen[i - 1].at("t").to_number<double>();
    EXPECT_GE(gap, waits[i - 1] - 0.01) << "before attempt " << i + 1;
  }
}

TEST_F(FaultServerTest, WhichAnswersAreTriedAgain) {
  put(server.root() / "a.bin", "payload");
  struct Case {
    std::string target;
    std::uint32_t attempts;
    std::size_t requests;
    std::optional<std::uint16_t> status;  // nothing: the body arrives
  } cases[] = {
      {"a.bin?status=404", 4, 1, 404},
      {"a.bin?status=403", 4, 1, 403},
      {"a.bin?status=408&times=1", 4, 2, std::nullopt},
      {"a.bin?status=429&times=1", 4, 2, std::nullopt},
      {"a.bin?status=500&times=2", 4, 3, std::nullopt},
      {"a.bin?status=502&times=5", 1, 1, 502},
      {"a.bin?status=502&times=6", 0, 1, 502},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    auto client = net::new_agent();
    client.attempts = c.attempts;
    auto result = net::get_with_retry(client, server.url(c.target));
    auto seen = server.requests().size();
    EXPECT_EQ(seen - before, c.requests) << c.target;
    before = seen;
    if (c.status) {
      ASSERT_FALSE(result) << c.target;
      EXPECT_EQ(result.error().status(), c.status) << c.target;
    } else {
      ASSERT_TRUE(result) << c.target << ": " << text_of(result.error());
      EXPECT_EQ(*result, "payload");
    }
  }
}

TEST_F(FaultServerTest, BodyLimitIs64MiB) {
  auto client = net::new_agent();
  auto exact = net::get_with_retry(client, server.url("gen/67108864"));
  ASSERT_TRUE(exact) << text_of(exact.error());
  ASSERT_EQ(exact->size(), 67108864u);
  EXPECT_EQ(static_cast<unsigned char>((*exact)[67108863]), 67108863 % 251);

  auto over = net::get_with_retry(client, server.url("gen/67108865"));
  ASSERT_FALSE(over);
  EXPECT_EQ(text_of(over.error()), server.url("gen/67108865") + " is larger than 67108864 bytes");
  EXPECT_EQ(server.requests().size(), 2u) << "a body over the limit is not fetched again";
}

TEST_F(FaultServerTest, ExtraHeadersAndUserAgentReachTheServer) {
  put(server.root() / "a.bin", "x");
  ASSERT_TRUE(net::get_with_retry(net::new_agent(), server.url("a.bin"), {{"Range", "bytes=0-"}}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("user_agent"), "zelko/" ZELKO_VERSION);
  EXPECT_EQ(seen[0].at("range"), "bytes=0-");
}

TEST_F(FaultServerTest, CutTransferIsResumedWithRangeAndVerified) {
  auto bytes = some_bytes(5000);
  auto [url, sha] = serve("a.bin", bytes);
  auto target = dir / "out/a.bin";
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  auto result = net::download_resumable(
      net::new_agent(), url + "?cut=1000&times=1", target, sha,
      [&](std::uint64_t got, std::optional<std::uint64_t> total) { calls.emplace_back(got, total); });
  ASSERT_TRUE(result) << text_of(result.error());
  EXPECT_EQ(contents(target), bytes);
  EXPECT_FALSE(fs::exists(net::partial_path(target)));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].at("range").is_null());
  EXPECT_EQ(seen[1].at("range"), "bytes=1000-");

  // Each attempt reports its starting count before its first block.
  using Call = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.front(), (Call{0, 5000}));
  EXPECT_NE(std::find(calls.begin(), calls.end(), Call{1000, 5000}), calls.end());
  EXPECT_EQ(calls.back(), (Call{5000, 5000}));
}

TEST_F(FaultServerTest, FailedDownloadKeepsItsPartialFileForTheNextCall) {
  auto bytes = some_bytes(5000);
  auto [url, sha] = serve("a.bin", bytes);
  auto target = dir / "a.bin";
  put(target, "old content");
  auto client = net::new_agent();
  client.attempts = 1;
  auto failed = net::download_resumable(client, url + "?cut=1000", target, sha, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(text_of(failed.error()),
            "could not download " + url + "?cut=1000: the transfer ended after 1000 of 5000 bytes");
  EXPECT_EQ(contents(net::partial_path(target)), bytes.substr(0, 1000));
  EXPECT_EQ(contents(target), "old content");

  ASSERT_TRUE(net::download_resumable(client, url, target, sha, nullptr));
  EXPECT_EQ(contents(target), bytes);
  EXPECT_EQ(server.requests().back().at("range"), "bytes=1000-");
}

TEST_F(FaultServerTest, AnswerThatDoesNotResumeAtTheOffsetRestartsTheFile) {
  auto bytes = some_bytes(5000);
  auto [url, sha] = serve("a.bin", bytes);
  struct Case {
    std::string query;
  } cases[] = {{""}, {"?ignore_range=1"}, {"?range_start=0"}, {"?no_length=1"}};
  for (const auto& c : cases) {
    auto target = dir / "a.bin";
    fs::remove(target);
    put(net::partial_path(target), bytes.substr(0, 1000));
    auto result = net::download_resumable(net::new_agent(), url + c.query, target, sha, nullptr);
    ASSERT_TRUE(result) << c.query << ": " << text_of(result.error());
    EXPECT_EQ(contents(target), bytes) << c.query;
    EXPECT_EQ(server.requests().back().at("range"), "bytes=1000-") << c.query;
  }
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(FaultServerTest, StalePartialFileIsReplacedOnceThenTheDigestDecides) {
  auto bytes = some_bytes(5000);
  auto [url, sha] = serve("a.bin", bytes);
  auto wrong = util::sha256_hex("something else");
  struct Case {
    bool stale_partial;
    std::string expected;
    std::size_t requests;
    bool ok;
  } cases[] = {
      {true, sha, 2, true},
      {true, wrong, 2, false},
      {false, wrong, 1, false},
  };
  for (const auto& c : cases) {
    auto target = dir / "a.bin";
    put(target, "previous");
    if (c.stale_partial) put(net::partial_path(target), std::string(1000, 'z'));
    auto before = server.requests().size();
    auto result = net::download_resumable(net::new_agent(), url, target, c.expected, nullptr);
    auto seen = server.requests();
    ASSERT_EQ(seen.size() - before, c.requests);
    if (c.stale_partial) {
      EXPECT_EQ(seen[before].at("range"), "bytes=1000-");
      EXPECT_TRUE(seen[before + 1].at("range").is_null()) << "the second download starts from nothing";
    }
    EXPECT_FALSE(fs::exists(net::partial_path(target)));
    if (c.ok) {
      ASSERT_TRUE(result) << text_of(result.error());
      EXPECT_EQ(contents(target), bytes);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(text_of(result.error()),
                url + " is not the published file: its SHA-256 is " + sha + ", the published one " + wrong);
      EXPECT_EQ(contents(target), "previous");
    }
  }
}

TEST_F(FaultServerTest, CompletePartialAnswered416IsVerifiedAndMovedIntoPlace) {
  auto bytes = some_bytes(5000);
  auto [url, sha] = serve("a.bin", bytes);
  auto target = dir / "a.bin";
  put(net::partial_path(target), bytes);
  std::vector<std::uint64_t> progress;
  auto result = net::download_resumable(net::new_agent(), url, target, upper(sha),
                                        [&](std::uint64_t got, auto) { progress.push_back(got); });
  ASSERT_TRUE(result) << text_of(result.error());
  EXPECT_EQ(contents(target), bytes);
  EXPECT_FALSE(fs::exists(net::partial_path(target)));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("range"), "bytes=5000-");
  EXPECT_TRUE(progress.empty()) << "nothing was transferred";
}

TEST_F(FaultServerTest, MissingFileIsAStatusFailureTriedOnce) {
  auto target = dir / "a.bin";
  auto result = net::download_resumable(net::new_agent(), server.url("missing.bin"), target, "00", nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(text_of(result.error()), server.url("missing.bin") + " answered 404");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FaultServerTest, LocalWriteFailuresNameThePath) {
  auto [url, sha] = serve("a.bin", "abc");
  put(dir / "file", "");
  auto result = net::download_resumable(net::new_agent(), url, dir / "file/sub/a.bin", sha, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(text_of(result.error()), "could not write " + (dir / "file/sub").string() + ": Not a directory");
  EXPECT_TRUE(server.requests().empty());
}

// A Content-Length no file can have is refused before anything is written,
// whether it starts the file or follows a resumed part (where the count
// received plus the announced length would wrap around).
TEST_F(FaultServerTest, AbsurdAnnouncedLengthIsRefused) {
  auto bytes = some_bytes(5000);
  auto [url, sha] = serve("a.bin", bytes);
  const std::string largest = "9223372036854775807";
  struct Case {
    std::size_t resumed;  // bytes already in the partial file
    std::string length;
  } cases[] = {
      {1000, "18446744073709550616"},  // 2^64 - 1000: the total wraps to 0
      {1000, "18446744073709551615"},
      {1000, "9223372036854774808"},  // one more than a file can still take after 1000 bytes
      {0, "18446744073709551615"},
      {0, "9223372036854775808"},
  };
  auto client = net::new_agent();
  client.attempts = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.resumed) + " + " + c.length);
    auto target = dir / "a.bin";
    fs::remove(net::partial_path(target));
    if (c.resumed != 0) put(net::partial_path(target), bytes.substr(0, c.resumed));
    std::optional<std::uint64_t> announced;
    auto query = url + "?length=" + c.length;
    auto note_total = [&](std::uint64_t, std::optional<std::uint64_t> total) { announced = total; };
    auto result = net::download_resumable(client, query, target, sha, note_total);
    ASSERT_FALSE(result);
    EXPECT_EQ(text_of(result.error()), query + " is larger than " + largest + " bytes");
    EXPECT_FALSE(announced.has_value());
    EXPECT_FALSE(fs::exists(target));
  }
}

// An extra CA file far larger than any certificate bundle is refused with
// its own text, not cut to the length an int holds.
TEST_F(FaultServerTest, OversizedCertificateFileIsRefused) {
  auto [url, sha] = serve("a.bin", "abc");
  auto huge = dir / "huge.pem";
  { std::ofstream(huge) << "not a certificate\n"; }
  fs::resize_file(huge, (16u << 20) + 1);  // sparse: nothing is written
  auto client = net::new_agent(util::Environment(EnvVars{{"SSL_CERT_FILE", huge.string()}}));
  client.attempts = 1;
  auto result = net::get_with_retry(client, url);
  ASSERT_FALSE(result);
  EXPECT_EQ(text_of(result.error()), "could not download " + url + ": could not read the certificates in " +
                                         huge.string() + ": the file is larger than 16777216 bytes");
}

TEST_F(FaultServerTest, UserInformationNeverShows) {
  auto [url, sha] = serve("a.bin", "abc");
  auto with_user = [&](std::string target) {
    return "http://ann:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/" + target;
  };
  auto shown = [&](std::string target) {
    return "http://<redacted>@127.0.0.1:" + std::to_string(server.port()) + "/" + target;
  };
  auto client = net::new_agent();
  client.attempts = 1;
  auto missing = net::get_with_retry(client, with_user("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(text_of(missing.error()), shown("missing") + " answered 404");
  auto cut = net::download_resumable(client, with_user("a.bin?cut=1"), dir / "a", sha, nullptr);
  ASSERT_FALSE(cut);
  EXPECT_EQ(text_of(cut.error()),
            "could not download " + shown("a.bin?cut=1") + ": the transfer ended after 1 of 3 bytes");
  auto digest = net::download_resumable(client, with_user("a.bin"), dir / "b", std::string(64, '0'), nullptr);
  ASSERT_FALSE(digest);
  EXPECT_EQ(text_of(digest.error()).find("s3cret"), std::string::npos);
  EXPECT_TRUE(text_of(digest.error()).starts_with(shown("a.bin") + " is not the published file"));
}

TEST_F(FaultServerTest, RedirectsAreFollowedUpToFive) {
  put(server.root() / "a.bin", "payload");
  auto client = net::new_agent();
  client.attempts = 1;
  auto followed = net::get_with_retry(client, server.url("x?redirect=/a.bin"));
  ASSERT_TRUE(followed) << text_of(followed.error());
  EXPECT_EQ(*followed, "payload");
  auto loop = net::get_with_retry(client, server.url("loop?redirect=self"));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(text_of(loop.error()).starts_with("could not download " + server.url("loop?redirect=self") + ": "));
  EXPECT_EQ(server.requests().size(), 2u + 6u);
}

TEST_F(FaultServerTest, ReadThatStallsEndsAtTheDeadline) {
  put(server.root() / "a.bin", some_bytes(100000));
  auto result =
      net::get_with_retry(net::agent_with_timeout(std::chrono::milliseconds(300)), server.url("a.bin?drip=100"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<net::DownloadError::Transport>(result.error().kind)) << text_of(result.error());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(FaultServerTest, ProxyFromTheEnvironment) {
  put(server.root() / "a.bin", "payload");
  auto proxy = "http://127.0.0.1:" + std::to_string(server.port());
  auto dead = std::string("http://127.0.0.1:1");
  struct Case {
    std::vector<std::pair<const char*, std::string>> vars;
    std::string url;
    bool ok;
    bool proxied;
  } cases[] = {
      // The first variable that holds a usable address wins, whatever the URL's scheme.
      {{{"HTTPS_PROXY", proxy}}, "http://zelko-test.invalid/a.bin", true, true},
      {{{"ALL_PROXY", "not a proxy"}, {"http_proxy", proxy}}, "http://zelko-test.invalid/a.bin", true, true},
      {{{"all_proxy", dead}, {"HTTP_PROXY", proxy}}, server.url("a.bin"), false, false},
      {{{"all_proxy", dead}, {"NO_PROXY", "127.0.0.1"}}, server.url("a.bin"), true, false},
      {{{"HTTP_PROXY", dead}, {"no_proxy", "*"}}, server.url("a.bin"), true, false},
  };
  for (const auto& c : cases) {
    auto client = net::new_agent(
        util::Environment(std::vector<std::pair<std::string, std::string>>(c.vars.begin(), c.vars.end())));
    client.attempts = 1;
    auto before = server.requests().size();
    auto result = net::get_with_retry(client, c.url);
    auto seen = server.requests();
    EXPECT_EQ(bool(result), c.ok) << c.url << (result ? "" : ": " + text_of(result.error()));
    if (c.ok) {
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().at("proxied").as_bool(), c.proxied);
    }
  }
}

class HttpsTest : public testing::Test {
 protected:
  CleanNetEnv env;
  HttpsServer https;
  TempDir dir;
};

TEST_F(HttpsTest, TrustsTheExtraCaFromTheEnvironmentOnly) {
  auto bytes = some_bytes(300000);
  put(https.root() / "a.bin", bytes);
  auto url = https.url("a.bin");
  auto missing = (dir / "missing.pem").string();
  const std::string ca = https.ca_file().string();
  // A second name of the same file is read once and still trusted.
  auto link = dir / "link.pem";
  fs::create_symlink(https.ca_file(), link);
  // A system bundle, which libcurl loads itself on a usual build: naming it
  // must not stop the other variable's file from being read.
  const std::string system = "/etc/ssl/certs/ca-certificates.crt";
  const bool has_system = fs::exists(system);
  const std::string untrusted = "could not download " + url + ": SSL certificate problem";
  struct Case {
    std::optional<std::string> cert_file;
    std::optional<std::string> ca_bundle;
    std::string failure;  // empty: the download succeeds
  } cases[] = {
      {ca, std::nullopt, ""},
      {std::nullopt, ca, ""},
      {std::nullopt, std::nullopt, untrusted},
      {missing, std::nullopt,
       "could not download " + url + ": could not read the certificates in " + missing + ": No such file or directory"},
      {ca, link.string(), ""},
      {link.string(), ca, ""},
      {system, ca, ""},
      {ca, system, ""},
      {system, system, untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert_file.value_or("-") + " / " + c.ca_bundle.value_or("-"));
    if (!has_system && (c.cert_file == system || c.ca_bundle == system)) continue;
    std::vector<std::pair<std::string, std::string>> vars;
    if (c.cert_file) vars.emplace_back("SSL_CERT_FILE", *c.cert_file);
    if (c.ca_bundle) vars.emplace_back("CURL_CA_BUNDLE", *c.ca_bundle);
    auto client = net::new_agent(util::Environment(std::move(vars)));
    client.attempts = 1;
    auto target = dir / "a.bin";
    fs::remove(target);
    auto result = net::download_resumable(client, url, target, util::sha256_hex(bytes), nullptr);
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << text_of(result.error());
      EXPECT_EQ(contents(target), bytes);
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(text_of(result.error()).starts_with(c.failure)) << text_of(result.error());
      EXPECT_FALSE(fs::exists(target));
    }
  }
  EXPECT_NE(https.access_log().find("GET /a.bin HTTP/1.1|zelko/" ZELKO_VERSION "\n"), std::string::npos)
      << https.access_log();
}

TEST_F(HttpsTest, RedirectFromHttpsToHttpIsRefused) {
  FaultServer plain;
  put(plain.root() / "a.bin", "plain");
  put(https.root() / "a.bin", "secure");
  auto client = net::new_agent(util::Environment(EnvVars{{"SSL_CERT_FILE", https.ca_file().string()}}));
  client.attempts = 1;

  auto up = net::get_with_retry(client, https.url("redirect?to=" + https.url("a.bin")));
  ASSERT_TRUE(up) << text_of(up.error());
  EXPECT_EQ(*up, "secure");

  auto down_url = https.url("redirect?to=" + plain.url("a.bin"));
  auto down = net::get_with_retry(client, down_url);
  ASSERT_FALSE(down);
  EXPECT_EQ(text_of(down.error()), "could not download " + down_url + ": refused a redirect from https to http");
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
