/*
 * Reduces Cargo's JSON messages of four reasons to a compact JSON text holding a fixed set of
 * members. Each reason has a table of output names and dotted source paths, and `reduce` writes
 * the text by concatenation, serialising each found value or writing null. `parse_cargo_message`
 * discards lines cheaply by prefix and by UTF-8 validity before parsing them with a parser kept
 * per thread. `CargoMessage::reason` reads the reason back out of the text without parsing it.
 */
#include "cargo_messages.hpp"

#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "util/json.hpp"
#include "util/unicode.hpp"

namespace session {
namespace {

struct Member {
  std::string_view name;
  std::string_view path;  // dotted, from the top of Cargo's message
};

// Each table's order is the order of the members in the output; a path missing from the message is
// written as null, so every output has every member of its table.
constexpr std::array<Member, 1> kBuildFinished = {{{"success", "success"}}};
constexpr std::array<Member, 2> kCompilerMessage = {{{"package_id", "package_id"}, {"level", "message.level"}}};
constexpr std::array<Member, 10> kCompilerArtifact = {{{"package_id", "package_id"},
                                                       {"target", "target.name"},
                                                       {"kind", "target.kind"},
                                                       {"fresh", "fresh"},
                                                       {"features", "features"},
                                                       {"filenames", "filenames"},
                                                       {"executable", "executable"},
                                                       {"manifest_path", "manifest_path"},
                                                       {"opt_level", "profile.opt_level"},
                                                       {"test", "profile.test"}}};
constexpr std::array<Member, 3> kBuildScriptExecuted = {
    {{"package_id", "package_id"}, {"out_dir", "out_dir"}, {"linked_libs", "linked_libs"}}};

template <std::size_t N>
CargoMessage reduce(const boost::json::value& message, std::string_view reason, const std::array<Member, N>& members) {
  // The text is written directly: building a JSON object first would cost an
  // allocation per member for every line of a build.
  CargoMessage out;
  // About 48 characters are reserved per member, so short messages are built without growing the
  // string.
  out.json.reserve(N * 48);
  out.json = "{\"reason\":\"";
  // The reason is written unescaped; only the four literal reasons compared in
  // `reduce_cargo_message` reach here.
  out.json += reason;
  out.json += '"';
  for (const auto& member : members) {
    out.json += ",\"";
    out.json += member.name;
    out.json += "\":";
    const boost::json::value* found = util::json_path(message, member.path);
    out.json += found ? boost::json::serialize(*found) : std::string("null");
  }
  out.json += '}';
  return out;
}

}  // namespace

// The text is parsed again on each call; text that does not parse to an object gives an empty
// object.
boost::json::object CargoMessage::object() const {
  boost::system::error_code ec;
  auto value = boost::json::parse(json, ec);
  if (ec || !value.is_object()) return {};
  return std::move(value.get_object());
}

std::string_view CargoMessage::reason() const {
  // Always {"reason":"<text>", with a text that needs no escaping.
  constexpr std::size_t kStart = sizeof("{\"reason\":\"") - 1;
  // Text no longer than the prefix, such as a default-constructed message, gives an empty reason.
  if (json.size() <= kStart) return {};
  std::string_view rest = std::string_view(json).substr(kStart);
  return rest.substr(0, rest.find('"'));
}

bool has_message_prefix(std::string_view line) { return line.size() > 8 && line.starts_with("{\"reason\""); }

// A value that is not an object, has no string reason, or has a reason outside the four kept kinds
// gives nothing.
std::optional<CargoMessage> reduce_cargo_message(const boost::json::value& message) {
  const auto* object = message.if_object();
  if (!object) return std::nullopt;
  const auto* reason_value = object->if_contains("reason");
  if (!reason_value || !reason_value->is_string()) return std::nullopt;
  std::string_view reason = reason_value->get_string();
  if (reason == "build-finished") return reduce(message, reason, kBuildFinished);
  if (reason == "compiler-message") return reduce(message, reason, kCompilerMessage);
  if (reason == "compiler-artifact") return reduce(message, reason, kCompilerArtifact);
  if (reason == "build-script-executed") return reduce(message, reason, kBuildScriptExecuted);
  return std::nullopt;
}

std::optional<CargoMessage> parse_cargo_message(std::string_view line) {
  if (!has_message_prefix(line)) return std::nullopt;
  // A line that is not UTF-8 is not a message.
  if (util::to_valid_utf8(line) != line) return std::nullopt;
  // One parser is reused per thread; the value it returns is reduced into a fresh message before
  // this function returns.
  thread_local util::JsonLineParser parser;
  const boost::json::value* value = parser.parse(line);
  if (!value) return std::nullopt;
  return reduce_cargo_message(*value);
}

}  // namespace session
