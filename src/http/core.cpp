// The curl multi/socket/timer core of the HTTP client (see core.hpp): curl's socket and
// timer wishes turned into Asio waits on the client's serial executor, and the finished
// transfers collected after every call into curl.
#include "http/core.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cassert>
#include <cstdlib>
#include <limits>

#include "http/transfer.hpp"
#include "util/ascii.hpp"

namespace reraduz::http {

namespace asio = boost::asio;

namespace {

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

}  // namespace

asio::execution_context::id ClientRegistry::id;

ClientCore::ClientCore(asio::any_io_executor ex, ClientOptions options)
    : serial_(options.serial_executor ? ex : asio::any_io_executor(asio::make_strand(ex))),
      options_(std::move(options)),
      no_proxy_(no_proxy_list()) {
  timer_.emplace(serial_);
}

ClientCore::~ClientCore() {
  teardown();
  if (registry_)
    registry_->leave(this);
  for (CURL* e : spare_)
    curl_easy_cleanup(e);
}

// buffers across a reset), or a new one. Any thread.
CURL* ClientCore::take_easy() {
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
void ClientCore::give_back(CURL* e) {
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

bool ClientCore::init(std::string& error) {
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

// Runs at once when the caller is already on the core's (serial) executor: consumers are
// always resumed through a posted completion, never from inside a call into curl.
void ClientCore::start(std::shared_ptr<Transfer> t) {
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
void ClientCore::detach(std::shared_ptr<Transfer> t) {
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

void ClientCore::resume(std::shared_ptr<Transfer> t) {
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

void ClientCore::shutdown() {
  if (!closed())
    asio::post(serial_, [self = shared_from_this()] { self->teardown(); });
}

// Serial side (or last owner, or the registry once the context's threads are gone): fails
// every transfer and closes the pool. Afterwards the core queues nothing on the executor.
void ClientCore::teardown() {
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

int ClientCore::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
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

void ClientCore::arm(const std::shared_ptr<Socket>& s) {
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

void ClientCore::act(const std::shared_ptr<Socket>& s, int flags) {
  drive([&] {
    int running = 0;
    curl_multi_socket_action(multi_, s->fd, flags, &running);
  });
  arm(s);
}

#ifndef NDEBUG
// Whether this thread runs the core's executor now (true when the kind of executor does
// not tell).
bool ClientCore::on_serial() const {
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
void ClientCore::drive(F&& f) {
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

void ClientCore::post_due() {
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
int ClientCore::on_timer(CURLM*, long timeout_ms, void* userp) {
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

void ClientCore::arm_timer(std::chrono::steady_clock::time_point at) {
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

void ClientCore::check_done() {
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

}  // namespace reraduz::http
