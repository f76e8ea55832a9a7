#pragma once
// How a request body's bytes are to be read: undoing its content codings (gzip and deflate,
// with zlib), so that an encoded body can be pinned like any other and forwarded without its
// coding, and the character set its Content-Type names.
//
// clang-format off
//   auto codings = content_codings(values_of_every_content_encoding_field);
//   if (!codings) ...                          // a coding we cannot undo: refuse the call
//   auto plain = decode_body(body, *codings, kBodyLimit);
// clang-format on
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace reraduz::proxy {

enum class Coding { Gzip, Deflate };

// Appends the non-empty elements of a comma-separated field value to `out`, without the
// white space around them.
void append_list_elements(std::string_view value, std::vector<std::string_view>& out);

// The codings named by the Content-Encoding field values (each a comma-separated list, in
// the order the fields came), in the order they were applied; "identity" and empty list
// elements are left out. None when any other coding is named (br, zstd, compress, …).
std::optional<std::vector<Coding>> content_codings(const std::vector<std::string_view>& values);

// False when a Content-Type field value names a character set other than UTF-8: some
// servers read the body in the set named there, in which bytes that hold no object in UTF-8
// may hold one. Every "charset" in the value must be followed by "=" and "utf-8" (any case,
// white space around "=", the value quoted or not).
bool charset_is_utf8(std::string_view content_type);

enum class DecodeError {
  TooLarge,  // the decoded body would exceed the limit (or memory ran out)
  Corrupt,   // not a complete, well-formed stream of that coding
};

// `body` as it was before `codings` were applied to it (in that order). The result is at
// most `limit` bytes (and limit + 1 must be a size request_body_buffer takes), in a buffer
// with the room after its end that request_body_buffer gives, for the rewrite.
// gzip: one or more members, nothing after the last. deflate: the zlib format, or a raw
// deflate stream (as some senders write it).
Result<std::string, DecodeError> decode_body(std::string_view body,
                                             const std::vector<Coding>& codings, std::size_t limit);

}  // namespace reraduz::proxy
