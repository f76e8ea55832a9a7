#pragma once
// Strict reading of the program's JSON documents: a key that occurs twice in one
// object, anything but white space after the document, a raw NUL byte anywhere,
// ill-formed UTF-8 or nesting deeper than kMaxJsonDepth makes the whole document
// unreadable. A leading UTF-8 byte-order mark is skipped; an escaped \u0000 inside a
// string is read as it is (callers that pass a string to the system refuse it).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace reraduz {

inline constexpr int kMaxJsonDepth = 256;

Result<nlohmann::json, std::string> parse_json_strict(std::string_view text);

// Compact JSON text with the smallest escape set (quotation mark, reverse solidus,
// U+0000..U+001F); everything else, non-ASCII included, written as it is.
std::string json_quote(std::string_view s);

}  // namespace reraduz
