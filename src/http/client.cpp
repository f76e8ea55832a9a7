#include "http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "reraduz_build.hpp"

namespace reraduz::http {

namespace asio = boost::asio;
// Runs one handler at a time: a strand of the client's own, or a serial executor as given.
using Serial = asio::any_io_executor;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z')
      x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

const char kShutDown[] = "the HTTP client was shut down";
const char kCancelled[] = "cancelled";

// The hosts no transfer reaches through a proxy: this machine's loopback names and
// addresses always (curl would otherwise send even a call to a local port to http_proxy,
// https_proxy or all_proxy), then the user's own list, which curl no longer reads from the
// environment once a list is set. A user's "*" (no proxy at all) stays as it is.
std::string no_proxy_list() {
  std::string list = "localhost,127.0.0.0/8,::1";
  const char* user = std::getenv("no_proxy");  // curl's order: lower case first
  if (!user)
    user = std::getenv("NO_PROXY");
  const std::string_view own = user ? trim_ows(user) : std::string_view();
  if (own == "*")
    return std::string(own);
  if (!own.empty()) {
    list += ',';
    list += own;
  }
  return list;
}

// Headers curl would add of its own that no caller asked for, each removed by naming it
// without a value: "Expect: 100-continue" (before a large body), "Accept: */*", and for a
// body "Content-Type: application/x-www-form-urlencoded". Constant lists, which a
// request's own headers are linked in front of: nothing is allocated for them per request.
curl_slist* curl_defaults_removed(bool accept, bool content_type) {
  static char expect[] = "Expect:";
  static char no_accept[] = "Accept:";
  static char no_type[] = "Content-Type:";
  static curl_slist all[] = {{expect, &all[1]}, {no_accept, &all[2]}, {no_type, nullptr}};
  static curl_slist typed[] = {{expect, &typed[1]}, {no_accept, nullptr}};
  static curl_slist accepting[] = {{expect, &accepting[1]}, {no_type, nullptr}};
  static curl_slist both_given[] = {{expect, nullptr}};
  if (accept)
    return content_type ? all : typed;
  return content_type ? accepting : both_given;
}

// True once the awaiting coroutine has been asked to stop. Its next co_await would throw
// (Asio's default), so a cancelled caller is answered without awaiting anything more.
bool stopped(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name))
      return std::string_view(v);
  }
  return std::nullopt;
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0')
      return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty())
    return false;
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
// One request in flight. Once handed to the core (start()), its easy handle and curl's
// callbacks are touched only on the core's serial executor, until it is out of the multi
// handle again; what the consumer reads is guarded by `mu_`.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<ClientCore> core, Request req, std::size_t limit);
  ~Transfer();

  // Caller side (any thread, one consumer at a time). Each wait honours the awaiting
  // coroutine's cancellation: the transfer is then cancelled and the wait answers at once.
  asio::awaitable<Result<ResponseHead, FetchError>> wait_head();
  asio::awaitable<Result<std::optional<std::string>, FetchError>> next_chunk();
  asio::awaitable<Result<std::string, FetchError>> read_all();
  // Stops the transfer: nothing more is delivered, every later wait gives the error, and a
  // transfer still in curl is taken out of the multi handle (at once on the core's executor).
  void cancel();
  std::size_t buffered() {
    std::lock_guard lk(mu_);
    return queued_;
  }
  bool complete() {
    std::lock_guard lk(mu_);
    return finished_ && !error_ && chunks_.empty();
  }

  // Caller side, before start(): nothing else knows the transfer yet.
  std::optional<FetchError> setup(const ClientOptions& options, const std::string& no_proxy);
  // Serial side (fail() also on the caller's side when a closed core never takes it in).
  void finish(CURLcode rc);
  void fail(std::string message);
  void resume();
  // Gives the easy handle up: back to the core for another transfer when `reusable` (a
  // transfer that ran to its end), otherwise cleaned up. Serial side, or whichever thread
  // destroys the transfer (out of the multi handle by then).
  void release_easy(bool reusable = false);

  CURL* easy() const { return easy_; }

 private:
  bool build_header_list();
  static size_t on_header(char* buf, size_t size, size_t n, void* ud);
  static size_t on_write(char* buf, size_t size, size_t n, void* ud);
  void publish_head(int status);
  void notify() { wake_.try_send(boost::system::error_code{}); }
  // What next_chunk() answers without waiting, if anything.
  std::optional<Result<std::optional<std::string>, FetchError>> try_next();
  // Cancels and gives the error every later wait answers with.
  FetchError stop();

  std::shared_ptr<ClientCore> core_;
  Request req_;
  std::size_t limit_;
  CURL* easy_ = nullptr;
  curl_slist* slist_ = nullptr;     // the request's own headers, then a constant list
  curl_slist* own_tail_ = nullptr;  // the last of the request's own, if any
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool follow_ = true;

  // Serial side only: the header block being read.
  Headers pending_;
  bool pending_location_ = false;
  bool head_published_ = false;

  // Shared with the consumer.
  std::mutex mu_;
  std::optional<ResponseHead> head_;
  std::deque<std::string> chunks_;
  std::size_t queued_ = 0;
  bool finished_ = false;
  std::optional<FetchError> error_;
  bool paused_ = false;
  bool resume_posted_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// ---------------------------------------------------------------------------
// The clients of one execution context. When the context is destroyed with transfers still
// in flight (a runtime shut down mid-call), its services are shut down newest first and
// then the handlers and coroutines still queued are destroyed. This service is registered
// after every service a client uses (channels, descriptors, timers, strands), so it runs
// first: each client ends its transfers and closes its pool while all of that still works,
// and what is destroyed afterwards finds nothing left to stop.
class ClientRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ClientRegistry(asio::execution_context& ctx) : service(ctx) {}

  // Registers the core of a new client on `ctx`, first making sure that the services its
  // transfers use are older than this one.
  static void enter(asio::execution_context& ctx, const std::shared_ptr<ClientCore>& core);
  void leave(ClientCore* core) {
    std::lock_guard lk(mu_);
    cores_.erase(core);
  }

 private:
  void shutdown() override;

  std::mutex mu_;
  std::map<ClientCore*, std::weak_ptr<ClientCore>> cores_;
};

asio::execution_context::id ClientRegistry::id;

// ---------------------------------------------------------------------------
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(asio::any_io_executor ex, ClientOptions options)
      : serial_(options.serial_executor ? ex : asio::any_io_executor(asio::make_strand(ex))),
        options_(std::move(options)),
        no_proxy_(no_proxy_list()) {
    timer_.emplace(serial_);
  }
  ~ClientCore() {
    teardown();
    if (registry_)
      registry_->leave(this);
    for (CURL* e : spare_)
      curl_easy_cleanup(e);
  }

  // An easy handle for a new transfer: one a finished transfer gave back (curl keeps its
  // buffers across a reset), or a new one. Any thread.
  CURL* take_easy() {
    {
      std::lock_guard lk(spare_mu_);
      if (!spare_.empty()) {
        CURL* e = spare_.back();
        spare_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }

  // Takes back the handle of a transfer that is not (or no longer) in the multi handle.
  void give_back(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard lk(spare_mu_);
      if (spare_.size() < kSpareHandles) {
        spare_.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

  bool init(std::string& error) {
    multi_ = curl_multi_init();
    if (!multi_) {
      error = "could not create a curl multi handle";
      return false;
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ClientCore::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ClientCore::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    if (options_.max_connections) {
      const auto most = std::min<std::size_t>(
          *options_.max_connections, static_cast<std::size_t>(std::numeric_limits<long>::max()));
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                        static_cast<long>(std::max<std::size_t>(most, 1)));
    }
    return true;
  }

  const ClientOptions& options() const { return options_; }
  const std::string& no_proxy() const { return no_proxy_; }
  Serial& serial() { return serial_; }
  // True once the pool is closed: nothing is queued on the executor any more.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Runs at once when the caller is already on the core's (serial) executor: consumers are
  // always resumed through a posted completion, never from inside a call into curl.
  void start(std::shared_ptr<Transfer> t) {
    if (closed()) {
      t->fail(kShutDown);
      return;
    }
    asio::dispatch(serial_, [self = shared_from_this(), t = std::move(t)] {
      if (!self->multi_) {
        t->fail(kShutDown);
        return;
      }
      CURLMcode mc = CURLM_OK;
      self->drive([&] {
        mc = curl_multi_add_handle(self->multi_, t->easy());
        if (mc == CURLM_OK)
          self->active_.emplace(t->easy(), t);
      });
      if (mc != CURLM_OK)
        t->fail(curl_multi_strerror(mc));
    });
  }

  // Takes the transfer out of the multi handle if it is still there: at once when called on
  // the core's executor (never from inside curl: consumers only run from posted completions).
  void detach(std::shared_ptr<Transfer> t) {
    if (closed())
      return;  // the teardown took every transfer out
    asio::dispatch(serial_, [self = shared_from_this(), t = std::move(t)] {
      assert(!self->in_curl_);  // curl may not be called back into from its callbacks
      self->drive([&] {
        if (t->easy() && self->multi_) {
          auto it = self->active_.find(t->easy());
          if (it != self->active_.end()) {
            curl_multi_remove_handle(self->multi_, t->easy());
            self->active_.erase(it);
          }
        }
        t->release_easy();
      });
    });
  }

  void resume(std::shared_ptr<Transfer> t) {
    if (closed())
      return;
    asio::post(serial_, [self = shared_from_this(), t = std::move(t)] {
      if (!self->multi_ || !t->easy())
        return;
      if (self->active_.count(t->easy()) == 0)
        return;
      self->drive([&] { t->resume(); });
    });
  }

  void shutdown() {
    if (!closed())
      asio::post(serial_, [self = shared_from_this()] { self->teardown(); });
  }

 private:
  friend class ClientRegistry;

  struct Socket {
    Socket(Serial& s, curl_socket_t f) : sd(s), fd(f) {}
    ~Socket() {
      if (sd.is_open())
        sd.release();
    }
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  // Serial side (or last owner, or the registry once the context's threads are gone): fails
  // every transfer and closes the pool. Afterwards the core queues nothing on the executor.
  void teardown() {
    if (!multi_)
      return;
    closed_.store(true, std::memory_order_release);
    auto active = std::move(active_);
    active_.clear();
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi_, easy);
      t->fail(kShutDown);
    }
    curl_multi_cleanup(multi_);  // closes pooled connections (socket callbacks run)
    multi_ = nullptr;
    for (auto& [fd, s] : sockets_) {
      s->closed = true;
      if (s->sd.is_open())
        s->sd.release();
    }
    sockets_.clear();
    timer_.reset();
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<ClientCore*>(userp);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets_.find(fd);
      if (it != self->sockets_.end()) {
        it->second->closed = true;
        if (it->second->sd.is_open())
          it->second->sd.release();  // aborts pending waits
        self->sockets_.erase(it);
      }
      return 0;
    }
    auto& s = self->sockets_[fd];
    if (!s) {
      s = std::make_shared<Socket>(self->serial_, fd);
      boost::system::error_code ec;
      s->sd.assign(fd, ec);
      if (ec) {
        self->sockets_.erase(fd);
        return -1;
      }
    }
    s->want = what;
    self->arm(s);
    return 0;
  }

  void arm(const std::shared_ptr<Socket>& s) {
    if (s->closed)
      return;
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this(), s](boost::system::error_code ec) {
                         s->reading = false;
                         if (ec || s->closed || !self->multi_)
                           return;
                         if (!(s->want & CURL_POLL_IN))
                           return;
                         self->act(s, CURL_CSELECT_IN);
                       });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this(), s](boost::system::error_code ec) {
                         s->writing = false;
                         if (ec || s->closed || !self->multi_)
                           return;
                         if (!(s->want & CURL_POLL_OUT))
                           return;
                         self->act(s, CURL_CSELECT_OUT);
                       });
    }
  }

  void act(const std::shared_ptr<Socket>& s, int flags) {
    drive([&] {
      int running = 0;
      curl_multi_socket_action(multi_, s->fd, flags, &running);
    });
    arm(s);
  }

#ifndef NDEBUG
  // Whether this thread runs the core's executor now (true when the kind of executor does
  // not tell).
  bool on_serial() const {
    if (auto* strand = serial_.target<asio::strand<asio::any_io_executor>>())
      return strand->running_in_this_thread();
    if (auto* loop = serial_.target<asio::io_context::executor_type>())
      return loop->running_in_this_thread();
    return true;
  }
#endif

  // Serial side: runs `f` (which calls into curl), then whatever curl asked to run at once
  // meanwhile (a timeout of 0 ms), then collects the finished transfers. Running the due
  // work here spares a round through the timer (and often a wake-up of another thread).
  template <class F>
  void drive(F&& f) {
    assert(on_serial());
    const bool outer = !in_curl_;
    in_curl_ = true;
    f();
    for (int round = 0;; ++round) {
      check_done();
      if (!due_now_ || !multi_ || !outer)
        break;
      if (round == kInlineRounds) {
        post_due();  // curl keeps asking: let other work run in between
        break;
      }
      due_now_ = false;
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (outer)
      in_curl_ = false;
  }

  void post_due() {
    if (due_posted_)
      return;
    due_posted_ = true;
    asio::post(serial_, [w = weak_from_this()] {
      auto self = w.lock();
      if (!self)
        return;
      self->due_posted_ = false;
      if (!self->multi_ || !self->due_now_)
        return;
      self->due_now_ = false;
      self->drive([&] {
        int running = 0;
        curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      });
    });
  }

  // curl's wish for a call after `timeout_ms` (-1: none). 0 ms runs when the current call
  // into curl returns (or right after this handler when called outside one); a later
  // deadline uses the timer, which is moved only when the deadline comes earlier (a wait
  // that fires early finds the later deadline and waits again).
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<ClientCore*>(userp);
    if (timeout_ms < 0) {
      self->deadline_.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      self->deadline_.reset();
      self->due_now_ = true;
      if (!self->in_curl_)
        self->post_due();
      return 0;
    }
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    self->deadline_ = at;
    if (!self->timer_waiting_ || at < self->timer_->expiry())
      self->arm_timer(at);
    return 0;
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    timer_->expires_at(at);  // a wait still pending completes as aborted and is ignored
    timer_waiting_ = true;
    const unsigned gen = ++timer_gen_;
    timer_->async_wait([w = weak_from_this(), gen](boost::system::error_code ec) {
      auto self = w.lock();
      if (!self || gen != self->timer_gen_)
        return;
      self->timer_waiting_ = false;
      if (ec || !self->multi_ || !self->deadline_)
        return;
      if (std::chrono::steady_clock::now() < *self->deadline_) {
        self->arm_timer(*self->deadline_);
        return;
      }
      self->deadline_.reset();
      self->drive([&] {
        int running = 0;
        curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      });
    });
  }

  void check_done() {
    if (!multi_)
      return;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE)
        continue;
      CURL* easy = m->easy_handle;
      CURLcode rc = m->data.result;
      auto it = active_.find(easy);
      if (it == active_.end())
        continue;
      auto t = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      t->finish(rc);
    }
  }

  static constexpr int kInlineRounds = 8;
  static constexpr std::size_t kSpareHandles = 8;

  Serial serial_;
  std::optional<asio::steady_timer> timer_;  // until the teardown
  ClientOptions options_;
  std::string no_proxy_;  // read from the environment when the client is built
  CURLM* multi_ = nullptr;
  std::atomic<bool> closed_{false};
  ClientRegistry* registry_ = nullptr;  // until the context's shutdown
  // Serial side only: curl's timer wishes.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timer_waiting_ = false;
  unsigned timer_gen_ = 0;
  bool due_now_ = false;     // curl asked for a call at once
  bool due_posted_ = false;  // a handler for it is queued
  bool in_curl_ = false;     // inside drive(): the due call follows there
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::mutex spare_mu_;
  std::vector<CURL*> spare_;
};

void ClientRegistry::enter(asio::execution_context& ctx, const std::shared_ptr<ClientCore>& core) {
  {
    // Creating one of each registers the services behind them (once per context).
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel(core->serial_);
    asio::posix::stream_descriptor descriptor(core->serial_);
  }
  auto& registry = asio::use_service<ClientRegistry>(ctx);
  std::lock_guard lk(registry.mu_);
  registry.cores_.emplace(core.get(), core);
  core->registry_ = &registry;
}

// The context's threads have ended (it is being destroyed): nothing runs concurrently.
void ClientRegistry::shutdown() {
  std::vector<std::shared_ptr<ClientCore>> live;
  {
    std::lock_guard lk(mu_);
    for (auto& [raw, weak] : cores_) {
      if (auto core = weak.lock()) {
        core->registry_ = nullptr;  // it may outlive the context, as a closed client
        live.push_back(std::move(core));
      }
    }
    cores_.clear();
  }
  for (auto& core : live)
    core->teardown();
}

// ---------------------------------------------------------------------------
Transfer::Transfer(std::shared_ptr<ClientCore> core, Request req, std::size_t limit)
    : core_(std::move(core)), req_(std::move(req)), limit_(limit), wake_(core_->serial(), 1) {}

Transfer::~Transfer() {
  release_easy();
}

void Transfer::release_easy(bool reusable) {
  if (easy_ && reusable)
    core_->give_back(easy_);
  else if (easy_)
    curl_easy_cleanup(easy_);
  easy_ = nullptr;
  if (own_tail_) {
    own_tail_->next = nullptr;  // the constant list stays
    curl_slist_free_all(slist_);
  }
  slist_ = nullptr;
  own_tail_ = nullptr;
}

// The caller's headers as given, then the removal of curl's own that the caller did not
// name; curl reads the list as long as the handle uses it. False when out of memory.
bool Transfer::build_header_list() {
  for (const auto& [name, value] : req_.headers) {
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    curl_slist* node = curl_slist_append(nullptr, line.c_str());
    if (!node)
      return false;
    (own_tail_ ? own_tail_->next : slist_) = node;
    own_tail_ = node;
  }
  curl_slist* removed = curl_defaults_removed(!find_header(req_.headers, "accept"),
                                              !find_header(req_.headers, "content-type"));
  (own_tail_ ? own_tail_->next : slist_) = removed;
  return true;
}

std::optional<FetchError> Transfer::setup(const ClientOptions& o, const std::string& no_proxy) {
  auto refuse = [](std::string m) { return FetchError{false, std::move(m)}; };
  if (!is_valid_header_name(req_.method))
    return refuse("the request method is not a token");
  for (const auto& [name, value] : req_.headers) {
    if (!is_valid_header_name(name))
      return refuse("a header name is not a token");
    if (!is_valid_header_value(value))
      return refuse("a header value contains a line break");
  }
  easy_ = core_->take_easy();
  if (!easy_)
    return refuse("could not create a curl handle");
  CURL* e = easy_;
  static const std::size_t ca_len = std::strlen(reraduz::build::kCaBundlePem);
  curl_blob ca{const_cast<char*>(reraduz::build::kCaBundlePem), ca_len, CURL_BLOB_NOCOPY};

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK)
      rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_URL, req_.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_NOPROXY, no_proxy.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.total_timeout)
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout->count()));
  if (o.idle_lifetime)
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_lifetime->count()));
  if (o.keepalive_idle) {
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive_idle->count()));
    set(CURLOPT_TCP_KEEPINTVL,
        static_cast<long>(o.keepalive_interval.value_or(*o.keepalive_idle).count()));
  }
  follow_ = o.follow_redirects;
  set(CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, 30L);
  // Trust exactly the compiled-in roots; never the system store.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  // curl copies the roots into every new connection's settings, even for plain HTTP, so a
  // transfer that cannot reach HTTPS (plain URL, no redirects) goes without them.
  if (follow_ || req_.url.rfind("http://", 0) != 0)
    set(CURLOPT_CAINFO_BLOB, &ca);

  // Method and body. The body is sent from req_.body, which lives as long as the handle.
  const std::string& m = req_.method;
  if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && req_.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (m != "POST")
      set(CURLOPT_CUSTOMREQUEST, m.c_str());
    if (m == "POST" || !req_.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
      set(CURLOPT_POSTFIELDS, req_.body.data());
    }
  }

  if (!build_header_list())
    return refuse("out of memory");
  set(CURLOPT_HTTPHEADER, slist_);
  if (rc != CURLE_OK)
    return refuse(curl_easy_strerror(rc));
  return std::nullopt;
}

size_t Transfer::on_header(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  if (t->head_published_)
    return len;  // trailers
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    const bool informational = code < 200;
    const bool redirect_followed =
        t->follow_ && code >= 300 && code < 400 && code != 304 && t->pending_location_;
    if (informational || redirect_followed) {
      t->pending_.clear();
      t->pending_location_ = false;
      return len;
    }
    t->publish_head(static_cast<int>(code));
    return len;
  }
  if (line.substr(0, 5) == "HTTP/") {
    t->pending_.clear();
    t->pending_location_ = false;
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->pending_.empty()) {
    auto& v = t->pending_.back().second;
    auto more = trim_ows(line);
    if (!more.empty()) {
      if (!v.empty())
        v += ' ';
      v += more;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_ows(line.substr(colon + 1));
  if (iequals(name, "location"))
    t->pending_location_ = true;
  t->pending_.emplace_back(std::string(name), std::string(value));
  return len;
}

void Transfer::publish_head(int status) {
  head_published_ = true;
  {
    std::lock_guard lk(mu_);
    head_ = ResponseHead{status, std::move(pending_)};
  }
  pending_.clear();
  notify();
}

size_t Transfer::on_write(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  if (!t->head_published_) {
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    t->publish_head(static_cast<int>(code));
  }
  if (len == 0)
    return 0;
  {
    std::lock_guard lk(t->mu_);
    if (t->queued_ >= t->limit_) {
      // The consumer is behind: curl keeps this data and hands it over again on resume.
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks_.emplace_back(buf, len);
    t->queued_ += len;
  }
  t->notify();
  return len;
}

void Transfer::resume() {
  {
    std::lock_guard lk(mu_);
    resume_posted_ = false;
    if (!paused_)
      return;
    paused_ = false;
  }
  if (easy_)
    curl_easy_pause(easy_, CURLPAUSE_CONT);
}

void Transfer::finish(CURLcode rc) {
  std::string message;
  if (rc != CURLE_OK)
    message = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
  long code = 0;
  if (rc == CURLE_OK && !head_published_ && easy_) {
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  }
  release_easy(rc == CURLE_OK);
  {
    std::lock_guard lk(mu_);
    if (rc == CURLE_OK) {
      if (!head_)
        head_ = ResponseHead{static_cast<int>(code), std::move(pending_)};
      finished_ = true;
    } else if (!error_) {
      error_ = FetchError{head_.has_value(), std::move(message)};
    }
  }
  notify();
}

void Transfer::fail(std::string message) {
  release_easy();
  {
    std::lock_guard lk(mu_);
    if (!finished_ && !error_)
      error_ = FetchError{head_.has_value(), std::move(message)};
  }
  notify();
}

void Transfer::cancel() {
  bool running;
  {
    std::lock_guard lk(mu_);
    chunks_.clear();
    queued_ = 0;
    if (error_)
      return;  // failed already: curl is done with it
    error_ = FetchError{head_.has_value(), kCancelled};
    running = !finished_;
  }
  if (running)
    core_->detach(shared_from_this());
}

FetchError Transfer::stop() {
  cancel();
  std::lock_guard lk(mu_);
  return *error_;
}

asio::awaitable<Result<ResponseHead, FetchError>> Transfer::wait_head() {
  for (;;) {
    if (stopped(co_await asio::this_coro::cancellation_state))
      co_return Err(stop());
    {
      std::lock_guard lk(mu_);
      if (head_)
        co_return *head_;
      if (error_)
        co_return Err(*error_);
    }
    auto [ec] = co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return Err(stop());
  }
}

std::optional<Result<std::optional<std::string>, FetchError>> Transfer::try_next() {
  bool post_resume = false;
  std::lock_guard lk(mu_);
  if (!chunks_.empty()) {
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    queued_ -= c.size();
    if (paused_ && !resume_posted_ && queued_ <= limit_ / 2) {
      resume_posted_ = true;
      post_resume = true;
    }
    if (post_resume)
      core_->resume(shared_from_this());
    return std::optional<std::string>(std::move(c));
  }
  if (error_)
    return Err(*error_);
  if (finished_)
    return std::optional<std::string>();
  return std::nullopt;
}

asio::awaitable<Result<std::optional<std::string>, FetchError>> Transfer::next_chunk() {
  for (;;) {
    if (stopped(co_await asio::this_coro::cancellation_state))
      co_return Err(stop());
    if (auto r = try_next())
      co_return std::move(*r);
    auto [ec] = co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return Err(stop());
  }
}

asio::awaitable<Result<std::string, FetchError>> Transfer::read_all() {
  std::string body;
  for (;;) {
    if (stopped(co_await asio::this_coro::cancellation_state))
      co_return Err(stop());
    while (auto r = try_next()) {
      if (!*r)
        co_return Err(std::move(r->error()));
      if (!r->value())
        co_return std::move(body);
      if (body.empty())
        body = std::move(*r->value());
      else
        body += *r->value();
    }
    auto [ec] = co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return Err(stop());
  }
}

// ---------------------------------------------------------------------------
Stream::Stream(std::shared_ptr<Transfer> t, ResponseHead head)
    : t_(std::move(t)), head_(std::move(head)) {}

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
  if (auto refused = t->setup(core->options(), core->no_proxy()))
    co_return Err(std::move(*refused));
  core->start(t);
  CancelOnExit guard{t};
  auto head = co_await t->wait_head();
  if (!head)
    co_return Err(std::move(head.error()));
  guard.armed = false;
  co_return std::make_unique<Stream>(std::move(t), std::move(head.value()));
}

}  // namespace

Result<std::shared_ptr<Client>, std::string> Client::create(asio::any_io_executor executor,
                                                            ClientOptions options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK)
    return Err(std::string(curl_easy_strerror(global)));
  if (options.stream_buffer_limit == 0)
    options.stream_buffer_limit = 1;
  auto core = std::make_shared<ClientCore>(executor, options);
  std::string error;
  if (!core->init(error))
    return Err(std::move(error));
  ClientRegistry::enter(
      asio::query(core->serial(), asio::execution::context_as<asio::execution_context&>), core);
  return std::make_shared<Client>(std::move(core), std::move(options));
}

Client::Client(std::shared_ptr<ClientCore> core, ClientOptions options)
    : core_(std::move(core)), options_(std::move(options)) {}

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
  co_return Response{stream->status(), stream->headers(), std::move(body.value())};
}

}  // namespace reraduz::http
