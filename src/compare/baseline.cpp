#include "compare/baseline.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "compare/comparable.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace compare {
namespace {

namespace fs = std::filesystem;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// The text before the first "." of `schema_version`; empty when it is no text.
std::string schema_major(const boost::json::value& document) {
  const auto* version = util::json_member(document, "schema_version");
  if (!version || !version->is_string()) return {};
  std::string_view text = version->get_string();
  return std::string(text.substr(0, text.find('.')));
}

std::string_view record_major() { return kRecordSchema.substr(0, kRecordSchema.find('.')); }

}  // namespace

util::Result<void> check_baseline_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || !std::all_of(name.begin(), name.end(), name_char))
    return util::fail(
        util::ErrorKind::Invalid,
        fmt::format("invalid baseline name {}: use letters, digits, `-`, `_` and `.`", util::quote_text(name)));
  return {};
}

fs::path baselines_dir(const fs::path& workspace_root) { return workspace_root / ".zelko" / "baselines"; }

util::Result<boost::json::value> load_baseline(const fs::path& workspace_root, std::string_view name) {
  if (auto valid = check_baseline_name(name); !valid) return tl::unexpected(valid.error());
  fs::path path = baselines_dir(workspace_root) / (std::string(name) + ".json");
  auto document = util::read_json_file(path);
  if (!document)
    return util::fail(
        util::ErrorKind::Io,
        fmt::format("baseline `{}` not found or unreadable at {} (create it with `zelko baseline set {}`)", name,
                    util::os_to_string_lossy(path), name));
  if (schema_major(*document) != record_major()) {
    const auto* version = util::json_member(*document, "schema_version");
    return util::fail(util::ErrorKind::Invalid,
                      fmt::format("baseline `{}` uses schema {} but this Zelkorin reads {}", name,
                                  util::json_compact(version ? *version : boost::json::value(nullptr)), kRecordSchema));
  }
  return std::move(*document);
}

util::Result<fs::path> save_baseline(const fs::path& workspace_root, std::string_view name,
                                     const boost::json::object& record, std::uint64_t now_ns) {
  if (auto valid = check_baseline_name(name); !valid) return tl::unexpected(valid.error());
  boost::json::object copy = record;
  boost::json::object mark;
  mark["name"] = name;
  mark["promoted_at"] = util::format_rfc3339_ns(now_ns);
  const auto* from = copy.if_contains("id");
  mark["from"] = from ? *from : boost::json::value(nullptr);
  // Assigning keeps a member's place; a new one goes last.
  copy["baseline"] = std::move(mark);
  copy["label"] = "baseline " + std::string(name);
  fs::path path = baselines_dir(workspace_root) / (std::string(name) + ".json");
  if (auto written = util::write_json_durable(path, copy); !written)
    return util::fail(util::ErrorKind::Io,
                      fmt::format("could not write baseline {}: {}", util::os_to_string_lossy(path),
                                  util::error_text(written.error())));
  return path;
}

std::vector<std::string> list_baselines(const fs::path& workspace_root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(baselines_dir(workspace_root), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A name that is not UTF-8 could not be named on a command line anyway.
    std::string file = it->path().filename().string();
    if (file.ends_with(".json") && util::to_valid_utf8(file) == file) names.push_back(file.substr(0, file.size() - 5));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace compare
