#include "setup/self_update.hpp"

#include <chrono>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "net/download.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "proc.hpp"
#include "release/release.hpp"
#include "setup/managed.hpp"
#include "setup/program_files.hpp"
#include "setup/record.hpp"
#include "util/atomic_file.hpp"
#include "util/build_identity.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "util/redact.hpp"
#include "util/semver.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace setup {

namespace {

constexpr std::uint64_t kUnpackLimit = 1'073'741'824;
// <cache>/tmp/self-update-<pid>: one update's download and unpacked release.
constexpr std::string_view kStagingPrefix = "self-update-";

// The archive, checked by SHA-256 while it arrives and stopped as soon as it
// is longer than the manifest says.
util::Result<fs::path> download(const fs::path& staging, const release::LatestRelease& latest,
                                const net::HttpClient& client) {
  const fs::path archive = staging / latest.archive_name;
  auto fetched = net::download_resumable(client, latest.archive_url, archive, latest.sha256, {}, latest.size);
  if (!fetched) {
    if (const auto* large = std::get_if<net::DownloadError::TooLarge>(&fetched.error().kind))
      return util::fail(fmt::format("{} is {}{} bytes; the release manifest says {}", large->url,
                                    large->seen > large->limit ? "" : "more than ", large->seen, latest.size));
    return util::fail(net::describe_download_error(fetched.error()));
  }
  std::error_code ec;
  const std::uintmax_t length = fs::file_size(archive, ec);
  if (ec) return util::fail(fmt::format("cannot read {}: {}", util::os_to_string_lossy(archive), util::error_text(ec)));
  if (length != latest.size)
    return util::fail(
        fmt::format("{} is {} bytes; the release manifest says {}", latest.archive_url, length, latest.size));
  return archive;
}

// The unpacked program must start and say that it is the release announced.
util::Result<void> check_reported_version(const fs::path& program, std::string_view version) {
  auto ran = proc::run_captured(platform::Command(program.string(), {"--version"}));
  if (!ran) return util::fail(fmt::format("the downloaded Zelkorin does not run: {}", util::error_text(ran.error())));
  const std::string said(util::trim(util::to_valid_utf8(ran->out)));
  if (said != fmt::format("zelko {}", version))
    return util::fail(fmt::format("the downloaded Zelkorin says {}, not zelko {}", util::quote_text(said), version));
  return {};
}

// The program files, the shims and the record, in that order: a process
// killed between two steps leaves whole files of the old or the new program,
// and the record says the new version only once everything is in place.
util::Result<std::vector<std::string>> install_release_files(const fs::path& home, const fs::path& program,
                                                             std::string_view version) {
  const fs::path bin = home / "bin";
  auto taken = take_setup_record(home);
  if (!taken) return tl::unexpected(taken.error());
  std::vector<std::string> warnings;
  if (taken->warning) warnings.push_back(*taken->warning);

  FileDigests digests;
  auto installed = install_program_files(bin, program, digests);
  if (!installed) return tl::unexpected(installed.error());
  util::test_stop_point("program-files");
  auto known = known_program_digests(taken->record, *installed, digests);
  if (auto shims = make_tool_shims(bin, installed->path, known, digests); !shims) return tl::unexpected(shims.error());
  util::test_stop_point("shims");

  boost::json::object record = taken->record ? std::move(*taken->record) : new_setup_record();
  for (const auto& file : {installed->path, installed->wrapper})
    if (auto recorded = record_program_digest(record, file, digests); !recorded)
      return tl::unexpected(recorded.error());
  record["version"] = version;
  if (auto written = util::write_json_durable(setup_record_path(home), record); !written)
    return util::fail(util::error_text(written.error()));
  util::test_stop_point("record");
  (void)remove_gone_asides(bin, record_strings(record, "binaries"), digests);
  return warnings;
}

// An update killed after the program was replaced leaves the shims or the
// record behind; the installed program, run again, finds its own version
// the latest and finishes that install instead.
util::Result<std::vector<std::string>> finish_interrupted_install(const fs::path& home, const fs::path& installed,
                                                                  const fs::path& program, std::string_view version) {
  if (util::canonical_or_given(program) != util::canonical_or_given(installed)) return std::vector<std::string>{};
  auto record = read_setup_record(home);
  const boost::json::value* recorded =
      record && record->is_object() ? record->as_object().if_contains("version") : nullptr;
  if (recorded && recorded->is_string() && recorded->as_string() == version) return std::vector<std::string>{};
  return install_release_files(home, installed, version);
}

// The staging directories in `tmp` whose process is gone: an update killed
// midway leaves its download (the size of a release) there. A `tmp` that is
// a link is not entered.
void remove_stopped_stagings(const fs::path& tmp, std::vector<fs::path>& removed) {
  auto stat = platform::stat_path(tmp, false);
  if (!stat || !stat->directory) return;
  std::vector<fs::path> stopped;
  (void)platform::list_dir(tmp, [&](std::string_view name, const util::IoResult<platform::FileStat>&) {
    if (!name.starts_with(kStagingPrefix)) return;
    auto pid = util::parse_integer<std::uint32_t>(name.substr(kStagingPrefix.size()));
    if (pid && *pid != platform::current_pid() && !proc::is_process_alive(*pid)) stopped.push_back(tmp / name);
  });
  for (auto& path : stopped)
    if (platform::remove_tree(path)) removed.push_back(std::move(path));
}

}  // namespace

std::vector<fs::path> remove_update_leftovers(const util::Layout& layout) {
  std::vector<fs::path> removed;
  // Where nothing was ever set up, nothing was updated either: the cache is
  // not opened for it.
  if (!util::names_regular_file(util::exe_candidates(layout.bin(), "zelko").front())) return removed;
  if (const auto& cache = layout.cache()) remove_stopped_stagings(*cache / "tmp", removed);
  auto record = read_setup_record(layout.home);
  if (!record || !record->is_object()) return removed;
  FileDigests digests;
  for (auto& aside : remove_gone_asides(layout.bin(), record_strings(record->as_object(), "binaries"), digests))
    removed.push_back(std::move(aside));
  return removed;
}

util::Result<UpdateOutcome> self_update(const util::Layout& layout, const fs::path& program,
                                        std::string_view server_override) {
  return self_update(layout, program, server_override, util::process_environment());
}

util::Result<UpdateOutcome> self_update(const util::Layout& layout, const fs::path& program,
                                        std::string_view server_override, const util::Environment& env) {
  auto builtin = release::builtin_release_line();
  if (!builtin) return tl::unexpected(builtin.error());
  if (!*builtin)
    return util::fail(
        "this Zelkorin was built from source, so it has no release line to update from: build the newer source, or "
        "install a release.");
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0)
    return util::fail("the clock is before 1970, so no certificate's validity can be checked");
  release::CheckLine line{std::move(**builtin), std::string(release::platform_key())};
  if (!server_override.empty()) line.line.server = std::string(server_override);
  return install_newer_release(
      layout, program, line,
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()), env);
}

util::Result<UpdateOutcome> install_newer_release(const util::Layout& layout, const fs::path& program,
                                                  const release::CheckLine& line, std::uint64_t now_s) {
  return install_newer_release(layout, program, line, now_s, util::process_environment());
}

util::Result<UpdateOutcome> install_newer_release(const util::Layout& layout, const fs::path& program,
                                                  const release::CheckLine& line, std::uint64_t now_s,
                                                  const util::Environment& env) {
  if (auto notice = managed_install_notice(layout.home, program)) return util::fail(*notice);
  const fs::path installed = util::exe_candidates(layout.bin(), "zelko").front();
  std::error_code ec;
  if (!fs::is_regular_file(installed, ec))
    return util::fail(fmt::format(
        "Zelkorin is not set up ({} does not exist): `zelko setup` installs it, then `zelko self update` keeps it "
        "current",
        util::os_to_string_lossy(installed)));
  (void)remove_update_leftovers(layout);
  const net::HttpClient client = net::new_agent(env);
  auto latest = release::check_latest_release(client, line, now_s);
  if (!latest) return tl::unexpected(latest.error());
  if (!*latest)
    return util::fail(fmt::format("no Zelkorin release is published on the {} channel at {} yet", line.line.channel,
                                  util::redact_userinfo(line.line.server)));
  const release::LatestRelease& release = **latest;
  const std::string version(util::program_version());
  auto newest = util::parse_semver(release.version);
  if (!newest)
    return util::fail(fmt::format("the release manifest's latest version {} is not a version: {}",
                                  util::quote_text(release.version), newest.error().message));
  auto own = util::parse_semver(version);
  if (!own)
    return util::fail(
        fmt::format("this Zelkorin's version {} is not a version: {}", util::quote_text(version), own.error().message));
  if (*newest <= *own) {
    auto finished = finish_interrupted_install(layout.home, installed, program, version);
    if (!finished) return tl::unexpected(finished.error());
    return UpdateOutcome{version, version, std::move(*finished)};
  }

  const auto& cache = layout.cache();
  if (!cache) return tl::unexpected(cache.error());
  const fs::path staging = *cache / "tmp" / fmt::format("{}{}", kStagingPrefix, platform::current_pid());
  fs::remove_all(staging, ec);
  auto outcome = install_downloaded_release(staging, release, client, layout.home, version);
  fs::remove_all(staging, ec);
  return outcome;
}

util::Result<UpdateOutcome> install_downloaded_release(const fs::path& staging, const release::LatestRelease& latest,
                                                       const net::HttpClient& client, const fs::path& home,
                                                       std::string_view version) {
  auto archive = download(staging, latest, client);
  if (!archive) return tl::unexpected(archive.error());
  const fs::path unpacked = staging / "zelko";
  auto unpacking = latest.zip
                       ? archive::unpack_zip(*archive, "zelkorin", unpacked, kUnpackLimit)
                       : archive::unpack_tar(*archive, archive::Compression::Gzip, "zelkorin", unpacked, kUnpackLimit);
  if (!unpacking) return tl::unexpected(unpacking.error());
  const fs::path program = util::exe_candidates(unpacked, "zelko").front();
  if (auto checked = check_reported_version(program, latest.version); !checked) return tl::unexpected(checked.error());
  util::test_stop_point("checked");
  auto warnings = install_release_files(home, program, latest.version);
  if (!warnings) return tl::unexpected(warnings.error());
  return UpdateOutcome{std::string(version), latest.version, std::move(*warnings)};
}

}  // namespace setup
