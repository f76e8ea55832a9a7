#pragma once
// Pinning a Messages API request body to the session's model.
//
// A body that starts with a JSON object is written again compactly: "model" set to the
// session's model, the top-level "thinking" dropped when the model does not support it,
// object members in ascending byte order of their names at every level, numbers kept as
// they were read (integers as integers), strings escaped with the smallest set
// (quotation mark, reverse solidus, U+0000..U+001F). When a name occurs more than once in
// one object its last value wins, as in JavaScript's JSON.parse. Top-level names are
// compared as decoded and as a reader that ignores case would ("Model" is "model").
//
// This holds for every JSON text, whatever its depth or numbers, and for what lenient
// readers also take: a byte-order mark before the object, ill-formed UTF-8, lone surrogate
// escapes and raw control characters in strings, NaN and the infinities, content after the
// object (dropped). What has no canonical form is kept as written: a number that fits
// neither a 64-bit integer nor a double, a lone surrogate escape, ill-formed bytes.
//
// A body with no JSON object at its start is forwarded byte for byte: an empty body, one
// that is not JSON, or one whose top-level value is not an object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace reraduz::proxy {

// The string a request body is received into: room for the `declared_length` bytes the
// request announces and the parser's padding after them, so that the rewrite reads and
// writes the body where it lies. A chunked body (declared_length 0) grows as it arrives.
// `declared_length` is within the proxy's body limit.
std::string request_body_buffer(std::uint64_t declared_length);

// The body to send upstream: the rewritten document, or `body` itself unchanged.
// Uses the spare capacity of `body` as padding when there is enough, and writes the
// rewritten document into `body`'s own storage where it can. Should memory run out, the
// result is empty (which the gateway refuses), never the body unpinned.
std::string rewrite_body(std::string body, std::string_view model, bool supports_thinking);

// Frees the parser kept for large bodies (done when a proxy server ends).
void release_rewrite_memory();

}  // namespace reraduz::proxy
