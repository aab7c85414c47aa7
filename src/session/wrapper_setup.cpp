// The wrapper chain of one session: zelko-rustc-wrapper outside, then an inner
// wrapper (the user's own, or sccache chained by the compiler-cache policy),
// then Cargo's RUSTC_WORKSPACE_WRAPPER, then the compiler; with the
// compiler-cache and incremental policies and the settings file the wrapper
// processes read.

#include "session/wrapper_setup.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "cache.hpp"
#include "driver.hpp"
#include "platform/process.hpp"
#include "toolchain/engine.hpp"
#include "toolchain/mod.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"
#include "wrapper/settings.hpp"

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

bool is_build_like(CommandFamily family) { return family <= CommandFamily::Fix; }

std::optional<std::string> env_utf8_nonempty(const char* name) {
  auto value = util::env_nonempty(name);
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

json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// What the compiler-cache policy decided.
struct CachePolicy {
  std::string state = "disabled";
  std::string detail;
  std::optional<json::value> stats_before;
  bool sccache_active = false;
};

util::Result<CachePolicy> apply_cache_policy(CommandFamily family, bool nested, bool instrumented, bool wrapper_found,
                                             std::optional<Inner>& inner, const std::string& provider,
                                             bool fail_open, std::vector<std::string>& notes) {
  CachePolicy policy;
  bool eligible = is_build_like(family) && !nested;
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
        if (auto found = util::find_on_path("sccache")) {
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
        note(fmt::format("sccache is unavailable ({}); compiling without it (cache.fail = open)", stats.error().message));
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
                                           bool sccache_active) {
  IncrementalPolicy out;
  out.workload = util::is_ci() ? "ci" : "local-dev";
  std::string key = "incremental." + out.workload;
  std::string value = config::get_text(settings, key);
  std::string source = config::source_of(settings, key);
  std::optional<std::string> explicit_value;
  if (auto env = util::env_var("CARGO_INCREMENTAL"); env && util::to_valid_utf8(*env) == *env) explicit_value = env;

  std::string decision = "cargo-default";
  std::string rationale;
  if (explicit_value && (value == "on" || value == "off")) {
    rationale = fmt::format("explicit CARGO_INCREMENTAL={} is respected over the `{}` policy from {}", *explicit_value,
                            value, source);
  } else if (value == "experiment") {
    decision = "experiment";
    rationale = "left at Cargo's default; compare alternatives with `zelko experiment`";
  } else if (!explicit_value && is_build_like(family) && value == "on") {
    decision = "force-on";
    out.applied = "1";
    rationale = fmt::format("incremental.{} = on ({})", out.workload, source);
  } else if (!explicit_value && is_build_like(family) && value == "off") {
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
  out.record["explicit_user_value"] = text_or_null(explicit_value);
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
std::optional<std::pair<fs::path, fs::path>> fast_linker() {
  if (!host_triple().ends_with("-linux-gnu")) return std::nullopt;
  fs::path home = util::home_dir();
  std::optional<fs::path> wild = first_file(home / "bin", "wild");
  if (!wild) wild = util::find_on_path("wild");
  if (!wild) return std::nullopt;
  fs::path program = util::canonical_or_given(*wild);
  fs::path dir = home / "linker";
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

}  // namespace

util::Result<WrapperSetup> configure_wrapper(resolve::CommandFamily family, const config::EffectiveSettings& settings,
                                             const resolve::EffectiveCargoConfig& cargo_config,
                                             const fs::path& store_dir, std::string_view session_id,
                                             const fs::path& artifacts_dir, const engine::Engine& engine) {
  WrapperSetup setup;

  // 1. Instrumented.
  bool instrumented = config::get_bool(settings, "measurement.enabled") &&
                      (is_build_like(family) || (family == CommandFamily::External &&
                                                 config::get_text(settings, "compatibility.unknown-command") ==
                                                     "instrument"));

  // 2. The wrapper program beside this one.
  std::optional<fs::path> wrapper_program;
  if (const fs::path& self = resolve::current_exe_path().path; !self.empty())
    wrapper_program = first_file(self.parent_path(), "zelko-rustc-wrapper");

  // 3.-4. The existing wrapper, and whether it is this program's own (a nested session).
  auto existing = resolve::rustc_wrapper_env(cargo_config);
  bool nested = false;
  std::optional<Inner> inner;
  if (wrapper_program && existing &&
      same_wrapper(existing->value, *wrapper_program)) {
    nested = true;
    if (auto parent = env_utf8_nonempty("ZELKO_INNER_WRAPPER")) inner = Inner{*parent, "parent session"};
  } else if (existing) {
    inner = Inner{existing->value, existing->origin};
  }

  // 5.-6. The compiler-cache policy.
  std::string provider = config::get_text(settings, "cache.provider");
  std::string fail = config::get_text(settings, "cache.fail");
  bool fail_open = fail == "open";
  auto cache_policy = apply_cache_policy(family, nested, instrumented, wrapper_program.has_value(), inner, provider,
                                         fail_open, setup.notes);
  if (!cache_policy) return util::fail(cache_policy.error());
  if (cache_policy->sccache_active) setup.sccache_program = inner->value;

  // 7. The incremental policy.
  auto incremental = apply_incremental_policy(family, settings, cache_policy->sccache_active);
  if (incremental.applied) setup.env_set.emplace_back("CARGO_INCREMENTAL", *incremental.applied);

  // 8. The policy record.
  json::object cache_record;
  cache_record["provider"] = provider;
  cache_record["state"] = cache_policy->state;
  cache_record["detail"] = cache_policy->detail;
  cache_record["fail"] = fail;
  cache_record["sccache_active"] = cache_policy->sccache_active;
  if (cache_policy->stats_before) cache_record["stats_before"] = *cache_policy->stats_before;

  // 9. Instrumentation.
  if (instrumented && nested) {
    setup.instrumented = true;
    setup.events_in_parent = true;
  } else if (instrumented && !wrapper_program) {
    setup.notes.push_back(
        "zelko-rustc-wrapper was not found next to the zelko binary; rustc-level observation is disabled");
  } else if (instrumented) {
    fs::path event_dir = store_dir / "events" / std::string(session_id);
    bool fast = config::get_text(settings, "mode") == "fast";
    bool bootstrap = util::env_var("RUSTC_BOOTSTRAP").has_value();
    wrapper::Settings values;
    if (fast && config::get_text(settings, "cache.artifacts") == "on" && !inner) values.artifact_cache = artifacts_dir;
    std::optional<std::pair<fs::path, fs::path>> linker;
    if (fast && !inner && !bootstrap) {
      values.frontend_threads = config::frontend_threads(config::get_text(settings, "fast.frontend-threads"));
      if (config::get_text(settings, "fast.linker") == "auto") linker = fast_linker();
      if (linker) values.linker_dir = linker->first;
    }
    values.min_link_store_ns = static_cast<std::uint64_t>(config::get_int(settings, "cache.artifacts-min-link-ms")) *
                               1'000'000ull;
    values.early_cutoff = values.artifact_cache && driver::wants_driver(settings) &&
                          driver::prepare(toolchain::tool_path(engine.toolchain.dir, "rustc")).has_value();
    if (engine.target_dir && engine.target_dir->managed) values.target_dir = engine.target_dir->path;

    std::error_code ec;
    fs::create_directories(event_dir, ec);
    if (!ec && wrapper::write_settings(values, event_dir)) {
      setup.instrumented = true;
      setup.env_set.emplace_back("RUSTC_WRAPPER", util::os_to_string_lossy(*wrapper_program));
      setup.env_set.emplace_back("ZELKO_EVENT_DIR", util::os_to_string_lossy(event_dir));
      bool open = fail_open && inner && inner->source.starts_with("policy");
      setup.env_set.emplace_back("ZELKO_WRAPPER_FAIL", open ? "open" : "closed");
      if (inner) setup.env_set.emplace_back("ZELKO_INNER_WRAPPER", inner->value);
      else setup.env_remove.push_back("ZELKO_INNER_WRAPPER");
      cache_record["artifacts"] = values.artifact_cache ? "on" : inner ? "off: a rustc wrapper is configured" : "off";
      setup.frontend_threads = values.frontend_threads;
      if (linker) setup.fast_linker = linker->second;
      setup.event_dir = event_dir;
    }
  }

  setup.policy["workload"] = incremental.workload;
  setup.policy["incremental"] = std::move(incremental.record);
  setup.policy["cache"] = std::move(cache_record);

  // 10. The wrappers record.
  setup.wrappers["zelko"] = setup.instrumented && wrapper_program
                                ? json::value(util::os_to_string_lossy(*wrapper_program))
                                : json::value(nullptr);
  setup.wrappers["inner"] = inner ? json::value(inner->value) : json::value(nullptr);
  setup.wrappers["inner_source"] = inner ? json::value(inner->source) : json::value(nullptr);
  setup.wrappers["workspace_wrapper"] = text_or_null(env_utf8_nonempty("RUSTC_WORKSPACE_WRAPPER"));
  setup.wrappers["order"] = kChainOrder;
  return setup;
}

}  // namespace session
