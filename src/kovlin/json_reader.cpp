#include "kovlin/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>

namespace kovlin {

namespace {

namespace json = boost::json;

JsonEvent event_of(JsonEvent::Kind kind, std::string_view text = {}) {
  JsonEvent event;
  event.kind = kind;
  event.text = text;
  return event;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the reader is: the byte being read, and the one before it (where a
// number ends, since a number is only known to end at the byte after it).
struct Cursor {
  JsonPosition current;
  JsonPosition previous;
};

class Handler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Handler(JsonEventSink& sink, const Cursor& cursor) : sink_(sink), cursor_(cursor) {}

  bool stopped() const { return stopped_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code& ec) { return emit(event_of(JsonEvent::Kind::ArrayBegin), ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return emit(event_of(JsonEvent::Kind::ArrayEnd), ec); }
  bool on_object_begin(json::error_code& ec) { return emit(event_of(JsonEvent::Kind::ObjectBegin), ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return emit(event_of(JsonEvent::Kind::ObjectEnd), ec); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    buffer_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    return emit_text(JsonEvent::Kind::String, s, ec);
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    buffer_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) { return emit_text(JsonEvent::Kind::Key, s, ec); }
  bool on_number_part(json::string_view s, json::error_code&) {
    buffer_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view s, json::error_code& ec) {
    auto event = event_of(JsonEvent::Kind::Int64);
    event.int64 = i;
    return emit_number(event, s, ec);
  }
  bool on_uint64(std::uint64_t u, json::string_view s, json::error_code& ec) {
    auto event = event_of(JsonEvent::Kind::Uint64);
    event.uint64 = u;
    return emit_number(event, s, ec);
  }
  bool on_double(double, json::string_view s, json::error_code& ec) {
    return emit_number(event_of(JsonEvent::Kind::Double), s, ec);
  }
  bool on_bool(bool b, json::error_code& ec) {
    auto event = event_of(JsonEvent::Kind::Bool);
    event.boolean = b;
    return emit(event, ec);
  }
  bool on_null(json::error_code& ec) { return emit(event_of(JsonEvent::Kind::Null), ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool emit(JsonEvent event, json::error_code& ec, bool number = false) {
    event.at = number ? cursor_.previous : cursor_.current;
    if (sink_.on_event(event)) return true;
    stopped_ = true;
    ec = json::error::exception;
    return false;
  }
  bool emit_text(JsonEvent::Kind kind, json::string_view last, json::error_code& ec) {
    buffer_.append(last.data(), last.size());
    const bool go_on = emit(event_of(kind, buffer_), ec);
    buffer_.clear();
    return go_on;
  }
  bool emit_number(JsonEvent event, json::string_view last, json::error_code& ec) {
    buffer_.append(last.data(), last.size());
    event.text = buffer_;
    const bool go_on = emit(event, ec, true);
    buffer_.clear();
    return go_on;
  }

  JsonEventSink& sink_;
  const Cursor& cursor_;
  std::string buffer_;
  bool stopped_ = false;
};

std::string syntax_text(const json::error_code& ec) {
  if (ec == json::error::incomplete) return "unexpected end of the text";
  if (ec == json::error::too_deep) return "nested too deeply";
  if (ec == json::error::exponent_overflow) return "number out of range";
  if (ec == json::error::expected_hex_digit || ec == json::error::expected_utf16_escape ||
      ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate) {
    return "invalid unicode escape";
  }
  return "invalid JSON";
}

JsonSyntaxError syntax_error(std::string text, const JsonPosition& at) {
  return JsonSyntaxError{text + describe_position(at)};
}

// Builds the parsed value from the events.
class ValueBuilder final : public JsonEventSink {
 public:
  bool on_event(const JsonEvent& event) override {
    using Kind = JsonEvent::Kind;
    JsonValue value;
    switch (event.kind) {
      case Kind::ObjectBegin:
        value.kind = JsonValue::Kind::Object;
        break;
      case Kind::ArrayBegin:
        value.kind = JsonValue::Kind::Array;
        break;
      case Kind::ObjectEnd:
      case Kind::ArrayEnd: {
        JsonValue done = std::move(stack_.back());
        std::string key = std::move(keys_.back());
        stack_.pop_back();
        keys_.pop_back();
        deliver(std::move(done), std::move(key));
        return true;
      }
      case Kind::Key:
        key_ = std::string(event.text);
        return true;
      case Kind::String:
        value.kind = JsonValue::Kind::String;
        break;
      case Kind::Int64:
        value.kind = JsonValue::Kind::Int64;
        value.int64 = event.int64;
        break;
      case Kind::Uint64:
        value.kind = JsonValue::Kind::Uint64;
        value.uint64 = event.uint64;
        break;
      case Kind::Double:
        value.kind = JsonValue::Kind::Double;
        break;
      case Kind::Bool:
        value.kind = JsonValue::Kind::Bool;
        value.boolean = event.boolean;
        break;
      case Kind::Null:
        break;
    }
    value.text = std::string(event.text);
    if (value.kind == JsonValue::Kind::Object || value.kind == JsonValue::Kind::Array) {
      keys_.push_back(std::move(key_));
      stack_.push_back(std::move(value));
    } else {
      deliver(std::move(value), std::move(key_));
    }
    return true;
  }

  JsonValue result;

 private:
  void deliver(JsonValue value, std::string key) {
    if (stack_.empty()) {
      result = std::move(value);
      return;
    }
    JsonValue& parent = stack_.back();
    if (parent.kind == JsonValue::Kind::Array) {
      parent.items.push_back(std::move(value));
      return;
    }
    for (auto& [name, old] : parent.members) {
      if (name == key) {
        old = std::move(value);
        return;
      }
    }
    parent.members.emplace_back(std::move(key), std::move(value));
  }

  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
  std::string key_;
};

}  // namespace

std::string describe_position(const JsonPosition& at) {
  return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

tl::expected<void, JsonSyntaxError> read_json_events(std::string_view text, JsonEventSink& sink) {
  Cursor cursor;
  json::basic_parser<Handler> parser(json::parse_options{}, sink, cursor);
  json::error_code ec;
  // One byte at a time, so that every event happens at a known byte.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0) {
      cursor.previous = cursor.current;
      if (text[i - 1] == '\n')
        cursor.current = {cursor.current.line + 1, 1};
      else
        ++cursor.current.column;
    }
    const std::size_t used = parser.write_some(true, text.data() + i, 1, ec);
    if (parser.handler().stopped()) return {};
    if (ec) return tl::unexpected(syntax_error(syntax_text(ec), cursor.current));
    if (parser.done()) {
      for (std::size_t j = i + used; j < text.size(); ++j) {
        if (json_space(text[j])) continue;
        JsonPosition at = cursor.current;
        for (std::size_t k = i + 1; k <= j; ++k) {
          if (text[k - 1] == '\n')
            at = {at.line + 1, 1};
          else
            ++at.column;
        }
        return tl::unexpected(syntax_error("trailing characters", at));
      }
      return {};
    }
  }
  cursor.previous = cursor.current;
  parser.write_some(false, nullptr, 0, ec);
  if (parser.handler().stopped()) return {};
  if (ec) return tl::unexpected(syntax_error(syntax_text(ec), cursor.current));
  return {};
}

tl::expected<JsonValue, JsonSyntaxError> parse_json_value(std::string_view text) {
  ValueBuilder builder;
  auto read = read_json_events(text, builder);
  if (!read) return tl::unexpected(std::move(read.error()));
  return std::move(builder.result);
}

const JsonValue* JsonValue::member(std::string_view name) const {
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

bool replay_json(const JsonValue& value, JsonEventSink& sink) {
  using Kind = JsonEvent::Kind;
  switch (value.kind) {
    case JsonValue::Kind::Object:
      if (!sink.on_event(event_of(Kind::ObjectBegin))) return false;
      for (const auto& [key, member] : value.members) {
        if (!sink.on_event(event_of(Kind::Key, key)) || !replay_json(member, sink)) return false;
      }
      return sink.on_event(event_of(Kind::ObjectEnd));
    case JsonValue::Kind::Array: {
      auto begin = event_of(Kind::ArrayBegin);
      begin.length = value.items.size();
      if (!sink.on_event(begin)) return false;
      for (const auto& item : value.items) {
        if (!replay_json(item, sink)) return false;
      }
      return sink.on_event(event_of(Kind::ArrayEnd));
    }
    case JsonValue::Kind::String:
      return sink.on_event(event_of(Kind::String, value.text));
    case JsonValue::Kind::Int64: {
      auto event = event_of(Kind::Int64, value.text);
      event.int64 = value.int64;
      return sink.on_event(event);
    }
    case JsonValue::Kind::Uint64: {
      auto event = event_of(Kind::Uint64, value.text);
      event.uint64 = value.uint64;
      return sink.on_event(event);
    }
    case JsonValue::Kind::Double:
      return sink.on_event(event_of(Kind::Double, value.text));
    case JsonValue::Kind::Bool: {
      auto event = event_of(Kind::Bool);
      event.boolean = value.boolean;
      return sink.on_event(event);
    }
    case JsonValue::Kind::Null:
      break;
  }
  return sink.on_event(event_of(Kind::Null));
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char HEX[] = "0123456789abcdef";
          out += "\\u00";
          out += HEX[(c >> 4) & 0xf];
          out += HEX[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string compact_json(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return value.boolean ? "true" : "false";
    case JsonValue::Kind::Int64:
    case JsonValue::Kind::Uint64:
    case JsonValue::Kind::Double:
      return value.text;
    case JsonValue::Kind::String:
      return json_quote(value.text);
    case JsonValue::Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.items.size(); ++i) out += (i ? "," : "") + compact_json(value.items[i]);
      return out + "]";
    }
    case JsonValue::Kind::Object:
      break;
  }
  std::string out = "{";
  for (std::size_t i = 0; i < value.members.size(); ++i) {
    out += (i ? "," : "") + json_quote(value.members[i].first) + ":" + compact_json(value.members[i].second);
  }
  return out + "}";
}

}  // namespace kovlin
