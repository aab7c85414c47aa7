// The install command: `install` (one package after another), `install
// --list` and `uninstall`, each holding the install record's lock for its
// whole run, builds included, so that two commands take turns.

#include <fmt/format.h>

#include "install/install.hpp"
#include "install/options.hpp"
#include "install/package.hpp"
#include "install/record.hpp"
#include "ui/engine_report.hpp"
#include "ui/ui.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"
#include "util/redact.hpp"

namespace install {
namespace {

// Puts ", " between items; an empty list gives "".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Prints each package recorded under this root as "name vVERSION (source)", followed by each of
// its string bins indented four spaces; a record with no entry for the root prints nothing and
// still returns 0.
int list_installed(const boost::json::value& record, const fs::path& root) {
  const auto* roots = util::json_member(record, "roots");
  // Roots are keyed by the root path's lossy string, the same key that uninstall builds.
  const auto* in_root = roots ? util::json_member(*roots, util::os_to_string_lossy(root)) : nullptr;
  if (!in_root || !in_root->is_object()) return 0;
  std::string text;
  for (const auto& [name, entry] : in_root->get_object()) {
    const auto* source = util::json_member(entry, "source");
    // An entry written before sources were redacted may still hold a password.
    std::string display = source ? util::redact_userinfo(util::json_str_field(*source, "display")) : "";
    text += fmt::format("{} v{} ({}):\n", std::string_view(name), util::json_str_field(entry, "version"), display);
    if (const auto* bins = util::json_member(entry, "bins"); bins && bins->is_array())
      for (const auto& bin : bins->get_array())
        if (bin.is_string()) text += fmt::format("    {}\n", std::string_view(bin.get_string()));
  }
  ui::write_locked(ui::StdStream::Out, text);
  return 0;
}

util::Result<int> install(const Context& context, const std::vector<std::string>& args) {
  auto options = parse_install_options(args);
  if (!options) return util::fail(options.error());
  auto root = install_root(options->root, context.cwd, context.layout.home, context.env);
  if (!root) return util::fail(root.error());
  // --list only reads the record and builds nothing.
  if (options->list) {
    auto record = read_install_record(context.layout.home);
    if (!record) return util::fail(record.error());
    return list_installed(record->value, *root);
  }
  std::vector<PackageArg> packages = options->packages;
  // With no package named, one empty PackageArg is used, so a bare `install` still makes one
  // install_package call.
  if (packages.empty()) packages.push_back({});
  // Interrupted: the build has shown why; the process ends as the signal asked.
  auto interrupted = [&]() -> std::optional<int> {
    if (!context.cancelled_by) return std::nullopt;
    return 128 + *context.cancelled_by;
  };
  if (packages.size() == 1) {
    auto installed = install_package(context, *options, packages[0], *root);
    // Checked before the result, so an interrupted build ends the command even when
    // install_package also returned an error.
    if (auto code = interrupted()) return *code;
    if (!installed) return util::fail(installed.error());
    return 0;
  }
  auto progress = ui::progress_new();
  std::vector<std::string> failed;
  // With several packages, each failure gets its own finished progress line and the loop goes on;
  // only an interruption stops it early.
  for (const auto& package : packages) {
    auto installed = install_package(context, *options, package, *root);
    if (auto code = interrupted()) return *code;
    if (installed) continue;
    std::string shown = package.name.empty() ? "the package" : package.name;
    auto failure = ui::progress_new();
    ui::progress_finish(failure, false, fmt::format("{}: {}", shown, installed.error().message));
    failed.push_back(shown);
  }
  // For example, three packages with "foo" failing give "Installed 2 of 3, failed: foo", finished
  // as unsuccessful.
  ui::progress_finish(progress, failed.empty(),
                      fmt::format("Installed {} of {}{}", packages.size() - failed.size(), packages.size(),
                                  failed.empty() ? "" : ", failed: " + joined(failed)));
  return failed.empty() ? 0 : 101;
}

util::Result<int> uninstall(const Context& context, const std::vector<std::string>& args) {
  auto options = parse_uninstall_options(args);
  if (!options) return util::fail(options.error());
  auto root = install_root(options->root, context.cwd, context.layout.home, context.env);
  if (!root) return util::fail(root.error());
  auto record = read_install_record(context.layout.home);
  if (!record) return util::fail(record.error());
  const std::string root_key = util::os_to_string_lossy(*root);
  const fs::path bin_dir = *root / "bin";
  const std::string shown_bin = util::display_home_relative(bin_dir, context.env);
  for (const auto& name : options->packages) {
    // The path into the record is looked up afresh for each package, because an earlier package's
    // remove_entry may have changed the root's object.
    auto* roots = record->value.as_object().if_contains("roots");
    auto* in_root = roots && roots->is_object() ? roots->get_object().if_contains(root_key) : nullptr;
    auto* entry = in_root && in_root->is_object() ? in_root->get_object().if_contains(name) : nullptr;
    auto* bins = entry && entry->is_object() ? entry->get_object().if_contains("bins") : nullptr;
    // A missing or wrongly typed level anywhere on the path counts as not installed.
    if (!bins || !bins->is_array()) return util::fail(fmt::format("{} is not installed in {}", name, root_key));
    std::vector<std::string> recorded;
    for (const auto& bin : bins->get_array())
      if (bin.is_string()) recorded.emplace_back(bin.get_string());
    // Every --bin asked for must be in the recorded list before any of this package's files is
    // removed.
    for (const auto& asked : options->bins)
      if (std::find(recorded.begin(), recorded.end(), asked) == recorded.end())
        return util::fail(fmt::format("{} has no binary `{}`", name, asked));
    std::vector<std::string> removed, remaining;
    for (const auto& bin : recorded) {
      // With no --bin, every recorded binary is removed.
      const bool asked =
          options->bins.empty() || std::find(options->bins.begin(), options->bins.end(), bin) != options->bins.end();
      (asked ? removed : remaining).push_back(bin);
    }
    std::optional<std::string> target;
    // The recorded target, when it is a string, goes to binary_file_name to form the file's name.
    if (const auto* value = util::json_member(*entry, "target"); value && value->is_string())
      target = std::string(value->get_string());
    for (const auto& bin : removed) {
      fs::path file = bin_dir / binary_file_name(bin, target);
      std::error_code ec;
      fs::remove(file, ec);
      // A file that is already gone counts as removed; any other error returns before the record
      // is written.
      if (ec && ec != std::errc::no_such_file_or_directory)
        return util::fail(fmt::format("cannot remove {}: {}", util::os_to_string_lossy(file), io_error_text(ec)));
    }
    std::string described = fmt::format("{} {}", name, util::json_str_field(*entry, "version"));
    auto progress = ui::progress_new();
    // If some binaries stay, the entry is kept with only those in its bins; otherwise the whole
    // entry is dropped from the root.
    if (!remaining.empty()) {
      boost::json::array kept;
      for (const auto& bin : remaining) kept.emplace_back(bin);
      *bins = std::move(kept);
      ui::progress_ok_line(progress, fmt::format("Removed {} of {} from {}; {} stays", joined(removed), described,
                                                 shown_bin, joined(remaining)));
    } else {
      remove_entry(in_root->get_object(), name);
      ui::progress_ok_line(progress,
                           fmt::format("Uninstalled {}: {} removed from {}", described, joined(removed), shown_bin));
    }
  }
  // The record is written once, after every package is handled; any failure above returns before
  // this.
  if (auto written = write_install_record(context.layout.home, *record); !written) return util::fail(written.error());
  return 0;
}

}  // namespace

util::Result<int> run_install_command(const Context& context, const std::vector<std::string>& argv) {
  // Arguments follow the subcommand; with no subcommand index, first is argv.size() + 1, and the
  // min below clamps it so args is empty.
  std::size_t first = context.invocation.subcommand_index.value_or(argv.size()) + 1;
  std::vector<std::string> args(argv.begin() + static_cast<std::ptrdiff_t>(std::min(first, argv.size())), argv.end());
  // The lock lives until this function returns, so the whole install or uninstall, builds
  // included, runs under it.
  auto lock = util::lock_exclusive(install_lock_path(context.layout.home));
  if (!lock) return util::fail(fmt::format("cannot lock the install record: {}", io_error_text(lock.error())));
  if (context.invocation.subcommand == "uninstall") return uninstall(context, args);
  return install(context, args);
}

util::Result<fs::path> install_root(const std::optional<fs::path>& root, const fs::path& cwd, const fs::path& home) {
  // The overload that reads the process's own environment.
  return install_root(root, cwd, home, util::process_environment());
}

util::Result<fs::path> install_root(const std::optional<fs::path>& root, const fs::path& cwd, const fs::path& home,
                                    const util::Environment& env) {
  // A relative --root is taken from cwd; an absolute one replaces cwd when the paths are joined.
  if (root) return cwd / *root;
  // A non-empty CARGO_INSTALL_ROOT without --root is an error rather than being silently ignored.
  if (env.nonempty("CARGO_INSTALL_ROOT"))
    return util::fail(
        "CARGO_INSTALL_ROOT is set; Zelkorin installs into its own bin (~/.zelko/bin) unless --root "
        "says otherwise");
  return home;
}

util::Result<engine::Engine> open_engine(const Context& context, const fs::path& dir, bool for_build) {
  std::vector<std::string> words;
  // The words form a short Cargo command line such as "+nightly build", scanned so that
  // engine_for_dir chooses the engine as it would for that command.
  if (context.invocation.toolchain_override) words.push_back("+" + *context.invocation.toolchain_override);
  if (for_build) words.push_back("build");
  // The report is local and dropped, so nothing of how the engine was chosen is shown.
  ui::EngineReport report;
  auto engine = engine::engine_for_dir(context.layout, context.env, resolve::scan_cargo_args(words), dir,
                                       context.settings, report);
  if (!engine) return util::fail(engine.error());
  return engine;
}

std::string io_error_text(const std::error_code& ec) { return util::error_text(ec); }

std::string cannot_lock_text(const fs::path& path, const std::error_code& ec) {
  return fmt::format("cannot lock {}: {}", util::os_to_string_lossy(path), io_error_text(ec));
}

}  // namespace install
