// Undoing gzip and deflate content codings of a request body with zlib, under a limit on
// the decoded size.
#include "proxy/decode.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "proxy/rewrite.hpp"
#include "util/ascii.hpp"

namespace reraduz::proxy {

namespace {

// The first output buffer; it doubles as needed, up to the limit.
constexpr std::size_t kFirstOutput = 64 * 1024;

// A stream in the zlib format starts with a header whose method is deflate and whose two
// bytes, read as one big-endian number, are a multiple of 31; otherwise it is raw deflate.
bool zlib_header(std::string_view in) {
  if (in.size() < 2) {
    return false;
  }
  const auto cmf = static_cast<unsigned char>(in[0]);
  const auto flg = static_cast<unsigned char>(in[1]);
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

// Makes room for `size` bytes in `out`, keeping its first `kept` bytes: a new buffer of the
// kind the proxy receives bodies into, so that the rewrite's padding fits after any size up
// to `size`. False when memory runs out.
bool make_room(std::string& out, std::size_t kept, std::size_t size) {
  try {
    std::string bigger = request_body_buffer(size);
    bigger.assign(out.data(), kept);
    bigger.resize(size);
    out = std::move(bigger);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

struct Inflater {
  z_stream zs{};
  bool ready = false;
  ~Inflater() {
    if (ready) {
      inflateEnd(&zs);
    }
  }
};

// Undoes one coding. The output stops one byte past the limit: reaching that byte is
// enough to know the body is too large.
Result<std::string, DecodeError> inflate_one(std::string_view in, Coding coding,
                                             std::size_t limit) {
  const bool gzip = coding == Coding::Gzip;
  Inflater z;
  const int window = gzip ? 16 + MAX_WBITS : (zlib_header(in) ? MAX_WBITS : -MAX_WBITS);
  if (inflateInit2(&z.zs, window) != Z_OK) {
    return Err(DecodeError::TooLarge);  // zlib could not get its memory
  }
  z.ready = true;
  std::string out;
  if (!make_room(out, 0, std::min(limit + 1, std::max(kFirstOutput, in.size() * 4)))) {
    return Err(DecodeError::TooLarge);
  }
  std::size_t used = 0;     // of `in`
  std::size_t written = 0;  // into `out`
  for (;;) {
    if (written == out.size()) {
      if (out.size() > limit) {
        return Err(DecodeError::TooLarge);
      }
      if (!make_room(out, written, std::min(limit + 1, out.size() * 2))) {
        return Err(DecodeError::TooLarge);
      }
    }
    z.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + used));
    z.zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size() - used, UINT_MAX));
    z.zs.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    z.zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - written, UINT_MAX));
    const int rc = inflate(&z.zs, Z_NO_FLUSH);
    used = static_cast<std::size_t>(reinterpret_cast<const char*>(z.zs.next_in) - in.data());
    written = static_cast<std::size_t>(reinterpret_cast<char*>(z.zs.next_out) - out.data());
    if (rc == Z_STREAM_END) {
      if (used == in.size()) {
        break;
      }
      // Another gzip member may follow, and nothing else.
      if (!gzip || inflateReset(&z.zs) != Z_OK) {
        return Err(DecodeError::Corrupt);
      }
      continue;
    }
    if (rc == Z_MEM_ERROR) {
      return Err(DecodeError::TooLarge);
    }
    const bool no_progress = rc == Z_BUF_ERROR && z.zs.avail_out != 0;
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || no_progress ||
        (used == in.size() && z.zs.avail_out != 0)) {
      return Err(DecodeError::Corrupt);  // bad data, a preset dictionary, or cut short
    }
  }
  if (written > limit) {
    return Err(DecodeError::TooLarge);
  }
  out.resize(written);  // keeps the buffer, and the room after it
  return out;
}

}  // namespace

bool charset_is_utf8(std::string_view value) {
  constexpr std::string_view kName = "charset";
  const auto space = [&](std::size_t& i) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) {
      ++i;
    }
  };
  for (std::size_t at = 0; at + kName.size() <= value.size(); ++at) {
    if (!iequals(value.substr(at, kName.size()), kName)) {
      continue;
    }
    std::size_t i = at + kName.size();
    space(i);
    if (i == value.size() || value[i] != '=') {
      return false;
    }
    ++i;
    space(i);
    const bool quoted = i < value.size() && value[i] == '"';
    i += quoted ? 1 : 0;
    if (!iequals(value.substr(i, 5), "utf-8")) {
      return false;
    }
    i += 5;
    if (quoted && (i == value.size() || value[i++] != '"')) {
      return false;
    }
    space(i);
    if (i != value.size() && value[i] != ';') {
      return false;
    }
  }
  return true;
}

void append_list_elements(std::string_view value, std::vector<std::string_view>& out) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view element = trim_ows(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (!element.empty()) {
      out.push_back(element);
    }
  }
}

std::optional<std::vector<Coding>> content_codings(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> elements;
  for (std::string_view value : values) {
    append_list_elements(value, elements);
  }
  std::vector<Coding> codings;
  for (std::string_view element : elements) {
    if (iequals(element, "identity")) {
      continue;
    }
    if (iequals(element, "gzip") || iequals(element, "x-gzip")) {
      codings.push_back(Coding::Gzip);
    } else if (iequals(element, "deflate")) {
      codings.push_back(Coding::Deflate);
    } else {
      return std::nullopt;
    }
  }
  return codings;
}

Result<std::string, DecodeError> decode_body(std::string_view body,
                                             const std::vector<Coding>& codings,
                                             std::size_t limit) {
  std::string decoded;
  std::string_view current = body;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    auto step = inflate_one(current, *it, limit);
    if (!step) {
      return Err(step.error());
    }
    decoded = std::move(*step);
    current = decoded;
  }
  if (codings.empty() && !make_room(decoded, 0, body.size())) {
    return Err(DecodeError::TooLarge);
  }
  if (codings.empty()) {
    decoded.assign(body);
  }
  return decoded;
}

}  // namespace reraduz::proxy
