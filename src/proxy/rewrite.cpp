#include "proxy/rewrite.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace reraduz::proxy {
namespace {

namespace dom = simdjson::dom;

// Bodies up to this size reuse one parser per thread; larger ones get their own parser so
// that its memory goes back as soon as the request is done.
constexpr std::size_t kReusableParserCapacity = 1 << 20;

// True for the bytes a JSON string must escape: '"', '\\' and U+0000..U+001F.
constexpr bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// The first byte in [p, end) that needs escaping, or end. Most of a request body's bytes
// sit in long strings without any (base64 images, prompt text), so this scans 64 bytes
// per step and the caller copies each clean run in one piece.
const char* find_escape(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  auto mask_of = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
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

struct Member {
  std::string_view key;
  dom::element value;
  std::uint32_t index;  // position in the object, so that the last of equal names wins
  bool is_model;        // the session's model, written in place of any "model" member
};

class Writer {
 public:
  Writer(std::string_view model, std::size_t size_hint) : model_(model) {
    out_.reserve(size_hint + model.size() + 64);
  }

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

  std::string take() { return std::move(out_); }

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
        out_.push_back('[');
        bool first = true;
        const dom::array array = e.get_array().value_unsafe();
        for (dom::element item : array) {
          if (!first) {
            out_.push_back(',');
          }
          first = false;
          value(item);
        }
        out_.push_back(']');
        break;
      }
      case dom::element_type::STRING:
        string(e.get_string().value_unsafe());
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
        out_.append(e.get_bool().value_unsafe() ? "true" : "false");
        break;
      case dom::element_type::NULL_VALUE:
        out_.append("null");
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
    out_.push_back('{');
    bool wrote = false;
    const std::size_t end = members_.size();
    for (std::size_t i = base; i < end; ++i) {
      // Copy: writing the value may grow members_.
      const Member m = members_[i];
      if (i + 1 < end && members_[i + 1].key == m.key) {
        continue;  // a later member of the same name wins
      }
      if (wrote) {
        out_.push_back(',');
      }
      wrote = true;
      string(m.key);
      out_.push_back(':');
      if (m.is_model) {
        string(model_);
      } else {
        value(m.value);
      }
    }
    out_.push_back('}');
    members_.resize(base);
  }

  void string(std::string_view s) {
    out_.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
      const char* q = find_escape(p, end);
      out_.append(p, static_cast<std::size_t>(q - p));
      if (q == end) {
        break;
      }
      escape(static_cast<unsigned char>(*q));
      p = q + 1;
    }
    out_.push_back('"');
  }

  void escape(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
      case '"':
        out_.append("\\\"");
        return;
      case '\\':
        out_.append("\\\\");
        return;
      case '\b':
        out_.append("\\b");
        return;
      case '\f':
        out_.append("\\f");
        return;
      case '\n':
        out_.append("\\n");
        return;
      case '\r':
        out_.append("\\r");
        return;
      case '\t':
        out_.append("\\t");
        return;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(u, sizeof u);
      }
    }
  }

  template <class Int>
  void integer(Int v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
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
    out_.append(buf, e);
  }

  std::string_view model_;
  std::string out_;
  std::vector<Member> members_;
};

dom::parser& thread_parser() {
  thread_local dom::parser parser;
  return parser;
}

std::optional<std::string> rewrite_with(dom::parser& parser, std::string_view body,
                                        std::string_view model, bool supports_thinking,
                                        bool padded) {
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
  Writer writer(model, body.size());
  writer.document(top, supports_thinking);
  return writer.take();
}

}  // namespace

std::size_t rewrite_padding() {
  return simdjson::SIMDJSON_PADDING;
}

std::optional<std::string> rewrite_json(std::string_view body, std::string_view model,
                                        bool supports_thinking, bool padded) {
  if (body.empty()) {
    return std::nullopt;
  }
  try {
    if (body.size() <= kReusableParserCapacity) {
      return rewrite_with(thread_parser(), body, model, supports_thinking, padded);
    }
    dom::parser parser;
    return rewrite_with(parser, body, model, supports_thinking, padded);
  } catch (const std::exception&) {
    // Out of memory while writing: forward the body as it came.
    return std::nullopt;
  }
}

std::string rewrite_body(std::string body, std::string_view model, bool supports_thinking) {
  const bool padded = body.capacity() - body.size() >= rewrite_padding();
  if (auto rewritten = rewrite_json(body, model, supports_thinking, padded)) {
    return std::move(*rewritten);
  }
  return body;
}

}  // namespace reraduz::proxy
