/*
 * Fetches, checks and decodes Rust channel manifests. parse_channel_manifest checks the bytes are
 * UTF-8, parses them as TOML and decodes the subset it reads into Raw through
 * decode_channel_manifest. That decoding is built on decode_record and decode_map, which walk
 * entries in document order so the first bad field is the one reported. It then checks the
 * manifest version, the rustc package and every text that later names a file.
 * fetch_verified_manifest downloads a manifest and the ".sha256" beside it and parses only after
 * the digests agree; fetch_channel_manifest adds, for an undated nightly, a walk back day by day
 * through day_before until select_components succeeds. The rest builds manifest locations, moves
 * archive locations onto a configured server and checks that server's scheme.
 */
#include "toolchain/dist.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "toolchain/components.hpp"
#include "util/numbers.hpp"
#include "util/quote.hpp"
#include "util/redact.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"
#include "util/toml.hpp"
#include "util/unicode.hpp"

namespace toolchain {

namespace {

// ---------------------------------------------------------------------------
// Decoding: the published format's subset, with the messages a strict
// record decoder gives, so that a refused manifest says which field is wrong.

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  // A finite value with no point or exponent in its text, such as 3, gets ".0" appended, so the
  // message shows 3.0 and still reads as a floating point.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// The value found, as an invalid-type message names it.
std::string unexpected_name(const toml::node& node) {
  // Strings are quoted through util::quote_text; the other scalars are shown in backticks.
  if (const auto* text = node.as_string()) return "string " + util::quote_text(text->get());
  if (const auto* integer = node.as_integer()) return fmt::format("integer `{}`", integer->get());
  if (const auto* number = node.as_floating_point())
    return fmt::format("floating point `{}`", float_text(number->get()));
  if (const auto* flag = node.as_boolean()) return fmt::format("boolean `{}`", flag->get() ? "true" : "false");
  if (node.is_array()) return "sequence";
  return "map";  // tables and date-times
}

tl::unexpected<util::Error> invalid_type(const toml::node& node, std::string_view expected) {
  return util::fail(fmt::format("invalid type: {}, expected {}", unexpected_name(node), expected));
}

tl::unexpected<util::Error> missing(std::string_view key) { return util::fail(fmt::format("missing field `{}`", key)); }

// Any of the three TOML date and time kinds; decode_record and decode_map treat these apart from
// other values.
bool is_date_time(const toml::node& node) { return node.is_date() || node.is_time() || node.is_date_time(); }

std::string date_time_text(const toml::node& node) {
  std::ostringstream out;
  // visit calls the lambda with the node's concrete type; only date and time kinds are streamed,
  // so any other node gives empty text.
  node.visit([&](const auto& value) {
    if constexpr (toml::is_date<decltype(value)> || toml::is_time<decltype(value)> ||
                  toml::is_date_time<decltype(value)>)
      out << value;
  });
  return out.str();
}

util::Result<std::string> decode_text(const toml::node& node) {
  if (const auto* text = node.as_string()) return text->get();
  return invalid_type(node, "a string");
}

util::Result<bool> decode_bool(const toml::node& node) {
  if (const auto* flag = node.as_boolean()) return flag->get();
  return invalid_type(node, "a boolean");
}

// A table's entries in document order, which decides the first failure.
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(const toml::table& table) {
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  entries.reserve(table.size());
  // Keys are views into the table and values point into it, so the result is valid only while that
  // table lives unchanged.
  for (const auto& [key, value] : table) entries.emplace_back(key.str(), &value);
  // Sorting by each value's source start, line then column, restores document order; stable_sort
  // keeps the table's own order among equal positions.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& x = a.second->source().begin;
    const auto& y = b.second->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return entries;
}

// A record's fields: decoded from a table by key, or from an array by position.
struct FieldSpec {
  std::string_view key;
  // required makes an absent key a missing-field error; required_in_array makes an array too short
  // to reach the field a length error.
  bool required;  // in table form
  bool required_in_array;
};

template <class Record>
using FieldDecoder = util::Result<void> (*)(Record&, std::size_t field, const toml::node&);

template <class Record, std::size_t N>
util::Result<Record> decode_record(const toml::node& node, const std::array<FieldSpec, N>& fields,
                                   std::string_view struct_name, std::string_view array_length_text,
                                   FieldDecoder<Record> decode_field) {
  // The record starts value-initialized, so fields that are absent keep their defaults.
  Record record{};
  // A date-time stands for a record with no fields: the first field required in table form is
  // reported missing, and a record with no required field decodes to all defaults.
  if (is_date_time(node)) {
    for (const auto& field : fields)
      if (field.required) return missing(field.key);
    return record;
  }
  if (const auto* array = node.as_array()) {
    // Element i decodes field i; elements past N are never looked at. A short array passes only
    // while each field past its end is optional in array form: RawTarget needs all three, so a
    // two-element array fails with "invalid length 2, expected struct RawTarget with 3 elements",
    // while RawPkg accepts a one-element array holding only the version.
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= array->size()) {
        if (!fields[i].required_in_array) continue;
        return util::fail(fmt::format("invalid length {}, expected {}", array->size(), array_length_text));
      }
      if (auto decoded = decode_field(record, i, *array->get(i)); !decoded) return tl::unexpected(decoded.error());
    }
    return record;
  }
  const auto* table = node.as_table();
  if (!table) return invalid_type(node, struct_name);
  std::array<bool, N> seen{};
  // Keys that match no field are skipped; the first field that fails to decode, in document order,
  // is the error returned.
  for (const auto& [key, value] : in_document_order(*table)) {
    for (std::size_t i = 0; i < N; ++i) {
      if (key != fields[i].key) continue;
      if (auto decoded = decode_field(record, i, *value); !decoded) return tl::unexpected(decoded.error());
      seen[i] = true;
    }
  }
  // Required fields that are absent are reported only after every present key has decoded, in
  // field order.
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i].required && !seen[i]) return missing(fields[i].key);
  return record;
}

// A map of records or lists keyed by text; a date-time reads as one entry
// holding its text, which then fails as the value.
template <class Value, class Decode>
util::Result<std::map<std::string, Value>> decode_map(const toml::node& node, Decode decode_value) {
  std::map<std::string, Value> out;
  if (is_date_time(node)) {
    // The date-time is turned into a string node, so the error names a string; for example a
    // date-time under pkg fails as "invalid type: string ..., expected struct RawPkg", since
    // decode_record refuses strings.
    toml::value<std::string> text(date_time_text(node));
    auto value = decode_value(text);
    if (!value) return tl::unexpected(value.error());
    out.emplace("", std::move(*value));
    return out;
  }
  const auto* table = node.as_table();
  if (!table) return invalid_type(node, "a map");
  for (const auto& [key, value] : in_document_order(*table)) {
    auto decoded = decode_value(*value);
    if (!decoded) return tl::unexpected(decoded.error());
    // The std::map orders by key; document order decides only which failing entry is reported.
    out.emplace(std::string(key), std::move(*decoded));
  }
  return out;
}

util::Result<std::vector<std::string>> decode_text_list(const toml::node& node) {
  const auto* array = node.as_array();
  if (!array) return invalid_type(node, "a sequence");
  std::vector<std::string> out;
  // The first element that is not a string fails the whole list.
  for (const auto& element : *array) {
    auto text = decode_text(element);
    if (!text) return tl::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Each field's position here is the index the matching decode_field lambda switches on, so
// reordering an array means changing its lambda too.
constexpr std::array<FieldSpec, 3> kTargetFields{
    {{"available", true, true}, {"xz_url", false, true}, {"xz_hash", false, true}}};
constexpr std::array<FieldSpec, 2> kPkgFields{{{"version", true, true}, {"target", false, false}}};
constexpr std::array<FieldSpec, 1> kRenameFields{{{"to", true, true}}};

util::Result<RawTarget> decode_target(const toml::node& node) {
  return decode_record<RawTarget>(
      node, kTargetFields, "struct RawTarget", "struct RawTarget with 3 elements",
      [](RawTarget& target, std::size_t field, const toml::node& value) -> util::Result<void> {
        // Index 0 is available; any other index is a text field, 1 for xz_url and 2 for xz_hash.
        if (field == 0) {
          auto flag = decode_bool(value);
          if (!flag) return tl::unexpected(flag.error());
          target.available = *flag;
          return {};
        }
        auto text = decode_text(value);
        if (!text) return tl::unexpected(text.error());
        (field == 1 ? target.xz_url : target.xz_hash) = std::move(*text);
        return {};
      });
}

util::Result<RawPkg> decode_pkg(const toml::node& node) {
  return decode_record<RawPkg>(node, kPkgFields, "struct RawPkg", "struct RawPkg with 2 elements",
                               [](RawPkg& pkg, std::size_t field, const toml::node& value) -> util::Result<void> {
                                 if (field == 0) {
                                   auto text = decode_text(value);
                                   if (!text) return tl::unexpected(text.error());
                                   pkg.version = std::move(*text);
                                   return {};
                                 }
                                 // Index 1 is the target map, each value decoded as a RawTarget.
                                 auto targets = decode_map<RawTarget>(value, decode_target);
                                 if (!targets) return tl::unexpected(targets.error());
                                 pkg.target = std::move(*targets);
                                 return {};
                               });
}

util::Result<RawRename> decode_rename(const toml::node& node) {
  return decode_record<RawRename>(node, kRenameFields, "struct RawRename", "struct RawRename with 1 element",
                                  [](RawRename& rename, std::size_t, const toml::node& value) -> util::Result<void> {
                                    auto text = decode_text(value);
                                    if (!text) return tl::unexpected(text.error());
                                    rename.to = std::move(*text);
                                    return {};
                                  });
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto [c, length] = util::decode_utf8_at(bytes, i);
    // A U+FFFD result spanning one byte counts as an invalid sequence, while a U+FFFD actually
    // written in the text spans three bytes and passes.
    if (c == 0xFFFD && length == 1) return false;
    i += length;
  }
  return true;
}

bool is_sha256_hex(std::string_view text) {
  // Exactly 64 hexadecimal digits, upper or lower case.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A version such as 1.86.0, 1.87.0-beta.3 or 1.88.0-nightly.
bool is_plain_version(std::string_view text) {
  // At most 40 characters, starting with a digit, drawn from letters, digits, '.', '-' and '+', so
  // no separator or white space can reach a file name built from it.
  if (text.empty() || text.size() > 40 || text[0] < '0' || text[0] > '9') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
  });
}

// Manifest texts that become file names (the archive's digest, the
// toolchain's id) are checked here, once, so no caller uses them unchecked.
util::Result<void> check_named_fields(const Raw& raw) {
  // The length test holds the date to the ten characters of YYYY-MM-DD before is_date looks at it.
  if (raw.date.size() != 10 || !is_date(raw.date))
    return util::fail(fmt::format("the release manifest's `date` is not a date: {}", util::quote_text(raw.date)));
  // release_version stops at the first white space, so a version such as "1.86.0 (stable)" is
  // checked as 1.86.0.
  std::string version = release_version(raw);
  if (!is_plain_version(version))
    return util::fail(
        fmt::format("the release manifest's rustc `version` is not a plain version: {}", util::quote_text(version)));
  // Only hashes that are present are checked; an entry without xz_hash passes here.
  for (const auto& [name, pkg] : raw.pkg)
    for (const auto& [target, entry] : pkg.target)
      if (entry.xz_hash && !is_sha256_hex(*entry.xz_hash))
        return util::fail(fmt::format("the release manifest's `xz_hash` of {} for {} is not a SHA-256: {}", name,
                                      target, util::quote_text(*entry.xz_hash)));
  return {};
}

std::string_view trim_server(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return server;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are shifted to begin in March so the leap day comes last, which puts January and
  // February in the previous year. era is the 400-year cycle, rounded down for negative years; yoe
  // is the year in it (0 to 399); doy is the day in the March-based year (0 to 365); doe is the
  // day in the era. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 134685+92-3+306 = 135080,
  // and 4·146097+135080 = 719468, so the result is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

util::Result<Raw> decode_channel_manifest(const toml::table& root) {
  Raw raw;
  // Only these five top-level keys are read and others are skipped; renames and profiles may be
  // absent and then stay empty. Missing keys are checked after the whole walk, so a decode error
  // in a present key is reported before a missing one, and missing keys are reported in the order
  // manifest-version, date, pkg.
  bool seen_version = false, seen_date = false, seen_pkg = false;
  for (const auto& [key, value] : in_document_order(root)) {
    if (key == "manifest-version" || key == "date") {
      auto text = decode_text(*value);
      if (!text) return tl::unexpected(text.error());
      (key == "date" ? raw.date : raw.manifest_version) = std::move(*text);
      (key == "date" ? seen_date : seen_version) = true;
    } else if (key == "pkg") {
      auto pkg = decode_map<RawPkg>(*value, decode_pkg);
      if (!pkg) return tl::unexpected(pkg.error());
      raw.pkg = std::move(*pkg);
      seen_pkg = true;
    } else if (key == "renames") {
      auto renames = decode_map<RawRename>(*value, decode_rename);
      if (!renames) return tl::unexpected(renames.error());
      raw.renames = std::move(*renames);
    } else if (key == "profiles") {
      auto profiles = decode_map<std::vector<std::string>>(*value, decode_text_list);
      if (!profiles) return tl::unexpected(profiles.error());
      raw.profiles = std::move(*profiles);
    }
  }
  if (!seen_version) return missing("manifest-version");
  if (!seen_date) return missing("date");
  if (!seen_pkg) return missing("pkg");
  return raw;
}

util::Result<ChannelManifest> parse_channel_manifest(std::string_view bytes) {
  // The UTF-8 check runs before any TOML parsing.
  if (!is_utf8(bytes)) return util::fail("the release manifest is not UTF-8");
  // The one TOML reader bounds the nesting a crafted manifest could use to
  // run the parser off the stack.
  auto document = util::parse_toml(bytes, "the manifest");
  if (!document) return util::fail(fmt::format("not a release manifest: {}", document.error()));
  auto raw = decode_channel_manifest(*document);
  if (!raw) return util::fail(fmt::format("not a release manifest: {}", raw.error()));
  // The version is compared only after decoding, so a manifest that also has a malformed field
  // reports that field.
  if (raw->manifest_version != "2")
    return util::fail(fmt::format("release manifest version {} (Zelkorin reads version 2)", raw->manifest_version));
  if (!raw->pkg.contains("rustc")) return util::fail("the release manifest has no rustc");
  // This runs after rustc is known to be present, so a manifest without it gets the rustc message
  // rather than an empty-version one.
  if (auto checked = check_named_fields(*raw); !checked) return tl::unexpected(checked.error());
  // The digest stays empty here; fetch_verified_manifest sets it after the comparison.
  return ChannelManifest{std::move(*raw), std::string(bytes), {}};
}

std::string channel_manifest_url(std::string_view server, std::string_view channel,
                                 std::optional<std::string_view> date) {
  // For a server ending in "/", channel "nightly" and date YYYY-MM-DD this gives the server, then
  // "/dist/YYYY-MM-DD/channel-rust-nightly.toml".
  if (date) return fmt::format("{}/dist/{}/channel-rust-{}.toml", trim_server(server), *date, channel);
  return fmt::format("{}/dist/channel-rust-{}.toml", trim_server(server), channel);
}

std::string published_digest(std::string_view file_text) {
  std::string text = util::to_valid_utf8(file_text);
  std::size_t begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos) return {};
  std::size_t end = text.find_first_of(" \t\n\r\f\v", begin);
  return util::ascii_lower(std::string_view(text).substr(begin, end == std::string::npos ? end : end - begin));
}

util::Result<std::optional<ChannelManifest>> fetch_verified_manifest(const net::HttpClient& client,
                                                                     const std::string& url) {
  auto body = net::get_with_retry(client, url);
  if (!body) {
    // Only a 404 on the manifest itself means there is no such release; a 404 on the ".sha256"
    // file is an error.
    if (body.error().status() == 404) return std::optional<ChannelManifest>();
    return util::fail(net::describe_download_error(body.error()));
  }
  auto digest_file = net::get_with_retry(client, url + ".sha256");
  if (!digest_file) return util::fail(net::describe_download_error(digest_file.error()));
  std::string published = published_digest(*digest_file);
  std::string received = util::sha256_hex(*body);
  // The body is parsed only after its digest matches; messages pass the location through
  // redact_userinfo.
  if (published != received)
    return util::fail(fmt::format("{} does not match its published SHA-256 ({} published, {} received)",
                                  util::redact_userinfo(url), published, received));
  auto manifest = parse_channel_manifest(*body);
  if (!manifest) return util::fail(fmt::format("{}: {}", util::redact_userinfo(url), manifest.error()));
  // The digest that was compared becomes the manifest's recorded digest.
  manifest->manifest_sha256 = std::move(received);
  return std::optional<ChannelManifest>(std::move(*manifest));
}

util::Result<ChannelManifest> fetch_channel_manifest(const net::HttpClient& client, std::string_view server,
                                                     const DistSpec& spec, const ManifestWants& wants) {
  std::string channel = channel_text(spec.channel);
  std::optional<std::string_view> date;
  if (spec.date) date = *spec.date;
  auto fetched = fetch_verified_manifest(client, channel_manifest_url(server, channel, date));
  if (!fetched) return tl::unexpected(fetched.error());
  if (!*fetched) {
    if (spec.date) return util::fail(fmt::format("there is no Rust {} release of {}", channel, *spec.date));
    return util::fail(fmt::format("there is no Rust release `{}`", channel));
  }
  ChannelManifest current = std::move(**fetched);
  // A dated request or any channel other than nightly uses the fetched manifest as it is; only an
  // undated nightly is checked against wants.
  if (spec.date || spec.channel.kind != DistChannel::Kind::Nightly) return current;

  std::string current_date = current.raw.date;
  // At most eight selections are tried: the first manifest and seven earlier days. Only a Missing
  // error steps back a day; any other component error fails at once. A day whose manifest is
  // absent leaves current unchanged, so the next pass checks the same older manifest again while
  // current_date keeps stepping back.
  for (int steps = 0;; ++steps) {
    auto selected = select_components(current.raw, wants.host, wants.profile, wants.components, wants.targets);
    if (selected) return current;
    if (selected.error().kind != ComponentError::Kind::Missing)
      return util::fail(fmt::format("Rust nightly: {}", describe_component_error(selected.error())));
    if (steps == 7)
      return util::fail(fmt::format("no nightly of the last week has everything asked for ({})",
                                    describe_component_error(selected.error())));
    // Stepping from current_date rather than current.raw.date keeps the walk moving past days with
    // no manifest.
    auto previous = day_before(current_date);
    if (!previous) return util::fail(fmt::format("the nightly manifest has an unreadable date {}", current_date));
    current_date = *previous;
    auto older = fetch_verified_manifest(client, channel_manifest_url(server, "nightly", current_date));
    if (!older) return tl::unexpected(older.error());
    if (*older) current = std::move(**older);
  }
}

std::string archive_url_for_server(std::string_view url, std::string_view server) {
  std::string_view configured = trim_server(server);
  // Only locations beginning with the default server's text are rewritten, and only when another
  // server is configured; the configured server, with trailing slashes dropped, replaces just that
  // prefix, so "<default>/dist/a.tar.xz" becomes "<server>/dist/a.tar.xz".
  if (!url.starts_with(kDefaultDistServer) || configured == kDefaultDistServer) return std::string(url);
  return std::string(configured) + std::string(url.substr(kDefaultDistServer.size()));
}

std::string release_version(const Raw& raw) {
  auto it = raw.pkg.find("rustc");
  if (it == raw.pkg.end()) return {};
  std::string_view version = it->second.version;
  // Leading white space is skipped and the version ends at the next white space; no rustc package
  // or an all-space version gives empty text.
  std::size_t begin = version.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string_view::npos) return {};
  version.remove_prefix(begin);
  return std::string(version.substr(0, version.find_first_of(" \t\n\r\f\v")));
}

std::optional<std::string> day_before(std::string_view date) {
  const auto pieces = util::split(date, '-');
  // At least three '-'-separated pieces are needed; any further pieces are ignored.
  if (pieces.size() < 3) return std::nullopt;
  auto year = util::parse_integer<std::uint32_t>(pieces[0]);
  auto month = util::parse_integer<std::uint32_t>(pieces[1]);
  auto day = util::parse_integer<std::uint32_t>(pieces[2]);
  if (!year || !month || !day) return std::nullopt;
  std::int64_t days = days_from_civil(*year, *month, *day) - 1;
  constexpr std::int64_t kDayNs = 86'400'000'000'000;
  // A result before 1970-01-01, such as the day before 1970-01-01, gives nothing, as does one
  // whose nanoseconds since 1970 would overflow int64; the first ten characters of the RFC 3339
  // text are the YYYY-MM-DD date.
  if (days < 0 || days > std::numeric_limits<std::int64_t>::max() / kDayNs) return std::nullopt;
  return util::format_rfc3339_ns(static_cast<std::uint64_t>(days * kDayNs)).substr(0, 10);
}

util::Result<void> check_dist_server(std::string_view server) {
  std::string_view trimmed = trim_server(server);
  if (trimmed.starts_with("https://")) return {};
  if (trimmed.starts_with("http://")) {
    // The host comes after any user information.
    std::string_view host = trimmed.substr(7);
    // The authority ends at the first '/', '?' or '#', and the last '@' inside it ends any user
    // information, so "user@localhost:8080" after the scheme is checked as "localhost:8080".
    const std::size_t authority_end = std::min(host.find_first_of("/?#"), host.size());
    if (const std::size_t at = host.substr(0, authority_end).rfind('@'); at != std::string_view::npos)
      host.remove_prefix(at + 1);
    for (std::string_view loopback : {"127.0.0.1", "localhost", "[::1]"})
      if (host.starts_with(loopback)) {
        std::string_view rest = host.substr(loopback.size());
        // The loopback name must be followed by nothing, a port or a path, so a host such as
        // "localhostx" is refused.
        if (rest.empty() || rest.front() == ':' || rest.front() == '/') return {};
      }
  }
  // The message passes the server through redact_userinfo.
  return util::fail(
      fmt::format("the distribution server {} is not an https address (only a server on this machine may use http)",
                  util::redact_userinfo(server)));
}

}  // namespace toolchain
