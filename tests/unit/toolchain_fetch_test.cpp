// Fetching and unpacking component archives from a loopback server: what the
// reporter hears and on which thread, the error of the lowest position, and
// what stays in downloads/ and the staging area after a failure.

#include <thread>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "servers/servers.hpp"
#include "support.hpp"
#include "toolchain/install.hpp"
#include "util/atomic_file.hpp"

namespace {

using namespace testing_support;
using namespace toolchain;

// The archives are built for the machine running the tests, so selection and unpacking use its own
// triple.
const std::string kHost = default_host();

// Records every progress call and notes whether any arrived on a thread other than the one that
// built the recorder.
struct Recorder final : InstallReporter {
  // Captured at construction, which is the test's own thread.
  std::thread::id thread = std::this_thread::get_id();
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> calls;
  bool other_thread = false;
  void waiting(std::string_view) override {}
  // The third count is not recorded. Only done, total and the item name are compared.
  void progress(std::uint64_t done, std::uint64_t total, std::uint64_t, std::string_view item) override {
    if (std::this_thread::get_id() != thread) other_thread = true;
    calls.emplace_back(done, total, std::string(item));
  }
  void adding_components(std::string_view, const std::vector<std::string>&) override {}
};

// A synthetic release's archives for the minimal profile plus clippy and rust-src.
std::vector<ComponentArchive> release_archives(const test_servers::FaultServer& server) {
  auto r = run(platform::Command(
      test_servers::python(),
      {(source_dir() / "tests/support/make_dist.py").string(), "synthetic", server.root().string(), "--host", kHost,
       "--channel", "stable", "--version", "1.90.0", "--date", "2025-01-01", "--latest"}));
  EXPECT_EQ(r.code, 0) << r.err;
  auto text = platform::read_file(server.root() / "dist/channel-rust-stable.toml");
  auto manifest = parse_channel_manifest(text.value_or(""));
  EXPECT_TRUE(manifest);
  auto archives = select_components(manifest->raw, kHost, ToolchainProfile::Minimal, {"clippy", "rust-src"}, {});
  EXPECT_TRUE(archives);
  // On any failure an empty list comes back, so the callers' size assertions stop the test.
  return archives.value_or(std::vector<ComponentArchive>{});
}

TEST(FetchAndUnpack, UnpacksEveryArchiveInOrderReportingOnTheCallingThread) {
  test_servers::FaultServer server;
  TempDir home;
  auto archives = release_archives(server);
  ASSERT_EQ(archives.size(), 5u);
  Recorder reporter;
  net::HttpClient client = net::new_agent();
  InstallPaths paths{home.path(), home / "cache"};
  auto unpacked =
      fetch_and_unpack(paths, home / "staging", "id.1.unpack", archives, {client, server.url(""), kHost, reporter});
  ASSERT_TRUE(unpacked) << unpacked.error().message;
  ASSERT_EQ(unpacked->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // Each archive is unpacked into `staging/<prefix>.<index>`, where the index follows the
    // archive order.
    EXPECT_EQ((*unpacked)[i], home / "staging" / ("id.1.unpack." + std::to_string(i)));
    EXPECT_TRUE(fs::exists((*unpacked)[i] / "components"));
  }
  EXPECT_FALSE(reporter.other_thread);
  // The first report is (0, 5, "") before any archive completes. The last has done equal to the
  // archive count.
  EXPECT_EQ(reporter.calls.front(), std::make_tuple(0u, 5u, std::string()));
  EXPECT_EQ(std::get<0>(reporter.calls.back()), 5u);

  // A second fetch takes the archives from downloads/ without the network.
  std::size_t requests = server.requests().size();
  // Only `staging` is removed. The files in `downloads/`, named by hash, stay and serve the second
  // call.
  fs::remove_all(home / "staging");
  ASSERT_TRUE(
      fetch_and_unpack(paths, home / "staging", "id.2.unpack", archives, {client, server.url(""), kHost, reporter}));
  EXPECT_EQ(server.requests().size(), requests);
}

TEST(FetchAndUnpack, TheLowestFailureWinsAndLeavesNoUnpackedDirectory) {
  test_servers::FaultServer server;
  TempDir home;
  auto archives = release_archives(server);
  ASSERT_EQ(archives.size(), 5u);
  // Archive 1 gets a hash that will not match its file, and archive 3's file is removed from the
  // server. The error reported must be archive 1's, the lower position.
  archives[1].hash = std::string(64, '0');  // cargo: not the published file
  // Stripping the default server's origin from the url leaves the path of the file under the
  // server's root.
  fs::remove(server.root() / archives[3].url.substr(std::string("https://static.rust-lang.org/").size()));
  Recorder reporter;
  net::HttpClient client = net::new_agent();
  InstallPaths paths{home.path(), home / "cache"};
  auto unpacked =
      fetch_and_unpack(paths, home / "staging", "id.1.unpack", archives, {client, server.url(""), kHost, reporter});
  ASSERT_FALSE(unpacked);
  EXPECT_NE(unpacked.error().message.find("is not the published file"), std::string::npos) << unpacked.error().message;
  // The message includes the archive's file name, taken from the last '/' of its url.
  EXPECT_NE(unpacked.error().message.find(archives[1].url.substr(archives[1].url.rfind('/'))), std::string::npos);
  // A failure leaves no unpacked directory in `staging`. Archive 0, fetched before the failure,
  // stays in `downloads/` under its hash; the mismatched archive 1 is not stored.
  EXPECT_TRUE(!fs::exists(home / "staging") || fs::is_empty(home / "staging"));
  EXPECT_TRUE(fs::exists(home / "cache/downloads" / (archives[0].hash + ".tar.xz")));
  EXPECT_FALSE(fs::exists(home / "cache/downloads" / (archives[1].hash + ".tar.xz")));
}

// A corrupt file already in `downloads/` is used without contacting the server. It fails to unpack
// and is deleted, so the next call downloads the archive again and succeeds.
TEST(FetchAndUnpack, AnArchiveThatDoesNotUnpackIsDeletedForTheNextAttempt) {
  test_servers::FaultServer server;
  TempDir home;
  auto archives = release_archives(server);
  // Only the first archive is kept, so the one planted file is the only thing to fetch.
  archives.resize(1);
  fs::path stored = home / "cache/downloads" / (archives[0].hash + ".tar.xz");
  // The file is placed where a download with this hash would be stored, so the fetch finds it and
  // skips the network.
  util::write_bytes(stored, "not xz");
  Recorder reporter;
  net::HttpClient client = net::new_agent();
  auto unpacked = fetch_and_unpack({home.path(), home / "cache"}, home / "staging", "id.1.unpack", archives,
                                   {client, server.url(""), kHost, reporter});
  ASSERT_FALSE(unpacked);
  EXPECT_TRUE(unpacked.error().message.starts_with("cannot unpack " + archives[0].url + ": "))
      << unpacked.error().message;
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_TRUE(fetch_and_unpack({home.path(), home / "cache"}, home / "staging", "id.2.unpack", archives,
                               {client, server.url(""), kHost, reporter}));
}

}  // namespace
