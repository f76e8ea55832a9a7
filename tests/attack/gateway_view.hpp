#pragma once
// How a permissive gateway could read a forwarded body, taking from each common reader what
// it lets through: content codings undone (gzip, deflate), UTF-16 or UTF-32 recognised as
// Python's reader does, a byte order mark skipped, NaN and the infinities taken as numbers,
// the first object of a stream taken and what follows left (as stream decoders do), no
// limit on nesting or on the size of numbers, any bytes inside strings, escapes (lone
// surrogates included) decoded in member names, and names matched as Go's reader does,
// without regard to case. The attack test holds every forwarded body to the session's
// model with it.
#include <zlib.h>

#include <cctype>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reraduz::attack {

// One coding undone with zlib; nothing when the data is not of that coding.
inline std::optional<std::string> inflate_all(const std::string& data, int window_bits) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK)
    return std::nullopt;
  std::string out;
  char piece[64 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(piece);
    z.avail_out = sizeof piece;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(piece, sizeof piece - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0)
      break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END)
    return std::nullopt;
  return out;
}

// The body with every coding of a "content-encoding" list undone, last first; nothing
// for a coding no gateway would know or data that is not of its coding.
inline std::optional<std::string> undo_content_coding(std::string body, std::string_view codings) {
  std::vector<std::string> list;
  std::string current;
  for (const char ch : std::string(codings) + ",") {
    if (ch == ',') {
      if (!current.empty())
        list.push_back(current);
      current.clear();
    } else if (ch != ' ' && ch != '\t') {
      current += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    std::optional<std::string> undone;
    if (*it == "identity")
      continue;
    if (*it == "gzip" || *it == "x-gzip")
      undone = inflate_all(body, 16 + MAX_WBITS);
    else if (*it == "deflate")
      undone = inflate_all(body, MAX_WBITS);
    if (!undone)
      return std::nullopt;
    body = std::move(*undone);
  }
  return body;
}

inline void put_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text in UTF-8 when it is UTF-16 or UTF-32 (told by a byte order mark or by where the
// zero bytes of its first characters lie, as Python's json module tells them); as it is
// otherwise.
inline std::string as_utf8(const std::string& text) {
  auto at = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 1u;
  };
  unsigned width = 0;
  bool big = false;
  std::size_t skip = 0;
  if (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) {
    width = 4, skip = 4;
  } else if (at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) {
    width = 4, big = true, skip = 4;
  } else if (at(0) == 0xFF && at(1) == 0xFE) {
    width = 2, skip = 2;
  } else if (at(0) == 0xFE && at(1) == 0xFF) {
    width = 2, big = true, skip = 2;
  } else if (at(0) == 0 && at(1) == 0 && at(2) == 0) {
    width = 4, big = true;
  } else if (at(1) == 0 && at(2) == 0 && at(3) == 0) {
    width = 4;
  } else if (at(0) == 0) {
    width = 2, big = true;
  } else if (at(1) == 0) {
    width = 2;
  }
  if (width == 0)
    return text;
  std::vector<unsigned> units;
  for (std::size_t i = skip; i + width <= text.size(); i += width) {
    unsigned u = 0;
    for (unsigned k = 0; k < width; ++k)
      u |= static_cast<unsigned>(static_cast<unsigned char>(text[i + k]))
           << (8 * (big ? width - 1 - k : k));
    units.push_back(u);
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    unsigned cp = units[i];
    if (width == 2 && cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() &&
        units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    put_utf8(out, cp);
  }
  return out;
}

// A member name as Go's reader matches it: ASCII letters in lower case, and the two signs
// that fold to ASCII letters (U+212A KELVIN SIGN to k, U+017F LONG S to s).
inline std::string folded(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k', i += 2;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      out += 's', i += 1;
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
  }
  return out;
}

struct Member {
  std::string name;        // escapes decoded
  std::string_view value;  // as written
};

class PermissiveReader {
 public:
  explicit PermissiveReader(std::string_view text) : s_(text) {}

  // The members of the object the text starts with, in order, repeats kept; nothing when
  // it does not start with one.
  std::optional<std::vector<Member>> top_level_members() {
    std::vector<Member> members;
    space();
    if (!take('{'))
      return std::nullopt;
    space();
    if (!take('}')) {
      do {
        Member m;
        space();
        if (!string(&m.name))
          return std::nullopt;
        space();
        if (!take(':'))
          return std::nullopt;
        space();
        const std::size_t start = i_;
        if (!value())
          return std::nullopt;
        m.value = s_.substr(start, i_ - start);
        members.push_back(std::move(m));
        space();
      } while (take(','));
      if (!take('}'))
        return std::nullopt;
    }
    return members;
  }

 private:
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  bool hex4(unsigned* cp) {
    if (i_ + 4 > s_.size())
      return false;
    *cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      if (!std::isxdigit(static_cast<unsigned char>(c)))
        return false;
      *cp = *cp * 16 +
            static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                      ? c - '0'
                                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    return true;
  }

  bool escape(std::string* out) {
    if (i_ >= s_.size())
      return false;
    const char c = s_[i_++];
    static constexpr std::string_view kSimple = "\"\\/bfnrt";
    static constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
    if (const auto k = kSimple.find(c); k != std::string_view::npos) {
      if (out)
        *out += kMeaning[k];
      return true;
    }
    unsigned cp = 0;
    if (c != 'u' || !hex4(&cp))
      return false;
    if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
      const std::size_t back = i_;
      i_ += 2;
      unsigned low = 0;
      if (hex4(&low) && low >= 0xDC00 && low < 0xE000)
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      else
        i_ = back;  // a lone high surrogate; the next escape stands by itself
    }
    if (out)
      put_utf8(*out, cp);
    return true;
  }

  bool string(std::string* out) {
    if (!take('"'))
      return false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"')
        return true;
      if (c < 0x20)
        return false;
      if (c == '\\') {
        if (!escape(out))
          return false;
      } else if (out) {
        *out += static_cast<char>(c);
      }
    }
    return false;
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])))
      ++i_;
    return i_ > start;
  }

  bool number() {
    if (literal({"NaN", "Infinity", "-Infinity"}))
      return true;
    take('-');
    if (!take('0') && !digits())
      return false;
    if (take('.') && !digits())
      return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!take('+'))
        take('-');
      if (!digits())
        return false;
    }
    return true;
  }

  bool literal(std::initializer_list<std::string_view> words = {"true", "false", "null"}) {
    for (const std::string_view word : words) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

  bool name_and_colon() {
    space();
    if (!string(nullptr))
      return false;
    space();
    return take(':');
  }

  // Ends the values that the one just read completes; false on a malformed text.
  bool close_containers(std::vector<char>& open, bool* more) {
    *more = false;
    while (!open.empty()) {
      space();
      if (take(',')) {
        *more = true;
        return open.back() == '[' || name_and_colon();
      }
      if (!take(open.back() == '{' ? '}' : ']'))
        return false;
      open.pop_back();
    }
    return true;
  }

  // One value of any depth, read without recursion.
  bool value() {
    std::vector<char> open;
    for (;;) {
      space();
      if (i_ >= s_.size())
        return false;
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        space();
        if (!take(c == '{' ? '}' : ']')) {
          open.push_back(c);
          if (c == '{' && !name_and_colon())
            return false;
          continue;
        }
      } else if (c == '"') {
        if (!string(nullptr))
          return false;
      } else if (c == '-' || c == 'N' || c == 'I' || std::isdigit(static_cast<unsigned char>(c))) {
        if (!number())
          return false;
      } else if (!literal()) {
        return false;
      }
      bool more = false;
      if (!close_containers(open, &more))
        return false;
      if (!more)
        return true;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace reraduz::attack
