#include "util/json.hpp"

#include <cmath>
#include <iterator>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/file_io.hpp"
#include "platform/mapped_file.hpp"

namespace util {
namespace {

void write_string(std::string& out, boost::json::string_view s) {
  // boost::json::serialize gives the JSON escaping of a string.
  out += boost::json::serialize(boost::json::value(s));
}

// The shortest text that reads back as the same double, and a whole value with
// its fraction ("3.0"), so a reader sees a floating-point member as one; the
// serializer's own form is "3E0". JSON has no spelling for the non-finite ones.
void write_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const std::size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", value);
  if (out.find_first_of(".eE", start) == std::string::npos) out += ".0";
}

// Pretty (depth >= 0: two-space indentation, ": " after a name) or compact
// (depth < 0: no blank at all), doubles in the one form either way.
void write_value(std::string& out, const boost::json::value& v, int depth) {
  const bool pretty = depth >= 0;
  auto break_line = [&](int d) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& member : obj) {
        if (!first) out += ',';
        first = false;
        break_line(depth + 1);
        write_string(out, member.key());
        out += pretty ? ": " : ":";
        write_value(out, member.value(), pretty ? depth + 1 : depth);
      }
      break_line(depth);
      out += '}';
      return;
    }
    case boost::json::kind::array: {
      const auto& arr = v.get_array();
      if (arr.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : arr) {
        if (!first) out += ',';
        first = false;
        break_line(depth + 1);
        write_value(out, item, pretty ? depth + 1 : depth);
      }
      break_line(depth);
      out += ']';
      return;
    }
    case boost::json::kind::double_:
      write_double(out, v.get_double());
      return;
    default:
      out += boost::json::serialize(v);
  }
}

}  // namespace

std::string json_pretty(const boost::json::value& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

std::string json_compact(const boost::json::value& value) {
  std::string out;
  write_value(out, value, -1);
  return out;
}

Result<boost::json::value> parse_json(std::string_view text, boost::json::storage_ptr storage) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec, std::move(storage));
  if (ec) return fail(ErrorKind::Invalid, ec.message());
  return value;
}

const boost::json::value* JsonLineParser::parse(std::string_view text) {
  value_.reset();
  parser_.reset();
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
  resource_.emplace(buffer_.get(), kBufferSize);
  parser_.reset(boost::json::storage_ptr(&*resource_));
  boost::system::error_code ec;
  parser_.write(text.data(), text.size(), ec);
  if (ec) {
    parser_.reset();
    return nullptr;
  }
  // Moved, not assigned: an assignment would copy the value into other storage.
  value_.emplace(parser_.release());
  return &*value_;
}

std::optional<boost::json::value> read_json_file(const std::filesystem::path& path, boost::json::storage_ptr storage) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  auto value = parse_json(*text, std::move(storage));
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<boost::json::value> read_json_document(const std::filesystem::path& path,
                                                     boost::json::storage_ptr storage) {
  // What cannot be mapped (an empty file, a pipe) is read.
  auto mapped = platform::MappedFile::open(path);
  if (!mapped) return read_json_file(path, std::move(storage));
  auto value = parse_json(mapped->bytes(), std::move(storage));
  if (!value) return std::nullopt;
  return std::move(*value);
}

const boost::json::value* json_member(const boost::json::value& value, std::string_view name) {
  const auto* object = value.if_object();
  return object ? object->if_contains(name) : nullptr;
}

namespace {

tl::unexpected<Error> no_member(std::string_view name) {
  return fail(ErrorKind::Invalid, fmt::format("no `{}`", name));
}

}  // namespace

Result<std::string> json_string(const boost::json::value& value, std::string_view name) {
  const auto* member = json_member(value, name);
  if (!member || !member->is_string()) return no_member(name);
  return std::string(member->get_string());
}

Result<std::uint64_t> json_u64(const boost::json::value& value, std::string_view name) {
  const auto* member = json_member(value, name);
  if (member && member->is_uint64()) return member->get_uint64();
  if (member && member->is_int64() && member->get_int64() >= 0) return static_cast<std::uint64_t>(member->get_int64());
  return no_member(name);
}

Result<bool> json_bool(const boost::json::value& value, std::string_view name) {
  const auto* member = json_member(value, name);
  if (!member || !member->is_bool()) return no_member(name);
  return member->get_bool();
}

Result<const boost::json::object*> json_object(const boost::json::value& value, std::string_view name) {
  const auto* member = json_member(value, name);
  if (!member || !member->is_object()) return no_member(name);
  return &member->get_object();
}

Result<const boost::json::array*> json_array(const boost::json::value& value, std::string_view name) {
  const auto* member = json_member(value, name);
  if (!member || !member->is_array()) return no_member(name);
  return &member->get_array();
}

bool json_number_is(const boost::json::value& value, std::string_view name, std::uint64_t number) {
  if (auto integer = json_u64(value, name)) return *integer == number;
  const auto* member = json_member(value, name);
  return member && member->is_double() && member->get_double() == static_cast<double>(number);
}

const boost::json::value* json_path(const boost::json::value& value, std::string_view dotted) {
  const boost::json::value* current = &value;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = dotted.find('.', start);
    std::string_view name = dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const auto* obj = current->if_object();
    if (!obj) return nullptr;
    current = obj->if_contains(name);
    if (!current) return nullptr;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

}  // namespace util
