#pragma once
// The rewrite's second reader, for bodies simdjson refuses. It takes every JSON text (any
// depth, numbers beyond 64-bit integers or doubles, lone surrogate escapes) and what lenient
// readers also take: a leading UTF-8 byte-order mark, ill-formed UTF-8 and raw control
// characters inside strings, NaN, Infinity and -Infinity, and content after the object. It
// writes the same canonical form as the fast path; what it cannot represent exactly (such
// numbers, lone surrogate escapes, ill-formed bytes) it keeps as written. It reads the body
// where it lies and keeps its own stack, never the call stack, per level of nesting.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace reraduz::proxy::detail {

// Longer bodies are not read (offsets are 32 bits); far beyond the proxy's body limit.
inline constexpr std::size_t kMaxLenientBody = 0xFFFF'FF00;

// The pinned body in fresh storage, or nullopt when `body` does not start with a JSON
// object. At most kMaxLenientBody bytes. Throws std::bad_alloc when memory runs out.
std::optional<std::string> rewrite_lenient(std::string_view body, std::string_view model,
                                           bool supports_thinking);

}  // namespace reraduz::proxy::detail
