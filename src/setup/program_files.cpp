#include "setup/program_files.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/shims.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "util/blake3.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"

namespace setup {

namespace {

constexpr std::string_view kProgram = "zelko";
constexpr std::string_view kWrapper = "zelko-rustc-wrapper";

// ".zelko.old." for <bin>/zelko: the start of its aside names.
std::string aside_prefix(const fs::path& installed) { return "." + installed.filename().string() + ".old."; }

// One source put in place of `destination`: copied beside it, the old file
// linked aside, the copy renamed over it.
util::Result<void> replace_file(const fs::path& source, const fs::path& destination) {
  const std::string name = destination.filename().string();
  const fs::path bin = destination.parent_path();
  const std::uint32_t pid = platform::current_pid();
  fs::path temp = bin / fmt::format(".{}.{}", name, pid);
  std::error_code ec;
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return util::fail(fmt::format("cannot copy {} to {}: {}", util::os_to_string_lossy(source),
                                  util::os_to_string_lossy(temp), util::error_text(ec)));

  if (fs::exists(destination, ec)) {
    fs::path aside = bin / fmt::format(".{}.old.{}", name, pid);
    fs::remove(aside, ec);
    fs::create_hard_link(destination, aside, ec);
    // Where the file system has no hard links the old file is moved aside:
    // its name is missing until the rename below.
    if (ec) {
      ec.clear();
      fs::rename(destination, aside, ec);
    }
    if (ec)
      return util::fail(
          fmt::format("cannot replace {}: {}", util::os_to_string_lossy(destination), util::error_text(ec)));
  }
  fs::rename(temp, destination, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return util::fail(
        fmt::format("cannot install {}: {}", util::os_to_string_lossy(destination), util::error_text(ec)));
  }
  return {};
}

}  // namespace

util::IoResult<std::string> FileDigests::of(const fs::path& path) {
  auto identity = platform::file_identity(path);
  auto stat = platform::stat_path(path, true);
  std::optional<Key> key;
  if (identity && stat) key = Key{identity->volume, identity->index, stat->size, stat->mtime_ns};
  if (key)
    for (const auto& [known, digest] : known_)
      if (known == *key) return digest;
  auto digest = util::file_blake3_hex(path);
  if (digest && key) known_.emplace_back(*key, *digest);
  return digest;
}

util::Result<InstalledProgram> install_program_files(const fs::path& bin, const fs::path& program,
                                                     FileDigests& digests) {
  fs::path program_dir = program.has_parent_path() ? program.parent_path() : fs::path(".");
  std::optional<fs::path> wrapper;
  for (auto& candidate : util::exe_candidates(program_dir, kWrapper))
    if (util::names_regular_file(candidate)) {
      wrapper = std::move(candidate);
      break;
    }
  if (!wrapper)
    return util::fail(fmt::format("zelko-rustc-wrapper is not next to {}; Zelkorin is installed with it",
                                  util::os_to_string_lossy(program)));

  InstalledProgram installed{util::exe_candidates(bin, kProgram).front(), util::exe_candidates(bin, kWrapper).front(),
                             std::nullopt};
  for (const auto& [source, destination] : {std::pair{program, installed.path}, {*wrapper, installed.wrapper}}) {
    // Setup run from <bin> itself: the file is in place already.
    if (util::canonical_or_given(source) == util::canonical_or_given(destination)) continue;
    if (destination == installed.path && util::names_regular_file(destination)) {
      auto digest = digests.of(destination);
      if (!digest)
        return util::fail(
            fmt::format("cannot read {}: {}", util::os_to_string_lossy(destination), util::error_text(digest.error())));
      installed.replaced_digest = std::move(*digest);
    }
    if (auto replaced = replace_file(source, destination); !replaced) return tl::unexpected(replaced.error());
  }
  return installed;
}

std::vector<std::string> known_program_digests(const std::optional<boost::json::object>& record,
                                               const InstalledProgram& installed, FileDigests& digests) {
  std::vector<std::string> known;
  if (record) {
    if (const auto* binaries = record->if_contains("binaries"); binaries && binaries->is_array())
      for (const auto& element : binaries->as_array())
        if (element.is_string()) known.emplace_back(element.as_string());
  }
  if (installed.replaced_digest) known.push_back(*installed.replaced_digest);
  const std::string prefix = aside_prefix(installed.path);
  std::error_code ec;
  std::vector<fs::path> asides;
  for (fs::directory_iterator it(installed.path.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) asides.push_back(it->path());
  std::sort(asides.begin(), asides.end());
  for (const auto& aside : asides)
    if (auto digest = digests.of(aside)) known.push_back(std::move(*digest));
  return known;
}

util::Result<std::size_t> make_tool_shims(const fs::path& bin, const fs::path& program,
                                          const std::vector<std::string>& known, FileDigests& digests) {
  auto digest = digests.of(program);
  if (!digest)
    return util::fail(
        fmt::format("cannot read {}: {}", util::os_to_string_lossy(program), util::error_text(digest.error())));
  const std::uint32_t pid = platform::current_pid();
  for (auto name : engine::kShimNames) {
    fs::path target = util::exe_candidates(bin, name).front();
    auto stat = platform::stat_path(target, false);
    // A link is replaced without a look: it is no program of its own.
    if (stat && !stat->link) {
      bool ours = false;
      if (!stat->directory) {
        auto existing = digests.of(target);
        ours = existing && (*existing == *digest || std::find(known.begin(), known.end(), *existing) != known.end());
      }
      if (!ours)
        return util::fail(fmt::format("{} exists and is not Zelkorin; move it away and run `zelko setup` again",
                                      util::os_to_string_lossy(target)));
    }
    fs::path temp = bin / fmt::format(".{}.{}", name, pid);
    std::error_code ec;
    fs::remove(temp, ec);
    ec.clear();
    fs::create_hard_link(program, temp, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(program, temp, ec);
    }
    if (!ec) fs::rename(temp, target, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return util::fail(fmt::format("cannot create {}: {}", util::os_to_string_lossy(target), util::error_text(ec)));
    }
  }
  return std::size(engine::kShimNames);
}

util::Result<void> record_program_digest(boost::json::object& record, const fs::path& program, FileDigests& digests) {
  auto digest = digests.of(program);
  if (!digest)
    return util::fail(
        fmt::format("cannot read {}: {}", util::os_to_string_lossy(program), util::error_text(digest.error())));
  boost::json::array binaries;
  if (const auto* existing = record.if_contains("binaries"); existing && existing->is_array())
    binaries = existing->as_array();
  bool present = std::any_of(binaries.begin(), binaries.end(), [&](const auto& element) {
    return element.is_string() && element.as_string() == *digest;
  });
  if (!present) binaries.emplace_back(*digest);
  record["binaries"] = std::move(binaries);
  return {};
}

std::vector<fs::path> remove_gone_asides(const fs::path& bin, const std::vector<std::string>& binaries,
                                         FileDigests& digests) {
  std::vector<fs::path> removed;
  std::vector<std::string> prefixes;
  for (auto name : {kProgram, kWrapper}) prefixes.push_back(aside_prefix(util::exe_candidates(bin, name).front()));
  std::error_code ec;
  for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (const auto& prefix : prefixes) {
      if (!name.starts_with(prefix)) continue;
      auto pid = util::parse_integer<std::uint32_t>(std::string_view(name).substr(prefix.size()));
      // A process that runs the old file may still map it: its name stays.
      if (!pid || platform::is_process_running(*pid)) break;
      auto digest = digests.of(it->path());
      if (!digest || std::find(binaries.begin(), binaries.end(), *digest) == binaries.end()) break;
      std::error_code gone;
      if (fs::remove(it->path(), gone)) removed.push_back(it->path());
      break;
    }
  }
  return removed;
}

}  // namespace setup
