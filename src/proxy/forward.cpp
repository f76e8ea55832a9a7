// The forwarding handler: local authentication, the body read under its limit and decoded,
// the model pin, the upstream headers, the answer relayed as it arrives, and the watch that
// ends a call whose caller has left.
#include "proxy/forward.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <unordered_map>
#include <vector>

#include "proxy/decode.hpp"
#include "proxy/rewrite.hpp"
#include "reraduz_build.hpp"
#include "util/ascii.hpp"
#include "util/reason_phrase.hpp"

namespace reraduz::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Hop-by-hop names: never forwarded and never relayed.
constexpr std::array<std::string_view, 8> kHopByHop = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",         "trailer",    "transfer-encoding",  "upgrade"};

// The caller's credentials and identification, replaced or dropped. "expect" is answered
// here (the body is read in full before anything goes upstream), so it ends at this hop;
// "content-encoding" too, since an encoded body is decoded here before it is pinned.
constexpr std::array<std::string_view, 8> kReplaced = {
    "host",          "x-api-key",     "user-agent",     "x-project-id",
    "x-gateway-key", "authorization", "content-length", "x-tollgrid-client"};

bool never_forwarded(std::string_view name) {
  return std::find(kHopByHop.begin(), kHopByHop.end(), name) != kHopByHop.end() ||
         std::find(kReplaced.begin(), kReplaced.end(), name) != kReplaced.end() ||
         name == "expect" || name == "content-encoding";
}

// The phrase written after a relayed status the registry has no name for.
std::string_view fallback_reason(unsigned status) {
  if (status == 529) {
    return "Overloaded";
  }
  if (status >= 500) {
    return "Server Error";
  }
  if (status >= 400) {
    return "Client Error";
  }
  return "Status";
}

constexpr std::string_view kTooLarge = "That request was too large to send.";
constexpr std::string_view kBadChunks = "The request body was not framed correctly.";
constexpr std::string_view kUnsupportedCoding =
    "The request body uses a content encoding Ingrove Reraduz cannot read.";
constexpr std::string_view kUnsupportedCharset =
    "The request body uses a character set Ingrove Reraduz cannot read.";
constexpr std::string_view kCorruptCoding = "The compressed request body could not be decoded.";
constexpr std::string_view kNotUtf8 = "The request body must be UTF-8 text.";

// True for a body in UTF-16 or UTF-32, told apart the way readers that accept those tell
// them (a byte order mark, or a zero byte among the first four): such a reader would take
// the model from it, and the rewrite, which reads UTF-8, cannot pin it. No UTF-8 JSON text
// starts like that, so nothing that could be pinned is refused.
bool looks_wide(std::string_view body) {
  if (body.starts_with("\xFE\xFF") || body.starts_with("\xFF\xFE")) {
    return true;
  }
  return body.substr(0, 4).find('\0') != std::string_view::npos;
}
}  // namespace

void end_connection(Connection& c) {
  if (c.ended) {
    return;
  }
  c.ended = true;
  c.watching = false;
  if (c.serving) {
    c.cancel.emit(asio::cancellation_type::terminal);
  }
  boost::system::error_code ignored;
  c.stream.socket().cancel(ignored);
}

bool local_token_matches(std::optional<std::string_view> presented, std::string_view token) {
  if (!presented || token.empty()) {
    return false;
  }
  bool visible = true;
  for (const char ch : *presented) {
    const auto c = static_cast<unsigned char>(ch);
    visible &= c == '\t' || (c >= 0x20 && c <= 0x7E);
  }
  if (!visible || presented->size() != token.size()) {
    return false;
  }
  return CRYPTO_memcmp(presented->data(), token.data(), token.size()) == 0;
}

bool never_relayed(std::string_view name) {
  return iequals(name, "content-length") ||
         std::any_of(kHopByHop.begin(), kHopByHop.end(),
                     [&](std::string_view hop) { return iequals(name, hop); });
}

http::Headers upstream_headers(const bhttp::fields& incoming, const ProxyState& state) {
  http::Headers out;
  std::unordered_map<std::string, std::size_t> at;
  auto put = [&](std::string name, std::string value) {
    if (auto it = at.find(name); it != at.end()) {
      out[it->second].second = std::move(value);  // the last value of a name wins
      return;
    }
    at.emplace(name, out.size());
    out.emplace_back(std::move(name), std::move(value));
  };
  for (const auto& field : incoming) {
    std::string name = ascii_lowercase(field.name_string());
    if (never_forwarded(name)) {
      continue;
    }
    put(std::move(name), std::string(field.value()));
  }
  put("x-api-key", http::is_valid_header_value(state.api_key) ? state.api_key : std::string());
  put("x-tollgrid-client", "ingrove_desktop");
  put("user-agent", std::string(build::kUserAgent));
  if (state.project_id) {
    put("x-project-id",
        http::is_valid_header_value(*state.project_id) ? *state.project_id : std::string());
  }
  if (!at.contains("anthropic-version")) {
    put("anthropic-version", "2023-06-01");
  }
  return out;
}

asio::awaitable<bool> write_small(Connection& c, bhttp::response<bhttp::string_body> res,
                                  unsigned version, bool keep_alive) {
  keep_alive = keep_alive && !c.stopping;
  // Our own answers use the same words as the relayed ones.
  if (const std::string_view reason = standard_reason_phrase(res.result_int()); !reason.empty()) {
    res.reason(reason);
  }
  res.version(version);
  res.keep_alive(keep_alive);
  c.stream.expires_after(kIoTimeout);
  auto [ec, n] = co_await bhttp::async_write(c.stream, res, kNoThrow);
  co_return !ec && keep_alive;
}

namespace {

// The head of a relayed answer: the status line, the upstream headers minus the names never
// relayed (a repeated name keeps its last value) and the framing of this hop.
std::string relay_head(const http::Stream& upstream, unsigned version, bool chunked,
                       bool keep_alive) {
  const auto status = static_cast<unsigned>(upstream.status());
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  fields.reserve(upstream.headers().size());
  for (const auto& [name, value] : upstream.headers()) {
    if (never_relayed(name) || !http::is_valid_header_name(name) ||
        !http::is_valid_header_value(value)) {
      continue;
    }
    std::erase_if(fields, [&](const auto& f) { return iequals(f.first, name); });
    fields.emplace_back(name, value);
  }
  std::string head;
  head.reserve(256);
  head += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status);
  head += ' ';
  const std::string_view reason = standard_reason_phrase(static_cast<int>(status));
  head += reason.empty() ? fallback_reason(status) : reason;
  head += "\r\n";
  for (const auto& [name, value] : fields) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (version >= 11 && !keep_alive) {
    head += "Connection: close\r\n";
  } else if (version < 11 && keep_alive) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// Writes `pieces` to the caller: at once as far as the socket takes them (the socket is in
// non-blocking mode), the rest when it can take more. False when the caller is gone.
template <class Buffers>
asio::awaitable<bool> send_to_caller(Connection& c, const Buffers& pieces) {
  boost::system::error_code ec;
  const std::size_t total = asio::buffer_size(pieces);
  const std::size_t n = total == 0 ? 0 : c.stream.socket().write_some(pieces, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    co_return false;
  }
  if (n == total) {
    co_return true;
  }
  beast::buffers_suffix<Buffers> rest(pieces);
  rest.consume(n);
  c.stream.expires_after(kIoTimeout);
  auto [wec, written] = co_await asio::async_write(c.stream, rest, kNoThrow);
  co_return !wec;
}

// Relays the upstream answer: its head, then the body chunk by chunk, each written before
// the next is taken from upstream. The head goes out with the first piece of the body and
// the end of the body with the last (one write, one packet each).
asio::awaitable<bool> relay(Connection& c, http::Stream& upstream, unsigned version,
                            bool keep_alive) {
  const int status = upstream.status();
  const bool bodiless = status < 200 || status == 204 || status == 304;
  const bool chunked = !bodiless && version >= 11;
  if (!bodiless && !chunked) {
    keep_alive = false;  // an HTTP/1.0 caller reads the body up to the close
  }
  keep_alive = keep_alive && !c.stopping;
  std::string head = relay_head(upstream, version, chunked, keep_alive);
  if (bodiless) {
    const bool sent = co_await send_to_caller(c, asio::const_buffer(asio::buffer(head)));
    co_return sent&& keep_alive;
  }

  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  for (;;) {
    c.stream.expires_never();
    auto next = co_await upstream.next_chunk();
    if (!next || c.ended) {
      co_return false;  // cut short upstream: end the body early by closing
    }
    const std::optional<std::string>& chunk = *next;
    const bool last = !chunk || upstream.complete();
    const bool data = chunk && !chunk->empty();
    char size_line[24];
    std::size_t size_len = 0;
    if (chunked && data) {
      auto [end, ec] = std::to_chars(size_line, size_line + 16, chunk->size(), 16);
      *end++ = '\r';
      *end++ = '\n';
      size_len = static_cast<std::size_t>(end - size_line);
    }
    const std::array<asio::const_buffer, 5> pieces = {
        asio::buffer(head),
        asio::buffer(size_line, size_len),
        data ? asio::buffer(*chunk) : asio::const_buffer(),
        chunked && data ? asio::buffer(kCrlf.data(), kCrlf.size()) : asio::const_buffer(),
        chunked && last ? asio::buffer(kLastChunk.data(), kLastChunk.size()) : asio::const_buffer(),
    };
    if (!co_await send_to_caller(c, pieces)) {
      co_return false;
    }
    head.clear();
    if (last) {
      co_return keep_alive;
    }
  }
}

// The caller's socket while its call is upstream. Nothing else reads it then, so a caller
// that hangs up would go unnoticed until the next write to it, which may be long in coming
// (a gateway that has not answered yet, a quiet stretch of a stream). One peek is armed for
// the whole call (no system call per chunk): end of stream or an error ends the call and
// its upstream transfer with it; bytes are a pipelined request, kept for the request loop.
void arm_watch(const std::shared_ptr<Connection>& c, beast::flat_buffer* buffer,
               unsigned generation);

void on_peek(const std::shared_ptr<Connection>& c, beast::flat_buffer* buffer, unsigned generation,
             const boost::system::error_code& ec, std::size_t n) {
  if (!c->watching || c->watch_generation != generation || ec == asio::error::operation_aborted) {
    return;  // the call is over (or this is an earlier call's watch)
  }
  if (!ec && n > 0) {
    const std::size_t room = buffer->max_size() - buffer->size();
    if (room == 0) {
      c->watching = false;  // a full buffer of requests: the caller is there
      return;
    }
    boost::system::error_code read_error;
    const std::size_t got = c->stream.socket().read_some(
        buffer->prepare(std::min<std::size_t>(room, 16 * 1024)), read_error);
    buffer->commit(got);
    if (!read_error || read_error == asio::error::would_block) {
      arm_watch(c, buffer, generation);
      return;
    }
  }
  end_connection(*c);
}

void arm_watch(const std::shared_ptr<Connection>& c, beast::flat_buffer* buffer,
               unsigned generation) {
  c->stream.socket().async_receive(
      asio::buffer(&c->peeked, 1), asio::socket_base::message_peek,
      asio::bind_cancellation_slot(
          c->unwatch.slot(),
          [c, buffer, generation](const boost::system::error_code& ec, std::size_t n) {
            on_peek(c, buffer, generation, ec, n);
          }));
}

class CallerWatch {
 public:
  CallerWatch(Connection& c, beast::flat_buffer& buffer) : c_(c) {
    c.watching = true;
    arm_watch(c.shared_from_this(), &buffer, ++c.watch_generation);
  }
  ~CallerWatch() {
    if (c_.watching) {
      c_.watching = false;
      c_.unwatch.emit(asio::cancellation_type::terminal);
    }
  }
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

 private:
  Connection& c_;
};

// Reads the rest of the body under the limit; the answer to give instead when that fails
// (none with `gone` set: the caller left or the read timed out, so the connection just
// closes).
struct BodyRead {
  std::optional<bhttp::response<bhttp::string_body>> refusal;
  bool gone = false;
};

asio::awaitable<BodyRead> read_body(Connection& c, beast::flat_buffer& buffer,
                                    bhttp::request_parser<bhttp::string_body>& parser) {
  auto& req = parser.get();
  const auto declared = parser.content_length();
  if (declared && *declared > kBodyLimit) {
    co_return BodyRead{error_response(413, kInvalid, kTooLarge)};
  }
  if (req.version() >= 11 && iequals(req[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
    c.stream.expires_after(kIoTimeout);
    if (auto [ec, n] = co_await bhttp::async_write(c.stream, go_on, kNoThrow); ec) {
      co_return BodyRead{std::nullopt, true};
    }
  }
  parser.body_limit(kBodyLimit);
  // Room for the JSON parser's padding, so that it can read the body where it lies.
  req.body() = request_body_buffer(declared.value_or(0));
  while (!parser.is_done()) {
    c.stream.expires_after(kIoTimeout);
    auto [ec, n] = co_await bhttp::async_read_some(c.stream, buffer, parser, kNoThrow);
    if (!ec) {
      continue;
    }
    if (ec == bhttp::error::body_limit) {
      co_return BodyRead{error_response(413, kInvalid, kTooLarge)};
    }
    // The parser's own errors are malformed framing (a bad chunk size or extension, a
    // chunk line too long); the end of the stream, a reset or a timeout means the caller
    // is gone or stuck, and nobody would read an answer.
    const bool framing =
        ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (framing && !c.ended) {
      co_return BodyRead{error_response(400, kInvalid, kBadChunks)};
    }
    co_return BodyRead{std::nullopt, true};
  }
  co_return BodyRead{};
}

// The content codings of the request, none when one of them cannot be undone.
std::optional<std::vector<Coding>> request_codings(const bhttp::fields& fields) {
  std::vector<std::string_view> values;
  auto [from, to] = fields.equal_range(bhttp::field::content_encoding);
  for (auto it = from; it != to; ++it) {
    values.push_back(it->value());
  }
  return content_codings(values);
}

// True when no Content-Type field names a character set other than UTF-8.
bool charsets_are_utf8(const bhttp::fields& fields) {
  auto [from, to] = fields.equal_range(bhttp::field::content_type);
  return std::all_of(from, to, [](const auto& f) { return charset_is_utf8(f.value()); });
}

}  // namespace

asio::awaitable<bool> forward(const ProxyState& state, Connection& c, beast::flat_buffer& buffer,
                              bhttp::request_parser<bhttp::string_body>& parser) {
  auto& req = parser.get();
  const unsigned version = req.version();
  const bool wants_keep_alive = req.keep_alive();

  // Local authentication, before any of the body is read.
  std::optional<std::string_view> presented;
  if (auto it = req.find("x-api-key"); it != req.end()) {
    presented = it->value();
  }
  if (!local_token_matches(presented, state.local_token)) {
    co_return co_await write_small(
        c, error_response(401, "authentication_error", "Local proxy authentication failed."),
        version, wants_keep_alive && parser.is_done());
  }
  const std::string path = request_path(req.target());

  // An encoded body is decoded before it is pinned; one that cannot be decoded is never
  // forwarded, since its model could not be pinned.
  const auto codings = request_codings(req);
  if (!codings) {
    co_return co_await write_small(c, error_response(415, kInvalid, kUnsupportedCoding), version,
                                   wants_keep_alive && parser.is_done());
  }
  if (!charsets_are_utf8(req)) {
    co_return co_await write_small(c, error_response(415, kInvalid, kUnsupportedCharset), version,
                                   wants_keep_alive && parser.is_done());
  }
  if (!parser.is_done()) {
    BodyRead read = co_await read_body(c, buffer, parser);
    if (read.gone) {
      co_return false;
    }
    if (read.refusal) {
      co_return co_await write_small(c, std::move(*read.refusal), version, false);
    }
  }
  if (!codings->empty() && !req.body().empty()) {
    auto decoded = decode_body(req.body(), *codings, kBodyLimit);
    if (!decoded) {
      // (Built before the co_await: GCC mishandles a conditional of temporaries in one.)
      auto refusal = decoded.error() == DecodeError::TooLarge
                         ? error_response(413, kInvalid, kTooLarge)
                         : error_response(400, kInvalid, kCorruptCoding);
      co_return co_await write_small(c, std::move(refusal), version, wants_keep_alive);
    }
    req.body() = std::move(*decoded);
  }

  if (looks_wide(req.body())) {
    co_return co_await write_small(c, error_response(415, kInvalid, kNotUtf8), version,
                                   wants_keep_alive);
  }

  http::Request upstream;
  upstream.body = rewrite_body(std::move(req.body()), state.model, state.supports_thinking);
  upstream.method = std::string(req.method_string());
  upstream.url = state.upstream_base + path;
  upstream.headers = upstream_headers(req, state);
  c.stream.expires_never();

  // From here on the caller is not read until the answer is out: watch it meanwhile.
  CallerWatch watch(c, buffer);
  auto opened = co_await state.client->open(std::move(upstream));
  if (c.ended) {
    co_return false;
  }
  if (!opened) {
    co_return co_await write_small(
        c,
        error_response(502, "api_error",
                       "Could not reach Ingrove. Check your internet connection."),
        version, wants_keep_alive);
  }
  co_return co_await relay(c, **opened, version, wants_keep_alive);
}

}  // namespace reraduz::proxy
