// `zelko benchmark` and `zelko experiment`: their options, and the record or
// result printed.

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "bench/bench.hpp"
#include "bench/scenario.hpp"
#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/context.hpp"
#include "discover/toolchain.hpp"
#include "platform/signals.hpp"
#include "render/benchmark_text.hpp"
#include "render/comparison_text.hpp"
#include "render/text_table.hpp"
#include "resolve/resolve.hpp"
#include "session/bench_runner.hpp"
#include "store/benchmark_record.hpp"
#include "ui/engine_report.hpp"
#include "ui/ui.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/quote.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

namespace cli {
namespace {

// The values parse_format_option accepts for --format in both commands.
constexpr std::string_view kFormats[] = {"text", "json"};

// Caught from the moment a benchmark may have something to restore, not
// before: Ctrl-C at the permission question ends the command at once.
using Signals = std::optional<platform::TerminationSignals>;

// Bundles the context with callbacks for the run. The second callback reports a received signal,
// or nothing when the handlers were never installed. The third installs the handlers on its first
// call, and later calls keep them. Both capture `signals` by reference, so the caller's Signals
// must outlive the run, and the caller checks it afterwards.
bench::BenchmarkContext benchmark_context(const CommandContext& context, Signals& signals) {
  return bench::BenchmarkContext{context.layout,
                                 context.env,
                                 context.cwd,
                                 context.store,
                                 context.settings,
                                 session::benchmark_session_runner(Frontend{context.layout, context.env, context.cwd}),
                                 [](std::string_view text) { ui::print_status(StatusLevel::Fail, text); },
                                 [&signals] { return signals ? signals->received() : std::nullopt; },
                                 [&signals] {
                                   if (!signals) signals.emplace();
                                 }};
}

// Splits on runs of whitespace with no quoting: "test  --lib" gives {"test","--lib"}, and quotes
// stay as plain characters. Text of only whitespace gives an empty list.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Cargo's configured compiler flags would hide the linker's (or be hidden by
// them), so that a linker never used would be measured.
std::optional<std::string> rustflags_elsewhere(const CommandContext& context, std::string_view host) {
  // The environment is checked before Cargo's configuration: CARGO_ENCODED_RUSTFLAGS first, then
  // RUSTFLAGS. Either one counts as soon as the variable lookup returns a value.
  for (const char* name : {"CARGO_ENCODED_RUSTFLAGS", "RUSTFLAGS"})
    if (context.env.var(name)) return fmt::format("the environment variable {}", name);
  auto config = resolve::effective_cargo_config(context.cwd, {}, context.layout.cargo_home(), context.env);
  // Only build.rustflags and the host's own target key count. For host "x86_64-unknown-linux-gnu"
  // the key is "target.x86_64-unknown-linux-gnu.rustflags". The reply names the key and where it
  // was set.
  std::string target_key = fmt::format("target.{}.rustflags", host);
  for (const auto& [key, origin] : config.rustflags)
    if (key == "build.rustflags" || key == target_key) return fmt::format("{} in {}", key, origin);
  return std::nullopt;
}

// Takes the host triple from the cached toolchain fingerprint and discards the engine report. It
// fails when the triple is unknown or other compiler flags are set. Otherwise
// bench::linker_setting builds the configuration entry for that triple.
util::Result<std::string> linker_value(const CommandContext& context, std::string_view linker) {
  ui::EngineReport report;
  auto fingerprint = discover::toolchain_fingerprint_cached(context.layout, context.env, context.settings, context.cwd,
                                                            std::nullopt, std::nullopt, report);
  const auto* host = fingerprint.if_contains("host");
  if (!host || !host->is_string())
    return util::fail("the host triple could not be determined; pass the linker setting with --set instead");
  std::string triple(host->as_string());
  if (auto elsewhere = rustflags_elsewhere(context, triple))
    return util::fail(fmt::format(
        "--linker cannot be measured while {} sets the compiler flags: one would hide the other; pass the whole flag "
        "list with --set, for example --set 'target.{}.rustflags=[\"-C\",\"link-arg=-fuse-ld={}\", ...]'",
        *elsewhere, triple, linker));
  return bench::linker_setting(triple, linker);
}

// Ended by Ctrl-C or a termination request: the file is restored by now, and
// the process ends as a shell reports one that the signal ended.
int interrupted_exit(const util::Result<boost::json::value>& result, int signal) {
  // Prints an error only when the run itself failed; a successful result is discarded. The exit
  // code follows the shell convention, e.g. signal 2 gives 130.
  if (!result) ui::print_status(StatusLevel::Fail, result.error().message);
  return 128 + signal;
}

// Each count option replaces its default only when it is given. The timeout must parse to a
// non-zero duration, so "0s" is refused. The words after "--" become the Cargo arguments
// unchanged.
util::Result<bench::BenchmarkOptions> benchmark_options(CommandArgs& args, std::string_view default_scenario) {
  auto scenario = take_option_value(args, "--scenario");
  if (!scenario) return tl::unexpected(scenario.error());
  auto options = bench::default_benchmark_options(scenario->value_or(std::string(default_scenario)));
  auto reps = parse_count_option(args, "--reps");
  if (!reps) return tl::unexpected(reps.error());
  if (*reps) options.reps = **reps;
  auto warmups = parse_count_option(args, "--warmups");
  if (!warmups) return tl::unexpected(warmups.error());
  if (*warmups) options.warmups = **warmups;
  auto edit = take_option_value(args, "--edit");
  if (!edit) return tl::unexpected(edit.error());
  if (*edit) options.edit = std::filesystem::path(**edit);
  options.allow_mutation = take_flag(args, "--allow-mutation");
  auto timeout = take_option_value(args, "--timeout");
  if (!timeout) return tl::unexpected(timeout.error());
  if (*timeout) {
    auto ns = util::parse_duration_ns(**timeout);
    if (!ns || *ns == 0)
      return util::fail(fmt::format("--timeout {} is not a duration (examples: 90s, 5m)", util::quote_text(**timeout)));
    options.timeout_ns = *ns;
  }
  options.cargo_args = args.trailing;
  return options;
}

}  // namespace

HandlerResult benchmark_command(const Frontend& frontend, const Args& raw) {
  auto args = split_command_args(raw);
  // --list is handled before everything else, and any other word given with it is refused.
  if (take_flag(args, "--list")) {
    if (auto extra = reject_extra_args(args); !extra) return tl::unexpected(extra.error());
    ui::write_locked(ui::StdStream::Out, bench::scenario_list_text());
    return 0;
  }
  auto format = parse_format_option(args, kFormats);
  if (!format) return tl::unexpected(format.error());
  auto options = benchmark_options(args, "no-change");
  if (!options) return tl::unexpected(options.error());
  // Every argument is checked before the context is loaded, so a typo fails without touching the
  // workspace.
  if (auto extra = reject_extra_args(args); !extra) return tl::unexpected(extra.error());
  auto context = command_context(frontend);
  if (!context) return tl::unexpected(context.error());

  Signals signals;
  auto record = bench::run_benchmark(*options, benchmark_context(*context, signals));
  // The signal is checked before the result. An interrupted run therefore exits with 128 plus the
  // signal even when run_benchmark returned an error, which is then printed.
  if (auto signal = signals ? signals->received() : std::nullopt) return interrupted_exit(record, *signal);
  if (!record) return tl::unexpected(record.error());
  if (*format == "json") {
    print_json(*context, *record);
  } else {
    render::TerminalFit fit(stdout_table_width());
    ui::write_locked(ui::StdStream::Out, render::benchmark_result_text(*record));
  }
  // Exit code 1 for any state other than "complete", even though the record was printed.
  return store::parse_benchmark_record(*record).state == "complete" ? 0 : 1;
}

HandlerResult experiment_command(const Frontend& frontend, const Args& raw) {
  auto args = split_command_args(raw);
  auto format = parse_format_option(args, kFormats);
  if (!format) return tl::unexpected(format.error());
  bench::ExperimentRequest request;
  // Order of cargo_config entries: the --set values, then the profile keys, then the linker
  // setting.
  auto sets = take_repeated_option(args, "--set");
  if (!sets) return tl::unexpected(sets.error());
  request.cargo_config = std::move(*sets);
  auto envs = take_repeated_option(args, "--env");
  if (!envs) return tl::unexpected(envs.error());
  // Splits at the first '=', so "A=b=c" gives key A and value "b=c", and "A=" gives an empty
  // value.
  for (const auto& pair : *envs) {
    auto equals = pair.find('=');
    if (equals == std::string::npos)
      return util::fail(fmt::format("--env expects KEY=VALUE, got {}", util::quote_text(pair)));
    request.environment.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
  }
  // The profile follows the Cargo arguments after "--": `--opt-level 3 -- --release` gives
  // profile_setting("release", "opt-level", "3").
  const bool release = std::any_of(args.trailing.begin(), args.trailing.end(),
                                   [](const std::string& arg) { return arg == "-r" || arg == "--release"; });
  const std::string_view profile = release ? "release" : "dev";
  for (std::string_view key : {"codegen-units", "debug", "opt-level", "lto"}) {
    auto value = take_option_value(args, fmt::format("--{}", key));
    if (!value) return tl::unexpected(value.error());
    if (!*value) continue;
    request.cargo_config.push_back(bench::profile_setting(profile, key, **value));
  }
  // Loaded only now, because the linker setting needs the toolchain and the Cargo configuration.
  auto context = command_context(frontend);
  if (!context) return tl::unexpected(context.error());

  auto linker = take_option_value(args, "--linker");
  if (!linker) return tl::unexpected(linker.error());
  if (*linker) {
    auto value = linker_value(*context, **linker);
    if (!value) return tl::unexpected(value.error());
    request.cargo_config.push_back(std::move(*value));
  }
  auto verify = take_option_value(args, "--verify");
  if (!verify) return tl::unexpected(verify.error());
  if (*verify) {
    auto words = split_words(**verify);
    // Text that is empty or only whitespace gives no words and is refused.
    if (words.empty()) return util::fail("--verify needs Cargo arguments, for example --verify 'test'");
    request.verify = std::move(words);
  }
  auto name = take_option_value(args, "--name");
  if (!name) return tl::unexpected(name.error());
  auto options = benchmark_options(args, "clean");
  if (!options) return tl::unexpected(options.error());
  // Taken after every option, so no option value is mistaken for the kind.
  auto kind = take_positional(args);
  if (auto extra = reject_extra_args(args); !extra) return tl::unexpected(extra.error());
  if (kind && *kind != "codegen" && *kind != "linker")
    return util::fail(fmt::format("unknown experiment kind `{}` (codegen, linker, or none)", *kind));
  // The name comes from --name, else from the kind, else "candidate".
  request.name = name->value_or(kind.value_or("candidate"));
  // Each character must pass std::isalnum or be '-' or '_', and the name must not be empty, so "my
  // exp" is refused for its space.
  const bool name_ok = !request.name.empty() && std::all_of(request.name.begin(), request.name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
  if (!name_ok)
    return util::fail(fmt::format("experiment name {} may only contain letters, digits, `-` and `_`",
                                  util::quote_text(request.name)));

  Signals signals;
  auto result = bench::run_experiment(request, *options, benchmark_context(*context, signals));
  if (auto signal = signals ? signals->received() : std::nullopt) return interrupted_exit(result, *signal);
  if (!result) return tl::unexpected(result.error());
  if (*format == "json") {
    print_json(*context, *result);
  } else {
    render::TerminalFit fit(stdout_table_width());
    ui::write_locked(ui::StdStream::Out, render::experiment_result_text(*result));
  }
  // Exit code 1 only for status "invalid"; any other status exits 0.
  return util::json_str_field(*result, "status") == "invalid" ? 1 : 0;
}

}  // namespace cli
