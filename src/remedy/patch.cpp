#include "remedy/patch.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "remedy/diff.hpp"
#include "remedy/record.hpp"
#include "remedy/toml_edit.hpp"
#include "util/sha256.hpp"
#include "util/toml.hpp"

namespace remedy {
namespace {

namespace json = boost::json;

struct FileText {
  std::string text;
  bool missing = false;
};

// The file as UTF-8 text, or the reason it cannot be read.
util::Result<FileText> read_patched_file(const std::filesystem::path& path) {
  const std::string label = path.string();
  auto text = util::read_text_file(path, label);
  if (!text) {
    std::string reason = text.error().message;
    std::string prefix = fmt::format("cannot read {}: ", label);
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    return util::fail(std::move(reason));
  }
  if (!*text) return FileText{"", true};
  return FileText{std::move(**text), false};
}

json::value digest_or_null(const FileText& file) {
  return file.missing ? json::value(nullptr) : json::value(util::sha256_hex(file.text));
}

json::value text_or_null(const FileText& file) { return file.missing ? json::value(nullptr) : json::value(file.text); }

}  // namespace

PatchInstance workspace_config_patch(std::string workload, std::string value, std::string summary) {
  PatchInstance instance;
  instance.file = ".zelko/config.toml";
  instance.edit = [workload = std::move(workload), value = std::move(value)](std::string_view text) {
    return set_toml_key(text, "incremental", workload, value);
  };
  instance.klass = "safe";
  instance.summary = std::move(summary);
  instance.applicable = true;
  instance.apply_note = "can be applied with `zelko fix --apply <id>`";
  return instance;
}

PatchInstance cargo_toml_debuginfo_patch() {
  PatchInstance instance;
  instance.file = "Cargo.toml";
  instance.edit = [](std::string_view text) -> util::Result<std::string> {
    auto first = set_toml_key(text, "profile.dev", "debug", "\"line-tables-only\"");
    if (!first) return first;
    return set_toml_key(*first, "profile.dev.package.\"*\"", "debug", "false");
  };
  instance.klass = "review_required";
  instance.summary = "line tables only for workspace crates, no debug info for dependencies, in the dev profile";
  instance.applicable = false;
  instance.apply_note =
      "review required: apply the diff yourself (for example `zelko fix --dry-run --patch | git apply`) after "
      "reviewing it";
  return instance;
}

json::value patch_preview(const store::Recommendation& recommendation, const std::filesystem::path& workspace_root,
                          const PatchInstance& instance) {
  const auto path = workspace_root / instance.file;
  auto file = read_patched_file(path);
  if (!file)
    return guidance_record(recommendation, fmt::format("{} could not be read: {}", path.string(), file.error()));
  auto edited = instance.edit(file->text);
  if (!edited) return guidance_record(recommendation, fmt::format("no automatic patch: {}", edited.error()));
  auto diff = unified_diff(file->text, *edited, instance.file);
  if (!diff) return guidance_record(recommendation, fmt::format("no automatic patch: {}", diff.error()));

  json::object record;
  if (diff->empty()) {
    record["id"] = nullptr;
    record["recommendation"] = recommendation.id;
    record["class"] = instance.klass;
    record["state"] = "not-needed";
    record["file"] = instance.file;
    record["summary"] = fmt::format("{}: the file already has this setting", instance.summary);
    return record;
  }
  const std::string diff_sha = util::sha256_hex(*diff);
  record["id"] = "rem-" + diff_sha.substr(0, 12);
  record["recommendation"] = recommendation.id;
  record["class"] = instance.klass;
  record["state"] = "previewed";
  record["file"] = instance.file;
  record["summary"] = instance.summary;
  record["preimage_sha256"] = digest_or_null(*file);
  record["preimage_content"] = text_or_null(*file);
  record["postimage_sha256"] = util::sha256_hex(*edited);
  record["postimage_content"] = *edited;
  record["diff"] = *diff;
  record["diff_sha256"] = diff_sha;
  record["rollback"] = {{"method", "restore the recorded preimage (or remove the file if it did not exist)"},
                        {"command", nullptr}};
  record["verification"] = recommendation.verification;
  record["applicable"] = instance.applicable;
  record["apply_note"] = instance.apply_note;
  return record;
}

}  // namespace remedy
