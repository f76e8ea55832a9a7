/*
 * Recognizes API key text and derives values from it. Each entry point first trims Unicode white
 * space with ICU's UTF-8 macros. match_key then bounds the length, runs the shared compiled
 * pattern and captures the optional label. gateway_base_url builds a host from that label, while
 * key_prefix walks the trimmed text one code point at a time.
 */
#include "config/key.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "reraduz_build.hpp"

namespace reraduz {

// Function-local static: initialised once, with thread-safe initialisation, and only read after
// that.
const std::regex& key_pattern() {
  // ECMAScript grammar: "$" matches only at the end of the text (no multiline mode).
  static const std::regex pattern(kKeyPatternText.data(), kKeyPatternText.size(),
                                  std::regex::ECMAScript | std::regex::optimize);
  return pattern;
}

std::string_view trim_white_space(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size() > INT32_MAX ? INT32_MAX : s.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    // U8_NEXT moves next past one code point, or past an ill-formed sequence with c set negative;
    // a negative c ends the trim, so bad bytes are kept.
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c))
      break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    // U8_PREV steps back from prev but never below start, so the two loops cannot cross.
    U8_PREV(bytes, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c))
      break;
    end = prev;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

namespace {

// Matches the trimmed key; on success `label` receives the label group, if it took part.
bool match_key(std::string_view key, std::optional<std::string>* label) {
  std::string_view t = trim_white_space(key);
  // Nothing longer can match; checking first keeps the matcher's work bounded.
  if (t.size() > kMaxKeyLength)
    return false;
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(t.begin(), t.end(), m, key_pattern()))
    return false;
  if (label) {
    // Without a label, group 1 did not take part, so label is cleared rather than left with an
    // earlier value.
    if (m[1].matched) {
      *label = m[1].str();
    } else {
      label->reset();
    }
  }
  return true;
}

}  // namespace

bool key_looks_valid(std::string_view candidate) {
  return match_key(candidate, nullptr);
}

std::optional<std::string> gateway_base_url(std::string_view key) {
  std::optional<std::string> label;
  if (!match_key(key, &label))
    return std::nullopt;
  // Example: label "dev" gives "dev-console." followed by the build domain.
  std::string host = label ? *label + "-console." : std::string("console.");
  host += build::kDomain;
  return "https://" + host + "/gateway";
}

std::string key_prefix(std::string_view key) {
  std::string_view t = trim_white_space(key);
  const auto* bytes = reinterpret_cast<const uint8_t*>(t.data());
  const auto length = static_cast<int32_t>(t.size() > INT32_MAX ? INT32_MAX : t.size());
  std::string out;
  int32_t i = 0;
  // Counts code points, not bytes: an ill-formed sequence counts as one and becomes U+FFFD,
  // keeping the output well-formed.
  for (int taken = 0; taken < 12 && i < length; ++taken) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(t.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace reraduz
