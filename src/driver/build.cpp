// Building a compiler's driver: the carried project written out, the
// compiler libraries added, the toolchain's own Cargo run, the result checked
// against the compiler and installed whole. Several processes may ask at
// once; they meet at the driver directory's build lock.

#include <fmt/format.h>

#include "driver/driver.hpp"
#include "driver/lookup.hpp"
#include "driver/names.hpp"
#include "driver/project.hpp"
#include "engine/probe.hpp"
#include "platform/fs.hpp"
#include "proc.hpp"
#include "program_command.hpp"
#include "toolchain/ensure.hpp"
#include "ui/ui.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace driver {

namespace {

constexpr std::string_view kNoRustcDev = "rustc-dev cannot be installed";

std::string io_text(const std::error_code& ec) { return util::error_text(ec); }

void remove_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::string user_dist_server(const util::Layout& layout) {
  config::EffectiveSettings user = config::builtin_defaults();
  if (!config::merge_config_file(user, layout.config_file())) user = config::builtin_defaults();
  return config::get_text(user, config::Key::ToolchainDistServer);
}

// The server the compiler libraries come from: the user's, never one a
// workspace's configuration names, since the libraries are linked into a
// program every later build of every workspace runs.
std::string dist_server(const BuildContext& context) {
  const auto* settings = context.settings;
  if (!settings) return user_dist_server(context.layout);
  const std::string source = config::source_of(*settings, config::Key::ToolchainDistServer);
  if (settings->repository_config && source != "default" && !source.starts_with("env ")) {
    config::EffectiveSettings repository = config::builtin_defaults();
    if (config::merge_config_file(repository, *settings->repository_config) &&
        config::source_of(repository, config::Key::ToolchainDistServer) != "default") {
      ui::print_status(StatusLevel::Note,
                       fmt::format("toolchain.dist-server in {} is not used for Zelkorin's compiler driver: its "
                                   "compiler libraries come only from the server of your own configuration",
                                   util::os_to_string_lossy(*settings->repository_config)));
      return user_dist_server(context.layout);
    }
  }
  return config::get_text(*settings, config::Key::ToolchainDistServer);
}

// The toolchain's compiler libraries: added to a toolchain this program
// installed, looked for in any other.
util::Result<void> ensure_rustc_dev(const BuildContext& context, const fs::path& compiler, const fs::path& toolchain,
                                    const std::string& name, const std::string& release) {
  if (auto installed = toolchain::installed_toolchain_of_compiler(context.layout.home, compiler)) {
    auto cache = context.layout.cache();
    if (!cache) return util::fail(fmt::format("{} for {}: {}", kNoRustcDev, name, cache.error().message));
    auto progress = ui::install_progress_new(name);
    auto added = toolchain::add_components({context.layout.home, *cache}, *installed, {"rustc-dev"},
                                           dist_server(context), progress, context.env);
    if (!added) {
      ui::install_progress_failed(std::move(progress), added.error().message);
      return util::fail(fmt::format("{} for {}: {}", kNoRustcDev, name, added.error().message));
    }
    ui::install_progress_done(std::move(progress), name, release);
    return {};
  }
  if (!toolchain::components_file_names(toolchain, "rustc-dev"))
    return util::fail(fmt::format(
        "{} for {}: the toolchain does not have it, and Zelkorin only adds components to toolchains it installed",
        kNoRustcDev, name));
  return {};
}

util::Result<void> write_project(const fs::path& build_dir) {
  remove_quietly(build_dir);
  std::error_code ec;
  fs::create_directories(build_dir / "src", ec);
  if (ec) return util::fail(io_text(ec));
  if (auto written = util::write_bytes(build_dir / "Cargo.toml", kCargoToml); !written)
    return util::fail(io_text(written.error()));
  for (const auto& [file, bytes] : project_sources())
    if (auto written = util::write_bytes(build_dir / "src" / file, bytes); !written)
      return util::fail(io_text(written.error()));
  return {};
}

// The flags the project is compiled with: the compiler libraries' directory
// to link from and, where programs find their libraries by a run path, to
// load from; the compiler-version switches.
std::string rust_flags(const fs::path& toolchain, std::uint32_t minor) {
  std::string lib = util::os_to_string_lossy(toolchain / "lib");
  std::string flags = "-L " + lib + " -Zon-broken-pipe=kill";
  if (platform::exe_suffix().empty()) flags += " -Clink-arg=-Wl,-rpath," + lib;
  return flags + cfg_flags(minor);
}

util::Result<void> run_cargo(const fs::path& compiler, const fs::path& toolchain, const fs::path& build_dir,
                             const std::string& name, std::uint32_t minor, const util::Environment& env) {
  auto command =
      engine::toolchain_program_command(toolchain / "bin" / ("cargo" + std::string(platform::exe_suffix())), env);
  command.args = {"build", "--release", "--quiet"};
  command.cwd = build_dir;
  command.set_env("RUSTC", compiler.string());
  command.set_env("RUSTC_BOOTSTRAP", "1");
  command.set_env("RUSTFLAGS", rust_flags(toolchain, minor));
  command.set_env("CARGO_TARGET_DIR", (build_dir / "target").string());
  for (const char* name :
       {"RUSTC_WRAPPER", "RUSTC_WORKSPACE_WRAPPER", "CARGO_BUILD_RUSTC_WRAPPER", "CARGO_ENCODED_RUSTFLAGS"})
    command.remove_env(name);
  auto output = proc::run_captured(std::move(command));
  if (!output) return util::fail(fmt::format("cannot run the toolchain's cargo: {}", io_text(output.error())));
  if (!output->status.success()) {
    remove_quietly(build_dir);
    return util::fail(
        fmt::format("the driver does not compile against {}:\n{}", name, util::trim(util::to_valid_utf8(output->err))));
  }
  return {};
}

// A driver that answers -vV otherwise than its compiler is not that compiler.
util::Result<void> check_built(const fs::path& built, const fs::path& compiler, const fs::path& build_dir,
                               const std::string& name, std::string_view version_text, const util::Environment& env) {
  auto command = command_with_toolchain_path(built, compiler, env);
  command.args = {"-vV"};
  auto output = proc::run_captured(std::move(command));
  if (!output) return util::fail(fmt::format("cannot run the driver built for {}: {}", name, io_text(output.error())));
  if (!output->status.success()) {
    remove_quietly(build_dir);
    return util::fail(fmt::format("the driver built for {} does not run ({}): {}", name, output->status.shell_code(),
                                  util::trim(util::to_valid_utf8(output->err))));
  }
  if (util::to_valid_utf8(output->out) != version_text) {
    remove_quietly(build_dir);
    return util::fail(fmt::format("the driver built for {} does not report the compiler's own `rustc -vV`", name));
  }
  return {};
}

// A copy under a temporary name renamed into place: a reader sees no driver
// or a whole one.
util::Result<fs::path> install(const fs::path& built, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::fail(io_text(ec));
  fs::path temporary = dir / fmt::format(".zelko-rustc-driver.{}", platform::current_pid());
  fs::path target = dir / driver_file_name();
  fs::copy_file(built, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temporary, target, ec);
  if (ec) return util::fail(io_text(ec));
  return target;
}

util::Result<fs::path> build_driver(const BuildContext& context, const fs::path& compiler,
                                    std::string_view version_text, const fs::path& dir) {
  fs::path toolchain = compiler.parent_path().parent_path();
  if (!compiler.has_parent_path() || !compiler.parent_path().has_parent_path() || toolchain.filename().empty())
    return util::fail(fmt::format("{} is not in a toolchain's bin directory", util::os_to_string_lossy(compiler)));
  const std::string name = util::os_to_string_lossy(toolchain.filename());
  if (auto dev = ensure_rustc_dev(context, compiler, toolchain, name, release_text(version_text)); !dev)
    return util::fail(dev.error());
  fs::path build_dir = *context.layout.cache() / "drivers" / fmt::format("build-{}", platform::current_pid());
  if (auto written = write_project(build_dir); !written) return util::fail(written.error());
  auto minor = release_minor(version_text);
  if (!minor) return util::fail(fmt::format("`rustc -vV` of {} names no release", name));
  if (auto built = run_cargo(compiler, toolchain, build_dir, name, *minor, context.env); !built)
    return util::fail(built.error());
  fs::path built = build_dir / "target/release" / driver_file_name();
  if (auto checked = check_built(built, compiler, build_dir, name, version_text, context.env); !checked)
    return util::fail(checked.error());
  auto installed = install(built, dir);
  if (!installed) return util::fail(installed.error());
  remove_quietly(build_dir);
  return installed;
}

// What is there decides, first without the lock and again under it.
std::optional<DriverOutcome> decided(const fs::path& cache, const engine::CompilerProbe& probe, bool retry) {
  if (auto exe = driver_exe(cache, probe)) return Ready{*exe};
  if (retry) return std::nullopt;
  if (auto status = read_status(cache, probe)) return FailedBefore{std::move(*status)};
  return std::nullopt;
}

}  // namespace

platform::Command command_with_toolchain_path(const fs::path& program, const fs::path& compiler) {
  return command_with_toolchain_path(program, compiler, util::process_environment());
}

platform::Command command_with_toolchain_path(const fs::path& program, const fs::path& compiler,
                                              const util::Environment& env) {
  auto toolchain_command = engine::toolchain_program_command(compiler, env);
  platform::Command command(program.string());
  for (const auto& [name, value] : toolchain_command.env)
    if (name == "PATH" && value) command.set_env("PATH", *value);
  return command;
}

DriverOutcome ensure_built(const BuildContext& context, const fs::path& compiler, bool retry) {
  const auto& cache = context.layout.cache();
  if (!cache) return Error{cache.error().message};
  auto probe = engine::probe_compiler(util::memo_path(*cache, "rustc"), compiler, context.env);
  if (!probe) return Error{probe.error().message};
  return ensure_built(context, compiler, *probe, retry);
}

DriverOutcome ensure_built(const BuildContext& context, const fs::path& compiler, const engine::CompilerProbe& probe,
                           bool retry) {
  const auto& cache = context.layout.cache();
  if (!cache) return Error{cache.error().message};
  auto dir = driver_dir(*cache, probe);
  if (!dir) return Error{dir.error().message};
  auto record = status_path(*cache, probe);
  if (!record) return Error{record.error().message};
  if (auto outcome = decided(*cache, probe, retry)) return std::move(*outcome);

  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return Error{fmt::format("cannot create {}: {}", util::os_to_string_lossy(*dir), io_text(ec))};
  auto lock = util::lock_exclusive(*dir / ".build.lock");
  if (!lock) return Error{fmt::format("cannot lock {}: {}", util::os_to_string_lossy(*dir), io_text(lock.error()))};
  if (auto outcome = decided(*cache, probe, retry)) return std::move(*outcome);

  auto built = build_driver(context, compiler, probe.version_text, *dir);
  if (!built) {
    DriverStatus status{release_text(probe.version_text), toolchain_name(probe.sysroot), built.error().message,
                        *record};
    if (auto written = write_status(status, probe.sysroot); !written)
      return Error{fmt::format("cannot record why the driver could not be built in {}: {}",
                               util::os_to_string_lossy(*record), io_text(written.error()))};
    return FailedNow{std::move(status)};
  }
  boost::json::object compiler_record;
  compiler_record["sysroot"] = util::os_to_string_lossy(probe.sysroot);
  if (auto written = util::write_json(*dir / "compiler.json", compiler_record); !written)
    return Error{
        fmt::format("cannot write {}: {}", util::os_to_string_lossy(*dir / "compiler.json"), io_text(written.error()))};
  fs::remove(*record, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Error{fmt::format("cannot remove {}: {}", util::os_to_string_lossy(*record), io_text(ec))};
  return Built{*built, release_text(probe.version_text)};
}

}  // namespace driver
