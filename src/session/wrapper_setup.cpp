// The wrapper chain of one session: zelko-rustc-wrapper outside, then an inner
// wrapper (the user's own, or sccache chained by the compiler-cache policy),
// then Cargo's RUSTC_WORKSPACE_WRAPPER, then the compiler; with the
// compiler-cache and incremental policies and the settings file the wrapper
// processes read.

#include "session/wrapper_setup.hpp"

#include <fmt/format.h>

#include "cache.hpp"
#include "driver/driver.hpp"
#include "engine/engine.hpp"
#include "platform/process.hpp"
#include "rustc_probe.hpp"
#include "session/cargo_args.hpp"
#include "toolchain/installed.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"
#include "wrapper_settings.hpp"

namespace session {

namespace {

namespace json = boost::json;
using resolve::CommandFamily;

constexpr std::string_view kChainOrder =
    "zelko-rustc-wrapper -> existing RUSTC_WRAPPER -> RUSTC_WORKSPACE_WRAPPER (applied by Cargo) -> rustc";

struct Inner {
  std::string value;
  std::string source;
};

std::optional<std::string> env_utf8_nonempty(const util::Environment& env, std::string_view name) {
  auto value = env.nonempty(name);
  if (!value || util::to_valid_utf8(*value) != *value) return std::nullopt;
  return value;
}

std::optional<fs::path> first_file(const fs::path& dir, std::string_view name) {
  for (const auto& candidate : util::exe_candidates(dir, name)) {
    auto stat = util::stat_file(candidate);
    if (stat && stat->regular) return candidate;
  }
  return std::nullopt;
}

bool same_path(const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The program's own wrapper under another name too: the copy linked into
// <home>/bin beside the `cargo` shim is the same file as the one beside
// `zelko`, and a session started through either must see the other as its own.
bool same_wrapper(const std::string& existing, const fs::path& own) {
  if (same_path(util::canonical_or_given(existing), util::canonical_or_given(own))) return true;
  auto a = resolve::identity_text(existing);
  return a && a == resolve::identity_text(own);
}

// What the compiler-cache policy decided.
struct CachePolicy {
  std::string state = "disabled";
  std::string detail;
  std::optional<json::value> stats_before;
  bool sccache_active = false;
};

util::Result<CachePolicy> apply_cache_policy(CommandFamily family, bool nested, bool instrumented, bool wrapper_found,
                                             std::optional<Inner>& inner, const std::string& provider, bool fail_open,
                                             std::vector<std::string>& notes, const util::Environment& env) {
  CachePolicy policy;
  bool eligible = resolve::is_build_family(family) && !nested;
  auto note = [&](std::string text) {
    policy.detail = text;
    notes.push_back(std::move(text));
  };
  if (eligible) {
    if (inner) {
      if (cache::is_sccache(inner->value)) {
        policy.state = "local";
        policy.detail = "sccache configured by the user";
      } else if (provider == "sccache") {
        note(fmt::format("cache.provider = sccache, but the existing rustc wrapper {} ({}) is preserved instead",
                         inner->value, inner->source));
        policy.state = "conflict";
      }
    } else if (provider == "sccache") {
      if (wrapper_found && instrumented) {
        if (auto found = util::find_on_path("sccache", env)) {
          inner = Inner{util::os_to_string_lossy(*found), "policy cache.provider"};
          policy.detail = "sccache chained by cache.provider policy";
          policy.state = "local";
        } else if (fail_open) {
          note("sccache is not installed; compiling without a cache (cache.fail = open)");
          policy.state = "degraded";
        } else {
          return util::fail("cache.provider = sccache but sccache is not on PATH (cache.fail = closed)");
        }
      } else {
        note("sccache needs the Zelkorin rustc wrapper, which is unavailable or disabled");
        policy.state = "degraded";
      }
    }
  }
  if (inner && cache::is_sccache(inner->value)) {
    if (eligible) {
      auto stats = cache::read_sccache_stats(inner->value);
      if (stats) {
        policy.stats_before = std::move(*stats);
      } else if (inner->source.starts_with("policy")) {
        if (!fail_open)
          return util::fail(fmt::format("sccache is unavailable and cache.fail = closed: {}", stats.error().message));
        note(fmt::format("sccache is unavailable ({}); compiling without it (cache.fail = open)",
                         stats.error().message));
        inner.reset();
        policy.state = "degraded";
      } else {
        policy.detail = fmt::format("sccache statistics unavailable: {}", stats.error().message);
        policy.state = "degraded";
      }
    }
    policy.sccache_active = inner && cache::is_sccache(inner->value);
  }
  return policy;
}

// The incremental-compilation policy: the workload, its record and at most
// one CARGO_INCREMENTAL entry.
struct IncrementalPolicy {
  std::string workload;
  json::object record;
  std::optional<std::string> applied;  // the value CARGO_INCREMENTAL gets
};

IncrementalPolicy apply_incremental_policy(CommandFamily family, const config::EffectiveSettings& settings,
                                           const util::Environment& env, bool sccache_active) {
  IncrementalPolicy out;
  out.workload = util::is_ci(env) ? "ci" : "local-dev";
  const config::Key key = out.workload == "ci" ? config::Key::IncrementalCi : config::Key::IncrementalLocalDev;
  std::string value = config::get_text(settings, key);
  std::string source = config::source_of(settings, key);
  std::optional<std::string> explicit_value;
  if (auto value = env.var("CARGO_INCREMENTAL"); value && util::to_valid_utf8(*value) == *value) explicit_value = value;

  std::string decision = "cargo-default";
  std::string rationale;
  if (explicit_value && (value == "on" || value == "off")) {
    rationale = fmt::format("explicit CARGO_INCREMENTAL={} is respected over the `{}` policy from {}", *explicit_value,
                            value, source);
  } else if (value == "experiment") {
    decision = "experiment";
    rationale = "left at Cargo's default; compare alternatives with `zelko experiment`";
  } else if (!explicit_value && resolve::is_build_family(family) && value == "on") {
    decision = "force-on";
    out.applied = "1";
    rationale = fmt::format("incremental.{} = on ({})", out.workload, source);
  } else if (!explicit_value && resolve::is_build_family(family) && value == "off") {
    decision = "force-off";
    out.applied = "0";
    rationale = fmt::format("incremental.{} = off ({}){}", out.workload, source,
                            sccache_active ? "; lets sccache cache workspace crates" : "");
  } else {
    rationale = "no policy override; Cargo's profile settings decide";
  }
  out.record["setting"] = value;
  out.record["decision"] = decision;
  out.record["applied_env"] = out.applied ? json::value("CARGO_INCREMENTAL=" + *out.applied) : json::value(nullptr);
  out.record["rationale"] = rationale;
  out.record["explicit_user_value"] = util::text_or_null(explicit_value);
  return out;
}

std::string host_triple() {
#if defined(__x86_64__)
  std::string arch = "x86_64";
#elif defined(__aarch64__)
  std::string arch = "aarch64";
#else
  std::string arch = "unknown";
#endif
#if defined(__linux__) && defined(__GLIBC__)
  return arch + "-unknown-linux-gnu";
#elif defined(_WIN32)
  return arch + "-pc-windows-msvc";
#else
  return arch + "-unknown";
#endif
}

// <home>/linker/ld pointing at `wild`, for hosts where it can link.
std::optional<std::pair<fs::path, fs::path>> fast_linker(const util::Layout& layout, const util::Environment& env) {
  if (!host_triple().ends_with("-linux-gnu")) return std::nullopt;
  std::optional<fs::path> wild = first_file(layout.bin(), "wild");
  if (!wild) wild = util::find_on_path("wild", env);
  if (!wild) return std::nullopt;
  fs::path program = util::canonical_or_given(*wild);
  fs::path dir = layout.home / "linker";
  fs::path link = dir / "ld";
  std::error_code ec;
  if (fs::read_symlink(link, ec) == program && !ec) return std::pair(dir, program);
  fs::path temp = dir / fmt::format(".ld.{}", platform::current_pid());
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  fs::remove(temp, ec);
  fs::create_symlink(program, temp, ec);
  if (ec) return std::nullopt;
  fs::rename(temp, link, ec);
  if (ec) {
    fs::remove(temp, ec);
    return std::nullopt;
  }
  return std::pair(dir, program);
}

// What the steps of the set-up read and decide, and the set-up they fill.
struct ChainPlan {
  const util::Layout& layout;
  CommandFamily family;
  const config::EffectiveSettings& settings;
  const resolve::EffectiveCargoConfig& cargo_config;
  fs::path event_dir;
  const util::Result<fs::path>& artifacts_dir;
  const engine::Engine& engine;
  const util::Environment& env;

  bool instrumented = false;
  std::optional<fs::path> wrapper_program{};
  bool nested = false;
  std::optional<Inner> inner{};
  std::string provider{};
  std::string fail{};
  CachePolicy cache_policy{};
  IncrementalPolicy incremental{};
  json::object cache_record{};
  WrapperSetup setup{};
};

// Only commands that compile are observed: an unknown command only when the
// user asked for it, since it may not be a build at all.
void decide_instrumentation(ChainPlan& plan) {
  const bool external = plan.family == CommandFamily::External &&
                        config::get_text(plan.settings, config::Key::CompatibilityUnknownCommand) == "instrument";
  plan.instrumented = config::get_bool(plan.settings, config::Key::MeasurementEnabled) &&
                      (resolve::is_build_family(plan.family) || external);
}

// The wrapper is installed beside this program; without it nothing below
// the session is observed. Every entry point names it by the one path the
// shims give it, <home>/bin, when that is this program's wrapper: Cargo keys
// its cache of what the compiler said on the wrapper's path, and `zelko
// build` then `cargo build` would otherwise ask the compiler again each time.
void find_own_wrapper(ChainPlan& plan) {
  const fs::path& self = resolve::current_exe_path().path;
  if (self.empty()) return;
  plan.wrapper_program = first_file(self.parent_path(), "zelko-rustc-wrapper");
  if (!plan.wrapper_program) return;
  std::optional<fs::path> shared = first_file(plan.layout.bin(), "zelko-rustc-wrapper");
  if (shared && !same_path(*shared, *plan.wrapper_program) &&
      same_wrapper(util::os_to_string_lossy(*shared), *plan.wrapper_program))
    plan.wrapper_program = std::move(shared);
}

// The wrapper Cargo would run without us goes inside ours. When it is ours,
// this session runs under another one, and the parent's inner wrapper is
// the one to keep.
void find_inner_wrapper(ChainPlan& plan) {
  auto existing = resolve::rustc_wrapper_env(plan.cargo_config, plan.env);
  if (plan.wrapper_program && existing && same_wrapper(existing->value, *plan.wrapper_program)) {
    plan.nested = true;
    if (auto parent = env_utf8_nonempty(plan.env, "ZELKO_INNER_WRAPPER")) plan.inner = Inner{*parent, "parent session"};
  } else if (existing) {
    plan.inner = Inner{existing->value, existing->origin};
  }
}

// sccache chained or kept, with the statistics to compare after the build;
// `cache.fail = closed` makes a missing sccache the session's error.
util::Result<void> decide_cache_policy(ChainPlan& plan) {
  plan.provider = config::get_text(plan.settings, config::Key::CacheProvider);
  plan.fail = config::get_text(plan.settings, config::Key::CacheFail);
  auto policy = apply_cache_policy(plan.family, plan.nested, plan.instrumented, plan.wrapper_program.has_value(),
                                   plan.inner, plan.provider, plan.fail == "open", plan.setup.notes, plan.env);
  if (!policy) return util::fail(policy.error());
  plan.cache_policy = std::move(*policy);
  if (plan.cache_policy.sccache_active) plan.setup.sccache_program = plan.inner->value;
  plan.cache_record["provider"] = plan.provider;
  plan.cache_record["state"] = plan.cache_policy.state;
  plan.cache_record["detail"] = plan.cache_policy.detail;
  plan.cache_record["fail"] = plan.fail;
  plan.cache_record["sccache_active"] = plan.cache_policy.sccache_active;
  if (plan.cache_policy.stats_before) plan.cache_record["stats_before"] = *plan.cache_policy.stats_before;
  return {};
}

// Incremental compilation by the workload's policy, after the cache policy
// (an sccache that caches workspace crates wants it off).
void decide_incremental_policy(ChainPlan& plan) {
  plan.incremental = apply_incremental_policy(plan.family, plan.settings, plan.env, plan.cache_policy.sccache_active);
  if (plan.incremental.applied) plan.setup.env_set.emplace_back("CARGO_INCREMENTAL", *plan.incremental.applied);
}

// The compiler Cargo hands every wrapper run (RUSTC as the session sets or
// inherits it) and its -vV text, asked here once so that each run has its
// identity without opening the cache for the memo; a run given another
// compiler asks on its own.
void add_compiler_identity(const ChainPlan& plan, wrapper::Settings& values) {
  auto compiler = session_compiler(plan.engine, plan.env);
  if (!compiler || !plan.layout.cache()) return;
  auto text = rustc_probe::version_verbose(util::memo_path(*plan.layout.cache(), "rustc"), *compiler, plan.env);
  if (!text) return;
  values.compiler = fs::path(*compiler);
  values.compiler_version = std::move(*text);
}

// What the wrapper processes read from the event directory: fast mode's
// artifact cache, compiler threads and linker, which step aside for a
// user's wrapper and for a bootstrapped compiler.
wrapper::Settings wrapper_settings(ChainPlan& plan, std::optional<std::pair<fs::path, fs::path>>& linker) {
  const auto& settings = plan.settings;
  const bool fast = config::get_text(settings, config::Key::Mode) == "fast";
  const bool bootstrap = plan.env.var("RUSTC_BOOTSTRAP").has_value();
  wrapper::Settings values;
  if (fast && config::get_text(settings, config::Key::CacheArtifacts) == "on" && !plan.inner) {
    if (plan.artifacts_dir)
      values.artifact_cache = *plan.artifacts_dir;
    else
      plan.cache_record["artifacts"] = "off: " + plan.artifacts_dir.error().message;
  }
  if (fast && !plan.inner && !bootstrap) {
    values.frontend_threads = config::frontend_threads(config::get_text(settings, config::Key::FastFrontendThreads));
    if (config::get_text(settings, config::Key::FastLinker) == "auto") linker = fast_linker(plan.layout, plan.env);
    if (linker) values.linker_dir = linker->first;
  }
  values.min_link_store_ns =
      static_cast<std::uint64_t>(config::get_int(settings, config::Key::CacheArtifactsMinLinkMs)) * 1'000'000ull;
  values.early_cutoff =
      values.artifact_cache && driver::wants_driver(settings) &&
      driver::prepare({plan.layout, plan.env, &settings}, toolchain::tool_path(plan.engine.toolchain.dir, "rustc"))
          .has_value();
  if (plan.engine.target_dir && plan.engine.target_dir->managed) values.target_dir = plan.engine.target_dir->path;
  if (!plan.inner) add_compiler_identity(plan, values);
  return values;
}

// Our wrapper outermost in Cargo's chain, its settings written where it
// looks; a nested session's compiler runs are already observed by the
// parent's.
void instrument_compiler_runs(ChainPlan& plan) {
  if (!plan.instrumented) return;
  auto& setup = plan.setup;
  if (plan.nested) {
    setup.instrumented = true;
    setup.events_in_parent = true;
    return;
  }
  if (!plan.wrapper_program) {
    setup.notes.push_back(
        "zelko-rustc-wrapper was not found next to the zelko binary; rustc-level observation is disabled");
    return;
  }
  std::optional<std::pair<fs::path, fs::path>> linker;
  wrapper::Settings values = wrapper_settings(plan, linker);
  std::error_code ec;
  fs::create_directories(plan.event_dir, ec);
  if (ec || !wrapper::write_settings(values, plan.event_dir)) return;
  setup.instrumented = true;
  setup.env_set.emplace_back("RUSTC_WRAPPER", util::os_to_string_lossy(*plan.wrapper_program));
  setup.env_set.emplace_back("ZELKO_EVENT_DIR", util::os_to_string_lossy(plan.event_dir));
  const auto& inner = plan.inner;
  bool open = plan.fail == "open" && inner && inner->source.starts_with("policy");
  setup.env_set.emplace_back("ZELKO_WRAPPER_FAIL", open ? "open" : "closed");
  if (inner)
    setup.env_set.emplace_back("ZELKO_INNER_WRAPPER", inner->value);
  else
    setup.env_remove.push_back("ZELKO_INNER_WRAPPER");
  if (!plan.cache_record.contains("artifacts"))
    plan.cache_record["artifacts"] = values.artifact_cache ? "on"
                                     : inner               ? "off: a rustc wrapper is configured"
                                                           : "off";
  setup.frontend_threads = values.frontend_threads;
  if (linker) setup.fast_linker = linker->second;
  setup.event_dir = plan.event_dir;
}

// The session record says what was decided and why.
void record_policies(ChainPlan& plan) {
  plan.setup.policy["workload"] = plan.incremental.workload;
  plan.setup.policy["incremental"] = std::move(plan.incremental.record);
  plan.setup.policy["cache"] = std::move(plan.cache_record);
}

// ... and which wrappers ran in which order.
void record_wrapper_chain(ChainPlan& plan) {
  auto& setup = plan.setup;
  setup.wrappers["zelko"] = setup.instrumented && plan.wrapper_program
                                ? json::value(util::os_to_string_lossy(*plan.wrapper_program))
                                : json::value(nullptr);
  setup.wrappers["inner"] = plan.inner ? json::value(plan.inner->value) : json::value(nullptr);
  setup.wrappers["inner_source"] = plan.inner ? json::value(plan.inner->source) : json::value(nullptr);
  setup.wrappers["workspace_wrapper"] = util::text_or_null(env_utf8_nonempty(plan.env, "RUSTC_WORKSPACE_WRAPPER"));
  setup.wrappers["order"] = kChainOrder;
}

}  // namespace

util::Result<WrapperSetup> configure_wrapper(const util::Layout& layout, resolve::CommandFamily family,
                                             const config::EffectiveSettings& settings,
                                             const resolve::EffectiveCargoConfig& cargo_config,
                                             const fs::path& store_dir, std::string_view session_id,
                                             const util::Result<fs::path>& artifacts_dir, const engine::Engine& engine,
                                             const util::Environment& env) {
  ChainPlan plan{layout,        family, settings, cargo_config, store_dir / "events" / std::string(session_id),
                 artifacts_dir, engine, env};
  decide_instrumentation(plan);
  find_own_wrapper(plan);
  find_inner_wrapper(plan);
  if (auto decided = decide_cache_policy(plan); !decided) return util::fail(decided.error());
  decide_incremental_policy(plan);
  instrument_compiler_runs(plan);
  record_policies(plan);
  record_wrapper_chain(plan);
  return std::move(plan.setup);
}

}  // namespace session
