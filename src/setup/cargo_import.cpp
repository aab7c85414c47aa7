#include "setup/cargo_import.hpp"

#include <array>
#include <sstream>

#include <fmt/format.h>

#include "platform/file_io.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/toml.hpp"

namespace setup {

namespace {

// The tables that say where crates come from; every other key is the user's
// way of building, which the program's builds do not take.
constexpr std::array<std::string_view, 5> kImportedKeys = {"net", "http", "source", "registry", "registries"};

std::optional<fs::path> first_regular(const fs::path& dir, std::string_view a, std::string_view b) {
  for (auto name : {a, b})
    if (util::names_regular_file(dir / name)) return dir / name;
  return std::nullopt;
}

// Imported files are no more readable than the files they come from; one
// that can no longer be looked at is copied for its owner alone.
std::uint32_t permissions_of_copy(const fs::path& source) {
  auto stat = util::stat_file(source);
  return stat ? util::copy_permissions_at_most(stat->permissions) : 0600;
}

std::optional<fs::path> source_dir(const fs::path& cargo_home, const UserEnvironment& user) {
  if (user.cargo_home && *user.cargo_home != cargo_home) return *user.cargo_home;
  if (!user.home) return std::nullopt;
  return *user.home / ".cargo";
}

util::Result<void> import_credentials(const fs::path& source, const fs::path& cargo_home, CargoImport& out) {
  auto file = first_regular(source, "credentials.toml", "credentials");
  if (!file) return {};
  fs::path ours = cargo_home / "credentials.toml";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(ours, ec))) {
    out.not_imported.push_back(
        fmt::format("{} (Zelkorin's Cargo home has credentials already)", util::os_to_string_lossy(*file)));
    return {};
  }
  auto bytes = platform::read_file(*file);
  if (!bytes)
    return util::fail(
        fmt::format("cannot read {}: {}", util::os_to_string_lossy(*file), util::error_text(bytes.error())));
  // Credentials are for their owner alone, whatever the source allows.
  if (auto written = write_imported_file(ours, *bytes, 0600); !written) return written;
  out.imported.emplace_back("credentials");
  return {};
}

util::Result<void> import_config(const fs::path& source, const fs::path& cargo_home, CargoImport& out) {
  auto file = first_regular(source, "config.toml", "config");
  if (!file) return {};
  std::string label = util::os_to_string_lossy(*file);
  auto text = util::read_text_file(*file, label);
  if (!text) return tl::unexpected(text.error());
  if (!*text) return {};
  auto document = util::parse_toml(**text, label);
  if (!document) {
    std::string message = document.error().message;
    std::string prefix = fmt::format("invalid TOML in {}: ", label);
    if (message.starts_with(prefix))
      message = fmt::format("{} is not valid TOML: {}", label, message.substr(prefix.size()));
    return util::fail(std::move(message));
  }
  // toml++ keeps a table's keys in byte order, the order they are walked in.
  toml::table taken;
  std::vector<std::string> taken_names;
  for (const auto& [key, value] : *document) {
    std::string name(key.str());
    if (std::find(kImportedKeys.begin(), kImportedKeys.end(), name) == kImportedKeys.end()) {
      out.not_imported.push_back(fmt::format("[{}]", name));
      continue;
    }
    taken.insert(key, value);
    taken_names.push_back(fmt::format("[{}]", name));
  }
  if (taken.empty()) return {};
  fs::path ours = cargo_home / "config.toml";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(ours, ec))) {
    out.not_imported.insert(out.not_imported.end(), taken_names.begin(), taken_names.end());
    return {};
  }
  std::ostringstream serialised;
  serialised << fmt::format("# Imported by `zelko setup` from {} (where crates come from).\n", label)
             << "# This is the Cargo configuration of every build Zelkorin runs.\n\n"
             << toml::toml_formatter(taken) << "\n";
  // The tables taken hold registry tokens and proxy passwords too.
  if (auto written = write_imported_file(ours, serialised.str(), permissions_of_copy(*file)); !written) return written;
  out.imported.insert(out.imported.end(), taken_names.begin(), taken_names.end());
  return {};
}

}  // namespace

util::Result<void> write_imported_file(const fs::path& path, std::string_view bytes,
                                       std::uint32_t permissions_at_most) {
  // The bits are narrowed before a byte is written: no other user ever reads
  // a secret through a wider mode.
  auto written = util::write_file_atomic(path, bytes,
                                         util::WriteOptions{.flush = true, .permissions_at_most = permissions_at_most});
  if (!written)
    return util::fail(
        fmt::format("cannot write {}: {}", util::os_to_string_lossy(path), util::error_text(written.error())));
  return {};
}

util::Result<std::optional<CargoImport>> import_cargo_home(const fs::path& cargo_home, const UserEnvironment& user) {
  auto source = source_dir(cargo_home, user);
  std::error_code ec;
  if (!source || source->empty() || !fs::is_directory(*source, ec)) return std::optional<CargoImport>();
  fs::create_directories(cargo_home, ec);
  if (ec)
    return util::fail(fmt::format("cannot create {}: {}", util::os_to_string_lossy(cargo_home), util::error_text(ec)));
  CargoImport out{*source, {}, {}};
  if (auto credentials = import_credentials(*source, cargo_home, out); !credentials)
    return tl::unexpected(credentials.error());
  if (auto config = import_config(*source, cargo_home, out); !config) return tl::unexpected(config.error());
  return std::optional<CargoImport>(std::move(out));
}

}  // namespace setup
