// What every start of the executables pays, kept small as code is added: the
// libraries loaded before main, the thread storage each thread zeroes, and
// the work of a tool proxy before the tool takes its place.

#include <gtest/gtest.h>

#include <sstream>

#include "linked_home.hpp"
#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "support.hpp"
#include "util/env.hpp"

namespace {

using namespace testing_support;

std::optional<fs::path> program_on_path(std::string_view name) {
  return platform::find_program(name, util::process_environment().var("PATH").value_or("/usr/bin:/bin"));
}

// The sanitizer build links the shared libraries on purpose, and its runtime
// opens and writes files of its own: what these tests guard is the release
// build's start.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The executables load the TLS, HTTP and archive libraries when a download,
// a digest of the network's or an unpack first needs them, never at start;
// and their static thread storage, zeroed for every thread, stays small.
TEST(Startup, NoHeavyLibraryAtStartAndLittleThreadStorage) {
  if (sanitized()) GTEST_SKIP() << "the sanitizer build links the shared libraries";
  auto readelf = program_on_path("readelf");
  if (!readelf) GTEST_SKIP() << "readelf (binutils) is not installed";
  for (const char* name : {"zelko", "zelko-rustc-wrapper"}) {
    fs::path exe = bin_dir() / name;
    auto dynamic = run(platform::Command(readelf->string(), {"-dW", exe.string()}));
    ASSERT_EQ(dynamic.code, 0) << dynamic.err;
    for (const auto& line : lines_of(dynamic.out)) {
      if (line.find("(NEEDED)") == std::string::npos) continue;
      for (const char* heavy : {"libcrypto", "libcurl", "libarchive"})
        EXPECT_EQ(line.find(heavy), std::string::npos) << name << " needs at start: " << line;
    }

    auto segments = run(platform::Command(readelf->string(), {"-lW", exe.string()}));
    ASSERT_EQ(segments.code, 0) << segments.err;
    for (const auto& line : lines_of(segments.out)) {
      std::istringstream fields(line);
      std::string type, offset, virt, phys, file_size, mem_size;
      if (!(fields >> type) || type != "TLS") continue;
      fields >> offset >> virt >> phys >> file_size >> mem_size;
      const auto bytes = std::stoull(mem_size, nullptr, 16);
      EXPECT_LE(bytes, 64u * 1024) << name << " holds " << bytes << " bytes of thread storage: " << line;
    }
  }
}

// A tool started through its shim in a home where everything is in place
// reads what it must, then becomes the tool: no lock, nothing written or
// opened for writing, and no process of its own left to wait for the tool.
TEST(ToolProxy, BecomesTheToolWithoutLockOrWrite) {
  if (sanitized()) GTEST_SKIP() << "the sanitizer's runtime opens and writes files of its own";
  auto strace = program_on_path("strace");
  if (!strace) GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
  auto h = linked_sys_home();
  if (!h) GTEST_SKIP() << "no rustup stable toolchain on this machine";
  ASSERT_EQ(h->zelko({"upstream", "--version"}).code, 0);  // makes the shims
  ASSERT_EQ(h->tool("rustc", {"-vV"}).code, 0);            // does what a first use does

  fs::path trace = h->work / "trace.txt";
  auto traced = run(h->command(
      *strace,
      {"-f", "-e", "trace=execve,flock,openat,write", "-o", trace.string(), (h->home / "bin/rustc").string(), "-vV"},
      h->ws));
  auto text = platform::read_file(trace);
  if (traced.code != 0 && (!text || text->find("execve(") == std::string::npos))
    GTEST_SKIP() << "strace cannot trace here: " << traced.err;
  ASSERT_EQ(traced.code, 0) << traced.err;
  ASSERT_TRUE(text);
  EXPECT_TRUE(traced.out.starts_with("rustc ")) << traced.out;

  // The proxy's part is everything before the second execve: the tool's own
  // writes come after it.
  std::vector<std::string> execs;
  bool in_proxy = true;
  for (const auto& line : lines_of(*text)) {
    if (line.find("execve(") != std::string::npos) {
      execs.push_back(line);
      in_proxy = execs.size() < 2;
      continue;
    }
    if (!in_proxy) continue;
    EXPECT_EQ(line.find("flock("), std::string::npos) << line;
    EXPECT_EQ(line.find("write("), std::string::npos) << line;
    if (line.find("openat(") != std::string::npos) {
      for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT"}) EXPECT_EQ(line.find(flag), std::string::npos) << line;
    }
  }
  ASSERT_EQ(execs.size(), 2u) << *text;
  EXPECT_NE(execs[1].find("/bin/rustc\""), std::string::npos) << execs[1];
  EXPECT_NE(execs[1].find("= 0"), std::string::npos) << execs[1];
  // Replaced, not spawned: the tool runs under the proxy's own process id.
  EXPECT_EQ(execs[0].substr(0, execs[0].find(' ')), execs[1].substr(0, execs[1].find(' '))) << *text;
}

}  // namespace
