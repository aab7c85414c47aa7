#include "kovlin/strict_reader.hpp"

#include <optional>

namespace kovlin {

namespace {

using Kind = JsonEvent::Kind;
using Type = FieldSpec::Type;

std::string backticked(std::string_view name) { return "`" + std::string(name) + "`"; }

std::string expected_names(const RecordSpec& spec) {
  const auto& fields = spec.fields;
  if (fields.size() == 1) return backticked(fields[0].name);
  if (fields.size() == 2) return backticked(fields[0].name) + " or " + backticked(fields[1].name);
  std::string list = "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) list += (i ? ", " : "") + backticked(fields[i].name);
  return list;
}

std::string expectation(const FieldSpec& field) {
  switch (field.type) {
    case Type::String:
      return "a string";
    case Type::U64:
      return "u64";
    case Type::Sequence:
      return "a sequence";
    case Type::Record:
      break;
  }
  return "struct " + std::string(field.record->name);
}

std::string unexpected(const JsonEvent& event) {
  switch (event.kind) {
    case Kind::ObjectBegin:
      return "map";
    case Kind::ArrayBegin:
      return "sequence";
    case Kind::String:
      return "string " + json_quote(event.text);
    case Kind::Int64:
    case Kind::Uint64:
      return "integer `" + std::string(event.text) + "`";
    case Kind::Double:
      return "floating point `" + std::string(event.text) + "`";
    case Kind::Bool:
      return event.boolean ? "boolean `true`" : "boolean `false`";
    default:
      break;
  }
  return "null";
}

ReadValue text_value(std::string_view text) {
  ReadValue value;
  value.text = std::string(text);
  return value;
}

ReadValue number_value(std::uint64_t number) {
  ReadValue value;
  value.number = number;
  return value;
}

class Reader final : public JsonEventSink {
 public:
  explicit Reader(const RecordSpec& spec) : root_{"", Type::Record, &spec} {}

  bool on_event(const JsonEvent& event) override {
    switch (event.kind) {
      case Kind::Key:
        return on_key(event);
      case Kind::ObjectEnd:
        return on_object_end(event);
      case Kind::ArrayEnd:
        return on_array_end(event);
      default:
        return on_value(event);
    }
  }

  std::optional<std::string> fault;
  std::optional<ReadValue> result;

 private:
  struct Frame {
    enum class Shape { Object, Array, Sequence };
    Shape shape = Shape::Object;
    const RecordSpec* record = nullptr;  // the record read here, or the sequence's item
    std::vector<std::optional<ReadValue>> fields;
    std::vector<ReadValue> items;
    std::size_t next = 0;  // the array form's next field
    int awaiting = -1;     // the object form's member whose value comes next
    std::optional<std::size_t> length;
  };

  static Frame frame(Frame::Shape shape, const RecordSpec* record, std::size_t fields) {
    Frame made;
    made.shape = shape;
    made.record = record;
    made.fields.resize(fields);
    return made;
  }

  bool fail(std::string text, const JsonEvent& event) {
    if (event.at) text += describe_position(*event.at);
    fault = std::move(text);
    return false;
  }

  // The field whose value the event is, or nothing when the array form has
  // too many values (the fault is set then).
  std::optional<FieldSpec> expected_here(const JsonEvent& event) {
    if (stack_.empty()) return root_;
    Frame& top = stack_.back();
    if (top.shape == Frame::Shape::Object) return top.record->fields[static_cast<std::size_t>(top.awaiting)];
    if (top.shape == Frame::Shape::Sequence) return FieldSpec{"", Type::Record, top.record};
    const auto& fields = top.record->fields;
    if (top.next < fields.size()) return fields[top.next];
    // From text the reader cannot know the array's length, only that it goes on.
    if (!top.length)
      fail("trailing characters", event);
    else
      fail("invalid length " + std::to_string(*top.length) + ", expected fewer elements in array", event);
    return std::nullopt;
  }

  bool on_value(const JsonEvent& event) {
    const auto field = expected_here(event);
    if (!field) return false;
    auto mismatch = [&] {
      return fail("invalid type: " + unexpected(event) + ", expected " + expectation(*field), event);
    };
    switch (field->type) {
      case Type::String:
        if (event.kind != Kind::String) return mismatch();
        deliver(text_value(event.text));
        return true;
      case Type::U64:
        if (event.kind == Kind::Int64 && event.int64 < 0) {
          return fail("invalid value: " + unexpected(event) + ", expected u64", event);
        }
        if (event.kind == Kind::Int64)
          deliver(number_value(static_cast<std::uint64_t>(event.int64)));
        else if (event.kind == Kind::Uint64)
          deliver(number_value(event.uint64));
        else
          return mismatch();
        return true;
      case Type::Sequence:
        if (event.kind != Kind::ArrayBegin) return mismatch();
        stack_.push_back(frame(Frame::Shape::Sequence, field->record, 0));
        return true;
      case Type::Record:
        break;
    }
    if (event.kind == Kind::ObjectBegin) {
      stack_.push_back(frame(Frame::Shape::Object, field->record, field->record->fields.size()));
    } else if (event.kind == Kind::ArrayBegin) {
      stack_.push_back(frame(Frame::Shape::Array, field->record, field->record->fields.size()));
      stack_.back().length = event.length;
    } else {
      return mismatch();
    }
    return true;
  }

  bool on_key(const JsonEvent& event) {
    Frame& top = stack_.back();
    const auto& fields = top.record->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != event.text) continue;
      if (top.fields[i]) return fail("duplicate field " + backticked(event.text), event);
      top.awaiting = static_cast<int>(i);
      return true;
    }
    return fail("unknown field " + backticked(event.text) + ", expected " + expected_names(*top.record), event);
  }

  bool on_object_end(const JsonEvent& event) {
    Frame& top = stack_.back();
    const auto& fields = top.record->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!top.fields[i]) return fail("missing field " + backticked(fields[i].name), event);
    }
    finish_record();
    return true;
  }

  bool on_array_end(const JsonEvent& event) {
    Frame& top = stack_.back();
    if (top.shape == Frame::Shape::Sequence) {
      ReadValue sequence;
      sequence.items = std::move(top.items);
      stack_.pop_back();
      deliver(std::move(sequence));
      return true;
    }
    const auto& fields = top.record->fields;
    if (top.next < fields.size()) {
      return fail("invalid length " + std::to_string(top.next) + ", expected struct " + std::string(top.record->name) +
                      " with " + std::to_string(fields.size()) + " elements",
                  event);
    }
    finish_record();
    return true;
  }

  void finish_record() {
    ReadValue record;
    for (auto& field : stack_.back().fields) record.items.push_back(std::move(*field));
    stack_.pop_back();
    deliver(std::move(record));
  }

  void deliver(ReadValue value) {
    if (stack_.empty()) {
      result = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    switch (top.shape) {
      case Frame::Shape::Object:
        top.fields[static_cast<std::size_t>(top.awaiting)] = std::move(value);
        break;
      case Frame::Shape::Array:
        top.fields[top.next++] = std::move(value);
        break;
      case Frame::Shape::Sequence:
        top.items.push_back(std::move(value));
        break;
    }
  }

  FieldSpec root_;
  std::vector<Frame> stack_;
};

}  // namespace

tl::expected<ReadValue, std::string> read_record_text(std::string_view text, const RecordSpec& spec) {
  Reader reader(spec);
  auto read = read_json_events(text, reader);
  if (reader.fault) return tl::unexpected(std::move(*reader.fault));
  if (!read) return tl::unexpected(std::move(read.error().message));
  return std::move(*reader.result);
}

tl::expected<ReadValue, std::string> read_record_value(const JsonValue& value, const RecordSpec& spec) {
  Reader reader(spec);
  if (!replay_json(value, reader)) return tl::unexpected(std::move(*reader.fault));
  return std::move(*reader.result);
}

}  // namespace kovlin
