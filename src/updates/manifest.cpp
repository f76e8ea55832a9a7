// The update manifest reader, the status words of its errors and the version comparison; pure,
// so the fuzz target uses them alone.
#include <cstdint>
#include <vector>

#include "updates/updates.hpp"
#include "util/json.hpp"
#include "util/reason_phrase.hpp"

namespace reraduz {

namespace {

// One piece of a version: its decimal value, or 0 when it is not all digits or
// does not fit in 64 bits.
std::uint64_t piece_value(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+')
    piece.remove_prefix(1);
  if (piece.empty())
    return 0;
  std::uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9')
      return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10)
      return 0;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::uint64_t> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == '-' || text[i] == '+') {
      out.push_back(piece_value(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::optional<UpdateManifest> parse_update_manifest(std::string_view text) {
  // Strict reading: a member given twice or trailing content is unreadable.
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object())
    return std::nullopt;
  const auto& o = doc.value();
  UpdateManifest m;
  auto v = o.find("version");
  if (v == o.end() || !v->is_string())
    return std::nullopt;
  m.version = v->get<std::string>();
  for (auto [key, slot] : {std::pair{"url", &m.url}, std::pair{"notes", &m.notes}}) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null())
      continue;
    if (!it->is_string())
      return std::nullopt;
    *slot = it->get<std::string>();
  }
  return m;
}

std::string_view reason_phrase(int status) {
  const std::string_view phrase = standard_reason_phrase(status);
  return phrase.empty() ? "<unknown status code>" : phrase;
}

// Both texts are split at every '.', '-' and '+'; each piece counts as its decimal
// value (0 when it is not all digits or too large for 64 bits); the lists are
// compared from the left with missing positions as 0. Pre-release words thus count
// as 0: 0.2.0-beta.1 is newer than 0.1.3, 0.1.3-beta is not.
bool is_newer(std::string_view latest, std::string_view current) {
  auto a = version_numbers(latest);
  auto b = version_numbers(current);
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y)
      return x > y;
  }
  return false;
}

}  // namespace reraduz
