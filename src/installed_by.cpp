#include "installed_by.hpp"

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "platform/machine.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"

namespace install {

namespace fs = std::filesystem;

namespace {

// The text of a member that must hold something other than white space.
std::optional<std::string> filled_text(const boost::json::value& record, std::string_view name) {
  auto text = util::json_string(record, name);
  if (!text) return std::nullopt;
  for (std::size_t i = 0; i < text->size();) {
    auto point = util::decode_utf8_at(*text, i);
    if (!util::is_unicode_space(point.value)) return std::move(*text);
    i += point.length;
  }
  return std::nullopt;
}

}  // namespace

util::Result<std::optional<InstalledBy>> read_installed_by(const fs::path& program) {
  fs::path canonical = util::canonical_or_given(program);
  fs::path path = canonical.parent_path() / kInstalledByFile;
  std::string shown = util::os_to_string_lossy(path);
  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<InstalledBy>();
    return util::fail(fmt::format("cannot read {}, which says how Zelkorin was installed: {}", shown,
                                  util::error_text(bytes.error())));
  }
  auto invalid = [&](std::string reason) {
    return util::fail(
        fmt::format("{} does not say how Zelkorin was installed: {}; reinstall the package", shown, reason));
  };
  auto record = util::parse_json(*bytes);
  if (!record) return invalid(fmt::format("it is not JSON ({})", record.error().message));
  if (!util::json_number_is(*record, "format", 1)) {
    const auto* format = util::json_member(*record, "format");
    return invalid(fmt::format("its format is {}, not 1", format ? util::json_compact(*format) : "null"));
  }
  InstalledBy found;
  std::string program_text;
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"manager", &found.manager},
                           {"program", &program_text},
                           {"update", &found.update},
                           {"uninstall", &found.uninstall}}) {
    auto text = filled_text(*record, name);
    if (!text) return invalid(fmt::format("`{}` is missing", name));
    *out = std::move(*text);
  }
  found.program = fs::path(program_text);
  if (!found.program.is_absolute()) return invalid(fmt::format("`program` {} is not an absolute path", program_text));
  if (util::canonical_or_given(found.program) != canonical)
    return invalid(fmt::format("it names {}, which is not the binary beside it ({})", program_text,
                               util::os_to_string_lossy(canonical)));
  // No package manager installs the program on this system: a record that
  // claims one was put there by hand or by a foreign package, and the
  // program's own files are not the manager's to keep.
  return util::fail(
      fmt::format("{} says {} installed Zelkorin, and no package manager installs it on {}; install it "
                  "from its archive",
                  shown, found.manager, platform::os_display_name()));
}

}  // namespace install
