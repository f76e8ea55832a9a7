#include "util/json.hpp"

#include <set>
#include <vector>

namespace reraduz {

Result<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
  using nlohmann::json;
  // A raw NUL byte has no place anywhere in a document (inside a string it must be
  // escaped), and the library's reader takes one for the end of its input: the document
  // would be read only up to it, whatever follows.
  if (text.find('\0') != std::string_view::npos)
    return Err(std::string("the document is not valid JSON"));
  // One entry per open container: the keys seen so far for an object, nothing for an array.
  std::vector<std::optional<std::set<std::string>>> open;
  bool duplicate = false;
  bool too_deep = false;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back(std::set<std::string>{});
        if (open.size() > static_cast<size_t>(kMaxJsonDepth))
          too_deep = true;
        break;
      case json::parse_event_t::array_start:
        open.emplace_back(std::nullopt);
        if (open.size() > static_cast<size_t>(kMaxJsonDepth))
          too_deep = true;
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty())
          open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && open.back()) {
          if (!open.back()->insert(parsed.get<std::string>()).second)
            duplicate = true;
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    return !too_deep;
  };
  json doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (too_deep)
    return Err(std::string("the document is nested too deeply"));
  if (doc.is_discarded())
    return Err(std::string("the document is not valid JSON"));
  if (duplicate)
    return Err(std::string("the document has a duplicate key"));
  return doc;
}

std::string json_quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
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
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace reraduz
