// The update manifest reader, the reason phrases and the version comparison; pure,
// so the fuzz target uses them alone.
#include <cstdint>
#include <vector>

#include "updates/updates.hpp"
#include "util/json.hpp"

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
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 306:
      return "(Unused)";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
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
