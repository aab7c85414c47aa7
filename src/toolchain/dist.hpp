#pragma once
// Channel manifests of the Rust distribution server: the records a manifest
// decodes into, where a manifest lies, fetching it against its published
// SHA-256, and the search back through the nightlies for one that has what
// was asked for.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.hpp"
#include "toolchain/file.hpp"
#include "toolchain/spec.hpp"
#include "util/error.hpp"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace toolchain {

// The part of a published channel manifest the program reads; everything
// else in the document is skipped unread.
struct RawTarget {
  bool available = false;
  std::optional<std::string> xz_url;
  std::optional<std::string> xz_hash;
};

struct RawPkg {
  std::string version;
  std::map<std::string, RawTarget> target;
};

struct RawRename {
  std::string to;
};

struct Raw {
  std::string manifest_version;
  std::string date;
  std::map<std::string, RawPkg> pkg;
  std::map<std::string, RawRename> renames;
  std::map<std::string, std::vector<std::string>> profiles;
};

util::Result<Raw> decode_channel_manifest(const toml::table& root);

// One fetched and checked manifest. A stored copy has no digest.
struct ChannelManifest {
  Raw raw;
  std::string text;
  std::string manifest_sha256;
};

// The public server's origin, the default of `toolchain.dist-server`.
inline constexpr std::string_view kDefaultDistServer = "https://static.rust-lang.org";

// Decodes and checks a manifest's bytes (UTF-8, TOML, the records, version 2,
// a compiler package, and every text that later names a file).
util::Result<ChannelManifest> parse_channel_manifest(std::string_view bytes);

std::string channel_manifest_url(std::string_view server, std::string_view channel,
                                 std::optional<std::string_view> date = std::nullopt);

// The manifest at `url` checked against the ".sha256" beside it; nothing when
// the server has no such manifest.
util::Result<std::optional<ChannelManifest>> fetch_verified_manifest(const net::HttpClient& client,
                                                                     const std::string& url);

// What a manifest must have besides its profile, for the nightly search.
struct ManifestWants {
  std::string host;
  ToolchainProfile profile = ToolchainProfile::Default;
  std::vector<std::string> components;
  std::vector<std::string> targets;
};

// The manifest of a distribution toolchain; for an undated nightly, the
// newest nightly of the last week that has everything wanted.
util::Result<ChannelManifest> fetch_channel_manifest(const net::HttpClient& client, std::string_view server,
                                                     const DistSpec& spec, const ManifestWants& wants);

// An archive location of the public server moved onto the configured one.
std::string archive_url_for_server(std::string_view url, std::string_view server);

// The compiler package's version up to its first white space.
std::string release_version(const Raw& raw);

// The day before a YYYY-MM-DD date, or nothing when the text is not a date.
std::optional<std::string> day_before(std::string_view date);

// The published digest in a ".sha256" file: its first word, lower-cased.
std::string published_digest(std::string_view file_text);

// http is accepted only for a server on this machine.
util::Result<void> check_dist_server(std::string_view server);

}  // namespace toolchain
