#pragma once
// Internal to the proxy: one connection of the server and the forwarding handler behind
// the three routes.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "proxy/proxy.hpp"

namespace reraduz::proxy {

// Request bodies up to this size are accepted (exactly this size included).
inline constexpr std::uint64_t kBodyLimit = 32ull * 1024 * 1024;
// A request header larger than this is refused with 431.
inline constexpr std::size_t kHeaderLimit = 32 * 1024;
// The most a connection buffers from its socket at once.
inline constexpr std::size_t kConnectionBufferLimit = 64 * 1024;
// A read of a request body or a write towards the caller that makes no progress for this
// long ends the connection.
inline constexpr std::chrono::seconds kIoTimeout{60};
// The error type of every request refused here, before anything goes upstream.
inline constexpr std::string_view kInvalid = "invalid_request_error";

// One accepted connection; everything on it runs on the server's (serial) executor.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)) {}
  boost::beast::tcp_stream stream;
  bool idle = true;       // waiting for (the header of) the next request
  bool stopping = false;  // the server is stopping: no further request on this connection
  bool serving = true;    // the connection's coroutine has not ended yet
  bool ended = false;     // the caller left or the server stopped: nothing more is sent
  // Bound to the connection's coroutine: ends whatever it awaits (an upstream call included).
  boost::asio::cancellation_signal cancel;

  // The watch on the caller's socket while a call is upstream (see forward.cpp).
  bool watching = false;
  unsigned watch_generation = 0;
  boost::asio::cancellation_signal unwatch;
  char peeked = 0;
};

// Ends the connection's work in flight at once: the upstream call it awaits is cancelled
// (its transfer taken out of the client), pending reads and writes are aborted, and no
// further request is read. Runs on the connection's executor.
void end_connection(Connection& c);

// The path of a request target without its query string; "/" when empty.
std::string request_path(std::string_view target);

// The caller's token check: present, visible ASCII (0x20..0x7E) and tabs only, the token's
// exact length, and equal byte for byte, compared without an early exit. An empty token
// never matches.
bool local_token_matches(std::optional<std::string_view> presented, std::string_view token);

// The headers sent upstream: the caller's minus the names never forwarded (lower-cased, the
// last value of a repeated name), then the program's own.
http::Headers upstream_headers(const boost::beast::http::fields& incoming, const ProxyState& state);

// True for the response header names never relayed to the caller (in any case).
bool never_relayed(std::string_view name);

// Writes a small complete answer; true when the connection may carry another request.
boost::asio::awaitable<bool> write_small(
    Connection& c, boost::beast::http::response<boost::beast::http::string_body> res,
    unsigned version, bool keep_alive);

// The forwarding handler; true when the connection may carry another request.
boost::asio::awaitable<bool> forward(
    const ProxyState& state, Connection& c, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::string_body>& parser);

}  // namespace reraduz::proxy
