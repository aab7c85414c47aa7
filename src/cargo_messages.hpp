#pragma once
// Cargo's JSON messages, reduced to what a session keeps of them: which units
// were built or fresh and what they produced, which build scripts ran, the
// level of each diagnostic and whether the build finished successfully.
// Of the session's namespace, below the renderer that reads them too.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace session {

// One reduced message. A run may keep 200,000 of them, so each is held as its
// compact JSON text (members: `reason` first, then the copied ones in a fixed
// order) and parsed when someone asks.
struct CargoMessage {
  std::string json;

  boost::json::object object() const;
  std::string_view reason() const;
};

// The message of one line of Cargo's standard output (without its line feed),
// or nothing for any line that is not one of the four kept kinds.
std::optional<CargoMessage> parse_cargo_message(std::string_view line);

// Whether a line may hold a message at all: Cargo writes `reason` as the first
// member of every message, so other lines need not be parsed.
bool has_message_prefix(std::string_view line);

// The reduced message of a line already parsed, when it is of a kept kind.
std::optional<CargoMessage> reduce_cargo_message(const boost::json::value& message);

}  // namespace session
