// The rewrite's lenient reader: a tape of the body's values, read without recursion, and the
// document view the tree walk writes from (see rewrite_lenient.hpp).
#include "proxy/rewrite_lenient.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include "proxy/rewrite_output.hpp"
#include "proxy/rewrite_tree.hpp"

namespace reraduz::proxy::detail {
namespace {

// One value of the body, in document order (a member's name, then its value).
struct Node {
  std::uint32_t at;   // offset of the value's first byte in the body
  std::uint32_t aux;  // containers: the node after their last; names: their ordinal;
                      // numbers and literals: their length
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The value of the four hex digits at p, or -1.
long hex4(const char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

bool is_surrogate(std::uint32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

// One escape sequence of a string.
struct Escape {
  std::uint32_t code = 0;  // the character; a surrogate when it stands alone
  std::size_t length = 0;  // bytes of source: 2, 6 or 12 (a pair); 0 when ill-formed
};

// The escape at q (a backslash) in a string that ends before `end`.
Escape read_escape(const char* q, const char* end) {
  if (end - q < 2) {
    return {};
  }
  switch (q[1]) {
    case '"':
    case '\\':
    case '/':
      return {static_cast<std::uint32_t>(q[1]), 2};
    case 'b':
      return {'\b', 2};
    case 'f':
      return {'\f', 2};
    case 'n':
      return {'\n', 2};
    case 'r':
      return {'\r', 2};
    case 't':
      return {'\t', 2};
    case 'u':
      break;
    default:
      return {};
  }
  const long high = end - q >= 6 ? hex4(q + 2) : -1;
  if (high < 0) {
    return {};
  }
  if (high >= 0xD800 && high <= 0xDBFF && end - q >= 12 && q[6] == '\\' && q[7] == 'u') {
    const long low = hex4(q + 8);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      return {0x10000 + ((static_cast<std::uint32_t>(high) - 0xD800) << 10) +
                  (static_cast<std::uint32_t>(low) - 0xDC00),
              12};
    }
  }
  return {static_cast<std::uint32_t>(high), 6};
}

// UTF-8 of c; a surrogate gets the three bytes its place in the scheme gives it, which only
// serve to compare member names.
std::size_t encode_utf8(char* p, std::uint32_t c) {
  if (c < 0x80) {
    p[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    p[0] = static_cast<char>(0xC0 | (c >> 6));
    p[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    p[0] = static_cast<char>(0xE0 | (c >> 12));
    p[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    p[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  p[0] = static_cast<char>(0xF0 | (c >> 18));
  p[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  p[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  p[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Reads the body into a tape of nodes, decoding member names on the way.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // True when the text starts with a JSON object, after an optional byte-order mark and
  // white space; what follows the object is not read.
  bool read();

  std::vector<Node> nodes;
  std::string names;                     // decoded member names, one after another
  std::vector<std::uint32_t> name_ends;  // where each name ends in `names`

 private:
  enum class State { first_name, name, colon, first_item, value, after_value };

  void skip_space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
      ++i_;
    }
  }
  void open() {
    open_.push_back(static_cast<std::uint32_t>(nodes.size()));
    nodes.push_back(Node{static_cast<std::uint32_t>(i_), 0});
    ++i_;
  }
  // Closes the innermost container; true when that was the top-level object.
  bool close() {
    nodes[open_.back()].aux = static_cast<std::uint32_t>(nodes.size());
    open_.pop_back();
    ++i_;
    return open_.empty();
  }
  bool in_object() const { return s_[nodes[open_.back()].at] == '{'; }
  bool step(State& state, char c);
  bool scalar(char c);
  bool string(bool name);
  bool number();
  bool literal(std::string_view word);

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<std::uint32_t> open_;  // the containers not yet closed, innermost last
  bool done_ = false;
};

bool Reader::read() {
  if (s_.starts_with("\xEF\xBB\xBF")) {
    i_ = 3;
  }
  skip_space();
  if (i_ == s_.size() || s_[i_] != '{') {
    return false;
  }
  open();
  State state = State::first_name;
  while (!done_) {
    skip_space();
    if (i_ == s_.size() || !step(state, s_[i_])) {
      return false;
    }
  }
  open_ = {};
  return true;
}

// Takes the token starting with `c` in the given state; false when it does not fit.
bool Reader::step(State& state, char c) {
  switch (state) {
    case State::first_name:
      if (c == '}') {
        done_ = close();
        state = State::after_value;
        return true;
      }
      [[fallthrough]];
    case State::name:
      state = State::colon;
      return c == '"' && string(true);
    case State::colon:
      ++i_;
      state = State::value;
      return c == ':';
    case State::first_item:
      if (c == ']') {
        done_ = close();
        state = State::after_value;
        return true;
      }
      [[fallthrough]];
    case State::value:
      if (c == '{' || c == '[') {
        open();
        state = c == '{' ? State::first_name : State::first_item;
        return true;
      }
      state = State::after_value;
      return scalar(c);
    case State::after_value:
      if (c == ',') {
        ++i_;
        state = in_object() ? State::name : State::value;
        return true;
      }
      if (c != (in_object() ? '}' : ']')) {
        return false;
      }
      done_ = close();
      return true;
  }
  return false;
}

bool Reader::scalar(char c) {
  switch (c) {
    case '"':
      return string(false);
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    case 'N':
      return literal("NaN");
    case 'I':
      return literal("Infinity");
    case '-':
      if (i_ + 1 < s_.size() && s_[i_ + 1] == 'I') {
        return literal("-Infinity");
      }
      return number();
    default:
      return c >= '0' && c <= '9' && number();
  }
}

bool Reader::literal(std::string_view word) {
  if (!s_.substr(i_).starts_with(word)) {
    return false;
  }
  nodes.push_back(Node{static_cast<std::uint32_t>(i_), static_cast<std::uint32_t>(word.size())});
  i_ += word.size();
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool Reader::number() {
  std::size_t j = i_;
  const auto digits = [&] {
    const std::size_t from = j;
    while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') {
      ++j;
    }
    return j > from;
  };
  if (s_[j] == '-') {
    ++j;
  }
  if (j < s_.size() && s_[j] == '0') {
    ++j;
  } else if (!digits()) {
    return false;
  }
  if (j < s_.size() && s_[j] == '.' && (++j, !digits())) {
    return false;
  }
  if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
    ++j;
    if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) {
      ++j;
    }
    if (!digits()) {
      return false;
    }
  }
  nodes.push_back(Node{static_cast<std::uint32_t>(i_), static_cast<std::uint32_t>(j - i_)});
  i_ = j;
  return true;
}

// The string whose opening quote is at i_. Raw control characters and ill-formed UTF-8 are
// taken; only a bad escape or a missing closing quote make it fail. A name's decoded text
// goes to `names`, ill-formed bytes as they are.
bool Reader::string(bool name) {
  nodes.push_back(Node{static_cast<std::uint32_t>(i_),
                       name ? static_cast<std::uint32_t>(name_ends.size()) : 0});
  const char* p = s_.data() + i_ + 1;
  const char* const end = s_.data() + s_.size();
  for (;;) {
    const char* q = find_escape(p, end);
    if (name) {
      names.append(p, q);
    }
    if (q == end) {
      return false;
    }
    if (*q == '"') {
      i_ = static_cast<std::size_t>(q + 1 - s_.data());
      if (name) {
        name_ends.push_back(static_cast<std::uint32_t>(names.size()));
      }
      return true;
    }
    if (*q != '\\') {  // a raw control character
      if (name) {
        names.push_back(*q);
      }
      p = q + 1;
      continue;
    }
    const Escape e = read_escape(q, end);
    if (e.length == 0) {
      return false;
    }
    if (name) {
      char buf[4];
      names.append(buf, encode_utf8(buf, e.code));
    }
    p = q + e.length;
  }
}

// Writes the string whose opening quote is at `p` (read before, so well formed) with the
// smallest set of escapes. A lone surrogate escape stays as written; other bytes are copied.
void write_source_string(Output& out, const char* p, const char* end) {
  out.put('"');
  ++p;
  for (;;) {
    const char* q = find_escape(p, end);
    out.put(std::string_view(p, static_cast<std::size_t>(q - p)));
    if (*q == '"') {
      break;
    }
    if (*q != '\\') {
      out.commit(escape(out.room(6), static_cast<unsigned char>(*q)));
      p = q + 1;
      continue;
    }
    const Escape e = read_escape(q, end);
    if (is_surrogate(e.code)) {
      out.put(std::string_view(q, e.length));
    } else if (e.code < 0x80 && needs_escape(static_cast<unsigned char>(e.code))) {
      out.commit(escape(out.room(6), static_cast<unsigned char>(e.code)));
    } else {
      char* w = out.room(4);
      out.commit(w + encode_utf8(w, e.code));
    }
    p = q + e.length;
  }
  out.put('"');
}

// A number as the fast path writes it where it fits a 64-bit integer or converts to a
// double; anything else (wider integers, 1e400, 1e-400) exactly as written.
void write_number(Output& out, std::string_view token) {
  const char* const b = token.data();
  const char* const e = b + token.size();
  if (token.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i = 0;
    if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
      write_integer(out, i);
      return;
    }
    std::uint64_t u = 0;
    if (auto r = std::from_chars(b, e, u); token[0] != '-' && r.ec == std::errc() && r.ptr == e) {
      write_integer(out, u);
      return;
    }
  } else {
    double d = 0;
    if (auto r = std::from_chars(b, e, d); r.ec == std::errc() && r.ptr == e) {
      write_double(out, d);
      return;
    }
  }
  out.put(token);
}

// The tape as the tree walk reads it.
class LenientDoc {
 public:
  using Value = std::uint32_t;
  struct Cursor {
    std::uint32_t next = 0, end = 0;
  };

  LenientDoc(std::string_view text, const Reader& reader) : text_(text), reader_(reader) {}

  Kind kind(Value v) const {
    const char c = text_[reader_.nodes[v].at];
    return c == '{' ? Kind::object : c == '[' ? Kind::array : Kind::scalar;
  }
  template <class Add>
  void members(Value v, Add&& add) const {
    for (Value k = v + 1; k < reader_.nodes[v].aux; k = after(k + 1)) {
      add(name(k), k + 1);
    }
  }
  Cursor items(Value v) const { return Cursor{v + 1, reader_.nodes[v].aux}; }
  bool next(Cursor& c, Value& item) const {
    if (c.next == c.end) {
      return false;
    }
    item = c.next;
    c.next = after(c.next);
    return true;
  }
  void write_name(Output& out, std::string_view, Value v) const {
    write_source_string(out, text_.data() + reader_.nodes[v - 1].at, text_.data() + text_.size());
  }
  void write_scalar(Output& out, Value v) const {
    const Node n = reader_.nodes[v];
    const char c = text_[n.at];
    if (c == '"') {
      write_source_string(out, text_.data() + n.at, text_.data() + text_.size());
    } else if (c == '-' ? text_[n.at + 1] != 'I' : c >= '0' && c <= '9') {
      write_number(out, text_.substr(n.at, n.aux));
    } else {
      out.put(text_.substr(n.at, n.aux));  // true, false, null, NaN, Infinity, -Infinity
    }
  }

 private:
  // The node after v and everything inside it.
  Value after(Value v) const { return kind(v) == Kind::scalar ? v + 1 : reader_.nodes[v].aux; }
  std::string_view name(Value k) const {
    const std::uint32_t ordinal = reader_.nodes[k].aux;
    const std::uint32_t from = ordinal == 0 ? 0 : reader_.name_ends[ordinal - 1];
    return std::string_view(reader_.names).substr(from, reader_.name_ends[ordinal] - from);
  }

  std::string_view text_;
  const Reader& reader_;
};

}  // namespace

std::optional<std::string> rewrite_lenient(std::string_view body, std::string_view model,
                                           bool supports_thinking) {
  Reader reader(body);
  if (!reader.read()) {
    return std::nullopt;
  }
  const std::size_t expected = body.size() + 6 * model.size() + 64;
  std::string storage;
  storage.reserve(expected);
  Output out(std::move(storage), expected);
  const LenientDoc doc(body, reader);
  TreeWriter<LenientDoc> writer(doc, out, model);
  writer.document(0, supports_thinking);
  return out.take();
}

}  // namespace reraduz::proxy::detail
