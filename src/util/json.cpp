#include "util/json.hpp"

#include <boost/json/serialize.hpp>

namespace util {
namespace {

void write_string(std::string& out, boost::json::string_view s) {
  // boost::json::serialize gives the JSON escaping of a string.
  out += boost::json::serialize(boost::json::value(s));
}

void write_pretty(std::string& out, const boost::json::value& v, int depth) {
  auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& member : obj) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        write_string(out, member.key());
        out += ": ";
        write_pretty(out, member.value(), depth + 1);
      }
      out += "\n";
      indent(depth);
      out += "}";
      return;
    }
    case boost::json::kind::array: {
      const auto& arr = v.get_array();
      if (arr.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& item : arr) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        write_pretty(out, item, depth + 1);
      }
      out += "\n";
      indent(depth);
      out += "]";
      return;
    }
    default:
      out += boost::json::serialize(v);
  }
}

}  // namespace

std::string json_pretty(const boost::json::value& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

std::string json_compact(const boost::json::value& value) { return boost::json::serialize(value); }

}  // namespace util
