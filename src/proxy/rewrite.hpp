#pragma once
// Pinning a Messages API request body to the session's model.
//
// A body that parses as a JSON object is written again compactly: "model" set to the
// session's model, the top-level "thinking" dropped when the model does not support it,
// object members in ascending byte order of their names at every level, numbers kept as
// they were read (integers as integers), strings escaped with the smallest set
// (quotation mark, reverse solidus, U+0000..U+001F). When a name occurs more than once in
// one object its last value wins, as in JavaScript's JSON.parse.
//
// Anything else is forwarded byte for byte: an empty body, a body that is not JSON, has
// ill-formed UTF-8, nests deeper than kMaxRewriteDepth, holds an integer that does not fit
// in 64 bits or a number out of the range of a double, or whose top-level value is not an
// object.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace reraduz::proxy {

inline constexpr std::size_t kMaxRewriteDepth = 256;

// The string a request body is received into: room for the `declared_length` bytes the
// request announces and the parser's padding after them, so that the rewrite reads and
// writes the body where it lies. A chunked body (declared_length 0) grows as it arrives.
// `declared_length` is within the proxy's body limit.
std::string request_body_buffer(std::uint64_t declared_length);

// The body to send upstream: the rewritten document, or `body` itself unchanged.
// Uses the spare capacity of `body` as padding when there is enough, and writes the
// rewritten document into `body`'s own storage. (Should memory run out halfway, the
// result is empty, which the gateway refuses.)
std::string rewrite_body(std::string body, std::string_view model, bool supports_thinking);

// Frees the parser kept for large bodies (done when a proxy server ends).
void release_rewrite_memory();

}  // namespace reraduz::proxy
