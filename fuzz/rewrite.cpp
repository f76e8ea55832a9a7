// The proxy's body rewrite against a second, independent reader (nlohmann/json). The body is
// received into the proxy's own buffer as the proxy receives it, with its declared length
// or in chunks. When nlohmann reads an object at the body's start, the output must read
// back as that object with "model" pinned, "thinking" dropped when the model lacks it,
// members in ascending byte order of their names at every level and the last of equal names
// kept; otherwise the output must be the body byte for byte.
//
// nlohmann refuses a few things the rewrite takes on purpose (a byte-order mark, ill-formed
// UTF-8, raw control characters and lone surrogate escapes in strings, NaN and the
// infinities, numbers beyond a double). Both the body and the output go through the same
// normalisation first, which turns each of those into something nlohmann reads and which no
// other text turns into. Nothing here recurses per level of nesting.
//
// The first input byte chooses: bit 0 whether the model supports thinking, bits 1-3 the
// model, bits 4-7 how the body arrives. The rest is the body.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/rewrite.hpp"

namespace {

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "rewrite oracle: %s\n", why);
  std::abort();
}

// ---- The body as the proxy receives it.

// Announced with a content-length (chunk 0), or sent in chunks of `chunk` bytes, which the
// string body appends as they come.
std::string received(std::string_view bytes, std::size_t chunk) {
  namespace http = boost::beast::http;
  http::request<http::string_body> req;
  req.body() = reraduz::proxy::request_body_buffer(chunk == 0 ? bytes.size() : 0);
  http::string_body::reader reader(req, req.body());
  boost::beast::error_code ec;
  reader.init(chunk == 0 ? boost::optional<std::uint64_t>(bytes.size()) : boost::none, ec);
  const std::size_t step = chunk == 0 ? 65536 : chunk;
  for (std::size_t at = 0; at < bytes.size() && !ec; at += step) {
    reader.put(boost::asio::buffer(bytes.data() + at, std::min(step, bytes.size() - at)), ec);
  }
  reader.finish(ec);
  if (ec) {
    fail("the body could not be received");
  }
  return std::move(req.body());
}

// ---- Normalisation. U+10FFFF (the mark) starts every substitute: a real U+10FFFF is
// written as two marks; an ill-formed byte b as the mark and U+0100+b; a lone surrogate s
// as the mark and U+0800+(s-0xD800). NaN, the infinities and numbers beyond a double become
// an array ["<mark>","<text>"], which no other value turns into (no string read is the mark
// alone) and which, like them, is no object and cannot stand where a name is expected.

constexpr std::string_view kMark = "\xF4\x8F\xBF\xBF";

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at the start of s (Unicode's table of
// well-formed byte sequences), or 0.
std::size_t utf8_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned c = b(0);
  if (c < 0x80) {
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    return in(1, 0x80, 0xBF) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Raw string bytes (no escapes) as nlohmann-readable text.
void normalise_raw(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80) {
      std::size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
             static_cast<unsigned char>(s[j]) < 0x80) {
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    const std::size_t n = utf8_length(s.substr(i));
    if (n == 0) {
      out += kMark;
      append_utf8(out, 0x100 + c);
      ++i;
    } else if (s.substr(i, n) == kMark) {
      out += kMark;
      out += kMark;
      i += n;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else {
      out += s.substr(i, n);
      i += n;
    }
  }
}

long hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) {
    return -1;
  }
  long v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// The string whose opening quote is at s[i]; returns the index after it (or s.size()).
std::size_t normalise_string(std::string& out, std::string_view s, std::size_t i) {
  out += '"';
  ++i;
  while (i < s.size()) {
    const std::size_t j = std::min(s.find_first_of("\"\\", i), s.size());
    normalise_raw(out, s.substr(i, j - i));
    i = j;
    if (i == s.size()) {
      break;
    }
    if (s[i] == '"') {
      out += '"';
      return i + 1;
    }
    const long u = i + 1 < s.size() && s[i + 1] == 'u' ? hex4(s, i + 2) : -1;
    if (u < 0xD800 || u > 0xDFFF) {
      out += s.substr(i, 2);  // copied as is; nlohmann judges it
      i += 2;
      continue;
    }
    const long low = s.substr(i + 6, 2) == "\\u" ? hex4(s, i + 8) : -1;
    if (u <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
      const auto c = static_cast<std::uint32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      if (c == 0x10FFFF) {
        out += kMark;
      }
      append_utf8(out, c);
      i += 12;
    } else {
      out += kMark;
      append_utf8(out, static_cast<std::uint32_t>(0x800 + (u - 0xD800)));
      i += 6;
    }
  }
  return i;
}

bool is_number_text(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      ++i;
    }
    return i > from;
  };
  if (i < t.size() && t[i] == '-') {
    ++i;
  }
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.' && (++i, !digits())) {
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      ++i;
    }
    if (!digits()) {
      return false;
    }
  }
  return i == t.size();
}

void substitute(std::string& out, std::string_view text) {
  out += "[\"";
  out += kMark;
  out += "\",\"";
  out += text;
  out += "\"]";
}

// The text outside strings, token by token, up to the end of s. A byte-order mark at the
// start is left for nlohmann, which skips one as the rewrite does.
std::string normalise(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const bool special = c == '"' || c == 'N' || c == 'I' || c == '-' || (c >= '0' && c <= '9');
    if (!special) {
      out += s[i++];
      continue;
    }
    const std::string_view rest = s.substr(i);
    if (c == '"') {
      i = normalise_string(out, s, i);
    } else if (rest.starts_with("NaN") || rest.starts_with("Infinity") ||
               rest.starts_with("-Infinity")) {
      const std::size_t n = rest[0] == 'N' ? 3 : rest[0] == 'I' ? 8 : 9;
      substitute(out, rest.substr(0, n));
      i += n;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t n = std::min(rest.find_first_not_of("0123456789+-.eE"), rest.size());
      const std::string token(rest.substr(0, n));
      if (is_number_text(token) && std::isinf(std::strtod(token.c_str(), nullptr))) {
        substitute(out, token);
      } else {
        out += token;
      }
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// ---- The value read, as a flat tree.

struct Node {
  char kind;         // '{' '[' 'k'(name) 's' 'n'(number) 't' 'f' 'z'(null)
  std::string text;  // names and strings as read; numbers as a comparable key
  std::uint32_t end = 0;
};

// A number's key: equal keys for numbers the rewrite may write one for the other. Integers
// of 64 bits by value; numbers a double holds by its bits (and they must stay fractions);
// anything else by its exact text.
std::string number_key(std::string_view raw) {
  const char* b = raw.data();
  const char* e = b + raw.size();
  if (raw.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i = 0;
    std::uint64_t u = 0;
    if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
      return "I" + std::to_string(i);
    }
    if (auto r = std::from_chars(b, e, u); raw[0] != '-' && r.ec == std::errc() && r.ptr == e) {
      return "I" + std::to_string(u);
    }
    return "R" + std::string(raw);
  }
  double d = 0;
  if (auto r = std::from_chars(b, e, d); r.ec == std::errc() && r.ptr == e) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    return "D" + std::to_string(bits);
  }
  return "R" + std::string(raw);
}

struct TreeReader {
  using json = nlohmann::json;
  std::vector<Node> nodes;
  std::vector<std::uint32_t> open;

  void add(char kind, std::string text = {}) { nodes.push_back(Node{kind, std::move(text)}); }
  bool null() { return add('z'), true; }
  bool boolean(bool v) { return add(v ? 't' : 'f'), true; }
  bool number_integer(json::number_integer_t v) { return add('n', "I" + std::to_string(v)), true; }
  bool number_unsigned(json::number_unsigned_t v) {
    return add('n', "I" + std::to_string(v)), true;
  }
  bool number_float(json::number_float_t, const json::string_t& raw) {
    return add('n', number_key(raw)), true;
  }
  bool string(json::string_t& v) { return add('s', v), true; }
  bool binary(json::binary_t&) { return false; }
  bool key(json::string_t& v) { return add('k', v), true; }
  bool start_object(std::size_t) { return push('{'); }
  bool start_array(std::size_t) { return push('['); }
  bool end_object() { return pop(); }
  bool end_array() { return pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
  bool push(char kind) {
    open.push_back(static_cast<std::uint32_t>(nodes.size()));
    return add(kind), true;
  }
  bool pop() {
    nodes[open.back()].end = static_cast<std::uint32_t>(nodes.size());
    open.pop_back();
    return true;
  }
};

// The value nlohmann reads at the start of the normalised text (what follows it is not
// read), or false.
bool read_tree(std::string_view text, std::vector<Node>& nodes) {
  TreeReader reader;
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, false)) {
    return false;
  }
  nodes = std::move(reader.nodes);
  return !nodes.empty();
}

// ---- Canonical form.

// The bytes by which names are ordered and found equal: substitutes turned back into the
// ill-formed byte, or a surrogate's three-byte form.
std::string name_bytes(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    if (!name.substr(i).starts_with(kMark)) {
      out += name[i++];
      continue;
    }
    i += kMark.size();
    if (name.size() - i < 2) {
      fail("a name ends in a lone mark");
    }
    if (name.substr(i).starts_with(kMark)) {
      out += kMark;
      i += kMark.size();
      continue;
    }
    const auto b0 = static_cast<unsigned char>(name[i]),
               b1 = static_cast<unsigned char>(name[i + 1]);
    if (b0 < 0xE0) {  // U+0100..U+01FF: an ill-formed byte
      out += static_cast<char>((((b0 & 0x1F) << 6) | (b1 & 0x3F)) - 0x100);
      i += 2;
    } else {  // U+0800..U+0FFF: a lone surrogate
      const auto b2 = static_cast<unsigned char>(name[i + 2]);
      append_utf8(out, 0xD800 + ((((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F)) - 0x800));
      i += 3;
    }
  }
  return out;
}

// What a reader that ignores case sees in a name.
std::string folded(std::string bytes) {
  static const std::pair<std::string_view, char> kSpecial[] = {
      {"\xC4\xB0", 'i'}, {"\xC4\xB1", 'i'}, {"\xC5\xBF", 's'}, {"\xE2\x84\xAA", 'k'}};
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    bool replaced = false;
    for (const auto& [from, to] : kSpecial) {
      if (std::string_view(bytes).substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      const char c = bytes[i++];
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
  }
  return out;
}

struct Pin {
  std::string model;  // normalised, as nlohmann reads it
  bool supports_thinking;
};

constexpr std::uint32_t kPinnedName = UINT32_MAX, kPinnedValue = UINT32_MAX - 1;

struct Member {
  std::string order;  // name_bytes of the name
  std::uint32_t name, value;
};

// The members of the object at `at`, in the order they are to be written. `pin`: the body's
// top-level object, made canonical; otherwise (the output) checked to be canonical already.
std::vector<Member> members_of(const std::vector<Node>& nodes, std::uint32_t at, const Pin* pin,
                               bool canonical_already) {
  std::vector<Member> members;
  for (std::uint32_t k = at + 1; k < nodes[at].end;) {
    const std::uint32_t v = k + 1;
    members.push_back(Member{name_bytes(nodes[k].text), k, v});
    k = nodes[v].kind == '{' || nodes[v].kind == '[' ? nodes[v].end : v + 1;
  }
  if (canonical_already) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (!(members[i - 1].order < members[i].order)) {
        fail("output members not in strictly ascending byte order");
      }
    }
    return members;
  }
  if (pin) {
    std::erase_if(members, [&](const Member& m) {
      if (m.order.size() < 5 || m.order.size() > 24) {
        return false;  // too short or too long to fold into either word
      }
      const std::string f = folded(m.order);
      return f == "model" || (!pin->supports_thinking && f == "thinking");
    });
    members.push_back(Member{"model", kPinnedName, kPinnedValue});
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.order < b.order; });
  std::vector<Member> kept;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 == members.size() || members[i + 1].order != members[i].order) {
      kept.push_back(std::move(members[i]));  // the last of equal names
    }
  }
  return kept;
}

void token(std::string& out, char kind, std::string_view text) {
  out += kind;
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// The tree as a flat token text: canonical when `pin` is given (the body), as it stands
// and checked to be canonical otherwise (the output).
std::string serialise(const std::vector<Node>& nodes, const Pin* pin) {
  struct Frame {
    std::vector<std::uint32_t> items;  // names and values, or values
    std::size_t next = 0;
    char close;
  };
  std::string out;
  std::vector<Frame> frames;
  const auto open = [&](std::uint32_t at, bool top) {
    Frame f{{}, 0, nodes[at].kind == '{' ? '}' : ']'};
    out += nodes[at].kind;
    if (nodes[at].kind == '[') {
      for (std::uint32_t v = at + 1; v < nodes[at].end;) {
        f.items.push_back(v);
        v = nodes[v].kind == '{' || nodes[v].kind == '[' ? nodes[v].end : v + 1;
      }
    } else {
      for (const Member& m : members_of(nodes, at, top ? pin : nullptr, pin == nullptr)) {
        f.items.push_back(m.name);
        f.items.push_back(m.value);
      }
    }
    frames.push_back(std::move(f));
  };
  open(0, true);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next == f.items.size()) {
      out += f.close;
      frames.pop_back();
      continue;
    }
    const std::uint32_t at = f.items[f.next++];
    if (at == kPinnedName) {
      token(out, 'k', "model");
    } else if (at == kPinnedValue) {
      token(out, 's', pin->model);
    } else if (nodes[at].kind == '{' || nodes[at].kind == '[') {
      open(at, false);
    } else {
      token(out, nodes[at].kind, nodes[at].text);
    }
  }
  return out;
}

// How the body arrives: with its declared length, or in chunks of so many bytes. A chunked
// body's string doubles its room as it grows (whatever the chunk size, while chunks are
// small), or takes exactly the size of a chunk larger than that: both leave it with or
// without the room the parser wants after the body.
constexpr std::size_t kChunks[] = {0, 0,   0,    0,    0,    0,     0,       0,
                                   7, 100, 1000, 4096, 5000, 10000, 1 << 20, 1 << 20};

std::string model_for(unsigned choice) {
  switch (choice) {
    case 0:
      return "claude-pinned";
    case 1:
      return "";
    case 2:
      return "we\"ird\\ \n\x01 caf\xC3\xA9 \xF0\x9F\x98\x80";
    case 3:
      return "ill-formed \xFF\xED\xA0\x80 and a mark \xF4\x8F\xBF\xBF";
    case 4:
      return std::string(700, '"');
    case 5:
      return "model";
    case 6:
      return std::string(5000, 'm');
    default:
      return std::string(3000, '\x1F');  // grows sixfold
  }
}

// The model as nlohmann reads it from the output, once normalised.
std::string model_as_read(std::string_view model) {
  std::string escaped;
  for (const char c : model) {
    if (c == '"' || c == '\\') {
      escaped += '\\';
    }
    escaped += c;
  }
  std::string text = "\"";
  normalise_raw(text, escaped);
  text += '"';
  std::vector<Node> read;
  if (!read_tree(text, read) || read[0].kind != 's') {
    fail("the model does not read back");
  }
  return read[0].text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool supports_thinking = (data[0] & 1) != 0;
  const std::string model = model_for((data[0] >> 1) & 7);
  const std::size_t chunk = kChunks[data[0] >> 4];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string out =
      reraduz::proxy::rewrite_body(received(body, chunk), model, supports_thinking);

  std::vector<Node> expected;
  if (!read_tree(normalise(body), expected) || expected[0].kind != '{') {
    if (out != body) {
      fail("a body without an object at its start was changed");
    }
    return 0;
  }
  static std::string models_read[8];
  std::string& model_read = models_read[(data[0] >> 1) & 7];
  if (model_read.empty() && !model.empty()) {
    model_read = model_as_read(model);
  }
  const Pin pin{model_read, supports_thinking};
  std::vector<Node> actual;
  if (!read_tree(normalise(out), actual) || actual[0].kind != '{') {
    fail("the output does not read as an object");
  }
  if (serialise(expected, &pin) != serialise(actual, nullptr)) {
    fail("the output differs from the pinned body");
  }
  return 0;
}
