// The loopback server: accept loop, per-connection request loop, routing, the answers the
// server writes itself, graceful stop, and the start.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <mutex>
#include <vector>

#include "http/client.hpp"
#include "proxy/decode.hpp"
#include "proxy/forward.hpp"
#include "proxy/proxy.hpp"
#include "proxy/rewrite.hpp"
#include "util/json.hpp"
#include "util/oserror.hpp"

namespace reraduz {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Waiting for the next request on a connection, header included.
constexpr auto kHeaderTimeout = 60s;
// After a failed accept that may pass (out of descriptors or memory), wait this long.
constexpr auto kAcceptRetryDelay = 50ms;
constexpr int kListenBacklog = 4096;
// Connections open at once from which, once they are all gone, freed memory is returned.
constexpr int kBurstConnections = 64;
// How long a closing connection keeps reading what the caller still sends.
constexpr auto kLingerTime = 2s;

constexpr std::string_view kUnreadable = "The request could not be read as HTTP/1.1.";
constexpr std::string_view kHeadersTooLarge = "The request headers were too large.";
constexpr std::string_view kAmbiguousFraming =
    "The request's Transfer-Encoding and Content-Length do not tell where its body ends.";
constexpr std::string_view kUnknownTransferCoding =
    "The request uses a transfer coding other than chunked, which Ingrove Reraduz cannot read.";

enum class Route { Messages, CountTokens, Models, None };

Route route_of(std::string_view path) {
  if (path == "/v1/messages") {
    return Route::Messages;
  }
  if (path == "/v1/messages/count_tokens") {
    return Route::CountTokens;
  }
  if (path == "/v1/models") {
    return Route::Models;
  }
  return Route::None;
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::timed_out ||
         ec == asio::error::connection_reset;
}
}  // namespace

std::string ProxyError::sentence() const {
  switch (kind) {
    case Kind::NoModels:
      return "your Ingrove policy allows no models; contact your administrator";
    case Kind::ClientBuild:
      return "could not build the HTTP client: " + detail;
    case Kind::Bind:
      return "could not bind a local port: " + detail;
  }
  return {};
}

bhttp::response<bhttp::string_body> error_response(unsigned status, std::string_view kind,
                                                   std::string_view message) {
  bhttp::response<bhttp::string_body> res;
  res.result(status);
  res.set(bhttp::field::content_type, "application/json");
  res.set("x-should-retry", "false");
  std::string body = R"({"error":{"message":)";
  body += json_quote(message);
  body += R"(,"type":)";
  body += json_quote(kind);
  body += R"(},"type":"error"})";
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string proxy::request_path(std::string_view target) {
  // The absolute form ("http://host:port/path") names a host as well; only its path counts.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const std::size_t start = target.find_first_of("/?");
      target = start == std::string_view::npos ? std::string_view() : target.substr(start);
      break;
    }
  }
  const std::size_t q = target.find('?');
  std::string path(target.substr(0, q));
  if (path.empty()) {
    path = "/";
  }
  return path;
}

Result<Model, ProxyError> choose_model(const std::vector<Model>& models,
                                       const std::optional<std::string>& forced_model) {
  if (models.empty()) {
    return Err(ProxyError{ProxyError::Kind::NoModels, {}});
  }
  if (forced_model) {
    for (const Model& m : models) {
      if (m.id == *forced_model) {
        return m;
      }
    }
  }
  return models.front();
}

// ---------------------------------------------------------------------------------------
// The server

class ProxyServer : public std::enable_shared_from_this<ProxyServer> {
 public:
  ProxyServer(asio::any_io_executor executor, std::shared_ptr<const ProxyState> state)
      : executor_(std::move(executor)), acceptor_(executor_), state_(std::move(state)) {}

  // Binds 127.0.0.1:0 and listens; the port the system chose.
  Result<std::uint16_t, std::string> bind() {
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
      acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
      acceptor_.listen(kListenBacklog, ec);
    }
    tcp::endpoint bound;
    if (!ec) {
      bound = acceptor_.local_endpoint(ec);
    }
    if (ec) {
      // Closed into an error code of its own: the one that says why the bind failed is
      // what the caller needs.
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      return Err(os_error_text(ec));
    }
    return bound.port();
  }

  void start() {
    tasks_.fetch_add(1);
    asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
  }

  void stop() {
    std::vector<std::shared_ptr<proxy::Connection>> open;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
      stopping_ = true;
      for (auto& weak : connections_) {
        if (auto c = weak.lock()) {
          open.push_back(std::move(c));
        }
      }
      connections_.clear();
    }
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.cancel(ec);
      self->acceptor_.close(ec);
    });
    // Calls in flight end too, their upstream transfers with them: the project is closing.
    for (auto& c : open) {
      asio::post(c->stream.get_executor(), [c] {
        c->stopping = true;
        proxy::end_connection(*c);
      });
    }
  }

  bool finished() const { return tasks_.load() == 0; }

  void task_ended() {
    const int left = tasks_.fetch_sub(1) - 1;
    if (left == 0) {
      proxy::release_rewrite_memory();  // the last task of this server is done
    }
    // After a burst of connections has gone, hand the memory it used back to the system
    // (the allocator would otherwise keep it for a burst that may never come again).
    if (left <= 1 && burst_.exchange(0) >= kBurstConnections) {
#if defined(__GLIBC__)
      malloc_trim(0);
#endif
    }
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<ProxyServer> self) {
    try {
      co_await self->accept_connections();
    } catch (...) {
      // Errors of the running server end its task silently.
    }
    self->task_ended();
  }

  asio::awaitable<void> accept_connections() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(executor_, kNoThrow);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open() || is_stopping()) {
          co_return;
        }
        if (transient_accept_error(ec)) {
          asio::steady_timer timer(acceptor_.get_executor(), kAcceptRetryDelay);
          co_await timer.async_wait(kNoThrow);
          continue;
        }
        co_return;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      socket.non_blocking(true, ignored);  // answers are written at once where they fit
      auto connection = std::make_shared<proxy::Connection>(std::move(socket));
      if (!track(connection)) {
        connection->stream.socket().close(ignored);
        co_return;
      }
      const int open = tasks_.fetch_add(1);
      int seen = burst_.load();
      while (open > seen && !burst_.compare_exchange_weak(seen, open)) {
      }
      asio::co_spawn(connection->stream.get_executor(), serve(shared_from_this(), connection),
                     asio::bind_cancellation_slot(connection->cancel.slot(), asio::detached));
    }
  }

  bool is_stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  bool track(const std::shared_ptr<proxy::Connection>& c) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return false;
    }
    // Forget connections that have ended before remembering one more.
    if (connections_.size() >= 64 && connections_.size() >= 2 * live_hint_) {
      std::erase_if(connections_,
                    [](const std::weak_ptr<proxy::Connection>& w) { return w.expired(); });
      live_hint_ = connections_.size();
    }
    connections_.push_back(c);
    return true;
  }

  static asio::awaitable<void> serve(std::shared_ptr<ProxyServer> self,
                                     std::shared_ptr<proxy::Connection> c) {
    try {
      // An ended connection sees its awaited operation fail, and checks `ended` itself.
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await self->request_loop(*c);
    } catch (...) {
      // A connection's failure ends that connection only.
    }
    if (!c->ended) {
      co_await linger(*c);
    }
    c->serving = false;
    c->watching = false;
    c->stream.close();
    self->task_ended();
  }

  // Closes gently: the caller gets our FIN after the last answer, and what it still sends
  // (the rest of a refused body) is read and dropped for a moment, so that the close does
  // not reset the connection before the caller has read that answer.
  static asio::awaitable<void> linger(proxy::Connection& c) {
    boost::system::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (ignored) {
      co_return;
    }
    c.stream.expires_after(kLingerTime);
    static thread_local char sink[16 * 1024];
    for (;;) {
      auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(sink), kNoThrow);
      if (ec) {
        co_return;
      }
    }
  }

  asio::awaitable<void> request_loop(proxy::Connection& c) {
    beast::flat_buffer buffer(proxy::kConnectionBufferLimit);
    while (!c.stopping) {
      c.idle = true;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(proxy::kHeaderLimit);
      // The body limit applies only once the caller is known (forward sets it).
      parser.body_limit(boost::none);
      c.stream.expires_after(kHeaderTimeout);
      auto [ec, n] = co_await bhttp::async_read_header(c.stream, buffer, parser, kNoThrow);
      c.idle = false;
      if (ec) {
        co_await refuse_unreadable(c, ec);
        co_return;
      }
      if (c.ended) {
        co_return;
      }
      if (auto refusal = framing_refusal(parser)) {
        co_await proxy::write_small(c, std::move(*refusal), parser.get().version(), false);
        co_return;
      }
      const bool keep = co_await dispatch(c, buffer, parser);
      if (!keep) {
        co_return;
      }
    }
  }

  // A request whose header cannot be read is answered with the error document when the
  // peer is still there; the connection then closes.
  static asio::awaitable<void> refuse_unreadable(proxy::Connection& c,
                                                 const boost::system::error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
        ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || c.ended) {
      co_return;  // the connection went away, timed out or was cancelled
    }
    auto res = ec == bhttp::error::header_limit
                   ? error_response(431, proxy::kInvalid, kHeadersTooLarge)
                   : error_response(400, proxy::kInvalid, kUnreadable);
    co_await proxy::write_small(c, std::move(res), 11, false);
  }

  // A body whose length cannot be told for sure is refused before anything else is done
  // with the request: read wrongly, its bytes would be taken for the next request.
  // Transfer-Encoding must end in chunked (once), apply to HTTP/1.1 and come without a
  // Content-Length; codings before chunked are not undone here.
  static std::optional<bhttp::response<bhttp::string_body>> framing_refusal(
      const bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& req = parser.get();
    auto [from, to] = req.equal_range(bhttp::field::transfer_encoding);
    if (from == to) {
      return std::nullopt;
    }
    std::vector<std::string_view> codings;
    for (auto it = from; it != to; ++it) {
      proxy::append_list_elements(it->value(), codings);
    }
    const auto chunked = [](std::string_view c) { return beast::iequals(c, "chunked"); };
    const bool framed = req.version() >= 11 && !req.count(bhttp::field::content_length) &&
                        !codings.empty() && chunked(codings.back()) &&
                        std::count_if(codings.begin(), codings.end(), chunked) == 1;
    if (!framed) {
      return error_response(400, proxy::kInvalid, kAmbiguousFraming);
    }
    if (codings.size() > 1) {
      return error_response(501, proxy::kInvalid, kUnknownTransferCoding);
    }
    return std::nullopt;
  }

  // Answers one request; true when the connection may carry another.
  asio::awaitable<bool> dispatch(proxy::Connection& c, beast::flat_buffer& buffer,
                                 bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& req = parser.get();
    const std::string path = proxy::request_path(req.target());
    const Route r = route_of(path);
    const bool reusable = req.keep_alive() && parser.is_done();
    if (r == Route::None) {
      auto res =
          error_response(404, "not_found_error", "Ingrove Reraduz does not route " + path + ".");
      co_return co_await proxy::write_small(c, std::move(res), req.version(), reusable);
    }
    const bhttp::verb wanted = r == Route::Models ? bhttp::verb::get : bhttp::verb::post;
    if (req.method() != wanted) {
      bhttp::response<bhttp::string_body> res;
      res.result(bhttp::status::method_not_allowed);
      res.set(bhttp::field::allow, r == Route::Models ? "GET" : "POST");
      res.prepare_payload();
      co_return co_await proxy::write_small(c, std::move(res), req.version(), reusable);
    }
    co_return co_await proxy::forward(*state_, c, buffer, parser);
  }

  asio::any_io_executor executor_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const ProxyState> state_;
  std::atomic<int> tasks_{0};
  std::atomic<int> burst_{0};  // the most connections open at once since the last trim
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::weak_ptr<proxy::Connection>> connections_;
  std::size_t live_hint_ = 0;
};

// ---------------------------------------------------------------------------------------
// The handle and the start

ProxyHandle::ProxyHandle(std::shared_ptr<ProxyServer> server, std::uint16_t port)
    : server_(std::move(server)), port_(port) {}

ProxyHandle::~ProxyHandle() {
  stop();
}

ProxyHandle& ProxyHandle::operator=(ProxyHandle&& other) noexcept {
  if (this != &other) {
    stop();
    server_ = std::move(other.server_);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

void ProxyHandle::stop() {
  if (server_) {
    server_->stop();
  }
}

bool ProxyHandle::finished() const {
  return !server_ || server_->finished();
}

asio::awaitable<Result<StartedProxy, ProxyError>> start_proxy(asio::any_io_executor executor,
                                                              ProxySettings settings) {
  auto chosen = choose_model(settings.models, settings.forced_model);
  if (!chosen) {
    co_return Err(chosen.error());
  }
  auto state = std::make_shared<ProxyState>();
  state->model = chosen->id;
  state->supports_thinking = chosen->supports_thinking;
  state->upstream_base = settings.gateway_base;
  while (!state->upstream_base.empty() && state->upstream_base.back() == '/') {
    state->upstream_base.pop_back();
  }
  if (!settings.bound) {
    state->project_id = std::move(settings.project_id);
  }

  http::ClientOptions options;
  options.connect_timeout = 10s;
  options.total_timeout = std::nullopt;  // a streamed answer may run as long as it keeps coming
  options.idle_lifetime = 90s;
  options.keepalive_idle = 30s;
  // A burst of callers would otherwise leave as many idle upstream connections (with their
  // buffers) in the pool until they age out.
  options.max_connections = 32;
  options.serial_executor = true;
  // A redirect is the gateway's answer to relay; following it would carry the real key to
  // whatever host it names.
  options.follow_redirects = false;
  auto client = http::Client::create(executor, options);
  if (!client) {
    co_return Err(ProxyError{ProxyError::Kind::ClientBuild, client.error()});
  }
  state->client = std::move(*client);
  state->api_key = std::move(settings.api_key);
  state->local_token = std::move(settings.local_token);

  auto server = std::make_shared<ProxyServer>(executor, std::move(state));
  auto port = server->bind();
  if (!port) {
    co_return Err(ProxyError{ProxyError::Kind::Bind, port.error()});
  }
  server->start();
  co_return StartedProxy{ProxyHandle(server, *port), chosen->id};
}

}  // namespace reraduz
