#include "release/manifest.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kovlin/json_reader.hpp"
#include "util/quote.hpp"
#include "util/strings.hpp"

namespace release {

namespace {

using kovlin::JsonEvent;
using kovlin::JsonPosition;

// A JSON value with every member as written, a member given twice included:
// records refuse a repeated member, maps keep the last one.
struct Node {
  JsonEvent::Kind kind = JsonEvent::Kind::Null;
  std::string text;
  std::uint64_t uint64 = 0;
  bool boolean = false;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;
  std::vector<std::unique_ptr<Node>> items;
  JsonPosition at;  // where the value ends
};

class TreeBuilder final : public kovlin::JsonEventSink {
 public:
  bool on_event(const JsonEvent& event) override {
    const JsonPosition at = event.at.value_or(JsonPosition{});
    switch (event.kind) {
      case JsonEvent::Kind::Key:
        key_ = std::string(event.text);
        return true;
      case JsonEvent::Kind::ObjectEnd:
      case JsonEvent::Kind::ArrayEnd:
        open_.back()->at = at;
        open_.pop_back();
        return true;
      default:
        break;
    }
    auto node = std::make_unique<Node>();
    node->kind = event.kind;
    node->text = std::string(event.text);
    node->uint64 = event.uint64;
    node->boolean = event.boolean;
    node->at = at;
    Node* added = node.get();
    if (open_.empty())
      root_ = std::move(node);
    else if (open_.back()->kind == JsonEvent::Kind::ObjectBegin)
      open_.back()->members.emplace_back(key_, std::move(node));
    else
      open_.back()->items.push_back(std::move(node));
    if (event.kind == JsonEvent::Kind::ObjectBegin || event.kind == JsonEvent::Kind::ArrayBegin) open_.push_back(added);
    return true;
  }

  std::unique_ptr<Node> root_;

 private:
  std::vector<Node*> open_;
  std::string key_;
};

template <typename T>
using Read = tl::expected<T, std::string>;

std::string at(const Node& node) { return kovlin::describe_position(node.at); }

// What a value is, as the reader's type errors say it.
std::string found(const Node& node) {
  switch (node.kind) {
    case JsonEvent::Kind::String:
      return fmt::format("string {}", util::quote_text(node.text));
    case JsonEvent::Kind::Int64:
    case JsonEvent::Kind::Uint64:
      return fmt::format("integer `{}`", node.text);
    case JsonEvent::Kind::Double:
      return fmt::format("floating point `{}`", node.text);
    case JsonEvent::Kind::Bool:
      return fmt::format("boolean `{}`", node.boolean ? "true" : "false");
    case JsonEvent::Kind::Null:
      return "null";
    case JsonEvent::Kind::ArrayBegin:
      return "sequence";
    default:
      return "map";
  }
}

tl::unexpected<std::string> invalid(const Node& node, std::string_view expected) {
  // A negative integer has the right type and a value out of range.
  const char* what = node.kind == JsonEvent::Kind::Int64 && expected == "u64" ? "value" : "type";
  return tl::unexpected(fmt::format("invalid {}: {}, expected {}{}", what, found(node), expected, at(node)));
}

Read<std::string> read_string(const Node& node) {
  if (node.kind != JsonEvent::Kind::String) return invalid(node, "a string");
  return node.text;
}

Read<std::uint64_t> read_u64(const Node& node) {
  if (node.kind != JsonEvent::Kind::Uint64 && !(node.kind == JsonEvent::Kind::Int64 && !node.text.starts_with('-')))
    return invalid(node, "u64");
  if (node.kind == JsonEvent::Kind::Uint64) return node.uint64;
  return static_cast<std::uint64_t>(std::stoull(node.text));
}

// A record's members by name: each named one at most once; others ignored.
Read<std::map<std::string, const Node*>> record_members(const Node& node, std::string_view record,
                                                        std::initializer_list<std::string_view> names) {
  if (node.kind != JsonEvent::Kind::ObjectBegin) return invalid(node, fmt::format("struct {}", record));
  std::map<std::string, const Node*> out;
  for (const auto& [name, value] : node.members) {
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (!out.emplace(name, value.get()).second)
      return tl::unexpected(fmt::format("duplicate field `{}`{}", name, at(*value)));
  }
  return out;
}

Read<const Node*> required(const std::map<std::string, const Node*>& members, const Node& record,
                           std::string_view name) {
  auto it = members.find(std::string(name));
  if (it == members.end()) return tl::unexpected(fmt::format("missing field `{}`{}", name, at(record)));
  return it->second;
}

const Node* optional_member(const std::map<std::string, const Node*>& members, std::string_view name) {
  auto it = members.find(std::string(name));
  return it == members.end() ? nullptr : it->second;
}

// A map keeps the last value of a key given twice; every value is read.
template <typename T, typename ReadValue>
Read<std::map<std::string, T>> read_map(const Node& node, ReadValue read_value) {
  if (node.kind != JsonEvent::Kind::ObjectBegin) return invalid(node, "a map");
  std::map<std::string, T> out;
  for (const auto& [key, value] : node.members) {
    auto read = read_value(*value);
    if (!read) return tl::unexpected(read.error());
    out.insert_or_assign(key, std::move(*read));
  }
  return out;
}

Read<Installer> read_installer(const Node& node) {
  auto members = record_members(node, "Installer", {"type", "name", "path", "sha256", "size"});
  if (!members) return tl::unexpected(members.error());
  Installer installer;
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"type", &installer.type},
                             {"name", &installer.name},
                             {"path", &installer.path},
                             {"sha256", &installer.sha256}}) {
    auto value = required(*members, node, name);
    if (!value) return tl::unexpected(value.error());
    auto text = read_string(**value);
    if (!text) return tl::unexpected(text.error());
    *field = std::move(*text);
  }
  auto size = required(*members, node, "size");
  if (!size) return tl::unexpected(size.error());
  auto number = read_u64(**size);
  if (!number) return tl::unexpected(number.error());
  installer.size = *number;
  return installer;
}

using Platform = std::vector<Installer>;
using Version = std::map<std::string, Platform>;  // platforms by key

Read<Platform> read_platform(const Node& node) {
  auto members = record_members(node, "Platform", {"installers"});
  if (!members) return tl::unexpected(members.error());
  auto installers = required(*members, node, "installers");
  if (!installers) return tl::unexpected(installers.error());
  if ((*installers)->kind != JsonEvent::Kind::ArrayBegin) return invalid(**installers, "a sequence");
  Platform out;
  for (const auto& item : (*installers)->items) {
    auto installer = read_installer(*item);
    if (!installer) return tl::unexpected(installer.error());
    out.push_back(std::move(*installer));
  }
  return out;
}

Read<Version> read_version(const Node& node) {
  auto members = record_members(node, "Version", {"platforms"});
  if (!members) return tl::unexpected(members.error());
  auto platforms = required(*members, node, "platforms");
  if (!platforms) return tl::unexpected(platforms.error());
  return read_map<Platform>(**platforms, read_platform);
}

struct Channel {
  std::optional<std::string> latest_version;
  std::map<std::string, Version> versions;
};

Read<Channel> read_channel(const Node& node) {
  auto members = record_members(node, "Channel", {"latestVersion", "versions"});
  if (!members) return tl::unexpected(members.error());
  Channel channel;
  if (const Node* latest = optional_member(*members, "latestVersion");
      latest && latest->kind != JsonEvent::Kind::Null) {
    auto text = read_string(*latest);
    if (!text) return tl::unexpected(text.error());
    channel.latest_version = std::move(*text);
  }
  if (const Node* versions = optional_member(*members, "versions")) {
    auto read = read_map<Version>(*versions, read_version);
    if (!read) return tl::unexpected(read.error());
    channel.versions = std::move(*read);
  }
  return channel;
}

struct Manifest {
  std::string schema_version;
  std::string app_id;
  std::map<std::string, Channel> channels;
};

Read<Manifest> read_manifest_record(const Node& node) {
  auto members = record_members(node, "Manifest", {"schemaVersion", "appId", "channels"});
  if (!members) return tl::unexpected(members.error());
  Manifest manifest;
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"schemaVersion", &manifest.schema_version},
                             {"appId", &manifest.app_id}}) {
    auto value = required(*members, node, name);
    if (!value) return tl::unexpected(value.error());
    auto text = read_string(**value);
    if (!text) return tl::unexpected(text.error());
    *field = std::move(*text);
  }
  auto channels = required(*members, node, "channels");
  if (!channels) return tl::unexpected(channels.error());
  auto read = read_map<Channel>(**channels, read_channel);
  if (!read) return tl::unexpected(read.error());
  manifest.channels = std::move(*read);
  return manifest;
}

Read<Manifest> parse_manifest(std::string_view bytes) {
  TreeBuilder builder;
  if (auto read = kovlin::read_json_events(bytes, builder); !read) return tl::unexpected(read.error().message);
  return read_manifest_record(*builder.root_);
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

const Installer* find_installer(const std::vector<Installer>& installers, std::string_view kind) {
  auto it = std::find_if(installers.begin(), installers.end(), [&](const Installer& i) { return i.type == kind; });
  return it == installers.end() ? nullptr : &*it;
}

bool stem_is_unsafe(const std::optional<std::string_view>& stem) {
  return !stem || stem->empty() || stem->find_first_of("/\\") != std::string_view::npos;
}

util::Result<std::optional<LatestRelease>> read_manifest(std::string_view bytes, std::string_view channel_name,
                                                         std::string_view platform_key) {
  auto manifest = parse_manifest(bytes);
  if (!manifest) return util::fail(fmt::format("the release manifest cannot be read: {}", manifest.error()));
  const std::string& schema = manifest->schema_version;
  if (std::string_view(schema).substr(0, schema.find('.')) != kManifestSchema)
    return util::fail(
        fmt::format("the release manifest is of schema {}; this Zelkorin reads schema {}", schema, kManifestSchema));
  if (manifest->app_id != kAppId)
    return util::fail(fmt::format("the release manifest is {}'s, not {}'s", manifest->app_id, kAppId));
  auto channel = manifest->channels.find(std::string(channel_name));
  if (channel == manifest->channels.end())
    return util::fail(fmt::format("the release manifest has no {} channel", channel_name));
  const auto& latest = channel->second.latest_version;
  if (!latest || latest->empty()) return std::nullopt;

  auto version = channel->second.versions.find(*latest);
  if (version == channel->second.versions.end())
    return util::fail(fmt::format("the release manifest names {} as the latest {} version and does not list it",
                                  *latest, channel_name));
  auto platform = version->second.find(std::string(platform_key));
  if (platform == version->second.end()) {
    std::vector<std::string_view> keys;
    for (const auto& [key, unused] : version->second) keys.push_back(key);
    return util::fail(fmt::format("Zelkorin {} is not published for {} (it is for {})", *latest, platform_key,
                                  fmt::join(keys, ", ")));
  }
  const bool zip = platform_key.starts_with("windows-");
  const std::string_view kind = zip ? "zip" : "targz";
  const std::string_view suffix = zip ? ".zip" : ".tar.gz";
  const Installer* installer = find_installer(platform->second, kind);
  if (!installer)
    return util::fail(
        fmt::format("Zelkorin {} for {} is published without a {} archive", *latest, platform_key, suffix));
  std::optional<std::string_view> stem;
  if (std::string_view name = installer->name; name.ends_with(suffix))
    stem = name.substr(0, name.size() - suffix.size());
  if (stem_is_unsafe(stem))
    return util::fail(fmt::format("Zelkorin {} for {} names its archive {}, which is not a {} file name", *latest,
                                  platform_key, util::quote_text(installer->name), suffix));
  if (!is_hex_digest(installer->sha256))
    return util::fail(fmt::format("Zelkorin {} for {} carries {} as its SHA-256", *latest, platform_key,
                                  util::quote_text(installer->sha256)));
  return LatestRelease{*latest, installer->name, installer->path, util::ascii_lower(installer->sha256), installer->size,
                       zip};
}

}  // namespace release
