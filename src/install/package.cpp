#include "install/package.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "install/record.hpp"
#include "install/source.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "ui/ui.hpp"
#include "util/home.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "util/scope_guard.hpp"
#include "util/time.hpp"

namespace install {
namespace {

constexpr std::string_view kOwnToolNames[] = {
    "cargo",     "zelko",      "rustc",       "rustdoc",      "rustfmt",       "rust-gdb",      "cargo-fmt",
    "rust-lldb", "cargo-miri", "rust-gdbgui", "cargo-clippy", "clippy-driver", "rust-analyzer", "zelko-rustc-wrapper"};

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

boost::json::value target_json(const InstallOptions& options) {
  return options.target ? boost::json::value(*options.target) : boost::json::value(nullptr);
}

bool text_equals(const boost::json::value* value, std::string_view text) {
  return value && value->is_string() && value->get_string() == text;
}

// The record says this very build is in the root, and its programs are there.
bool installed_already(const boost::json::value* entry, const ResolvedPackage& resolved,
                       const boost::json::object& features, const InstallOptions& options, const fs::path& bin_dir) {
  if (!entry) return false;
  if (!text_equals(util::json_member(*entry, "version"), resolved.version)) return false;
  const auto* source = util::json_member(*entry, "source");
  if (!source || !same_source(*source, resolved.source)) return false;
  const auto* recorded_features = util::json_member(*entry, "features");
  if (!recorded_features || *recorded_features != boost::json::value(features)) return false;
  if (!text_equals(util::json_member(*entry, "profile"), options.profile)) return false;
  const auto* target = util::json_member(*entry, "target");
  if (!target || *target != target_json(options)) return false;
  const auto* bins = util::json_member(*entry, "bins");
  if (!bins || !bins->is_array()) return false;
  for (const auto& bin : bins->get_array()) {
    if (!bin.is_string()) continue;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(bin_dir / binary_file_name(bin.get_string(), options.target), ec))) return false;
  }
  return true;
}

std::vector<std::string> cargo_build_args(const Context& context, const InstallOptions& options,
                                          const ResolvedPackage& resolved, const std::vector<TargetPair>& targets,
                                          bool locked) {
  std::vector<std::string> args;
  if (context.invocation.toolchain_override) args.push_back("+" + *context.invocation.toolchain_override);
  for (std::string arg : {std::string("build"), std::string("--manifest-path"),
                          (resolved.package_dir / "Cargo.toml").string(), std::string("--profile"), options.profile})
    args.push_back(std::move(arg));
  for (const auto& [kind, name] : targets) {
    args.push_back("--" + kind);
    args.push_back(name);
  }
  if (!options.features.empty()) {
    args.push_back("--features");
    args.push_back(joined(options.features, ","));
  }
  if (options.all_features) args.push_back("--all-features");
  if (options.no_default_features) args.push_back("--no-default-features");
  if (options.target) {
    args.push_back("--target");
    args.push_back(*options.target);
  }
  if (locked) args.push_back("--locked");
  args.insert(args.end(), options.passthrough.begin(), options.passthrough.end());
  return args;
}

// A registry or git package builds with the lock file it was published with
// only when --locked asks for it; otherwise Cargo resolves afresh.
util::Result<bool> prepare_lockfile(const ResolvedPackage& resolved, const InstallOptions& options,
                                    ui::Progress& progress) {
  if (!resolved.published_lock_dir) return options.locked;
  const fs::path& dir = *resolved.published_lock_dir;
  std::error_code ec;
  fs::remove(dir / "Cargo.lock", ec);
  if (ec)
    return util::fail(
        fmt::format("cannot remove {}: {}", util::os_to_string_lossy(dir / "Cargo.lock"), io_error_text(ec)));
  if (!options.locked) return false;
  if (!fs::exists(dir / kPublishedLock)) {
    ui::progress_note_line(progress, fmt::format("{} {} was published without a lockfile; --locked has nothing to "
                                                 "hold it to",
                                                 resolved.name, resolved.version));
    return false;
  }
  fs::copy_file(dir / kPublishedLock, dir / "Cargo.lock", fs::copy_options::overwrite_existing, ec);
  if (ec)
    return util::fail(fmt::format("cannot restore {}'s published lockfile: {}", resolved.name, io_error_text(ec)));
  return true;
}

// Puts one built program into the bin directory: never over Zelkorin's own
// tools, over a foreign file or another package's only with --force, and
// always by a rename, so the name never holds a partial file.
util::Result<void> copy_program(const InstallOptions& options, const std::string& package, const TargetPair& target,
                                const fs::path& out_dir, const fs::path& bin_dir,
                                const std::vector<std::pair<std::string, std::string>>& owners,
                                const util::Environment& env) {
  const auto& [kind, name] = target;
  std::string file = binary_file_name(name, options.target);
  std::string shown_bin = util::display_home_relative(bin_dir, env);
  if (is_own_tool_name(name))
    return util::fail(fmt::format("{} would replace Zelkorin's own `{}` in {}", package, name, shown_bin));
  fs::path destination = bin_dir / file;
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(destination, ec));
  if (exists && !options.force) {
    auto owner = std::find_if(owners.begin(), owners.end(), [&](const auto& pair) { return pair.first == name; });
    std::string shown = util::os_to_string_lossy(destination);
    if (owner == owners.end())
      return util::fail(fmt::format("{} exists and was not installed by Zelkorin; --force replaces it", shown));
    if (owner->second != package)
      return util::fail(fmt::format("{} is {}'s; --force replaces it", shown, owner->second));
  }
  fs::path source = kind == "example" ? out_dir / "examples" / file : out_dir / file;
  const auto pid = platform::current_pid();
  fs::path temporary = bin_dir / fmt::format(".{}.{}", file, pid);
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return util::fail(fmt::format("cannot copy {}: {}", util::os_to_string_lossy(source), io_error_text(ec)));
  }
  if (exists) {
    std::error_code ignored;
    fs::rename(destination, bin_dir / fmt::format(".{}.old.{}", file, pid), ignored);
  }
  fs::rename(temporary, destination, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return util::fail(fmt::format("cannot install {}: {}", util::os_to_string_lossy(destination), io_error_text(ec)));
  }
  return {};
}

// Everything one install learns about its package, filled in by the steps of
// `install_package` in their order.
struct Installation {
  const Context& context;
  const InstallOptions& options;
  const PackageArg& package;
  const fs::path& root;
  ui::Progress progress{};
  ResolvedPackage resolved{};
  std::string root_key{};  // the root as the install record names it
  fs::path bin_dir{};
  std::string shown_bin{};
  boost::json::object features{};
  std::optional<engine::Engine> engine{};
  std::vector<TargetPair> targets{};
  fs::path out_dir{};
  InstallRecord record{};
  std::vector<std::string> installed{};  // the programs copied so far
};

// From a path, a git repository or the registry, as the options say.
util::Result<void> resolve_package(Installation& job) {
  const Context& context = job.context;
  const InstallOptions& options = job.options;
  const PackageArg& package = job.package;
  ui::progress_update(job.progress, fmt::format("Resolving {}", package.name.empty() ? "the package" : package.name),
                      true);
  auto resolved = options.path  ? resolve_path_package(context, context.cwd / *options.path, package.name)
                  : options.git ? resolve_git_package(context, *options.git, options.git_ref, package.name)
                                : resolve_registry_package(context, package.name, package.version, options);
  if (!resolved) return util::fail(resolved.error());
  job.resolved = std::move(*resolved);
  job.root_key = util::os_to_string_lossy(job.root);
  job.bin_dir = job.root / "bin";
  job.shown_bin = util::display_home_relative(job.bin_dir, context.env);
  job.features = features_object(options);
  return {};
}

// The same build installed already ends the install, unless --force asks
// for it again.
util::Result<bool> installed_before(Installation& job) {
  if (job.options.force) return false;
  auto record = read_install_record(job.context.layout.home);
  if (!record) return util::fail(record.error());
  if (!installed_already(package_entry(record->value, job.root_key, job.resolved.name), job.resolved, job.features,
                         job.options, job.bin_dir))
    return false;
  ui::progress_finish(
      job.progress, true,
      fmt::format("{} {} is installed already (--force installs it again)", job.resolved.name, job.resolved.version));
  return true;
}

// The package as Cargo describes it, and the targets the options choose
// from it.
util::Result<void> choose_package_targets(Installation& job) {
  const ResolvedPackage& resolved = job.resolved;
  auto engine = open_engine(job.context, resolved.package_dir);
  if (!engine) return util::fail(engine.error());
  job.engine = std::move(*engine);
  auto metadata = package_metadata(*job.engine, resolved.package_dir / "Cargo.toml");
  if (!metadata) return util::fail(metadata.error());
  const boost::json::value* described = nullptr;
  if (const auto* packages = util::json_member(*metadata, "packages"); packages && packages->is_array())
    for (const auto& candidate : packages->get_array())
      if (text_equals(util::json_member(candidate, "name"), resolved.name)) {
        described = &candidate;
        break;
      }
  if (!described)
    return util::fail(
        fmt::format("{} has no package {}", util::os_to_string_lossy(resolved.package_dir), resolved.name));
  auto targets = choose_targets(job.options, *described, feature_set(job.options, *described));
  if (!targets) return util::fail(targets.error());
  job.targets = std::move(*targets);
  return {};
}

// One Cargo build of the chosen targets, then the directory its programs
// land in.
util::Result<void> build_package(Installation& job) {
  const Context& context = job.context;
  const InstallOptions& options = job.options;
  const ResolvedPackage& resolved = job.resolved;
  auto locked = prepare_lockfile(resolved, options, job.progress);
  if (!locked) return util::fail(locked.error());
  ui::progress_clear(job.progress);
  auto built =
      context.build({cargo_build_args(context, options, resolved, job.targets, *locked), resolved.package_dir});
  if (!built) return util::fail(built.error());
  if (built->cancelled_by) context.cancelled_by = built->cancelled_by;
  if (!built->status.success() || built->cancelled_by)
    return util::fail(fmt::format("{} {} did not build", resolved.name, resolved.version));

  if (!job.engine->target_dir) return util::fail("the package has no target directory");
  job.out_dir = job.engine->target_dir->path;
  if (options.target) job.out_dir /= *options.target;
  job.out_dir /= profile_dir(options.profile);
  return {};
}

// What was copied is recorded even when a later program fails, so that no
// program in the root is left without its owner.
util::Result<void> record_copied(Installation& job) {
  if (job.options.no_track || job.installed.empty()) return {};
  boost::json::array bins;
  for (const auto& bin : job.installed) bins.emplace_back(bin);
  boost::json::object entry{{"version", job.resolved.version},
                            {"source", recorded_source(job.resolved.source)},
                            {"features", job.features},
                            {"profile", job.options.profile},
                            {"target", target_json(job.options)},
                            {"bins", std::move(bins)},
                            {"toolchain", job.engine->toolchain.name},
                            {"installed_at", util::format_rfc3339_ns(util::now_unix_ns())}};
  if (auto recorded = record_install(job.record.value, job.root_key, job.resolved.name, std::move(entry)); !recorded)
    return recorded;
  return write_install_record(job.context.layout.home, job.record);
}

// The built programs into the bin directory, one by one, and into the
// install record.
util::Result<void> copy_programs(Installation& job) {
  std::error_code ec;
  fs::create_directories(job.bin_dir, ec);
  if (ec) return util::fail(fmt::format("cannot create {}: {}", job.shown_bin, io_error_text(ec)));
  auto record = read_install_record(job.context.layout.home);
  if (!record) return util::fail(record.error());
  job.record = std::move(*record);
  auto owners = bin_owners(job.record.value, job.root_key);
  for (const auto& target : job.targets) {
    if (auto copied =
            copy_program(job.options, job.resolved.name, target, job.out_dir, job.bin_dir, owners, job.context.env);
        !copied) {
      if (auto recorded = record_copied(job); !recorded)
        return util::fail(fmt::format("{}; {}", copied.error().message, recorded.error().message));
      return copied;
    }
    job.installed.push_back(target.second);
  }
  return record_copied(job);
}

}  // namespace

std::string binary_file_name(std::string_view name, const std::optional<std::string>& target) {
  if (!target) return std::string(name) + std::string(platform::exe_suffix());
  return std::string(name) + (target->find("windows") != std::string::npos ? ".exe" : "");
}

bool is_own_tool_name(std::string_view name) {
  return std::find(std::begin(kOwnToolNames), std::end(kOwnToolNames), name) != std::end(kOwnToolNames);
}

boost::json::object features_object(const InstallOptions& options) {
  std::vector<std::string> sorted = options.features;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  boost::json::array names;
  for (auto& name : sorted) names.emplace_back(name);
  return {{"features", std::move(names)}, {"all", options.all_features}, {"no_default", options.no_default_features}};
}

FeatureSet feature_set(const InstallOptions& options, const boost::json::value& package) {
  FeatureSet set(options.features.begin(), options.features.end());
  const auto* features = util::json_member(package, "features");
  if (!features || !features->is_object()) return set;
  if (options.all_features) {
    for (const auto& [name, value] : features->get_object()) set.emplace(name);
  } else if (!options.no_default_features) {
    // Taken as written: what the defaults enable in turn is not followed,
    // as Cargo's own install does not follow it when it picks binaries.
    if (const auto* defaults = util::json_member(*features, "default"); defaults && defaults->is_array())
      for (const auto& item : defaults->get_array())
        if (item.is_string()) set.emplace(item.get_string());
  }
  return set;
}

util::Result<std::vector<TargetPair>> choose_targets(const InstallOptions& options, const boost::json::value& package,
                                                     const FeatureSet& features) {
  std::string package_name = util::json_str_field(package, "name");
  std::vector<TargetPair> chosen;
  const auto* targets = util::json_member(package, "targets");
  boost::json::array none;
  const auto& list = targets && targets->is_array() ? targets->get_array() : none;
  struct Selector {
    std::string_view kind;
    const std::vector<std::string>& names;
    bool all;
  };
  for (const Selector& selector :
       {Selector{"bin", options.bins, options.all_bins}, Selector{"example", options.examples, options.all_examples}}) {
    for (const auto& requested : selector.names) {
      auto found = std::find_if(list.begin(), list.end(), [&](const boost::json::value& target) {
        return target_has_kind(target, selector.kind) && util::json_str_field(target, "name") == requested;
      });
      if (found == list.end())
        return util::fail(fmt::format("{} has no {} `{}`", package_name, selector.kind, requested));
      if (const auto* required = util::json_member(*found, "required-features"); required && required->is_array())
        for (const auto& feature : required->get_array())
          if (feature.is_string() && !features.contains(std::string_view(feature.get_string())))
            return util::fail(
                fmt::format("{} `{}` needs features {}", selector.kind, requested, util::json_compact(*required)));
      chosen.emplace_back(std::string(selector.kind), requested);
    }
    if (selector.all)
      for (auto& pair : targets_of_kind(package, selector.kind, features)) chosen.push_back(std::move(pair));
  }
  if (chosen.empty() && options.bins.empty() && options.examples.empty() && !options.all_examples)
    chosen = default_bins(package, features);
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  if (chosen.empty())
    return util::fail(fmt::format("there is nothing to install in `{}`: it has no binaries{}", package_name,
                                  has_binaries(package) ? " the selected features enable" : ""));
  return chosen;
}

std::string profile_dir(std::string_view profile) {
  if (profile == "dev" || profile == "test") return "debug";
  if (profile == "bench" || profile == "release") return "release";
  return std::string(profile);
}

util::Result<void> install_package(const Context& context, const InstallOptions& options, const PackageArg& package,
                                   const fs::path& root) {
  Installation job{context, options, package, root, ui::progress_new()};
  // An error leaves no transient line behind: the caller shows it.
  util::ScopeGuard clear_line([&] { ui::progress_clear(job.progress); });
  if (auto resolved = resolve_package(job); !resolved) return resolved;
  auto already = installed_before(job);
  if (!already) return util::fail(already.error());
  if (*already) return {};
  if (auto chosen = choose_package_targets(job); !chosen) return chosen;
  if (auto built = build_package(job); !built) return built;
  if (auto copied = copy_programs(job); !copied) return copied;
  clear_line.dismiss();
  ui::progress_finish(job.progress, true,
                      fmt::format("Installed {} {}: {} -> {}", job.resolved.name, job.resolved.version,
                                  joined(job.installed, ", "), job.shown_bin));
  return {};
}

}  // namespace install
