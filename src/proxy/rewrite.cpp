#include "proxy/rewrite.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace reraduz::proxy {
namespace {

namespace dom = simdjson::dom;

// Bodies up to this size use one parser per thread. Larger ones share one cached parser
// (one at a time; a second concurrent one gets a parser of its own): memory that was
// touched once costs nothing the next time, while fresh memory costs a page fault per
// page, which for a 30 MB body is most of the time spent. release_rewrite_memory() frees it.
constexpr std::size_t kThreadParserCapacity = 1 << 20;

std::mutex large_parser_mutex;
std::unique_ptr<dom::parser> large_parser;

class LargeParser {
 public:
  LargeParser() {
    {
      std::lock_guard lock(large_parser_mutex);
      parser_ = std::move(large_parser);
    }
    if (!parser_) {
      parser_ = std::make_unique<dom::parser>();
    }
  }
  ~LargeParser() {
    std::lock_guard lock(large_parser_mutex);
    if (!large_parser) {
      large_parser = std::move(parser_);
    }
  }
  LargeParser(const LargeParser&) = delete;
  LargeParser& operator=(const LargeParser&) = delete;
  dom::parser& get() { return *parser_; }

 private:
  std::unique_ptr<dom::parser> parser_;
};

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

// The first byte in [p, end) that needs escaping, or end. Most of a request body's bytes
// sit in long strings without any (base64 images, prompt text), so this scans 64 bytes
// per step and the caller copies each clean run in one piece.
const char* find_escape(const char* p, const char* end) {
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

// The output: one std::string written through a raw cursor; callers reserve room first.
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

struct Member {
  std::string_view key;
  dom::element value;
  std::uint32_t index;  // position in the object, so that the last of equal names wins
  bool is_model;        // the session's model, written in place of any "model" member
};

class Writer {
 public:
  Writer(std::string_view model, std::string storage, std::size_t size_hint)
      : model_(model), out_(std::move(storage), size_hint + 6 * model.size() + 64) {}

  void document(dom::object top, bool supports_thinking) {
    const std::size_t base = members_.size();
    std::uint32_t index = 0;
    for (dom::key_value_pair field : top) {
      if (field.key == "model" || (!supports_thinking && field.key == "thinking")) {
        continue;
      }
      members_.push_back(Member{field.key, field.value, index++, false});
    }
    members_.push_back(Member{"model", dom::element{}, index++, true});
    members(base);
  }

  std::string take() { return out_.take(); }

 private:
  void value(dom::element e) {
    switch (e.type()) {
      case dom::element_type::OBJECT: {
        const std::size_t base = members_.size();
        std::uint32_t index = 0;
        const dom::object object = e.get_object().value_unsafe();
        for (dom::key_value_pair field : object) {
          members_.push_back(Member{field.key, field.value, index++, false});
        }
        members(base);
        break;
      }
      case dom::element_type::ARRAY: {
        out_.put('[');
        bool first = true;
        const dom::array array = e.get_array().value_unsafe();
        for (dom::element item : array) {
          if (!first) {
            out_.put(',');
          }
          first = false;
          value(item);
        }
        out_.put(']');
        break;
      }
      case dom::element_type::STRING:
        dom_string(e.get_string().value_unsafe());
        break;
      case dom::element_type::INT64:
        integer(e.get_int64().value_unsafe());
        break;
      case dom::element_type::UINT64:
        integer(e.get_uint64().value_unsafe());
        break;
      case dom::element_type::DOUBLE:
        floating(e.get_double().value_unsafe());
        break;
      case dom::element_type::BOOL:
        out_.put(e.get_bool().value_unsafe() ? std::string_view("true")
                                             : std::string_view("false"));
        break;
      case dom::element_type::NULL_VALUE:
        out_.put("null");
        break;
    }
  }

  // Writes the object whose members were pushed from `base` on, then pops them.
  void members(std::size_t base) {
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    auto by_name = [](const Member& a, const Member& b) {
      if (const int c = a.key.compare(b.key); c != 0) {
        return c < 0;
      }
      return a.index < b.index;
    };
    if (!std::is_sorted(first, members_.end(), by_name)) {
      std::sort(first, members_.end(), by_name);
    }
    out_.put('{');
    bool wrote = false;
    const std::size_t end = members_.size();
    for (std::size_t i = base; i < end; ++i) {
      // Copy: writing the value may grow members_.
      const Member m = members_[i];
      if (i + 1 < end && members_[i + 1].key == m.key) {
        continue;  // a later member of the same name wins
      }
      if (wrote) {
        out_.put(',');
      }
      wrote = true;
      if (m.is_model) {
        string(m.key);
      } else {
        dom_string(m.key);
      }
      out_.put(':');
      if (m.is_model) {
        string(model_);
      } else {
        value(m.value);
      }
    }
    out_.put('}');
    members_.resize(base);
  }

  // A string of the parsed document. The parser keeps its strings in one buffer with at
  // least 64 bytes of room after the last one, so reading 16 bytes at a time past a
  // string's end stays inside that buffer. The string goes out in pieces, each copied and
  // checked in the same pass where the output has room for its worst case.
  void dom_string(std::string_view s) {
#if defined(__SSE2__)
    const char* in = s.data();
    const char* const end = in + s.size();
    out_.put('"');
    while (in < end) {
      const std::size_t n = std::min(static_cast<std::size_t>(end - in), kShortString);
      const char* const stop = in + n;
      if (out_.available() < 6 * n + 18) {
        // Near the end of the room: copy with checks, growing only when really needed.
        escaped_piece(in, stop);
        in = stop;
        continue;
      }
      char* p = out_.room(6 * n + 18);
      while (in < stop) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        unsigned mask = escape_mask(v);
        const auto left = static_cast<std::size_t>(stop - in);
        if (left < 16) {
          mask &= (1u << left) - 1;
        }
        if (mask == 0) {
          const std::size_t step = std::min<std::size_t>(16, left);
          in += step;
          p += step;
          continue;
        }
        const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        in += k;
        p = escape(p + k, static_cast<unsigned char>(*in));
        ++in;
      }
      out_.commit(p);
    }
    out_.put('"');
#else
    string(s);
#endif
  }

  // Writes [in, end) of a string's contents, escaped, asking the output for room as it goes.
  void escaped_piece(const char* in, const char* const end) {
    while (in < end) {
      const char* q = find_escape(in, end);
      out_.put(std::string_view(in, static_cast<std::size_t>(q - in)));
      if (q == end) {
        break;
      }
      out_.commit(escape(out_.room(6), static_cast<unsigned char>(*q)));
      in = q + 1;
    }
  }

  void string(std::string_view s) {
    const char* in = s.data();
    const char* const end = in + s.size();
    if (s.size() <= kShortString && out_.available() >= 6 * s.size() + 2) {
      // Room for the worst case is there: no further checks.
      char* p = out_.room(6 * s.size() + 2);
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
      out_.commit(p);
      return;
    }
    out_.put('"');
    escaped_piece(in, end);
    out_.put('"');
  }

  static char* escape(char* p, unsigned char c) {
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

  template <class Int>
  void integer(Int v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }

  // Shortest text that reads back as the same double, marked as a fraction when it would
  // otherwise read as an integer.
  void floating(double v) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf - 2, v);
    char* e = r.ptr;
    if (std::find_if(buf, e, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == e) {
      *e++ = '.';
      *e++ = '0';
    }
    out_.put(std::string_view(buf, static_cast<std::size_t>(e - buf)));
  }

  // Strings up to this length get their worst-case room reserved in one step.
  static constexpr std::size_t kShortString = 4096;

  std::string_view model_;
  Output out_;
  std::vector<Member> members_;
};

dom::parser& thread_parser() {
  thread_local dom::parser parser;
  return parser;
}

// `storage`: when given, the string that holds `body`; once parsed, the body's bytes are
// no longer needed (the parser keeps its own copy of every string) and the output is
// written over them.
std::optional<std::string> rewrite_with(dom::parser& parser, std::string_view body,
                                        std::string_view model, bool supports_thinking, bool padded,
                                        std::string* storage) {
  const std::size_t want = std::max<std::size_t>(body.size(), parser.capacity());
  if (parser.capacity() < body.size() || parser.max_depth() != kMaxRewriteDepth) {
    if (parser.allocate(want, kMaxRewriteDepth) != simdjson::SUCCESS) {
      return std::nullopt;
    }
  }
  dom::element root;
  if (parser.parse(body.data(), body.size(), !padded).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  dom::object top;
  if (root.get_object().get(top) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  Writer writer(model, storage ? std::move(*storage) : std::string(), body.size());
  writer.document(top, supports_thinking);
  return writer.take();
}

std::optional<std::string> rewrite(std::string_view body, std::string_view model,
                                   bool supports_thinking, bool padded, std::string* storage) {
  if (body.empty()) {
    return std::nullopt;
  }
  if (body.size() <= kThreadParserCapacity) {
    return rewrite_with(thread_parser(), body, model, supports_thinking, padded, storage);
  }
  LargeParser parser;
  return rewrite_with(parser.get(), body, model, supports_thinking, padded, storage);
}

}  // namespace

std::string request_body_buffer(std::uint64_t declared_length) {
  std::string buffer;
  buffer.reserve(static_cast<std::size_t>(declared_length) + simdjson::SIMDJSON_PADDING);
  return buffer;
}

std::string rewrite_body(std::string body, std::string_view model, bool supports_thinking) {
  const bool padded = body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING;
  const std::string_view text = body;
  try {
    if (auto rewritten = rewrite(text, model, supports_thinking, padded, &body)) {
      return std::move(*rewritten);
    }
  } catch (const std::exception&) {
    // Out of memory after the body's bytes were overwritten: nothing sound is left to send.
    return {};
  }
  return body;
}

void release_rewrite_memory() {
  std::lock_guard lock(large_parser_mutex);
  large_parser.reset();
}

}  // namespace reraduz::proxy
