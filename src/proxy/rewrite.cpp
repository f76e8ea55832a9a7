// The body rewrite: the fast path through simdjson, the lenient reader for whatever simdjson
// refuses, and the choice between rewriting, forwarding unchanged and failing closed.
#include "proxy/rewrite.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "proxy/rewrite_lenient.hpp"
#include "proxy/rewrite_output.hpp"
#include "proxy/rewrite_tree.hpp"

namespace reraduz::proxy {
namespace {

namespace dom = simdjson::dom;
using detail::Kind;
using detail::Output;

// simdjson refuses deeper documents, which the lenient reader then takes.
constexpr std::size_t kFastDepth = 256;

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

dom::parser& thread_parser() {
  thread_local dom::parser parser;
  return parser;
}

// A string of simdjson's document. The parser keeps its strings in one buffer with at least
// 64 bytes of room after the last one, so reading 16 bytes at a time past a string's end
// stays inside that buffer. The string goes out in pieces, each copied and checked in the
// same pass where the output has room for its worst case.
void write_parsed_string(Output& out, std::string_view s) {
#if defined(__SSE2__)
  const char* in = s.data();
  const char* const end = in + s.size();
  out.put('"');
  while (in < end) {
    const std::size_t n = std::min(static_cast<std::size_t>(end - in), detail::kShortString);
    const char* const stop = in + n;
    if (out.available() < 6 * n + 18) {
      // Near the end of the room: copy with checks, growing only when really needed.
      detail::write_escaped(out, in, stop);
      in = stop;
      continue;
    }
    char* p = out.room(6 * n + 18);
    while (in < stop) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      unsigned mask = detail::escape_mask(v);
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
      p = detail::escape(p + k, static_cast<unsigned char>(*in));
      ++in;
    }
    out.commit(p);
  }
  out.put('"');
#else
  detail::write_string(out, s);
#endif
}

// simdjson's document as the tree walk reads it.
struct FastDoc {
  using Value = dom::element;
  struct Cursor {
    dom::array::iterator at, end;
  };

  static Kind kind(Value v) {
    switch (v.type()) {
      case dom::element_type::OBJECT:
        return Kind::object;
      case dom::element_type::ARRAY:
        return Kind::array;
      default:
        return Kind::scalar;
    }
  }
  template <class Add>
  static void members(Value v, Add&& add) {
    const dom::object object = v.get_object().value_unsafe();
    for (dom::key_value_pair field : object) {
      add(field.key, field.value);
    }
  }
  static Cursor items(Value v) {
    const dom::array array = v.get_array().value_unsafe();
    return Cursor{array.begin(), array.end()};
  }
  static bool next(Cursor& c, Value& item) {
    if (!(c.at != c.end)) {
      return false;
    }
    item = *c.at;
    ++c.at;
    return true;
  }
  static void write_name(Output& out, std::string_view name, Value) {
    write_parsed_string(out, name);
  }
  static void write_scalar(Output& out, Value v) {
    switch (v.type()) {
      case dom::element_type::STRING:
        write_parsed_string(out, v.get_string().value_unsafe());
        break;
      case dom::element_type::INT64:
        detail::write_integer(out, v.get_int64().value_unsafe());
        break;
      case dom::element_type::UINT64:
        detail::write_integer(out, v.get_uint64().value_unsafe());
        break;
      case dom::element_type::DOUBLE:
        detail::write_double(out, v.get_double().value_unsafe());
        break;
      case dom::element_type::BOOL:
        out.put(v.get_bool().value_unsafe() ? std::string_view("true") : std::string_view("false"));
        break;
      default:
        out.put("null");
        break;
    }
  }
};

// True when the document holds a number that simdjson read as zero. simdjson reads numbers
// too small for a double (1e-400) as zero, which would lose them; the lenient reader keeps
// those as written. The tape holds one 64-bit word per value, two for numbers.
bool has_zero_double(const dom::document& doc) {
  const std::uint64_t* tape = doc.tape.get();
  const std::uint64_t end = tape[0] & simdjson::internal::JSON_VALUE_MASK;
  for (std::uint64_t i = 1; i < end;) {
    const auto type = static_cast<simdjson::internal::tape_type>(tape[i] >> 56);
    if (type == simdjson::internal::tape_type::DOUBLE) {
      if ((tape[i + 1] << 1) == 0) {  // +0.0 or -0.0
        return true;
      }
      i += 2;
    } else if (type == simdjson::internal::tape_type::INT64 ||
               type == simdjson::internal::tape_type::UINT64) {
      i += 2;
    } else {
      ++i;
    }
  }
  return false;
}

enum class Fast { rewritten, not_an_object, refused };

// Parses `body` with simdjson and, when it is an object, writes the rewritten document over
// the body's own storage (once parsed, its bytes are no longer needed: the parser keeps its
// own copy of every string). `refused`: simdjson could not read it; `body` is untouched.
Fast rewrite_fast(dom::parser& parser, std::string& body, std::string_view model,
                  bool supports_thinking) {
  if (parser.capacity() < body.size() || parser.max_depth() != kFastDepth) {
    const std::size_t want = std::max(body.size(), parser.capacity());
    if (parser.allocate(want, kFastDepth) != simdjson::SUCCESS) {
      return Fast::refused;
    }
  }
  const bool padded = body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING;
  dom::element root;
  if (parser.parse(body.data(), body.size(), !padded).get(root) != simdjson::SUCCESS) {
    return Fast::refused;
  }
  if (root.type() != dom::element_type::OBJECT) {
    return Fast::not_an_object;
  }
  if (has_zero_double(parser.doc)) {
    return Fast::refused;
  }
  const std::size_t expected = body.size() + 6 * model.size() + 64;
  Output out(std::move(body), expected);
  detail::TreeWriter<FastDoc> writer(FastDoc{}, out, model);
  writer.document(root, supports_thinking);
  body = out.take();
  return Fast::rewritten;
}

Fast rewrite_fast(std::string& body, std::string_view model, bool supports_thinking) {
  if (body.size() <= kThreadParserCapacity) {
    return rewrite_fast(thread_parser(), body, model, supports_thinking);
  }
  LargeParser parser;
  return rewrite_fast(parser.get(), body, model, supports_thinking);
}

}  // namespace

std::string request_body_buffer(std::uint64_t declared_length) {
  std::string buffer;
  buffer.reserve(static_cast<std::size_t>(declared_length) + simdjson::SIMDJSON_PADDING);
  return buffer;
}

std::string rewrite_body(std::string body, std::string_view model, bool supports_thinking) {
  if (body.empty()) {
    return body;
  }
  try {
    switch (rewrite_fast(body, model, supports_thinking)) {
      case Fast::rewritten:
      case Fast::not_an_object:
        return body;
      case Fast::refused:
        break;
    }
    if (body.size() > detail::kMaxLenientBody) {
      return {};  // too large to read again: fail closed
    }
    if (auto rewritten = detail::rewrite_lenient(body, model, supports_thinking)) {
      return std::move(*rewritten);
    }
    return body;  // no JSON object at its start
  } catch (const std::exception&) {
    // Out of memory. The body may hold an object that has not been pinned, and its bytes
    // may already be overwritten: send nothing, which the gateway refuses.
    return {};
  }
}

void release_rewrite_memory() {
  std::lock_guard lock(large_parser_mutex);
  large_parser.reset();
}

}  // namespace reraduz::proxy
