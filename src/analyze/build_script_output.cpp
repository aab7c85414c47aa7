#include "analyze/build_script_output.hpp"

#include <boost/json/array.hpp>

#include "inventory/measure.hpp"
#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "util/paths.hpp"

namespace analyze {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDurationEvidence =
    "mtime(stderr | root-output) - mtime(invoked.timestamp), as written by Cargo around the script's execution";
constexpr std::uint64_t kSecondNs = 1'000'000'000;
constexpr std::size_t kRerunSample = 10;

struct Directives {
  std::uint64_t rerun_if_changed = 0;
  boost::json::array changed_sample;
  boost::json::array env_changed;
  std::uint64_t link = 0;
  std::uint64_t other = 0;
};

void count_directive(Directives& out, std::string_view rest) {
  std::size_t eq = rest.find('=');
  std::string_view key = rest.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view() : rest.substr(eq + 1);
  if (key == "rerun-if-changed") {
    if (out.changed_sample.size() < kRerunSample) out.changed_sample.emplace_back(value);
    ++out.rerun_if_changed;
  } else if (key == "rerun-if-env-changed") {
    out.env_changed.emplace_back(value);
  } else if (key.size() >= 10 && key.starts_with("rustc-link")) {
    ++out.link;
  } else {
    ++out.other;
  }
}

Directives scan_directives(std::string_view output) {
  Directives out;
  while (!output.empty()) {
    std::size_t newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("cargo::"))
      count_directive(out, line.substr(7));
    else if (line.starts_with("cargo:"))
      count_directive(out, line.substr(6));
  }
  return out;
}

// Stamps written with a file system's whole-second times may lie up to a
// second outside the session although the script ran in it.
bool within_session(std::uint64_t stamp, std::uint64_t start, std::uint64_t end) {
  std::uint64_t tolerance = stamp % kSecondNs == 0 ? kSecondNs : 0;
  std::uint64_t low = start > tolerance ? start - tolerance : 0;
  std::uint64_t high = end > UINT64_MAX - tolerance ? UINT64_MAX : end + tolerance;
  return stamp >= low && stamp <= high;
}

std::optional<std::uint64_t> end_time(const fs::path& run_dir) {
  auto stderr_stat = platform::stat_path(run_dir / "stderr", true);
  if (stderr_stat) return latest_mtime(run_dir, {"root-output"}, stderr_stat->mtime_ns);
  if (auto root_output = platform::stat_path(run_dir / "root-output", true)) return root_output->mtime_ns;
  // An existing file whose time cannot be read counts with time 0.
  std::error_code ec;
  if (fs::exists(run_dir / "stderr", ec) || fs::exists(run_dir / "root-output", ec)) return 0;
  return std::nullopt;
}

}  // namespace

std::uint64_t latest_mtime(const fs::path& dir, const std::vector<std::string_view>& names, std::uint64_t start_ns) {
  std::uint64_t latest = start_ns;
  for (auto name : names)
    if (auto st = platform::stat_path(dir / name, true)) latest = std::max(latest, st->mtime_ns);
  return latest;
}

std::optional<boost::json::object> build_script_output(const inventory::BuildScriptPaths& paths,
                                                       std::string_view out_dir, std::uint64_t session_start_ns,
                                                       std::uint64_t session_end_ns) {
  auto stamp = platform::stat_path(paths.run_dir / "invoked.timestamp", true);
  if (!stamp) return std::nullopt;
  std::uint64_t start = stamp->mtime_ns;
  std::optional<std::uint64_t> end = end_time(paths.run_dir);
  auto output = platform::read_file(paths.output_file);
  Directives directives = scan_directives(output ? std::string_view(*output) : std::string_view());
  bool in_session = within_session(start, session_start_ns, session_end_ns);

  boost::json::object record;
  record["run_dir"] = util::os_to_string_lossy(paths.run_dir);
  record["ran_in_session"] = in_session;
  record["started_wall_ns"] = start;
  if (in_session && end && *end > start)
    record["duration_ns"] = *end - start;
  else
    record["duration_ns"] = nullptr;
  record["duration_evidence"] = kDurationEvidence;
  record["has_rerun_directives"] = directives.rerun_if_changed > 0 || !directives.env_changed.empty();
  record["rerun_if_changed"] = directives.rerun_if_changed;
  record["rerun_if_changed_sample"] = std::move(directives.changed_sample);
  record["rerun_if_env_changed"] = std::move(directives.env_changed);
  record["link_directives"] = directives.link;
  record["other_directives"] = directives.other;
  auto tree = inventory::measure_tree(fs::path(out_dir), "build-script-output");
  const boost::json::value* allocated = tree ? tree->if_contains("allocated_bytes") : nullptr;
  if (allocated && allocated->is_uint64())
    record["generated_output_bytes"] = allocated->get_uint64();
  else
    record["generated_output_bytes"] = nullptr;
  return record;
}

}  // namespace analyze
