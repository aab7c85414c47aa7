#include "discover/vcs.hpp"

#include "discover/snapshot.hpp"
#include "proc.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace discover {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kObserved = "at analysis time";

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\f' || text.back() == '\v'))
    text.remove_suffix(1);
  return text;
}

boost::json::object snapshot_record(const fs::path& dir, const std::vector<fs::path>& leave_out) {
  SnapshotDigest snapshot = workspace_snapshot_digest(dir, leave_out);
  boost::json::object record;
  record["vcs"] = nullptr;
  record["revision"] = nullptr;
  record["dirty"] = nullptr;
  record["snapshot_digest"] = snapshot.digest;
  record["snapshot_files"] = snapshot.files;
  record["observed"] = kObserved;
  record["unavailable"] = {{"revision", "not a git repository"},
                           {"dirty", "no VCS; compare snapshot_digest between runs instead"}};
  return record;
}

}  // namespace

std::optional<std::string> run_git(const fs::path& dir, const std::vector<std::string>& args) {
  platform::Command command("git", {"-C", dir.string()});
  for (const auto& arg : args) command.arg(arg);
  command.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
  auto output = proc::run_captured(std::move(command));
  if (!output || !output->status.success()) return std::nullopt;
  return std::string(trim_end(util::to_valid_utf8(output->out)));
}

boost::json::object vcs_fingerprint(const fs::path& dir, const std::vector<fs::path>& leave_out) {
  auto revision = run_git(dir, {"rev-parse", "HEAD"});
  if (!revision) return snapshot_record(dir, leave_out);
  auto status = run_git(dir, {"status", "--porcelain"});
  auto common_dir = run_git(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});

  boost::json::object record;
  record["vcs"] = "git";
  record["revision"] = *revision;
  if (status) {
    record["dirty"] = !status->empty();
    record["dirty_files"] = static_cast<std::uint64_t>(util::split_lines(*status).size());
  } else {
    record["dirty"] = nullptr;
    record["dirty_files"] = nullptr;
  }
  auto branch = run_git(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (branch && *branch != "HEAD")
    record["branch"] = *branch;
  else
    record["branch"] = nullptr;
  if (common_dir)
    record["repository_id"] = util::sha256_hex(*common_dir).substr(0, 16);
  else
    record["repository_id"] = nullptr;
  record["observed"] = kObserved;
  return record;
}

}  // namespace discover
