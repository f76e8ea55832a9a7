/*
 * Runs an HTTP/1.1 server on a private io_context. start binds the acceptor, spawns accept_loop on
 * the acceptor's strand and runs the context on the requested threads. Each accepted socket gets
 * its own strand and a serve coroutine, which reads requests, records them under mu, asks the
 * current handler for a ScriptedResponse and writes it through answer; answer uses pause for
 * scripted delays. The handler, the recorded requests and the closers of open connections are
 * shared under mu with the public accessors, and cv wakes both wait_for_requests and stop. stop
 * sets stopped first, then closes the acceptor and every connection, and only then releases the
 * work guard and joins the threads.
 */
#include "testsupport/test_gateway.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "util/ascii.hpp"

namespace reraduz::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// Awaited operations yield their error code inside a tuple instead of throwing, so every failure
// below is handled by testing ec.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Headers are searched in arrival order, so when a name repeats, the first value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name))
      return v;
  }
  return std::nullopt;
}

// Counts every repeat of the name; 0 when it is absent.
std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) {
    if (iequals(h.first, name))
      ++n;
  }
  return n;
}

// Sets only content-type. answer adds content-length later when the script gives neither it nor
// transfer-encoding.
ScriptedResponse ScriptedResponse::json(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"content-type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

// RERADUZ_TESTCA_DIR is a build-time macro; without it the result is empty.
std::string test_ca_dir() {
#ifdef RERADUZ_TESTCA_DIR
  return RERADUZ_TESTCA_DIR;
#else
  return {};
#endif
}

// Members under mu are touched by the gateway threads and by the test thread alike. stopped is
// atomic, so coroutines test it without taking the lock.
struct TestGateway::Impl {
  GatewayOptions options;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Handler handler;
  std::vector<RecordedRequest> recorded;
  // Keyed by an id taken from next_id. Each entry posts a close of its connection onto that
  // connection's strand; the map's size is what open_connections reports.
  std::map<std::uint64_t, std::function<void()>> closers;  // open connections
  std::uint64_t next_id = 0;
  std::atomic<bool> stopped{false};

  // Declared before ioc, so the context outlives the io_context and every ssl_stream that a
  // coroutine frame still holds when the context is destroyed.
  std::optional<asio::ssl::context> ssl;
  asio::io_context ioc;
  // Keeps run() from returning while no connection is open; stop resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Declared after ioc, so it is destroyed before the context it is bound to.
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  std::vector<std::thread> threads;

  // The notify wakes wait_for_requests callers, whose predicate counts recorded.
  void record(RecordedRequest r) {
    std::lock_guard lk(mu);
    recorded.push_back(std::move(r));
    cv.notify_all();
  }

  asio::awaitable<void> accept_loop();
  template <class S>
  asio::awaitable<void> serve(std::shared_ptr<S> stream);
  template <class S>
  asio::awaitable<bool> answer(S& stream, asio::steady_timer& timer, ScriptedResponse sr,
                               bool keep_alive);
  template <class S>
  asio::awaitable<bool> pause(S& stream, asio::steady_timer& timer,
                              std::chrono::milliseconds delay);
};

namespace {

// The target is split at the first '?': "/a?b=1?c" gives path "/a" and query "b=1?c". Without '?',
// find yields npos, substr keeps the whole target, and query stays empty.
RecordedRequest to_record(const bhttp::request<bhttp::string_body>& req) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos)
    r.query = r.target.substr(q + 1);
  for (const auto& f : req)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  return r;
}

template <class S>
void close_stream(S& s) {
  boost::system::error_code ec;
  beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(s).socket().close(ec);
}

bool has_field(const Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (iequals(f.first, name))
      return true;
  }
  return false;
}

}  // namespace

// Waits `delay` before the next part of an answer; false (at once) when the gateway stops or
// the client closes its end meanwhile, so that open_connections() shows a client that gave up.
template <class S>
asio::awaitable<bool> TestGateway::Impl::pause(S& stream, asio::steady_timer& timer,
                                               std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  if (stopped)
    co_return false;
  timer.expires_after(delay);
  auto& socket = beast::get_lowest_layer(stream).socket();
  char byte = 0;
  // Races the timer against a one-byte peek; the || operator cancels whichever loses. message_peek
  // leaves the byte in the socket for the next request read.
  auto first = co_await (
      timer.async_wait(tuple_awaitable) ||
      socket.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek, tuple_awaitable));
  // Index 1 means the peek finished first; n == 0 is end of stream.
  if (first.index() == 1) {
    auto [ec, n] = std::get<1>(first);
    if (ec || n == 0)
      co_return false;  // the client is gone
    // Bytes of a next request: the client is still there; wait out the rest.
    co_await timer.async_wait(tuple_awaitable);
  }
  // A closer run by stop cancels the timer, so the wait can end early; testing stopped turns that
  // into false.
  co_return !stopped;
}

template <class S>
asio::awaitable<bool> TestGateway::Impl::answer(S& stream, asio::steady_timer& timer,
                                                ScriptedResponse sr, bool keep_alive) {
  if (sr.delay.count() > 0 && !co_await pause(stream, timer, sr.delay))
    co_return false;
  // Incoming bytes are read and thrown away; only a read error, such as end of stream or the
  // socket closed by stop, ends the loop.
  if (sr.never_answer) {
    // Hold the connection until the peer goes away or the gateway stops.
    char byte[256];
    for (;;) {
      auto [ec, n] = co_await beast::get_lowest_layer(stream).socket().async_read_some(
          asio::buffer(byte), tuple_awaitable);
      if (ec)
        co_return false;
    }
  }
  if (sr.close_without_answer)
    co_return false;
  // Keep-alive is kept only when the client asked for it and the script allows it; an aborted body
  // always ends the connection.
  const bool keep = keep_alive && !sr.close_connection && !sr.abort_body;

  // Only the head is serialized; body bytes are written raw afterwards, so delays and truncation
  // stay under the script's control.
  bhttp::response<bhttp::empty_body> head;
  head.version(11);
  head.result(static_cast<unsigned>(sr.status));
  if (!sr.reason.empty())
    head.reason(sr.reason);
  for (const auto& [n, v] : sr.headers)
    head.insert(n, v);
  head.keep_alive(keep);

  // For these statuses any scripted body is dropped and no content-length is added.
  const bool no_body =
      (sr.status >= 100 && sr.status < 200) || sr.status == 204 || sr.status == 304;
  if (sr.pieces.empty()) {
    std::string_view body = no_body ? std::string_view() : std::string_view(sr.body);
    // For a body "hello" this adds content-length 5. A script that sets either header itself gets
    // exactly what it gave.
    if (!no_body && !has_field(sr.headers, "content-length") &&
        !has_field(sr.headers, "transfer-encoding")) {
      head.content_length(body.size());
    }
    bhttp::response_serializer<bhttp::empty_body> ser(head);
    auto [ec, n] = co_await bhttp::async_write_header(stream, ser, tuple_awaitable);
    if (ec)
      co_return false;
    // With content-length 10, only 5 bytes go out, and keep is ignored because the connection
    // closes; the client thus sees a short body. A 1-byte body sends nothing.
    if (sr.abort_body)
      body = body.substr(0, body.size() / 2);
    if (!body.empty()) {
      auto [ec2, n2] = co_await asio::async_write(stream, asio::buffer(body), tuple_awaitable);
      if (ec2)
        co_return false;
    }
    co_return keep;
  }

  head.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> ser(head);
  {
    auto [ec, n] = co_await bhttp::async_write_header(stream, ser, tuple_awaitable);
    if (ec)
      co_return false;
  }
  for (const auto& piece : sr.pieces) {
    if (piece.delay.count() > 0 && !co_await pause(stream, timer, piece.delay))
      co_return false;
    // An empty piece only contributes its delay; no chunk is written for it.
    if (piece.data.empty())
      continue;
    auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(piece.data)),
                                              tuple_awaitable);
    if (ec)
      co_return false;
  }
  // The last chunk is never written, so the chunked body stays unfinished when the connection
  // drops.
  if (sr.abort_body)
    co_return false;
  auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), tuple_awaitable);
  if (ec)
    co_return false;
  co_return keep;
}

template <class S>
asio::awaitable<void> TestGateway::Impl::serve(std::shared_ptr<S> stream) {
  // The closer is registered before the handshake, so stop also reaches connections that have not
  // finished it.
  std::uint64_t id;
  auto ex = beast::get_lowest_layer(*stream).get_executor();
  auto timer = std::make_shared<asio::steady_timer>(ex);
  {
    std::lock_guard lk(mu);
    id = next_id++;
    // Holds weak_ptrs, so a closer never keeps a finished connection alive. It posts to the
    // connection's strand, so the socket and timer are touched only there.
    closers[id] = [ex, w = std::weak_ptr<S>(stream),
                   wt = std::weak_ptr<asio::steady_timer>(timer)] {
      asio::post(ex, [w, wt] {
        if (auto s = w.lock())
          close_stream(*s);
        if (auto t = wt.lock())
          t->cancel();
      });
    };
  }
  // Its destructor runs on every co_return and when the frame is destroyed, removing the closer
  // and waking stop's wait on cv.
  struct Unregister {
    Impl* self;
    std::uint64_t id;
    ~Unregister() {
      std::lock_guard lk(self->mu);
      self->closers.erase(id);
      self->cv.notify_all();
    }
  } unregister{this, id};
  // If stop already ran the closers before this one was added, the connection ends here.
  if (stopped)
    co_return;

  if constexpr (!std::is_same_v<S, beast::tcp_stream>) {
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
    if (ec)
      co_return;
  }
  // Kept across requests, so bytes read past one request (pipelined requests) stay for the next
  // parse.
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser for each request, since a parser reads one message only.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(options.body_limit);
    parser.header_limit(1024 * 1024);
    auto [ec, n] = co_await bhttp::async_read(*stream, buffer, parser, tuple_awaitable);
    if (ec)
      break;
    auto& req = parser.get();
    RecordedRequest rec = to_record(req);
    // The handler is copied under the lock and called outside it, so a handler may itself call
    // set_handler or requests.
    Handler h;
    {
      std::lock_guard lk(mu);
      h = handler;
    }
    // Recorded before the handler runs, so wait_for_requests can return even while the handler
    // blocks.
    record(rec);
    ScriptedResponse sr;
    if (h) {
      sr = h(rec);
    } else {
      sr = ScriptedResponse::text(404, "no handler");
    }
    bool keep = co_await answer(*stream, *timer, std::move(sr), req.keep_alive());
    if (!keep || stopped)
      break;
  }
  close_stream(*stream);
}

asio::awaitable<void> TestGateway::Impl::accept_loop() {
  for (;;) {
    // Each accepted socket gets a new strand, so connections run in parallel across threads while
    // each one's operations are serialized.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), tuple_awaitable);
    if (stopped)
      co_return;
    // Other accept errors are retried after 10 ms rather than ending the loop.
    if (ec) {
      if (ec == asio::error::operation_aborted)
        co_return;
      asio::steady_timer t(ioc, std::chrono::milliseconds(10));
      co_await t.async_wait(tuple_awaitable);
      continue;
    }
    // Nagle is disabled so each piece of a chunked answer leaves at once; a failure here is
    // ignored.
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    if (ssl) {
      using S = beast::ssl_stream<beast::tcp_stream>;
      auto s = std::make_shared<S>(beast::tcp_stream(std::move(socket)), *ssl);
      asio::co_spawn(ex, serve(std::move(s)), asio::detached);
    } else {
      auto s = std::make_shared<beast::tcp_stream>(std::move(socket));
      asio::co_spawn(ex, serve(std::move(s)), asio::detached);
    }
  }
}

Result<std::unique_ptr<TestGateway>, std::string> TestGateway::start(GatewayOptions options,
                                                                     Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->handler = std::move(handler);
  boost::system::error_code ec;
  if (options.tls) {
    // Empty paths fall back to the test CA's server pair.
    std::string cert =
        options.cert_file.empty() ? test_ca_dir() + "/server.pem" : options.cert_file;
    std::string key = options.key_file.empty() ? test_ca_dir() + "/server.key" : options.key_file;
    impl->ssl.emplace(asio::ssl::context::tls_server);
    impl->ssl->use_certificate_chain_file(cert, ec);
    if (ec)
      return Err("could not load " + cert + ": " + ec.message());
    impl->ssl->use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec)
      return Err("could not load " + key + ": " + ec.message());
  }
  // Accepts only a literal IP address; a host name fails here.
  auto address = asio::ip::make_address(options.address, ec);
  if (ec)
    return Err("bad address " + options.address);
  // Each step runs only if the previous one succeeded, so ec carries the first failure into one
  // message.
  tcp::endpoint ep(address, options.port);
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec)
    acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acc.bind(ep, ec);
  if (!ec)
    acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Err("could not listen on " + options.address + ":" + std::to_string(options.port) +
               ": " + ec.message());
  // Read back from the socket, so port 0 turns into the port actually assigned.
  impl->port = acc.local_endpoint().port();
  impl->work.emplace(impl->ioc.get_executor());
  Impl* raw = impl.get();
  // Spawned on the acceptor's strand, the same executor stop posts the acceptor close to.
  asio::co_spawn(acc.get_executor(), raw->accept_loop(), asio::detached);
  // A thread count of 0 still starts one thread.
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) {
    raw->threads.emplace_back([raw] { raw->ioc.run(); });
  }
  return std::make_unique<TestGateway>(std::move(impl));
}

TestGateway::TestGateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestGateway::~TestGateway() {
  stop();
}

std::uint16_t TestGateway::port() const {
  return impl_->port;
}

// Uses the address text as given in the options, not a resolved form.
std::string TestGateway::base_url() const {
  return std::string(impl_->options.tls ? "https://" : "http://") + impl_->options.address + ":" +
         std::to_string(impl_->port);
}

void TestGateway::set_handler(Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> TestGateway::requests() const {
  std::lock_guard lk(impl_->mu);
  // Returns a copy, so the caller can read it while connections keep recording.
  return impl_->recorded;
}

std::size_t TestGateway::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->recorded.size();
}

// Does not notify; later waits count from the cleared list.
void TestGateway::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->recorded.clear();
}

// The predicate guards against spurious wake-ups. n == 0 returns true at once.
bool TestGateway::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->recorded.size() >= n; });
}

std::size_t TestGateway::open_connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closers.size();
}

void TestGateway::stop() {
  // exchange lets only the first call proceed, so a later call or the destructor after an explicit
  // stop returns here.
  if (!impl_ || impl_->stopped.exchange(true))
    return;
  Impl* raw = impl_.get();
  // Closing on the acceptor's strand cancels the pending accept with operation_aborted;
  // accept_loop also returns on stopped.
  asio::post(raw->acceptor.get_executor(), [raw] {
    boost::system::error_code ec;
    raw->acceptor.close(ec);
  });
  {
    std::unique_lock lk(raw->mu);
    // The closers only post work. The closes run on the gateway threads, whose Unregister needs
    // mu; wait_for releases mu while it waits.
    for (auto& [id, close] : raw->closers)
      close();
    // Connections end once their sockets are closed; give them a moment to unwind.
    raw->cv.wait_for(lk, std::chrono::seconds(2), [raw] { return raw->closers.empty(); });
  }
  // After at most two seconds, stop() abandons any connection still unwinding, and the threads can
  // return.
  raw->work.reset();
  raw->ioc.stop();
  for (auto& t : raw->threads) {
    if (t.joinable())
      t.join();
  }
  // Emptied so a second pass over the threads finds nothing to join.
  raw->threads.clear();
}

}  // namespace reraduz::testsupport
