// The one TOML loader: nesting bounded before toml++ sees the text, files
// that are not regular refused unopened, and one style of error text.

#include "util/toml.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"
#include "util/atomic_file.hpp"

namespace {

using namespace testing_support;

std::string repeat(std::string_view part, std::size_t count, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += separator;
    out += part;
  }
  return out;
}

std::string depth_error(std::size_t line, std::size_t column) {
  return "invalid TOML in f.toml: nested more than 128 levels deep at line " + std::to_string(line) + ", column " +
         std::to_string(column);
}

TEST(TomlLoader, RefusesNestingThatWouldRunTheParserOffTheStack) {
  const std::string deep = repeat("a", 40'000, ".");  // an 80 KB key, as a cloned repository could hold
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {"[" + deep + "]\n", depth_error(1, 2 + 2 * 128)},
      {"[[" + deep + "]]\n", depth_error(1, 3 + 2 * 128)},
      {deep + " = 1\n", depth_error(1, 1 + 2 * 128)},
      {"x = 1\n\"q\" . 'r' . " + deep + " = 1\n", depth_error(2, 13 + 2 * 126)},
      // Headers, keys below them and values inside values add up.
      {"[" + repeat("a", 100, ".") + "]\n" + repeat("b", 28, ".") + " = 1\n", ""},
      {"[" + repeat("a", 100, ".") + "]\n" + repeat("b", 29, ".") + " = 1\n", depth_error(2, 1 + 2 * 28)},
      {"a = " + repeat("[", 127, "") + repeat("]", 127, "") + "\n", ""},
      {"a = " + repeat("[", 40'000, "") + "\n", depth_error(1, 5 + 127)},
      {"a = " + repeat("{b = ", 200, "") + "1" + repeat("}", 200, "") + "\n", depth_error(1, 6 + 5 * 127)},
      {"a = [\n  1.5, 2.5, # a comment with '''\n  {x.y = [3]},\n]\n[" + deep + "]\n", depth_error(5, 2 + 2 * 128)},
      // Text that only looks like keys is not counted.
      {"s = \"\"\"\n[" + deep + "]\n\"\"\"\nt = '" + deep + "'\n# " + deep + "\n", ""},
      {"v = [" + repeat("1.5", 10'000, ", ") + "]\n", ""},
  };
  for (const auto& c : cases) {
    auto parsed = util::parse_toml(c.text, "f.toml");
    std::string shown = c.text.substr(0, 60);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << shown << "\n" << parsed.error().message;
    } else {
      ASSERT_FALSE(parsed) << shown;
      EXPECT_EQ(parsed.error().message, c.error) << shown;
      EXPECT_EQ(parsed.error().kind, util::ErrorKind::Invalid);
    }
  }
}

TEST(TomlLoader, SyntaxErrorsNameTheFileLineAndColumn) {
  auto parsed = util::parse_toml("a = 1\nb = \n", "f.toml");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message.rfind("invalid TOML in f.toml: ", 0), 0u) << parsed.error().message;
  EXPECT_TRUE(parsed.error().message.ends_with(" at line 2, column 5")) << parsed.error().message;
}

TEST(TomlLoader, ReadsOnlyRegularUtf8Files) {
  TempDir dir;
  util::write_bytes(dir / "ok.toml", "a = 1\n");
  util::write_bytes(dir / "latin1.toml", "# caf\xe9\n");
  util::write_bytes(dir / "bad.toml", "a = \n");
  fs::create_directories(dir / "dir.toml");
  fs::create_symlink(dir / "ok.toml", dir / "link.toml");
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (dir / "socket.toml").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  struct Case {
    fs::path path;
    std::string outcome;  // "" loaded, "-" absent, else the error
  } cases[] = {
      {dir / "ok.toml", ""},
      {dir / "link.toml", ""},
      {dir / "missing.toml", "-"},
      {dir / "missing" / "a.toml", "-"},
      {dir / "latin1.toml", "cannot read L: the file is not valid UTF-8 text"},
      {dir / "dir.toml", "cannot read L: Is a directory"},
      // Opening either would wait for a writer, or never end.
      {dir / "fifo.toml", "cannot read L: not a regular file"},
      {"/dev/zero", "cannot read L: not a regular file"},
      {dir / "socket.toml", "cannot read L: not a regular file"},
  };
  for (const auto& c : cases) {
    auto loaded = util::load_toml_file(c.path, "L");
    if (c.outcome.empty() || c.outcome == "-") {
      ASSERT_TRUE(loaded) << c.path << ": " << loaded.error().message;
      EXPECT_EQ(loaded->has_value(), c.outcome.empty()) << c.path;
    } else {
      ASSERT_FALSE(loaded) << c.path;
      EXPECT_EQ(loaded.error().message, c.outcome) << c.path;
    }
  }
  auto bad = util::load_toml_file(dir / "bad.toml", "L");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("invalid TOML in L: ", 0), 0u) << bad.error().message;
}

}  // namespace
