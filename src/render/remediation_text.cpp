#include "render/remediation_text.hpp"

#include <fmt/format.h>

#include "render/members.hpp"
#include "render/text_table.hpp"
#include "render/value_text.hpp"
#include "util/strings.hpp"

namespace render {

namespace json = boost::json;

namespace {

constexpr std::size_t kDigestPrefix = 12;

std::string patch_text(const std::vector<json::value>& records) {
  std::string text;
  for (const auto& record : records) text += member_text(record, "diff");
  return text;
}

void append_record(const json::value& record, std::string& out) {
  out += fmt::format("Remediation for {}  [{}, {}]\n", member_text(record, "recommendation"),
                     member_text(record, "class"), member_text(record, "state"));
  out += fmt::format("  {}\n", member_text(record, "summary"));
  if (const auto& diff = member(record, "diff"); diff.is_string()) {
    const auto& digest = member(record, "preimage_sha256");
    out += fmt::format("  id: {}   file: {}   preimage: {}\n", member_text(record, "id"), member_text(record, "file"),
                       digest.is_string() ? text_of(digest).substr(0, kDigestPrefix) : "(file does not exist)");
    for (auto line : util::split_lines(diff.get_string())) out += fmt::format("    {}\n", line);
    out += fmt::format("  {}\n", member_text(record, "apply_note"));
  }
  // A record with nothing to verify (a file that already has the setting)
  // shows no empty verify line.
  if (auto verification = member_text(record, "verification"); !verification.empty())
    out += fmt::format("  verify: {}\n", verification);
  out += "\n";
}

}  // namespace

std::string remediation_plan_text(const std::vector<json::value>& records, bool patch_only) {
  if (patch_only) return patch_text(records);
  std::string out;
  for (const auto& record : records) append_record(record, out);
  return out;
}

}  // namespace render
