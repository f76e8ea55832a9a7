#pragma once
// ASCII case folding for protocol text (header names, schemes, codings): only A-Z and a-z
// are folded, whatever the locale, and nothing is allocated to compare.
#include <string>
#include <string_view>

namespace reraduz {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` are equal once ASCII letters are folded to lower case.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i]))
      return false;
  }
  return true;
}

// `s` with its ASCII letters in lower case.
std::string ascii_lowercase(std::string_view s);

}  // namespace reraduz
