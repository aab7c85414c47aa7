/*
 * Loads, serializes and changes the channel state file of a toolchains directory. Readers call
 * load_channel_state directly. Every change goes through state_transaction, which takes the
 * exclusive state lock, reloads the file, lets a StateChange edit the in-memory ChannelState, and
 * writes the whole state back through channel_state_json. Each state_* helper is one such
 * transaction around a small edit, so an edit starts from what is on disk under the lock and not
 * from a copy the caller loaded earlier.
 */
#include "toolchain/state.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/file_io.hpp"
#include "toolchain/record.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace toolchain {

namespace json = boost::json;

namespace {

constexpr std::string_view kStateFile = "channels.json";

}  // namespace

util::Result<ChannelState> load_channel_state(const fs::path& toolchains_dir) {
  fs::path path = toolchains_dir / kStateFile;
  std::string shown = util::os_to_string_lossy(path);
  auto bytes = platform::read_file(path);
  if (!bytes) {
    // A missing file is not an error: it yields the default state, with default name "stable" and
    // empty maps.
    if (bytes.error() == std::errc::no_such_file_or_directory) return ChannelState{};
    return util::fail(fmt::format("cannot read {}: {}", shown, util::error_text(bytes.error())));
  }
  // Every malformed-content case ends in this one message, which tells the user that removing the
  // file resets it; read errors other than a missing file are reported above instead.
  auto refuse = [&](std::string_view reason) {
    return util::fail(fmt::format(
        "{} is not Zelkorin's toolchain state ({}); `zelko toolchain list` shows what is installed, and removing the "
        "file resets the channels",
        shown, reason));
  };

  auto root = util::parse_json(*bytes);
  if (!root) return refuse(root.error().message);
  // Only format 1 is accepted; a missing or non-integer field also compares unequal and is
  // refused.
  if (util::json_u64(*root, "format") != 1u) return refuse("unknown format");

  ChannelState state;
  auto default_name = util::json_string(*root, "default");
  if (!default_name) return refuse("no default");
  state.default_name = std::move(*default_name);

  auto channels = util::json_object(*root, "channels");
  if (!channels) return refuse("no channels");
  for (const auto& member : **channels) {
    auto toolchain = util::json_string(member.value(), "toolchain");
    if (!toolchain) return refuse("a channel without a toolchain");
    // Only the toolchain is required; a missing checked time becomes 0, which reads as never
    // checked and so as due.
    state.channels[std::string(member.key())] = ChannelEntry{
        std::move(*toolchain),
        util::json_str_field(member.value(), "manifest_sha256"),
        util::json_u64(member.value(), "checked_ns").value_or(0),
    };
  }

  auto linked = util::json_object(*root, "linked");
  if (!linked) return refuse("no linked");
  for (const auto& member : **linked) {
    // Each linked entry must be a plain string, mapping a link name straight to its directory.
    if (!member.value().is_string()) return refuse("a linked toolchain without a directory");
    state.linked[std::string(member.key())] = fs::path(std::string(member.value().get_string()));
  }
  return state;
}

// Writes format 1 with all four top-level members that load_channel_state requires, so its output
// passes those checks; keys go in the maps' byte order.
json::value channel_state_json(const ChannelState& state) {
  json::object channels;
  for (const auto& [key, entry] : state.channels) {
    json::object object;
    object["toolchain"] = entry.toolchain;
    object["manifest_sha256"] = entry.manifest_sha256;
    object["checked_ns"] = entry.checked_ns;
    channels[key] = std::move(object);
  }
  json::object linked;
  for (const auto& [name, dir] : state.linked) linked[name] = util::os_to_string_lossy(dir);

  json::object top;
  top["format"] = 1;
  top["default"] = state.default_name;
  top["channels"] = std::move(channels);
  top["linked"] = std::move(linked);
  return top;
}

util::Result<void> state_transaction(const fs::path& toolchains_dir, const StateChange& change) {
  // This variable holds the lock until return, covering the reload, the change and the save, so
  // two processes changing the state at once apply their changes one after the other.
  auto lock = util::lock_exclusive(state_lock_path(toolchains_dir));
  if (!lock) return util::fail(fmt::format("cannot lock the toolchain state: {}", util::error_text(lock.error())));
  auto state = load_channel_state(toolchains_dir);
  if (!state) return util::fail(state.error());
  // A failing change returns its own error and nothing is written.
  if (auto changed = change(*state); !changed) return changed;
  if (auto saved = util::write_json_durable(toolchains_dir / kStateFile, channel_state_json(*state)); !saved)
    return util::fail(fmt::format("cannot save the toolchain state: {}", util::error_text(saved.error())));
  return {};
}

util::Result<void> state_mark_checked(const fs::path& toolchains_dir, const std::string& key) {
  return state_transaction(toolchains_dir, [&](ChannelState& state) -> util::Result<void> {
    auto now = util::now_unix_ns();
    // An unknown key changes nothing, though the file is still rewritten.
    if (auto it = state.channels.find(key); it != state.channels.end()) it->second.checked_ns = now;
    return {};
  });
}

util::Result<void> state_record_channel(const fs::path& toolchains_dir, const std::string& key,
                                        const std::string& toolchain, const std::string& manifest_sha256) {
  return state_transaction(toolchains_dir, [&](ChannelState& state) -> util::Result<void> {
    // Replaces any entry for the key and stamps it as checked now.
    state.channels[key] = ChannelEntry{toolchain, manifest_sha256, util::now_unix_ns()};
    return {};
  });
}

util::Result<void> state_drop_toolchain(const fs::path& toolchains_dir, const std::string& toolchain) {
  return state_transaction(toolchains_dir, [&](ChannelState& state) -> util::Result<void> {
    // Removes every channel pointing at the toolchain; linked names and the default stay.
    std::erase_if(state.channels, [&](const auto& item) { return item.second.toolchain == toolchain; });
    return {};
  });
}

util::Result<void> state_set_default(const fs::path& toolchains_dir, const ToolchainSpec& spec,
                                     const std::string& typed) {
  return state_transaction(toolchains_dir, [&](ChannelState& state) -> util::Result<void> {
    // Only a linked name is checked for existence; the text as typed, not a formatted spec,
    // becomes the default.
    if (const auto* linked = std::get_if<LinkedSpec>(&spec); linked && !state.linked.contains(linked->name))
      return util::fail(
          fmt::format("no toolchain is named `{0}` (`zelko toolchain link {0} <dir>` names one)", linked->name));
    state.default_name = typed;
    return {};
  });
}

util::Result<void> state_link(const fs::path& toolchains_dir, const std::string& name, const fs::path& dir) {
  return state_transaction(toolchains_dir, [&](ChannelState& state) -> util::Result<void> {
    state.linked[name] = dir;
    return {};
  });
}

util::Result<void> state_unlink(const fs::path& toolchains_dir, const std::string& name) {
  return state_transaction(toolchains_dir, [&](ChannelState& state) -> util::Result<void> {
    // erase returns the number of entries removed, so 0 means the name was not linked.
    if (state.linked.erase(name) == 0) return util::fail(fmt::format("no toolchain is linked as `{}`", name));
    return {};
  });
}

}  // namespace toolchain
