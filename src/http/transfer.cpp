// One request in flight (see transfer.hpp): the curl options made from a Request, the
// response head and body as curl delivers them, and the consumer's waits.
#include "http/transfer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "http/core.hpp"
#include "reraduz_build.hpp"
#include "util/ascii.hpp"

namespace reraduz::http {

namespace asio = boost::asio;

namespace {

// Headers curl would add of its own that no caller asked for, each removed by naming it
// without a value: "Expect: 100-continue" (before a large body), "Accept: */*", and for a
// body "Content-Type: application/x-www-form-urlencoded". Constant lists, which a
// request's own headers are linked in front of: nothing is allocated for them per request.
curl_slist* curl_defaults_removed(bool accept, bool content_type) {
  // The strings are static, so the nodes may point at them for the whole process (curl_slist wants
  // non-const char*). Each of the four lists starts with the Expect removal and adds only the
  // removals the caller did not override. For example, a caller who gave Accept but not
  // Content-Type gets accept=false, content_type=true, hence `accepting`: "Expect:" then
  // "Content-Type:".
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

}  // namespace

Transfer::Transfer(std::shared_ptr<ClientCore> core, Request req, std::size_t limit)
    : core_(std::move(core)), req_(std::move(req)), limit_(limit), wake_(core_->serial(), 1) {}

Transfer::~Transfer() {
  release_easy();
}

// Only the nodes build_header_list appended are freed. The tail is cut from the constant list
// first, because curl_slist_free_all walks to the end and would otherwise reach the static nodes.
// With no own nodes, slist_ is either null or a constant list, and nothing is freed.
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
  // Each header is made into a one-node list and linked by hand after own_tail_, so the tail is
  // always known and the constant list can be attached behind it. An empty value is written as
  // "Name;", curl's form for sending a header with no value; "Name:" would remove the header
  // instead.
  for (const auto& [name, value] : req_.headers) {
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    curl_slist* node = curl_slist_append(nullptr, line.c_str());
    // Nodes linked before the failure stay reachable from slist_ and own_tail_, so release_easy
    // frees them.
    if (!node)
      return false;
    (own_tail_ ? own_tail_->next : slist_) = node;
    own_tail_ = node;
  }
  // A caller's own Accept or Content-Type drops the matching removal, so the caller's header is
  // the one sent.
  curl_slist* removed = curl_defaults_removed(!find_header(req_.headers, "accept"),
                                              !find_header(req_.headers, "content-type"));
  (own_tail_ ? own_tail_->next : slist_) = removed;
  return true;
}

// Sets options one after another until one fails; the first failure is kept.
class Transfer::Options {
 public:
  explicit Options(CURL* e) : e_(e) {}
  template <class V>
  void set(CURLoption opt, V value) {
    // Once one setopt fails, later sets are skipped, so result() reports the first failure;
    // setup() checks it once, after every group has been set.
    if (rc_ == CURLE_OK)
      rc_ = curl_easy_setopt(e_, opt, value);
  }
  CURLcode result() const { return rc_; }

 private:
  CURL* e_;
  CURLcode rc_ = CURLE_OK;
};

// Method and headers are checked before a handle is taken, so a refused request never uses one.
// The flag is false here; in finish() and fail() the same flag tells whether a head had arrived.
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
  // If a later step fails, the handle stays in easy_ and the destructor's release_easy cleans it
  // up, since it never ran.
  easy_ = core_->take_easy();
  if (!easy_)
    return refuse("could not create a curl handle");
  Options set(easy_);
  set_callbacks(set);
  set_connection(set, o, no_proxy);
  set_method_and_body(set);
  if (!build_header_list())
    return refuse("out of memory");
  // This comes after build_header_list because slist_ only gets its final head there; with no
  // caller headers, the head is the constant list itself.
  set.set(CURLOPT_HTTPHEADER, slist_);
  if (set.result() != CURLE_OK)
    return refuse(curl_easy_strerror(set.result()));
  return std::nullopt;
}

// The address, the protocols allowed, and curl's callbacks into this transfer.
void Transfer::set_callbacks(Options& set) {
  set.set(CURLOPT_URL, req_.url.c_str());
  // Stores this pointer in the handle, so code holding only the easy handle can get the Transfer
  // back through CURLINFO_PRIVATE.
  set.set(CURLOPT_PRIVATE, static_cast<void*>(this));
  // Stops curl from using signals (for example for resolver timeouts), which would act on the
  // whole multi-threaded process.
  set.set(CURLOPT_NOSIGNAL, 1L);
  // On failure curl writes a detailed message here; finish() prefers it to the generic
  // curl_easy_strerror text.
  set.set(CURLOPT_ERRORBUFFER, errbuf_);
  // Only http and https are allowed, for redirects too, so a Location header cannot lead the
  // transfer to another scheme.
  set.set(CURLOPT_PROTOCOLS_STR, "http,https");
  set.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set.set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set.set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set.set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set.set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  // The headers of a proxy's CONNECT reply are kept from on_header, so the head collected is the
  // origin's.
  set.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// Proxies, timeouts, keep-alive, redirects and the roots the connection trusts.
void Transfer::set_connection(Options& set, const ClientOptions& o, const std::string& no_proxy) {
  // The length is computed once. CURL_BLOB_NOCOPY lets curl point into the compiled-in bundle,
  // which lives as long as the program, instead of copying it.
  static const std::size_t ca_len = std::strlen(reraduz::build::kCaBundlePem);
  curl_blob ca{const_cast<char*>(reraduz::build::kCaBundlePem), ca_len, CURL_BLOB_NOCOPY};
  set.set(CURLOPT_NOPROXY, no_proxy.c_str());
  set.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.total_timeout)
    set.set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout->count()));
  if (o.idle_lifetime)
    set.set(CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_lifetime->count()));
  if (o.keepalive_idle) {
    set.set(CURLOPT_TCP_KEEPALIVE, 1L);
    set.set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepalive_idle->count()));
    // Without an explicit interval, probes repeat at the idle time: an idle time of 60 with no
    // interval sets both values to 60.
    set.set(CURLOPT_TCP_KEEPINTVL,
            static_cast<long>(o.keepalive_interval.value_or(*o.keepalive_idle).count()));
  }
  follow_ = o.follow_redirects;
  set.set(CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  set.set(CURLOPT_MAXREDIRS, 30L);
  // Trust exactly the compiled-in roots; never the system store.
  set.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  // curl copies the roots into every new connection's settings, even for plain HTTP, so a
  // transfer that cannot reach HTTPS (plain URL, no redirects) goes without them.
  if (follow_ || req_.url.rfind("http://", 0) != 0)
    set.set(CURLOPT_CAINFO_BLOB, &ca);
}

// The body is sent from req_.body, which lives as long as the handle.
void Transfer::set_method_and_body(Options& set) {
  // HEAD is sent without reading a body, and a plain GET is sent as such. Any other method (or a
  // GET with a body) is sent as a custom request string, except POST, which is curl's own. A body
  // is given with an explicit size, so zero bytes inside it count. A POST with an empty body still
  // sets size 0, so curl sends an empty body. For example, "PUT" with body "x" sets CUSTOMREQUEST
  // PUT and a 1-byte body, while "DELETE" with no body sets only CUSTOMREQUEST.
  const std::string& m = req_.method;
  if (m == "HEAD") {
    set.set(CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && req_.body.empty()) {
    set.set(CURLOPT_HTTPGET, 1L);
  } else {
    if (m != "POST")
      set.set(CURLOPT_CUSTOMREQUEST, m.c_str());
    if (m == "POST" || !req_.body.empty()) {
      set.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
      set.set(CURLOPT_POSTFIELDS, req_.body.data());
    }
  }
}

// curl calls this once per header line, including each response's status line and its blank ending
// line. Returning len tells curl the line was taken; any other value aborts the transfer. Once the
// head is published, later lines are trailers and are ignored.
size_t Transfer::on_header(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  if (t->head_published_)
    return len;  // trailers
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  // A blank line ends one header block. A 1xx block, or a redirect curl will follow (3xx except
  // 304, with a Location header), is dropped while the next block is read. Any other block becomes
  // the head. For example, a 301 without Location is published, because curl has nowhere to go.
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
  // Each status line starts a fresh block, so headers left from an earlier response never leak
  // into the next.
  if (line.substr(0, 5) == "HTTP/") {
    t->pending_.clear();
    t->pending_location_ = false;
    return len;
  }
  // A folded continuation line is joined to the previous value with one space: "X: a" followed by
  // "  b" gives "a b".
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

// head_published_ is touched only on the serial side, so it needs no lock. pending_ is cleared
// after the move because a moved-from vector's contents are unspecified, and finish() may read it
// later.
void Transfer::publish_head(int status) {
  head_published_ = true;
  {
    std::lock_guard lk(mu_);
    head_ = ResponseHead{status, std::move(pending_)};
  }
  pending_.clear();
  notify();
}

// If on_header has not published a head by the first call here, it is published now from the
// response code, so a consumer waiting for the head never sees body data first.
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
    // The check comes before adding, so the queue can exceed limit_ by one chunk. With a limit of
    // 64 KiB and 60 KiB queued, a 16 KiB chunk is accepted (76 KiB total) and the next one pauses.
    if (t->queued_ >= t->limit_) {
      // The consumer is behind: curl keeps this data and hands it over again on resume.
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // The data is copied out, since curl reuses buf after the call returns.
    t->chunks_.emplace_back(buf, len);
    t->queued_ += len;
  }
  t->notify();
  return len;
}

// Clearing resume_posted_ lets try_next post again. curl_easy_pause is called outside mu_ because
// curl may hand back the held data through on_write during the call, and on_write takes mu_. easy_
// may already be gone if the transfer ended after the resume was posted.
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

// The response code is read before release_easy, which drops easy_. Only a handle whose transfer
// ended with CURLE_OK goes back to the core for reuse. On success without a published head, one is
// built from the code and any pending headers. On failure, an earlier error (for example a cancel)
// is kept.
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

// The handle is always cleaned up, never reused. An end already recorded (finished or an earlier
// error) is kept.
void Transfer::fail(std::string message) {
  release_easy();
  {
    std::lock_guard lk(mu_);
    if (!finished_ && !error_)
      error_ = FetchError{head_.has_value(), std::move(message)};
  }
  notify();
}

// Buffered chunks are dropped, so later reads answer with the error and buffered() gives 0. A
// finished transfer is already out of curl and is not detached. Its finished_ stays true, but
// try_next checks error_ first, so the cancel error is what later reads get.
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

// After cancel(), error_ always holds a value: either the one cancel set or an earlier one.
FetchError Transfer::stop() {
  cancel();
  std::lock_guard lk(mu_);
  return *error_;
}

// wake_ holds at most one pending signal, so extra notifications are dropped. That loses nothing,
// because the state is checked again after every wake. head_ is checked before error_, so a head
// that arrived is still returned even if the transfer failed afterwards. An error on the channel
// itself also ends the wait by stopping the transfer.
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

// Answers in this order: the next buffered chunk, then the error, then the end (an empty
// optional), and otherwise nothing yet. A paused transfer is resumed only once the queue falls to
// half the limit. For example, with a 64 KiB limit, a transfer paused at 70 KiB is resumed at 32
// KiB or less. resume_posted_ keeps a second resume from being queued before the first one runs.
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

// Takes everything already available before waiting again. The first chunk is moved in rather than
// copied.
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

}  // namespace reraduz::http
