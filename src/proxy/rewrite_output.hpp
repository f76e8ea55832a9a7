#pragma once
// The bytes of a rewritten request body: the output buffer, strings with the smallest set of
// escapes, numbers, and the test for member names a lenient reader could take for another.
// Shared by the two readers of the rewrite (simdjson's and the lenient one).
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace reraduz::proxy::detail {

// True for the bytes a JSON string must escape: '"', '\\' and U+0000..U+001F.
constexpr bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

#if defined(__SSE2__)
// One bit per byte of `v` that needs escaping.
inline unsigned escape_mask(__m128i v) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                   _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first byte in [p, end) that needs escaping, or end; reads nothing outside [p, end).
// Most of a request body's bytes sit in long strings without any (base64 images, prompt
// text), so this scans 64 bytes per step and the caller copies each clean run in one piece.
inline const char* find_escape(const char* p, const char* end) {
#if defined(__SSE2__)
  auto mask_of = [](const char* at) {
    return escape_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
  };
  while (end - p >= 64) {
    const unsigned m0 = mask_of(p), m1 = mask_of(p + 16), m2 = mask_of(p + 32),
                   m3 = mask_of(p + 48);
    if ((m0 | m1 | m2 | m3) != 0) {
      const std::uint64_t all = std::uint64_t{m0} | (std::uint64_t{m1} << 16) |
                                (std::uint64_t{m2} << 32) | (std::uint64_t{m3} << 48);
      return p + __builtin_ctzll(all);
    }
    p += 64;
  }
  while (end - p >= 16) {
    if (const unsigned m = mask_of(p); m != 0) {
      return p + __builtin_ctz(m);
    }
    p += 16;
  }
#endif
  while (p < end && !needs_escape(static_cast<unsigned char>(*p))) {
    ++p;
  }
  return p;
}

// Writes the escape for a byte that needs one; returns the cursor after it (at most 6 bytes).
inline char* escape(char* p, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '\\';
  switch (c) {
    case '"':
    case '\\':
      *p++ = static_cast<char>(c);
      return p;
    case '\b':
      *p++ = 'b';
      return p;
    case '\f':
      *p++ = 'f';
      return p;
    case '\n':
      *p++ = 'n';
      return p;
    case '\r':
      *p++ = 'r';
      return p;
    case '\t':
      *p++ = 't';
      return p;
    default:
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
      return p;
  }
}

// The output: one std::string written through a raw cursor; callers ask for room first.
class Output {
 public:
  // Writes into `storage` (whose bytes are no longer needed), using the room it already
  // has, up to the `expected` size of the output, before asking for more.
  Output(std::string storage, std::size_t expected) : s_(std::move(storage)) {
    s_.resize(std::max({s_.size(), std::min(expected, s_.capacity()), kMinRoom}));
    p_ = s_.data();
    end_ = p_ + s_.size();  // the cursor never passes what the string holds
  }

  // A cursor with room for at least n more bytes; hand it back with commit().
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) {
      grow(n);
    }
    return p_;
  }
  void commit(char* p) { p_ = p; }
  std::size_t available() const { return static_cast<std::size_t>(end_ - p_); }
  void put(char c) { *room(1) = c, ++p_; }
  void put(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    p_ = p + s.size();
  }

  std::string take() {
    s_.resize(static_cast<std::size_t>(p_ - s_.data()));
    return std::move(s_);
  }

 private:
  void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(p_ - s_.data());
    s_.resize(std::max(s_.size() + s_.size() / 4, used + n));
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  static constexpr std::size_t kMinRoom = 64;

  std::string s_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// Strings up to this length get their worst-case room reserved in one step.
inline constexpr std::size_t kShortString = 4096;

// Writes [in, end) of a string's contents, escaped, asking the output for room as it goes.
inline void write_escaped(Output& out, const char* in, const char* const end) {
  while (in < end) {
    const char* q = find_escape(in, end);
    out.put(std::string_view(in, static_cast<std::size_t>(q - in)));
    if (q == end) {
      break;
    }
    out.commit(escape(out.room(6), static_cast<unsigned char>(*q)));
    in = q + 1;
  }
}

// Writes `s` as a JSON string; `s` is text as decoded, any bytes.
inline void write_string(Output& out, std::string_view s) {
  const char* in = s.data();
  const char* const end = in + s.size();
  if (s.size() <= kShortString && out.available() >= 6 * s.size() + 2) {
    // Room for the worst case is there: no further checks.
    char* p = out.room(6 * s.size() + 2);
    *p++ = '"';
    while (in < end) {
      const char* q = find_escape(in, end);
      std::memcpy(p, in, static_cast<std::size_t>(q - in));
      p += q - in;
      if (q == end) {
        break;
      }
      p = escape(p, static_cast<unsigned char>(*q));
      in = q + 1;
    }
    *p++ = '"';
    out.commit(p);
    return;
  }
  out.put('"');
  write_escaped(out, in, end);
  out.put('"');
}

template <class Int>
void write_integer(Output& out, Int v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// Shortest text that reads back as the same double, marked as a fraction when it would
// otherwise read as an integer.
inline void write_double(Output& out, double v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf - 2, v);
  char* e = r.ptr;
  if (std::find_if(buf, e, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == e) {
    *e++ = '.';
    *e++ = '0';
  }
  out.put(std::string_view(buf, static_cast<std::size_t>(e - buf)));
}

// True when a reader that matches member names without regard to case could take `name`
// (decoded) for `word` (lower-case ASCII letters). Besides ASCII letters of either case,
// such readers map four other letters onto ASCII ones: U+0130 and U+0131 onto "i",
// U+017F onto "s" and the Kelvin sign U+212A onto "k".
inline bool reads_as(std::string_view name, std::string_view word) {
  std::size_t at = 0;
  for (const char letter : word) {
    const std::string_view rest = name.substr(at);
    if (rest.empty()) {
      return false;
    }
    if ((rest[0] | 0x20) == letter &&
        ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
      ++at;
    } else if (letter == 'i' && (rest.starts_with("\xC4\xB0") || rest.starts_with("\xC4\xB1"))) {
      at += 2;
    } else if (letter == 's' && rest.starts_with("\xC5\xBF")) {
      at += 2;
    } else if (letter == 'k' && rest.starts_with("\xE2\x84\xAA")) {
      at += 3;
    } else {
      return false;
    }
  }
  return at == name.size();
}

}  // namespace reraduz::proxy::detail
