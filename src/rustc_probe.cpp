/*
 * Runs a compiler with one argument and keeps its standard output in a memo file under memo_dir.
 * The memo is named by a digest of the compiler's canonical path, file size, modification time and
 * the argument, so a later call with an unchanged compiler file reads the file instead of running
 * the compiler. version_verbose and sysroot are built on run_probe and check the shape of its
 * answer. version_field and release_kind only read -vV text. binary_file_name runs the compiler on
 * every call and remembers nothing. Each overload without `env` passes the process environment.
 */
#include "rustc_probe.hpp"

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "proc.hpp"
#include "program_command.hpp"
#include "resolve/resolve.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace rustc_probe {

namespace {

// Text counts as UTF-8 when util::to_valid_utf8 returns it unchanged; the same test screens
// remembered files and fresh output.
bool is_utf8(const std::string& text) { return util::to_valid_utf8(text) == text; }

// True only when both paths have the same number of elements and each pair of elements is equal.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

util::Result<std::string> run_probe(const fs::path& memo_dir, std::string_view compiler, std::string_view arg) {
  return run_probe(memo_dir, compiler, arg, util::process_environment());
}

util::Result<std::string> run_probe(const fs::path& memo_dir, std::string_view compiler, std::string_view arg,
                                    const util::Environment& env) {
  fs::path path;
  // A name holding either separator is used as given, relative to the current directory; a bare
  // name such as "rustc" is searched on env's PATH.
  if (compiler.find('/') != std::string_view::npos || compiler.find('\\') != std::string_view::npos) {
    path = fs::path(compiler);
  } else if (auto found = util::find_on_path(compiler, env)) {
    path = *found;
  } else {
    return util::fail(fmt::format("{} is not on PATH", compiler));
  }
  // Size and modification time go into the memo key, so a compiler that cannot be inspected fails
  // here before anything runs.
  auto stat = platform::stat_path(path, true);
  if (!stat) return util::fail(fmt::format("cannot inspect {}: {}", path.string(), util::error_text(stat.error())));
  fs::path canonical = util::canonical_or_given(path);
  // When the probed program is this program itself, no memo is read or written, and every answer
  // comes from a fresh run.
  bool is_self = same_components(canonical, resolve::current_exe_path().path);
  // Changing any of the four parts changes the file name; replacing the compiler with another
  // build usually changes its size or mtime, so the old memo is not found.
  fs::path memo = memo_dir / util::short_digest({util::os_to_string_lossy(canonical), std::to_string(stat->size),
                                                 std::to_string(stat->mtime_ns), arg});
  // An unreadable, empty or non-UTF-8 memo is passed over; the compiler runs and its answer
  // overwrites the memo below.
  if (!is_self)
    if (auto remembered = platform::read_file(memo); remembered && !remembered->empty() && is_utf8(*remembered))
      return std::move(*remembered);

  platform::Command command = engine::toolchain_program_command(path, env);
  command.arg(std::string(arg));
  auto output = proc::run_captured(std::move(command));
  if (!output)
    return util::fail(fmt::format("cannot run {} {}: {}", path.string(), arg, util::error_text(output.error())));
  // The UTF-8 test comes before the status test, so non-UTF-8 output is reported as such even from
  // a failed run.
  if (!is_utf8(output->out))
    return util::fail(fmt::format("{} {} printed something other than UTF-8", path.string(), arg));
  // Blank output counts as failure, so a stored memo is never empty or whitespace only.
  if (!output->status.success() || util::trim(output->out).empty())
    return util::fail(fmt::format("{} {} failed", path.string(), arg));
  if (is_self) return std::move(output->out);
  // The memo directory is created only once there is an answer to store. Failing to create it or
  // to write the memo fails the call, even though the output is in hand.
  if (auto made = util::ensure_dir(memo_dir); !made) return util::fail(util::error_text(made.error()));
  if (auto written = util::write_file_atomic(memo, output->out, false); !written)
    return util::fail(util::error_text(written.error()));
  return std::move(output->out);
}

util::Result<std::string> version_verbose(const fs::path& memo_dir, std::string_view compiler) {
  return version_verbose(memo_dir, compiler, util::process_environment());
}

util::Result<std::string> version_verbose(const fs::path& memo_dir, std::string_view compiler,
                                          const util::Environment& env) {
  auto text = run_probe(memo_dir, compiler, "-vV", env);
  if (!text) return text;
  // The text must begin exactly with "rustc "; when it does not, the memo that run_probe wrote is
  // left in place.
  if (text->size() < 6 || !text->starts_with("rustc "))
    return util::fail(fmt::format("{} -vV did not identify a Rust compiler", compiler));
  return text;
}

// For example, "release: 1.80.0-nightly\r\n" with key "release" gives "1.80.0-nightly". The key
// must be followed directly by ": ", so key "host" does not match a line "hostx: a".
std::optional<std::string_view> version_field(std::string_view version_text, std::string_view key) {
  std::string_view rest = version_text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line feed is still examined.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(key) && line.substr(key.size()).starts_with(": ")) return line.substr(key.size() + 2);
  }
  return std::nullopt;
}

// For example, "1.80.0-nightly" gives NightlyOrDev, "1.79.0" or "1.80.0-beta.3" gives
// StableOrBeta, and text without a release line gives Undetermined.
ReleaseKind release_kind(std::string_view version_text) {
  auto release = version_field(version_text, "release");
  if (!release) return ReleaseKind::Undetermined;
  return release->ends_with("-nightly") || release->ends_with("-dev") ? ReleaseKind::NightlyOrDev
                                                                      : ReleaseKind::StableOrBeta;
}

util::Result<fs::path> sysroot(const fs::path& memo_dir, std::string_view compiler) {
  return sysroot(memo_dir, compiler, util::process_environment());
}

util::Result<fs::path> sysroot(const fs::path& memo_dir, std::string_view compiler, const util::Environment& env) {
  auto text = run_probe(memo_dir, compiler, "--print=sysroot", env);
  if (!text) return util::fail(text.error());
  fs::path dir(std::string(util::trim(*text)));
  std::error_code ec;
  // The trimmed answer must name an existing directory now; an error from the check is swallowed
  // by `ec` and reported as not a directory.
  if (!fs::is_directory(dir, ec))
    return util::fail(fmt::format("{} --print sysroot did not name a directory", compiler));
  return dir;
}

util::Result<std::string> binary_file_name(std::string_view compiler, const std::optional<std::string>& target) {
  return binary_file_name(compiler, target, util::process_environment());
}

// The compiler reads an empty crate named "___" from standard input ("-") and prints the binary's
// file name, for example "___" or "___.exe". `compiler` is used as a path here without a PATH
// lookup.
util::Result<std::string> binary_file_name(std::string_view compiler, const std::optional<std::string>& target,
                                           const util::Environment& env) {
  platform::Command command = engine::toolchain_program_command(fs::path(compiler), env);
  for (const char* arg : {"-", "--crate-name", "___", "--crate-type", "bin", "--print", "file-names"}) command.arg(arg);
  if (target) {
    command.arg("--target").arg(*target);
    // A target given as a .json file also gets -Zunstable-options.
    if (target->ends_with(".json")) command.arg("-Zunstable-options");
  }
  auto output = proc::run_captured(std::move(command));
  if (!output) return util::fail(fmt::format("cannot run {}: {}", compiler, util::error_text(output.error())));
  // A nonzero status or any signal fails the call, and the message carries the trimmed standard
  // error.
  if (output->status.code != 0 || output->status.signal)
    return util::fail(fmt::format("{} cannot name a binary for {}: {}", compiler, target ? *target : "the host",
                                  util::trim(util::to_valid_utf8(output->err))));
  std::string out = util::to_valid_utf8(output->out);
  // Only the first line counts. For example, "___.exe\r\n" becomes "___.exe" and then ".exe".
  std::string_view first = std::string_view(out).substr(0, out.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (first.size() >= 3 && first.starts_with("___")) return std::string(first.substr(3));
  return util::fail(fmt::format("{} named a binary `{}`, not after its crate", compiler, util::trim(out)));
}

}  // namespace rustc_probe
