/*
 * load_compile_events reads every "*.json" event file of a directory in sorted path order. It
 * tallies cache results and non-compile events, and passes each compile event to
 * parse_compile_event. That function rebuilds the command line through scan_compile_args and fills
 * a store::Unit from the event's env, cache, rusage, outputs and inputs members. It then derives
 * kind, mode, freshness and cacheability and hashes a fingerprint before store::compute_identities
 * runs. The order inside it matters: cacheability reads links, crate_types and incremental,
 * fingerprint_of reads env_rows and both input maps, and externs leave `args` only after the
 * fingerprint has hashed their stems.
 */
#include "analyze/compile_events.hpp"

#include <algorithm>
#include <system_error>

#include <boost/json/serialize.hpp>

#include "analyze/compile_args.hpp"
#include "inventory/layout_rules.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"

namespace analyze {

namespace fs = std::filesystem;

namespace {

// Event members are read leniently: a member of another type than the one
// expected counts as absent, so a damaged event yields less, never an error.
using util::is_true;
using util::member_of;
using util::optional_text;
using util::text_of;
using util::text_or_empty;
using util::unsigned_of;

// Accepts zero written either as an unsigned integer or as the double 0.0.
bool is_zero(const boost::json::value* value) {
  if (auto number = unsigned_of(value)) return *number == 0;
  return value && value->is_double() && value->get_double() == 0.0;
}

// Saturates: a damaged event with a huge duration must not wrap a sum.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Serialized JSON, or "null" when the member is absent, so an absent value and a present one hash
// differently.
std::string json_text_or_null(const boost::json::value* value) {
  return value ? boost::json::serialize(*value) : std::string("null");
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Elements that are not strings are dropped.
std::vector<std::string> text_args(const boost::json::array& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& arg : args)
    if (const auto* text = arg.if_string()) out.emplace_back(*text);
  return out;
}

// Classifies by Cargo home layout with either separator, e.g. ".../registry/src/<index>/serde-1.0"
// gives "registry"; anything else non-empty counts as a path dependency.
std::string source_class(std::string_view manifest_dir) {
  if (manifest_dir.empty()) return "unknown";
  if (manifest_dir.find("/registry/src/") != std::string_view::npos ||
      manifest_dir.find("\\registry\\src\\") != std::string_view::npos)
    return "registry";
  if (manifest_dir.find("/git/checkouts/") != std::string_view::npos ||
      manifest_dir.find("\\git\\checkouts\\") != std::string_view::npos)
    return "git";
  return "path";
}

// Splits the same way as "--crate-type": "metadata,link" gives true, an empty emit gives false.
bool emits_link(std::string_view emit) {
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = emit.find(',', start);
    if (emit.substr(start, comma - start) == "link") return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool has_type(const CompileArgs& args, std::string_view type) {
  return std::find(args.crate_types.begin(), args.crate_types.end(), type) != args.crate_types.end();
}

// The order of the checks decides ties: a test harness is "test" even though it is a bin, and a
// build script needs both the crate name prefix and the layout check on its out dir. A bin whose
// out dir is named "examples" is an "example".
std::string unit_kind(const CompileArgs& args, const fs::path& out_dir) {
  if (args.crate_name.starts_with("build_script_") && inventory::is_build_script_dir(out_dir)) return "build-script";
  if (args.test) return "test";
  if (has_type(args, "proc-macro")) return "proc-macro";
  if (has_type(args, "bin")) return out_dir.filename() == "examples" ? "example" : "bin";
  for (std::string_view type : {"cdylib", "dylib", "staticlib"})
    if (has_type(args, type)) return std::string(type);
  return "lib";
}

// Kinds whose compile runs the linker when "link" is emitted.
bool kind_links(std::string_view kind) {
  for (std::string_view linking :
       {"bin", "example", "test", "dylib", "cdylib", "staticlib", "proc-macro", "build-script"})
    if (kind == linking) return true;
  return false;
}

// A later entry with the same path replaces an earlier one; entries without a text path are
// dropped.
std::map<std::string, store::InputFile> input_map(const boost::json::value* list) {
  std::map<std::string, store::InputFile> out;
  const auto* array = list ? list->if_array() : nullptr;
  if (!array) return out;
  for (const auto& entry : *array)
    if (auto file = input_file_from_json(entry)) out.insert_or_assign(file->path, std::move(*file));
  return out;
}

// Nothing when outputs are absent or not an array, which keeps "unknown" apart from 0; an entry
// without bytes adds 0.
std::optional<std::uint64_t> output_bytes(const boost::json::value* outputs) {
  const auto* array = outputs ? outputs->if_array() : nullptr;
  if (!array) return std::nullopt;
  std::uint64_t total = 0;
  for (const auto& entry : *array) {
    // Dependency-info files describe the build; they are not its product.
    const auto* file = text_of(member_of(&entry, "file"));
    if (file && std::string_view(*file).ends_with(".d")) continue;
    total = add_saturating(total, unsigned_of(member_of(&entry, "bytes")).value_or(0));
  }
  return total;
}

// The linker reason is checked before incremental, so a linking incremental unit reports the
// linker.
std::string cacheability(const store::Unit& unit, bool sccache_active) {
  if (!sccache_active) return "n/a";
  bool bin = std::find(unit.crate_types.begin(), unit.crate_types.end(), "bin") != unit.crate_types.end();
  if (unit.links || bin) return "non-cacheable: crate type invokes the system linker";
  if (unit.incremental) return "non-cacheable: incremental compilation is enabled";
  return "cacheable";
}

// The compiler part joins the rustc path, the rustc_id size and mtime, and the env toolchain with
// "|". Each facet gets its own digest, and the lists are sorted first so that argument order does
// not change a digest.
store::Fingerprint fingerprint_of(const boost::json::value& event, const CompileArgs& args, const store::Unit& unit,
                                  const util::RedactionRules& rules) {
  const auto* rustc_id = member_of(&event, "rustc_id");
  std::string compiler = text_or_empty(member_of(&event, "rustc")) + "|" +
                         json_text_or_null(member_of(rustc_id, "bytes")) + "|" +
                         json_text_or_null(member_of(rustc_id, "mtime_ns")) + "|" +
                         text_or_empty(member_of(member_of(&event, "env"), "toolchain"));
  store::Fingerprint f;
  f.compiler = util::short_digest({compiler});
  f.target = args.target.value_or("host");

  std::vector<std::string> profile = {args.emit, args.edition, args.test ? "test" : ""};
  for (auto& flag : sorted(args.profile_flags)) profile.push_back(std::move(flag));
  f.profile = util::short_digest(std::span<const std::string>(profile));

  // Features and check-cfg share one digest: the sorted features come first, then the sorted
  // check-cfg entries.
  std::vector<std::string> features = sorted(args.features);
  for (auto& cfg : sorted(args.check_cfg)) features.push_back(std::move(cfg));
  f.features = util::short_digest(std::span<const std::string>(features));

  std::vector<std::string> rustflags = sorted(args.rustflags);
  f.rustflags = util::short_digest(std::span<const std::string>(rustflags));
  // Environment rows are hashed in event order, unsorted.
  f.environment = util::short_digest(std::span<const std::string>(unit.env_rows));

  util::ShortDigest source;
  // The input maps iterate in path order; local paths are hashed as they are, generated paths are
  // redacted first.
  for (const auto& [path, file] : unit.local_inputs) source.part(path + "=" + file.identity);
  f.source = source.finish();

  util::ShortDigest generated;
  for (const auto& [path, file] : unit.generated_inputs)
    generated.part(util::redact_paths(rules, path) + "=" + file.identity);
  f.generated = generated.finish();

  // Only stems are hashed, not names or the rmeta flag.
  std::vector<std::string> stems;
  stems.reserve(args.externs.size());
  for (const auto& ref : args.externs) stems.push_back(ref.stem);
  std::sort(stems.begin(), stems.end());
  f.dependencies = util::short_digest(std::span<const std::string>(stems));
  return f;
}

}  // namespace

// The identity prefers the sha and falls back to "size:<bytes>", e.g. "size:1024". A missing size
// gives "size:0" and a missing mtime gives 0.
std::optional<store::InputFile> input_file_from_json(const boost::json::value& entry) {
  const auto* path = text_of(member_of(&entry, "path"));
  if (!path) return std::nullopt;
  store::InputFile file;
  file.path = std::string(*path);
  if (const auto* sha = text_of(member_of(&entry, "sha")))
    file.identity = std::string(*sha);
  else
    file.identity = "size:" + std::to_string(unsigned_of(member_of(&entry, "bytes")).value_or(0));
  file.mtime_ns = unsigned_of(member_of(&entry, "mtime_ns")).value_or(0);
  return file;
}

// Gives "NAME=<sha>", or "NAME=<set>" / "NAME=<unset>" when no hash is given, so a variable's
// value itself never enters the row.
std::string env_dep_row(const boost::json::value& entry) {
  std::string row = text_or_empty(member_of(&entry, "name")) + "=";
  if (const auto* sha = text_of(member_of(&entry, "value_sha")))
    row += *sha;
  else
    row += is_true(member_of(&entry, "set")) ? "<set>" : "<unset>";
  return row;
}

std::optional<store::Unit> parse_compile_event(const boost::json::value& event, bool sccache_active,
                                               const util::RedactionRules& rules) {
  const auto* args_value = member_of(&event, "args");
  const auto* args_array = args_value ? args_value->if_array() : nullptr;
  // Missing or non-array args, or args with no text element, mean no unit.
  if (!args_array) return std::nullopt;
  std::vector<std::string> arg_texts = text_args(*args_array);
  if (arg_texts.empty()) return std::nullopt;
  CompileArgs args = scan_compile_args(arg_texts, rules);
  // A compiler run without Cargo's metadata hash was started by a build
  // script, not by Cargo for a unit.
  if (!args.has_metadata || args.crate_name.empty()) return std::nullopt;

  const auto* env = member_of(&event, "env");
  const auto* cache = member_of(&event, "cache");
  store::Unit unit;
  unit.package = text_or_empty(member_of(env, "pkg_name"));
  unit.version = text_or_empty(member_of(env, "pkg_version"));
  unit.manifest_dir = text_or_empty(member_of(env, "manifest_dir"));
  unit.primary = is_true(member_of(env, "primary"));
  unit.build_out_dir = optional_text(member_of(env, "out_dir"));
  unit.source = source_class(unit.manifest_dir);

  // A relative out dir is joined under the event's cwd; an absolute one replaces it.
  fs::path out_dir = fs::path(text_or_empty(member_of(&event, "cwd"))) / args.out_dir;
  if (fs::path(args.out_dir).is_absolute()) out_dir = args.out_dir;
  unit.out_dir = util::os_to_string_lossy(out_dir);
  // With an extra-filename the stem is its concatenation with the crate name, e.g. "serde" and
  // "-1a2b" give "serde-1a2b"; otherwise the stem is built from the hash in the out dir.
  unit.stem = args.extra_filename.empty()
                  ? inventory::unit_name(args.crate_name, inventory::unit_hash_of_out_dir(out_dir))
                  : args.crate_name + args.extra_filename;
  unit.id = "unit:" + unit.stem;
  unit.crate_name = args.crate_name;
  unit.crate_types = args.crate_types;

  bool link = emits_link(args.emit);
  unit.kind = unit_kind(args, out_dir);
  // Without "link" in the emit list the run is a check, whatever the kind.
  unit.mode = !link ? "check" : args.test ? "test" : "build";
  unit.links = link && kind_links(unit.kind);
  // Only proc-macros and build scripts are known to run on the host; every other role stays
  // "unknown".
  unit.role = unit.kind == "proc-macro" || unit.kind == "build-script" ? "host" : "unknown";

  unit.artifact_cache = optional_text(member_of(cache, "result"));
  // Any exit code that is not a zero makes the unit "failed"; a cache hit with a zero exit is
  // "restored".
  if (!is_zero(member_of(&event, "exit_code")))
    unit.freshness = "failed";
  else
    unit.freshness = unit.artifact_cache == "hit" ? "restored" : "compiled";

  unit.start_wall_ns = unsigned_of(member_of(&event, "start_wall_ns"));
  unit.duration_ns = unsigned_of(member_of(&event, "dur_ns"));
  unit.rmeta_ready_ns = unsigned_of(member_of(&event, "rmeta_ready_ns"));
  const auto* rusage = member_of(&event, "rusage");
  // Numbers measured around a cache client describe the client, not rustc.
  if (text_or_empty(member_of(rusage, "scope")) == "rustc") {
    unit.cpu_ns = add_saturating(unsigned_of(member_of(rusage, "user_ns")).value_or(0),
                                 unsigned_of(member_of(rusage, "sys_ns")).value_or(0));
    unit.max_rss_bytes = unsigned_of(member_of(rusage, "max_rss_bytes"));
  }
  unit.output_bytes = output_bytes(member_of(&event, "outputs"));

  unit.target = args.target;
  unit.incremental = args.incremental;
  unit.linker = args.linker;
  unit.codegen = args.codegen;
  unit.features = sorted(args.features);
  // Must follow the assignments of links, crate_types and incremental above.
  unit.cacheability = cacheability(unit, sccache_active);

  const auto* inputs = member_of(&event, "inputs");
  unit.local_inputs = input_map(member_of(inputs, "local"));
  unit.generated_inputs = input_map(member_of(inputs, "generated"));
  // An env_deps member that is not an array is ignored.
  if (const auto* deps = member_of(inputs, "env_deps"); deps && deps->is_array())
    for (const auto& entry : deps->get_array()) unit.env_rows.push_back(env_dep_row(entry));

  // Fingerprinting needs the input maps and env_rows filled, and it reads args.externs before they
  // are moved out below.
  unit.fingerprint = fingerprint_of(event, args, unit, rules);
  unit.externs = std::move(args.externs);
  store::compute_identities(unit);
  return unit;
}

CompileEvents load_compile_events(const fs::path& events_dir, bool sccache_active, const util::RedactionRules& rules) {
  CompileEvents out;
  std::vector<fs::path> paths;
  std::error_code ec;
  // An unreadable directory gives an empty result.
  fs::directory_iterator it(events_dir, ec);
  if (ec) return out;
  // Iteration stops quietly at the first error and keeps the paths gathered so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // Unfinished atomic writes end in ".tmp"; Cargo's messages share the
    // directory but are no event.
    if (path.extension() != ".json" || path.filename() == "cargo-messages.json") continue;
    paths.push_back(path);
  }
  // Sorting fixes the order of units, and observed_rustc comes from the first compile event in
  // that order.
  std::sort(paths.begin(), paths.end());

  for (const auto& path : paths) {
    // A file that cannot be read or parsed is skipped and counted nowhere.
    std::optional<boost::json::value> event = util::read_json_file(path);
    if (!event) continue;
    // Events with no kind, or with another kind, count as other events.
    if (text_or_empty(member_of(&*event, "kind")) != "compile") {
      ++out.other_events;
      continue;
    }
    if (!out.observed_rustc) out.observed_rustc = optional_text(member_of(&*event, "rustc"));
    std::uint64_t dur = unsigned_of(member_of(&*event, "dur_ns")).value_or(0);
    const auto* cache = member_of(&*event, "cache");
    // Cache results count every compile event, including those that yield no unit.
    if (const auto* result = text_of(member_of(cache, "result"))) {
      ++out.cache_results[std::string(*result)];
      if (*result == "hit") {
        out.restore_time_ns = add_saturating(out.restore_time_ns, dur);
        if (text_of(member_of(cache, "foreign_out_dir"))) ++out.restored_with_foreign_out_dir;
      }
    }
    if (auto unit = parse_compile_event(*event, sccache_active, rules)) {
      out.units.push_back(std::move(*unit));
    } else {
      ++out.non_unit_compiles;
      // Runs started by build scripts keep their count and time apart from the units.
      out.non_unit_time_ns = add_saturating(out.non_unit_time_ns, dur);
    }
  }
  return out;
}

}  // namespace analyze
