#include "kovlin/charter.hpp"

#include <algorithm>

#include "kovlin/charter_patterns.hpp"
#include "kovlin/json_reader.hpp"

namespace kovlin {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

tl::unexpected<CharterError> not_a_charter(std::string message) {
  return tl::unexpected(CharterError{CharterError::NotACharter{std::move(message)}});
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Takes a member out of the object: the last member moves into its place,
// so which member is left first depends on what was taken before.
JsonValue take(std::vector<std::pair<std::string, JsonValue>>& members, std::string_view name) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != name) continue;
    JsonValue value = std::move(members[i].second);
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    return value;
  }
  return JsonValue{};
}

std::optional<std::uint64_t> unix_seconds(const JsonValue& value) {
  if (value.kind == JsonValue::Kind::Uint64) return value.uint64;
  if (value.kind == JsonValue::Kind::Int64 && value.int64 >= 0) return static_cast<std::uint64_t>(value.int64);
  return std::nullopt;
}

// The JSON reader's words for a value of the wrong type.
std::string type_mismatch(const JsonValue& value, std::string_view expected) {
  std::string found;
  switch (value.kind) {
    case JsonValue::Kind::Null:
      found = "null";
      break;
    case JsonValue::Kind::Bool:
      found = value.boolean ? "boolean `true`" : "boolean `false`";
      break;
    case JsonValue::Kind::Int64:
    case JsonValue::Kind::Uint64:
      found = "integer `" + value.text + "`";
      break;
    case JsonValue::Kind::Double:
      found = "floating point `" + value.text + "`";
      break;
    case JsonValue::Kind::String:
      found = "string " + json_quote(value.text);
      break;
    case JsonValue::Kind::Array:
      found = "sequence";
      break;
    case JsonValue::Kind::Object:
      found = "map";
      break;
  }
  return "invalid type: " + found + ", expected " + std::string(expected);
}

std::optional<std::string> check_anchor(std::string_view label, std::string_view value) {
  if (auto message = check_https_url(label, value)) return message;
  if (value.ends_with('/')) return std::string(label) + " " + quoted(value) + " ends with '/'";
  return std::nullopt;
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<std::string> check_locations(const Charter& charter, const RegistryKind& kind) {
  for (const auto& [name, _] : charter.locations) {
    const bool known = std::any_of(kind.locations.begin(), kind.locations.end(),
                                   [&](const LocationSpec& spec) { return spec.name == name; });
    if (!known) return "location " + quoted(name) + " is not one a " + kind.name + " registry has";
  }
  for (const auto& spec : kind.locations) {
    const auto found = charter.locations.find(spec.name);
    if (found == charter.locations.end()) {
      return "a " + kind.name + " registry must declare location " + quoted(spec.name);
    }
    const std::string label = "location " + quoted(spec.name);
    if (auto message = check_https_url(label, found->second)) return message;
    auto used = parse_template(found->second);
    if (!used) return label + ": " + used.error();
    for (const auto& name : *used) {
      if (!listed(spec.placeholders, name)) return label + " uses '{" + name + "}', which it does not take";
    }
    for (const auto& name : spec.placeholders) {
      if (!listed(*used, name)) return label + " must use '{" + name + "}'";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_anchor_fields(const Charter& charter, const RegistryKind& kind,
                                               const CharterSchema& schema) {
  for (const auto& name : schema.anchor_fields) {
    const auto entry = charter.anchor_fields.find(name);
    if (entry == charter.anchor_fields.end()) return quoted(name) + " is missing";
    if (!listed(kind.anchor_fields, name)) {
      if (entry->second) return "a " + kind.name + " registry names no " + name;
      continue;
    }
    if (!entry->second) return "a " + kind.name + " registry must name its " + name;
    if (auto message = check_anchor(name, *entry->second)) return message;
  }
  for (const auto& [name, _] : charter.anchor_fields) {
    if (!listed(schema.anchor_fields, name)) return quoted(name) + " is not a field of " + quoted(schema.format);
  }
  return std::nullopt;
}

}  // namespace

std::string describe_charter_error(const CharterError& error) {
  using E = CharterError;
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  return std::visit(
      Overloaded{
          [](const E::NotACharter& e) { return "the charter is not a charter: " + e.message; },
          [](const E::Format& e) {
            return "the charter declares format '" + e.declared + "' (expected '" + e.expected + "')";
          },
          [](const E::Chain& e) {
            return "the charter's signature does not chain to the charter roots: " + describe_chain_error(e.error);
          },
          [](const E::Signature& e) {
            return "the charter's signature does not verify over its bytes: " + e.key_error;
          },
          [](const E::Anchor& e) { return "the charter is for '" + e.charter + "', not for '" + e.expected + "'"; },
          [](const E::Kind& e) {
            return "the charter is for a " + e.charter + " registry, not a " + e.expected + " one";
          },
          [](const E::Environment& e) {
            return "the charter's registry is signed under '" + e.charter + "', and this client reads '" + e.expected +
                   "'";
          },
          [&](const E::NotYetValid& e) {
            return "the charter is not valid until unix " + n(e.issued_at) + " (now " + n(e.now) + ")";
          },
          [&](const E::Expired& e) {
            return "the charter expired at unix " + n(e.not_after) + " (now " + n(e.now) + ")";
          },
          [](const E::FolderSlug& e) {
            return "the charter for '" + e.anchor + "' names slug '" + e.slug +
                   "', and it is stored in a folder named '" + e.folder + "'";
          },
      },
      error.value);
}

tl::expected<Charter, CharterError> parse_charter(std::string_view document, const CharterSchema& schema) {
  auto parsed = parse_json_value(document);
  if (!parsed) return not_a_charter(std::move(parsed.error().message));
  if (parsed->kind != JsonValue::Kind::Object) return not_a_charter("it is not a JSON object");
  const JsonValue* declared = parsed->member("format");
  if (!declared || declared->kind != JsonValue::Kind::String) return not_a_charter("it declares no format");
  if (declared->text != schema.format) {
    return tl::unexpected(CharterError{CharterError::Format{declared->text, schema.format}});
  }

  auto& members = parsed->members;
  Charter charter;
  const std::pair<std::string_view, std::string*> texts[] = {{"format", &charter.format},
                                                             {"anchor", &charter.anchor},
                                                             {"kind", &charter.kind},
                                                             {"slug", &charter.slug},
                                                             {"environment", &charter.environment}};
  for (const auto& [name, target] : texts) {
    JsonValue value = take(members, name);
    if (value.kind != JsonValue::Kind::String) {
      return not_a_charter(quoted(name) + " is " + compact_json(value) + ", not a string");
    }
    *target = std::move(value.text);
  }
  JsonValue experiment = take(members, "experiment");
  if (experiment.kind != JsonValue::Kind::String && experiment.kind != JsonValue::Kind::Null) {
    return not_a_charter("'experiment' is " + compact_json(experiment) + ", not a string or null");
  }
  if (experiment.kind == JsonValue::Kind::String) charter.experiment = std::move(experiment.text);

  JsonValue locations = take(members, "locations");
  if (locations.kind != JsonValue::Kind::Object)
    return not_a_charter("'locations': " + type_mismatch(locations, "a map"));
  for (auto& [name, value] : locations.members) {
    if (value.kind != JsonValue::Kind::String) return not_a_charter("'locations': " + type_mismatch(value, "a string"));
    charter.locations[name] = std::move(value.text);
  }

  for (const auto& name : schema.anchor_fields) {
    JsonValue value = take(members, name);
    if (value.kind != JsonValue::Kind::String && value.kind != JsonValue::Kind::Null) {
      return not_a_charter(quoted(name) + " is " + compact_json(value) + ", not a string or null");
    }
    auto& entry = charter.anchor_fields[name];
    if (value.kind == JsonValue::Kind::String) entry = std::move(value.text);
  }

  auto issued_at = unix_seconds(take(members, "issued_at"));
  if (!issued_at) return not_a_charter("'issued_at' is not unix seconds");
  charter.issued_at = *issued_at;
  JsonValue not_after = take(members, "not_after");
  if (not_after.kind != JsonValue::Kind::Null) {
    charter.not_after = unix_seconds(not_after);
    if (!charter.not_after) return not_a_charter("'not_after' is not unix seconds or null");
  }

  if (!members.empty()) {
    return not_a_charter(quoted(members.front().first) + " is not a field of " + quoted(schema.format));
  }
  if (auto broken = validate_charter(charter, schema)) return not_a_charter(std::move(*broken));
  return charter;
}

std::optional<std::string> validate_charter(const Charter& charter, const CharterSchema& schema) {
  if (charter.format != schema.format) return "format " + quoted(charter.format) + " is not " + quoted(schema.format);
  if (auto message = check_anchor("anchor", charter.anchor)) return message;
  if (!is_registry_slug(charter.slug)) {
    return "slug " + quoted(charter.slug) + " is not a registry slug ([a-z0-9][a-z0-9.-]{0,62})";
  }
  if (listed(schema.reserved_slugs, charter.slug)) return "slug " + quoted(charter.slug) + " is reserved";
  const bool label = !charter.environment.empty() &&
                     std::all_of(charter.environment.begin(), charter.environment.end(),
                                 [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  if (!label) return "environment " + quoted(charter.environment) + " is not a label ([a-z0-9-]+)";
  if (charter.experiment && !is_experiment_id(*charter.experiment)) {
    return "experiment " + quoted(*charter.experiment) + " is not an experiment id ([a-z0-9][a-z0-9-]{0,39})";
  }
  const auto kind = std::find_if(schema.kinds.begin(), schema.kinds.end(),
                                 [&](const RegistryKind& k) { return k.name == charter.kind; });
  if (kind == schema.kinds.end()) {
    return quoted(charter.kind) + " is not a kind of registry " + quoted(schema.format) + " charters";
  }
  if (auto message = check_locations(charter, *kind)) return message;
  if (auto message = check_anchor_fields(charter, *kind, schema)) return message;
  if (charter.not_after && *charter.not_after <= charter.issued_at) {
    return "not_after " + std::to_string(*charter.not_after) + " is not after issued_at " +
           std::to_string(charter.issued_at);
  }
  return std::nullopt;
}

std::string serialize_charter(const Charter& charter, const CharterSchema& schema) {
  const auto optional = [](const std::optional<std::string>& text) { return text ? json_quote(*text) : "null"; };
  std::string out = "{\n";
  out += "  \"format\": " + json_quote(charter.format) + ",\n";
  out += "  \"anchor\": " + json_quote(charter.anchor) + ",\n";
  out += "  \"kind\": " + json_quote(charter.kind) + ",\n";
  out += "  \"slug\": " + json_quote(charter.slug) + ",\n";
  out += "  \"environment\": " + json_quote(charter.environment) + ",\n";
  out += "  \"experiment\": " + optional(charter.experiment) + ",\n";
  if (charter.locations.empty()) {
    out += "  \"locations\": {},\n";
  } else {
    out += "  \"locations\": {\n";
    std::size_t i = 0;
    for (const auto& [name, template_text] : charter.locations) {
      out += "    " + json_quote(name) + ": " + json_quote(template_text) +
             (++i < charter.locations.size() ? ",\n" : "\n");
    }
    out += "  },\n";
  }
  for (const auto& name : schema.anchor_fields) {
    const auto entry = charter.anchor_fields.find(name);
    out += "  " + json_quote(name) + ": " + (entry == charter.anchor_fields.end() ? "null" : optional(entry->second)) +
           ",\n";
  }
  out += "  \"issued_at\": " + std::to_string(charter.issued_at) + ",\n";
  out += "  \"not_after\": " + (charter.not_after ? std::to_string(*charter.not_after) : std::string("null")) + "\n";
  return out + "}\n";
}

}  // namespace kovlin
