#pragma once
// Registry charters (`charter.json`): where a registry lives, what kind it
// is, its named locations as URL templates, and when the charter is valid;
// read member by member against the schema a client accepts, tested by its
// rules, and written in one canonical text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "kovlin/chain.hpp"

namespace kovlin {

struct Charter {
  std::string format;
  std::string anchor;
  std::string kind;
  std::string slug;
  std::string environment;
  std::optional<std::string> experiment;
  std::map<std::string, std::string> locations;                     // by name, in byte order
  std::map<std::string, std::optional<std::string>> anchor_fields;  // by name, in byte order
  std::uint64_t issued_at = 0;
  std::optional<std::uint64_t> not_after;
  bool operator==(const Charter&) const = default;
};

struct LocationSpec {
  std::string name;
  std::vector<std::string> placeholders;  // the template uses each and no other
};

struct RegistryKind {
  std::string name;
  std::vector<LocationSpec> locations;     // exactly these, in this order
  std::vector<std::string> anchor_fields;  // those a charter of this kind must name
};

// What a client accepts in charters.
struct CharterSchema {
  std::string format;
  std::vector<std::string> anchor_fields;
  std::vector<RegistryKind> kinds;
  std::vector<std::string> reserved_slugs;
};

// The error of every charter operation, in the order of the checks.
struct CharterError {
  struct NotACharter {
    std::string message;
  };
  struct Format {
    std::string declared, expected;
  };
  struct Chain {
    ChainError error;
  };
  struct Signature {
    std::string key_error;
  };  // the text of the KeyError
  struct Anchor {
    std::string charter, expected;
  };
  struct Kind {
    std::string charter, expected;
  };
  struct Environment {
    std::string charter, expected;
  };
  struct NotYetValid {
    std::uint64_t issued_at = 0, now = 0;
  };
  struct Expired {
    std::uint64_t not_after = 0, now = 0;
  };
  struct FolderSlug {
    std::string anchor, slug, folder;
  };

  std::variant<NotACharter, Format, Chain, Signature, Anchor, Kind, Environment, NotYetValid, Expired, FolderSlug>
      value;

  std::size_t index() const { return value.index(); }
};

std::string describe_charter_error(const CharterError& error);

// Reads a charter's bytes (UTF-8 JSON) against the schema; the result has
// passed validate_charter. Errors are NotACharter or Format.
tl::expected<Charter, CharterError> parse_charter(std::string_view document, const CharterSchema& schema);

// Nothing, or the first rule the charter breaks.
std::optional<std::string> validate_charter(const Charter& charter, const CharterSchema& schema);

// The canonical text: two-space indentation, members in a fixed order, a
// final newline; it depends only on the charter and the schema.
std::string serialize_charter(const Charter& charter, const CharterSchema& schema);

}  // namespace kovlin
