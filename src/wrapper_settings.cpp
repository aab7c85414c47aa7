// Written once by the front end, read by every wrapper process. Both come
// from one code base, so anything unexpected in the file means the two
// executables are of different versions.

#include "wrapper_settings.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "platform/file_io.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_keys.hpp"
#include "util/unicode.hpp"

namespace wrapper {

namespace {

namespace json = boost::json;

// A field's position here is its index in set_field and its place in the array form that
// parse_settings accepts, so reordering this table changes both at once.
constexpr std::array<std::string_view, 8> kFields = {"artifact_cache", "frontend_threads", "min_link_store_ns",
                                                     "linker_dir",     "early_cutoff",     "target_dir",
                                                     "compiler",       "compiler_version"};

// Renders a JSON value for error text: int64 -5 gives "integer `-5`" and the string "x" gives
// "string \"x\"". Arrays and objects are named without their contents.
std::string describe(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return fmt::format("boolean `{}`", value.get_bool());
    case json::kind::int64:
      return fmt::format("integer `{}`", value.get_int64());
    case json::kind::uint64:
      return fmt::format("integer `{}`", value.get_uint64());
    case json::kind::double_:
      return fmt::format("floating point `{}`", value.get_double());
    case json::kind::string:
      return fmt::format("string \"{}\"", std::string_view(value.get_string()));
    case json::kind::array:
      return "sequence";
    case json::kind::object:
      return "map";
  }
  return "value";
}

util::Error invalid_type(const json::value& value, std::string_view expected) {
  return {util::ErrorKind::Invalid, fmt::format("invalid type: {}, expected {}", describe(value), expected)};
}

// JSON null maps to no path and a string maps to that path. Any other kind fails, so a number in a
// path field gives "invalid type: integer `3`, expected path string".
util::Result<std::optional<fs::path>> optional_path(const json::value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return util::fail(invalid_type(value, "path string"));
  return fs::path(std::string(value.get_string()));
}

// Accepts an integer in [0, max] whether the parser stored it as int64 or uint64. An integer
// outside that range gives "invalid value", for example 4294967296 against the u32 limit or -1. A
// non-integer such as 1.5 gives "invalid type".
util::Result<std::uint64_t> unsigned_of(const json::value& value, std::uint64_t max, std::string_view expected) {
  if (value.is_uint64() && value.get_uint64() <= max) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0 && static_cast<std::uint64_t>(value.get_int64()) <= max)
    return static_cast<std::uint64_t>(value.get_int64());
  if (value.is_int64() || value.is_uint64())
    return util::fail(util::ErrorKind::Invalid,
                      fmt::format("invalid value: {}, expected {}", describe(value), expected));
  return util::fail(invalid_type(value, expected));
}

// Sets one member from its JSON value.
util::Result<void> set_field(Settings& settings, std::size_t index, const json::value& value) {
  // Indices follow kFields. Null clears a path field and leaves frontend_threads or
  // compiler_version at their defaults, but min_link_store_ns and early_cutoff have no null form
  // and fail on it.
  switch (index) {
    case 0: {
      auto path = optional_path(value);
      if (!path) return util::fail(path.error());
      settings.artifact_cache = *path;
      return {};
    }
    case 1: {
      if (value.is_null()) return {};
      auto n = unsigned_of(value, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!n) return util::fail(n.error());
      // The cast cannot truncate, because unsigned_of already capped the value at the u32 maximum.
      settings.frontend_threads = static_cast<std::uint32_t>(*n);
      return {};
    }
    case 2: {
      auto n = unsigned_of(value, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!n) return util::fail(n.error());
      settings.min_link_store_ns = *n;
      return {};
    }
    case 3: {
      auto path = optional_path(value);
      if (!path) return util::fail(path.error());
      settings.linker_dir = *path;
      return {};
    }
    case 4:
      if (!value.is_bool()) return util::fail(invalid_type(value, "a boolean"));
      settings.early_cutoff = value.get_bool();
      return {};
    case 5: {
      auto path = optional_path(value);
      if (!path) return util::fail(path.error());
      settings.target_dir = *path;
      return {};
    }
    case 6: {
      auto path = optional_path(value);
      if (!path) return util::fail(path.error());
      settings.compiler = *path;
      return {};
    }
    // Index 7, compiler_version; callers pass only indices below kFields.size().
    default:
      if (value.is_null()) return {};
      if (!value.is_string()) return util::fail(invalid_type(value, "a string"));
      settings.compiler_version = std::string(value.get_string());
      return {};
  }
}

// Builds "one of `artifact_cache`, `frontend_threads`, …" with a separator before every name
// except the first, for the unknown-field message.
std::string expected_fields() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < kFields.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", kFields[i]);
  return out;
}

// Text counts as valid when util::to_valid_utf8 hands it back unchanged.
bool valid_utf8(const std::string& text) { return util::to_valid_utf8(text) == text; }

// An I/O error whose text says why a path cannot go into the file.
class InvalidPathCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "wrapper settings"; }
  std::string message(int) const override { return "path contains invalid UTF-8 characters"; }
};

// The category is a function-local static, so the reference held by the returned error_code stays
// valid for the rest of the process. The message ignores the code value.
std::error_code invalid_path_error() {
  static const InvalidPathCategory category;
  return {1, category};
}

// An absent path is written as null, which optional_path reads back as an absent path.
json::value path_value(const std::optional<fs::path>& path) {
  if (!path) return nullptr;
  return json::value(path->string());
}

}  // namespace

// Two shapes parse. The first is an array of exactly eight elements in kFields order, each passed
// through set_field, so even optional members need a null in their slot. The second is an object
// keyed by field name.
util::Result<Settings> parse_settings(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed) return util::fail(parsed.error());
  Settings settings;
  if (const auto* array = parsed->if_array()) {
    // Seven elements, for example, give "invalid length 7, expected struct Settings with 8
    // elements".
    if (array->size() != kFields.size())
      return util::fail(
          util::ErrorKind::Invalid,
          fmt::format("invalid length {}, expected struct Settings with {} elements", array->size(), kFields.size()));
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (auto set = set_field(settings, i, (*array)[i]); !set) return util::fail(set.error());
    return settings;
  }
  const auto* object = parsed->if_object();
  if (!object) return util::fail(invalid_type(*parsed, "struct Settings"));
  std::array<bool, kFields.size()> seen{};
  // Keys are walked from the raw text, each is matched against kFields and marked in seen, and a
  // second occurrence of a name fails as a duplicate. The value itself comes from the parsed
  // object.
  for (const auto& key : util::json_top_level_keys(text)) {
    auto it = std::find(kFields.begin(), kFields.end(), key);
    if (it == kFields.end())
      return util::fail(util::ErrorKind::Invalid,
                        fmt::format("unknown field `{}`, expected {}", key, expected_fields()));
    std::size_t index = static_cast<std::size_t>(it - kFields.begin());
    if (seen[index]) return util::fail(util::ErrorKind::Invalid, fmt::format("duplicate field `{}`", key));
    seen[index] = true;
    if (auto set = set_field(settings, index, object->at(key)); !set) return util::fail(set.error());
  }
  // Only min_link_store_ns and early_cutoff must appear.
  // {"min_link_store_ns":0,"early_cutoff":false} parses to a default Settings.
  for (std::size_t index : {std::size_t{2}, std::size_t{4}})
    if (!seen[index]) return util::fail(util::ErrorKind::Invalid, fmt::format("missing field `{}`", kFields[index]));
  return settings;
}

// Every path is checked before anything is written, so a non-UTF-8 path leaves any earlier
// settings file as it was.
util::IoResult<void> write_settings(const Settings& settings, const fs::path& event_dir) {
  for (const auto* path : {&settings.artifact_cache, &settings.linker_dir, &settings.target_dir, &settings.compiler})
    if (*path && !valid_utf8((*path)->string())) return util::io_fail(invalid_path_error());
  // All eight keys are always written, with absent optionals as null, so the object passes
  // parse_settings' required-field check.
  json::object object;
  object["artifact_cache"] = path_value(settings.artifact_cache);
  object["frontend_threads"] =
      settings.frontend_threads ? json::value(*settings.frontend_threads) : json::value(nullptr);
  object["min_link_store_ns"] = settings.min_link_store_ns;
  object["linker_dir"] = path_value(settings.linker_dir);
  object["early_cutoff"] = settings.early_cutoff;
  object["target_dir"] = path_value(settings.target_dir);
  object["compiler"] = path_value(settings.compiler);
  object["compiler_version"] =
      settings.compiler_version ? json::value(*settings.compiler_version) : json::value(nullptr);
  // The whole compact object goes to event_dir/_wrapper.settings in a single atomic write.
  return util::write_file_atomic(event_dir / kSettingsFile, util::json_compact(object), false);
}

// There are three outcomes. A missing file gives an empty optional rather than an error. Any other
// read error gives an Io error naming the file. Unparsable content gives an Invalid error that
// points at mismatched binaries.
util::Result<std::optional<Settings>> read_settings(const fs::path& event_dir) {
  fs::path file = event_dir / kSettingsFile;
  auto bytes = platform::read_file(file);
  if (!bytes) {
    // The comparison with std::errc goes through the error condition, so it matches the platform's
    // "no such file" code.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<Settings>{};
    return util::fail(util::ErrorKind::Io,
                      fmt::format("cannot read {}: {}", file.string(), util::error_text(bytes.error())));
  }
  auto settings = parse_settings(*bytes);
  if (!settings)
    return util::fail(util::ErrorKind::Invalid,
                      fmt::format("{} is not valid wrapper settings ({}); the zelko and zelko-rustc-wrapper "
                                  "binaries may be from different versions",
                                  file.string(), settings.error().message));
  return std::optional<Settings>(std::move(*settings));
}

}  // namespace wrapper
