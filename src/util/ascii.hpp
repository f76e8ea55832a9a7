#pragma once
// ASCII helpers for protocol text (header names and values, schemes, codings): case folding
// of A-Z and a-z only, whatever the locale, with nothing allocated to compare, and the
// trimming of HTTP's optional whitespace.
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

// `s` without the optional whitespace of HTTP (spaces and tabs) at either end.
constexpr std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// `s` with its ASCII letters in lower case.
std::string ascii_lowercase(std::string_view s);

}  // namespace reraduz
