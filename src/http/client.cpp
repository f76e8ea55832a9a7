// The HTTP client's public face: header helpers, the response stream handed to a caller,
// and Client (create, open, fetch) on top of the curl core and its transfers.
#include "http/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <cassert>
#include <limits>
#include <mutex>

#include "http/core.hpp"
#include "http/transfer.hpp"
#include "util/ascii.hpp"

namespace reraduz::http {

namespace asio = boost::asio;

// Scans in order and returns the first match, so with repeated names only the earliest counts; the
// view points into `headers` and stays valid only while that entry is unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name))
      return std::string_view(v);
  }
  return std::nullopt;
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    // An empty value passes; any CR, LF or NUL makes the whole value invalid.
    if (c == '\r' || c == '\n' || c == '\0')
      return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty())
    return false;
  // Together with ASCII digits and letters these make the token set, so "X-Request-Id" passes
  // while "X Id" fails on the space.
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              kExtra.find(c) != std::string_view::npos;
    if (!ok)
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
Stream::Stream(std::shared_ptr<Transfer> t, ResponseHead head)
    : t_(std::move(t)), head_(std::move(head)) {}

// Cancels even after the body has been fully read; the Transfer decides what a late cancel means.
Stream::~Stream() {
  if (t_)
    t_->cancel();
}

asio::awaitable<Result<std::optional<std::string>, FetchError>> Stream::next_chunk() {
  return t_->next_chunk();
}

std::size_t Stream::buffered_bytes() const {
  return t_->buffered();
}

bool Stream::complete() const {
  return t_->complete();
}

asio::awaitable<Result<std::string, FetchError>> Stream::read_all() {
  return t_->read_all();
}

// ---------------------------------------------------------------------------
namespace {

// Cancels the transfer when the coroutine leaves before the head arrives, including when the
// suspended coroutine is destroyed, until `armed` is cleared.
struct CancelOnExit {
  std::shared_ptr<Transfer> t;
  bool armed = true;
  ~CancelOnExit() {
    if (armed && t)
      t->cancel();
  }
};

asio::awaitable<Result<std::unique_ptr<Stream>, FetchError>> open_transfer(
    std::shared_ptr<ClientCore> core, Request request, std::size_t limit) {
  // Checked before anything is built, so a cancelled caller never starts a transfer.
  if (stopped(co_await asio::this_coro::cancellation_state))
    co_return Err(FetchError{false, kCancelled});
#ifndef NDEBUG
  // The caller's context is the client's: they end together (see the header).
  auto context = [](const asio::any_io_executor& ex) {
    return &asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  };
  assert(context(co_await asio::this_coro::executor) == context(core->serial()));
#endif
  auto t = std::make_shared<Transfer>(core, std::move(request), limit);
  // A refused request fails here, before the core ever sees the transfer.
  if (auto refused = t->setup(core->options(), core->no_proxy()))
    co_return Err(std::move(*refused));
  core->start(t);
  CancelOnExit guard{t};
  // If start() failed, the transfer was already failed, so this wait ends with that error.
  auto head = co_await t->wait_head();
  if (!head)
    co_return Err(std::move(head.error()));
  // Disarmed only on success: from here the Stream's destructor is what cancels.
  guard.armed = false;
  co_return std::make_unique<Stream>(std::move(t), std::move(head.value()));
}

}  // namespace

Result<std::shared_ptr<Client>, std::string> Client::create(asio::any_io_executor executor,
                                                            ClientOptions options) {
  // curl_global_init runs once per process and its result is kept, so a failed init makes every
  // later create() fail with the same message.
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK)
    return Err(std::string(curl_easy_strerror(global)));
  // A zero limit is raised to 1, so open() always passes a limit of at least one byte.
  if (options.stream_buffer_limit == 0)
    options.stream_buffer_limit = 1;
  auto core = std::make_shared<ClientCore>(executor, options);
  std::string error;
  if (!core->init(error))
    return Err(std::move(error));
  // Registers the core with the serial executor's context, so destroying that context tears the
  // core down.
  ClientRegistry::enter(
      asio::query(core->serial(), asio::execution::context_as<asio::execution_context&>), core);
  // The core got its own copy at construction; the Client keeps options for the buffer limit that
  // open() uses.
  return std::make_shared<Client>(std::move(core), std::move(options));
}

Client::Client(std::shared_ptr<ClientCore> core, ClientOptions options)
    : core_(std::move(core)), options_(std::move(options)) {}

// Teardown is only posted; transfers and streams still hold the core, so it may outlive the
// Client.
Client::~Client() {
  if (core_)
    core_->shutdown();
}

asio::awaitable<Result<std::unique_ptr<Stream>, FetchError>> Client::open(Request request) {
  return open_transfer(core_, std::move(request), options_.stream_buffer_limit);
}

asio::awaitable<Result<Response, FetchError>> Client::fetch(Request request) {
  // Each step is awaited only while the caller still wants it: a co_await in a cancelled
  // coroutine would throw instead of answering.
  auto core = core_;
  if (stopped(co_await asio::this_coro::cancellation_state))
    co_return Err(FetchError{false, kCancelled});
  auto opened =
      co_await open_transfer(core, std::move(request), std::numeric_limits<std::size_t>::max());
  if (!opened)
    co_return Err(std::move(opened.error()));
  auto& stream = opened.value();
  if (stopped(co_await asio::this_coro::cancellation_state))
    co_return Err(FetchError{true, kCancelled});  // the stream's end cancels the transfer
  auto body = co_await stream->read_all();
  if (!body)
    co_return Err(std::move(body.error()));
  // Status and headers are copied out before the stream is destroyed on return.
  co_return Response{stream->status(), stream->headers(), std::move(body.value())};
}

}  // namespace reraduz::http
