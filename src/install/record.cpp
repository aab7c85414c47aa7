#include "install/record.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "ui/ui.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/redact.hpp"
#include "util/time.hpp"

namespace install {
namespace {

boost::json::value fresh_record() { return boost::json::object{{"format", 1}, {"roots", boost::json::object()}}; }

bool is_integer_one(const boost::json::value* format) {
  if (!format) return false;
  if (format->is_int64()) return format->get_int64() == 1;
  if (format->is_uint64()) return format->get_uint64() == 1;
  return false;
}

// Keeps a record that could not be used beside the fresh one.
void set_aside(const fs::path& path, const std::string& why) {
  fs::path aside = path;
  aside += fmt::format(".damaged-{}", util::now_unix_ns());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    ui::print_status(StatusLevel::Warn,
                     fmt::format("{} {}; it could not be kept aside ({}) and a fresh record replaces it",
                                 util::os_to_string_lossy(path), why, util::error_text(ec)));
    return;
  }
  if (!ec)
    ui::print_status(StatusLevel::Warn,
                     fmt::format("{} {}; it is kept as {} and a fresh record replaces it",
                                 util::os_to_string_lossy(path), why, util::os_to_string_lossy(aside)));
}

}  // namespace

fs::path install_record_path(const fs::path& home) { return home / "installs.json"; }
fs::path install_lock_path(const fs::path& home) { return home / "installs.lock"; }

util::Result<InstallRecord> read_install_record(const fs::path& home) {
  fs::path path = install_record_path(home);
  InstallRecord record{fresh_record(), std::nullopt};
  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return record;
    return util::fail(
        fmt::format("cannot read {}: {}", util::os_to_string_lossy(path), util::error_text(bytes.error())));
  }
  auto value = util::parse_json(*bytes);
  if (!value) {
    record.damaged = fmt::format("is not JSON ({})", value.error().message);
  } else if (!is_integer_one(util::json_member(*value, "format"))) {
    const auto* format = util::json_member(*value, "format");
    record.damaged = fmt::format("is not an install record of format 1 (its format is {})",
                                 format ? util::json_compact(*format) : "missing");
  } else {
    record.value = std::move(*value);
  }
  return record;
}

util::Result<void> write_install_record(const fs::path& home, const InstallRecord& record) {
  fs::path path = install_record_path(home);
  if (record.damaged) set_aside(path, *record.damaged);
  auto written = util::write_json_durable(path, record.value);
  if (!written) return util::fail(fmt::format("cannot record the install: {}", util::error_text(written.error())));
  return {};
}

boost::json::object recorded_source(const boost::json::object& source) {
  boost::json::object out = source;
  for (auto& member : out)
    if (member.value().is_string()) member.value() = util::redact_userinfo(member.value().get_string());
  return out;
}

bool same_source(const boost::json::value& recorded, const boost::json::object& source) {
  return recorded.is_object() && recorded_source(recorded.get_object()) == recorded_source(source);
}

const boost::json::value* package_entry(const boost::json::value& record, std::string_view root,
                                        std::string_view package) {
  const auto* roots = util::json_member(record, "roots");
  const auto* in_root = roots ? util::json_member(*roots, root) : nullptr;
  return in_root ? util::json_member(*in_root, package) : nullptr;
}

std::vector<std::pair<std::string, std::string>> bin_owners(const boost::json::value& record, std::string_view root) {
  std::vector<std::pair<std::string, std::string>> owners;
  const auto* roots = util::json_member(record, "roots");
  const auto* in_root = roots ? util::json_member(*roots, root) : nullptr;
  if (!in_root || !in_root->is_object()) return owners;
  for (const auto& [package, entry] : in_root->get_object()) {
    const auto* bins = util::json_member(entry, "bins");
    if (!bins || !bins->is_array()) continue;
    for (const auto& bin : bins->get_array())
      if (bin.is_string()) owners.emplace_back(std::string(bin.get_string()), std::string(package));
  }
  return owners;
}

util::Result<void> record_install(boost::json::value& record, std::string_view root, std::string_view package,
                                  boost::json::object entry) {
  auto* roots = record.is_object() ? record.get_object().if_contains("roots") : nullptr;
  if (!roots || !roots->is_object()) return util::fail("the install record has no roots");
  auto& in_root = roots->get_object()[root];
  if (!in_root.is_object()) in_root = boost::json::object();
  std::vector<std::string> taken;
  if (const auto* bins = entry.if_contains("bins"); bins && bins->is_array())
    for (const auto& bin : bins->get_array())
      if (bin.is_string()) taken.emplace_back(bin.get_string());
  for (auto& [name, other] : in_root.get_object()) {
    auto* bins = other.is_object() ? other.get_object().if_contains("bins") : nullptr;
    if (!bins || !bins->is_array()) continue;
    auto& items = bins->get_array();
    boost::json::array kept;
    for (auto& item : items)
      if (!item.is_string() || std::find(taken.begin(), taken.end(), item.get_string()) == taken.end())
        kept.push_back(std::move(item));
    items = std::move(kept);
  }
  in_root.get_object()[package] = std::move(entry);
  return {};
}

void remove_entry(boost::json::object& root, std::string_view package) {
  if (!root.contains(package)) return;
  boost::json::object rebuilt;
  auto last = std::prev(root.end());
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (it == last) break;
    if (it->key() == package)
      rebuilt[last->key()] = std::move(last->value());
    else
      rebuilt[it->key()] = std::move(it->value());
  }
  root = std::move(rebuilt);
}

fs::path lock_file_path(const fs::path& path) {
  fs::path name = path.filename();
  return path.parent_path() / (util::os_to_string_lossy(name) + ".lock");
}

}  // namespace install
