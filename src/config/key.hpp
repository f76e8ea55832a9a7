#pragma once
// The API key format: which texts are keys, which gateway serves a key, and the
// short prefix shown beside a project. No state beyond the compiled pattern; no I/O.
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace reraduz {

// "qtx_", an optional environment label of 1 to 8 characters from a-z and 0-9
// followed by "_", then exactly 40 lower-case hexadecimal digits. Case-sensitive;
// the anchors match only at the very start and the very end of the text.
inline constexpr std::string_view kKeyPatternText = "^qtx_(?:([a-z0-9]{1,8})_)?[0-9a-f]{40}$";

// The longest text that can match (a label of 8 characters).
inline constexpr size_t kMaxKeyLength = 4 + 8 + 1 + 40;

// The compiled key pattern, compiled on first use and shared read-only by all
// threads for the life of the process.
const std::regex& key_pattern();

// `s` without leading and trailing code points that have the Unicode White_Space
// property. Bytes that are not well-formed UTF-8 count as non-white space.
std::string_view trim_white_space(std::string_view s);

// True exactly when the trimmed candidate matches key_pattern in full.
bool key_looks_valid(std::string_view candidate);

// "https://console.<domain>/gateway" for a key without a label,
// "https://<label>-console.<domain>/gateway" for one with a label; nothing when
// the trimmed key is not well-formed. The domain is the build's gateway domain.
std::optional<std::string> gateway_base_url(std::string_view key);

// The first 12 Unicode scalar values of the trimmed key (fewer if it is shorter).
// Always well-formed UTF-8: an ill-formed byte sequence counts as one U+FFFD.
std::string key_prefix(std::string_view key);

}  // namespace reraduz
