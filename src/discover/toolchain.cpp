#include "discover/toolchain.hpp"

#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "discover/discover.hpp"
#include "engine/engine.hpp"
#include "program_command.hpp"
#include "resolve/resolve.hpp"
#include "toolchain/installed.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace discover {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kObservedSource = "rustc path observed by the wrapper";
constexpr std::string_view kSelectedSource = "toolchain selected for the working directory at analysis time";

// The two questions, ready to ask; an error in place of a command that could
// not be built.
struct Questions {
  util::Result<platform::Command> cargo;
  util::Result<platform::Command> rustc;
  std::string_view source;
};

bool names_file(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !fs::is_directory(path, ec);
}

std::optional<fs::path> cargo_beside(const fs::path& compiler) {
  if (!compiler.has_parent_path()) return std::nullopt;
  for (const auto& candidate : util::exe_candidates(compiler.parent_path(), "cargo"))
    if (names_file(candidate)) return candidate;
  return std::nullopt;
}

Questions questions(const util::Layout& layout, const util::Environment& env, const config::EffectiveSettings& settings,
                    const fs::path& dir, const std::optional<std::string>& toolchain,
                    const std::optional<fs::path>& compiler_path, engine::Report& report) {
  if (compiler_path && compiler_path->is_absolute() && names_file(*compiler_path)) {
    auto beside = cargo_beside(*compiler_path);
    return {beside ? util::Result<platform::Command>(engine::toolchain_program_command(*beside, env))
                   : engine_cargo_command(layout, env, settings, dir, toolchain, report),
            engine::toolchain_program_command(*compiler_path, env), kObservedSource};
  }
  std::vector<std::string> args;
  if (toolchain) args.push_back("+" + *toolchain);
  auto engine = engine::engine_for_dir(layout, env, resolve::scan_cargo_args(args), dir, settings, report);
  if (!engine) return {tl::unexpected(engine.error()), tl::unexpected(engine.error()), kSelectedSource};
  return {engine::toolchain_program_command(toolchain::tool_path(engine->toolchain.dir, "cargo"), env),
          engine::toolchain_program_command(toolchain::tool_path(engine->toolchain.dir, "rustc"), env),
          kSelectedSource};
}

util::Result<std::string> ask(util::Result<platform::Command> command, std::string_view arg, const fs::path& dir) {
  if (!command) return tl::unexpected(command.error());
  command->args.emplace_back(arg);
  command->cwd = dir;
  return run_captured(std::move(*command));
}

// The rest of the first line that begins with `prefix`; null without one.
boost::json::value after_prefix(const std::vector<std::string_view>& lines, std::string_view prefix) {
  for (std::string_view line : lines)
    if (line.starts_with(prefix)) return boost::json::string(line.substr(prefix.size()));
  return nullptr;
}

boost::json::object toolchain_record(const util::Result<std::string>& cargo, const util::Result<std::string>& rustc,
                                     std::string_view source) {
  std::string cargo_version = cargo ? std::string(util::trim(*cargo)) : std::string();
  std::vector<std::string_view> lines;
  if (rustc) lines = util::split_lines(*rustc);
  std::string_view first_line;
  if (rustc) {
    first_line = *rustc;
    if (auto end = first_line.find('\n'); end != std::string_view::npos) first_line = first_line.substr(0, end);
    if (first_line.ends_with('\r')) first_line.remove_suffix(1);
  }
  bool nightly = cargo && cargo_version.find("nightly") != std::string::npos;

  boost::json::object record;
  record["cargo_version"] = cargo ? boost::json::value(cargo_version) : boost::json::value(nullptr);
  record["rustc_version"] = first_line.empty() ? boost::json::value(nullptr) : boost::json::value(first_line);
  record["rustc_release"] = after_prefix(lines, "release: ");
  record["rustc_commit"] = after_prefix(lines, "commit-hash: ");
  record["llvm_version"] = after_prefix(lines, "LLVM version: ");
  record["host"] = after_prefix(lines, "host: ");
  record["channel"] = nightly ? "nightly" : "stable-or-beta";
  boost::json::array capabilities;
  if (cargo) capabilities = {"cargo_metadata_v1", "cargo_json_messages", "rustc_wrapper", "rustc_workspace_wrapper"};
  if (nightly) capabilities.insert(capabilities.end(), {"nightly_unit_graph", "nightly_build_analysis"});
  record["capabilities"] = std::move(capabilities);
  record["source"] = source;
  boost::json::object unavailable;
  if (!cargo) unavailable["cargo_version"] = cargo.error().message;
  if (!rustc) unavailable["rustc_version"] = rustc.error().message;
  record["unavailable"] = std::move(unavailable);
  return record;
}

// Process-wide, never shrunk: a compiler seen once stays known.
struct Memo {
  std::mutex lock;
  std::vector<std::pair<std::string, boost::json::object>> records;
};

Memo& memo() {
  static Memo instance;
  return instance;
}

}  // namespace

boost::json::object toolchain_fingerprint(const util::Layout& layout, const util::Environment& env,
                                          const config::EffectiveSettings& settings, const fs::path& dir,
                                          const std::optional<std::string>& toolchain,
                                          const std::optional<fs::path>& compiler_path, engine::Report& report) {
  Questions asked = questions(layout, env, settings, dir, toolchain, compiler_path, report);
  auto cargo = ask(std::move(asked.cargo), "-V", dir);
  auto rustc = ask(std::move(asked.rustc), "-vV", dir);
  return toolchain_record(cargo, rustc, asked.source);
}

boost::json::object toolchain_fingerprint_cached(const util::Layout& layout, const util::Environment& env,
                                                 const config::EffectiveSettings& settings, const fs::path& dir,
                                                 const std::optional<std::string>& toolchain,
                                                 const std::optional<fs::path>& compiler_path, engine::Report& report) {
  if (!compiler_path) return toolchain_fingerprint(layout, env, settings, dir, toolchain, compiler_path, report);
  std::string key = compiler_path->native() + "|" + toolchain.value_or("");
  Memo& shared = memo();
  {
    std::lock_guard held(shared.lock);
    for (const auto& [known, record] : shared.records)
      if (known == key) return record;
  }
  // Asking runs two programs, seconds perhaps: other threads go on meanwhile,
  // and two that ask at once both ask; the first answer stored is kept.
  boost::json::object record = toolchain_fingerprint(layout, env, settings, dir, toolchain, compiler_path, report);
  std::lock_guard held(shared.lock);
  shared.records.emplace_back(std::move(key), record);
  return record;
}

}  // namespace discover
