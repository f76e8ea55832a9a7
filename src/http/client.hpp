#pragma once
// The one way the program speaks HTTP outwards: libcurl's multi interface driven by
// the Asio runtime. Every client owns one multi handle (one connection pool) and
// runs all of curl's work on one serial executor (a strand of its own, or the serial
// executor it was given); no thread is started per request.
//
// clang-format off
//   auto client = http::Client::create(executor, options);   // Result<shared_ptr<Client>, string>
//   auto r = co_await (*client)->fetch(req);                  // whole response
//   auto s = co_await (*client)->open(req);                   // status + headers, then
//   while (auto c = co_await (*s)->next_chunk()) ...          //   body chunks as they arrive
// clang-format on
//
// All member functions may be called from any thread (a stream's by one consumer at a
// time); the awaitables run on the executor of the coroutine that awaits them, which must
// belong to the same execution context (io_context) as the client's executor.
//
// Proxies. Calls to this machine (localhost, *.localhost, 127.0.0.0/8, ::1) never go
// through a proxy. Other hosts follow the user's http_proxy, https_proxy and all_proxy as
// curl reads them for each transfer, and the user's no_proxy as read when the client is
// built.
//
// Cancellation. open(), fetch(), next_chunk() and read_all() honour the cancellation slot
// of the coroutine that awaits them (a `||` race of awaitable_operators, a
// cancellation_signal bound with bind_cancellation_slot; any cancellation type): the
// transfer is taken out of curl's multi handle at once (its connection is closed, nothing
// keeps running upstream) and the awaitable completes promptly with a FetchError whose
// message is "cancelled" (head_received: false from open() and fetch() before the head,
// true from next_chunk(), read_all() and fetch() after it). The stream is then finished:
// every further next_chunk() gives the same error. With Asio's default throw_if_cancelled,
// two things follow from Asio itself: a coroutine already cancelled when it reaches
// `co_await` throws there (with it turned off, the call answers "cancelled" at once), and
// after a cancelled call the caller's own next co_await throws until it resets its
// cancellation state (this_coro::reset_cancellation_state).
//
// Lifetime. When the client's execution context is destroyed with transfers still in
// flight (a runtime shut down mid-call), every client of that context ends its transfers
// and closes its pool first, while the channels, sockets and timers they use still work;
// the coroutines still waiting on them are then destroyed by the context as usual. Like
// any I/O object, a client and its streams must not outlive their execution context.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace reraduz::http {

// Header fields in order, repeats kept, names as written.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (compared without regard to case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// True when `value` may be sent as a header value (no CR, LF or NUL).
bool is_valid_header_value(std::string_view value);
// True when `name` is a non-empty HTTP token.
bool is_valid_header_name(std::string_view name);

struct ClientOptions {
  // Gives up when no connection is established within this time.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Limit on the whole transfer, body included; none = no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Pooled connections older than this are not reused (curl's default when none).
  std::optional<std::chrono::seconds> idle_lifetime;
  // TCP keep-alive on, with this much idleness before the first probe; off when none.
  std::optional<std::chrono::seconds> keepalive_idle;
  // Interval between keep-alive probes; defaults to keepalive_idle.
  std::optional<std::chrono::seconds> keepalive_interval;
  // At most this many connections kept open in the pool, idle ones included; when a
  // finished transfer leaves more, the oldest idle ones are closed. Transfers in flight
  // are never limited by it. curl's default (four per transfer ever added) when none.
  std::optional<std::size_t> max_connections;
  bool follow_redirects = true;
  // The executor never runs two handlers at once (a loop with one thread, or a strand): the
  // client then works on it directly instead of on a strand of its own.
  bool serial_executor = false;
  // Streams: a transfer is paused while more than this many body bytes wait for the
  // consumer, and resumed once it has taken them below half of it.
  std::size_t stream_buffer_limit = 1024 * 1024;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given. Besides them the request carries only Host and, with a body or for a
  // POST, Content-Length: curl's own Accept, Expect and made-up Content-Type are not sent.
  Headers headers;
  std::string body;  // sent from this buffer as it is (no copy); empty = none (POST sends 0 bytes)
};

struct ResponseHead {
  int status = 0;
  Headers headers;  // of the final response (after redirects), names as received
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

struct FetchError {
  // True when the status and headers of the final response had arrived before the
  // failure (the body was cut short); false when no response head arrived at all:
  // name resolution, connection, TLS, a timeout before the head, a refused URL or
  // header value, a cancelled or shut-down transfer.
  bool head_received = false;
  std::string message;  // curl's description, for logs and tests; never shown to users
};

class Transfer;    // internal
class ClientCore;  // internal

// A response being received. Destroying it (at any point) stops the transfer and
// returns its connection handle to curl cleanly. It must outlive a pending next_chunk().
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int status() const { return head_.status; }
  const Headers& headers() const { return head_.headers; }

  // The next piece of the body: a non-empty chunk, std::nullopt at the end of the
  // body, or an error (always with head_received = true). After the end or an error
  // every further call gives the same answer.
  boost::asio::awaitable<Result<std::optional<std::string>, FetchError>> next_chunk();

  // Body bytes received but not yet taken by next_chunk() (for tests and benchmarks).
  std::size_t buffered_bytes() const;

  // True once the whole body has arrived and every chunk of it has been taken: the next
  // next_chunk() would give the end of the body without waiting.
  bool complete() const;

  // Reads the rest of the body into one string.
  boost::asio::awaitable<Result<std::string, FetchError>> read_all();

  explicit Stream(std::shared_ptr<Transfer> t, ResponseHead head);  // internal

 private:
  std::shared_ptr<Transfer> t_;
  ResponseHead head_;
};

class Client {
 public:
  // Builds a client whose curl work runs on a strand of `executor`, or on `executor` itself
  // when options.serial_executor says it is serial.
  static Result<std::shared_ptr<Client>, std::string> create(boost::asio::any_io_executor executor,
                                                             ClientOptions options = {});
  // Transfers still in flight fail with "the HTTP client was shut down" (head_received
  // tells at which point) and the pool is closed, on the client's executor.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole response.
  boost::asio::awaitable<Result<Response, FetchError>> fetch(Request request);

  // Sends the request and returns as soon as the final response's status and
  // headers have arrived; the body follows through the stream (with back-pressure).
  boost::asio::awaitable<Result<std::unique_ptr<Stream>, FetchError>> open(Request request);

  explicit Client(std::shared_ptr<ClientCore> core, ClientOptions options);  // internal

 private:
  std::shared_ptr<ClientCore> core_;
  ClientOptions options_;
};

}  // namespace reraduz::http
