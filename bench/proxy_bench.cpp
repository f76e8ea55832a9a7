// The proxy under load, against a local stand-in upstream, with Debian's nginx as the
// reference reverse proxy.
//   bench_proxy <bench_proxy_server> <nginx binary or "-"> [latency] [sse] [upload] [abuse]
//               [cancel]
// Starts the upstream in this process, the proxy (and nginx) as child processes, and prints
// one line of results per measurement.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy_body.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Awaited operations given this token return a tuple whose first element is the error code, so
// failures can be checked inline instead of being thrown as exceptions.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The same token is passed to the proxy on its command line and sent as x-api-key in every request
// built below.
const std::string kToken(64, 'b');

// Nanoseconds on the steady clock. The upstream stamps events with it and the clients subtract
// from it. Both run in this process, so the two readings share one clock.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Nearest rank on index p·(n−1), rounded. For 5000 samples, p = 0.99 gives 0.99·4999 + 0.5 =
// 4949.51, so index 4949. p = 1.0 gives the maximum. An empty vector yields 0 rather than an index
// into nothing.
double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ---------------------------------------------------------------------------------------
// The stand-in upstream: a small JSON answer, or with "x-events" a server-sent event stream
// whose events carry the time they were written, or with "x-hold" a call it never finishes
// ("head": no answer at all; "stream": a head and one event), held until the proxy closes
// the connection.

// The held calls, by their "x-call" name: when each arrived and when its connection closed.
struct HeldCalls {
  // Guards both maps and the open count. The upstream thread writes them and the measuring
  // coroutines read them.
  std::mutex mu;
  std::map<std::string, std::int64_t> arrived;
  std::map<std::string, std::int64_t> closed;
  // The number of held calls whose connection has not yet closed. It is incremented on arrival and
  // decremented on close.
  int open = 0;

  // Looks up a call's timestamp under the lock and returns nullopt if it is not recorded yet.
  // Callers poll it until a value appears.
  std::optional<std::int64_t> when(std::map<std::string, std::int64_t>& m, const std::string& k) {
    std::lock_guard lock(mu);
    auto it = m.find(k);
    return it == m.end() ? std::nullopt : std::optional(it->second);
  }
};

// An HTTP server on a loopback port chosen by the system. It has its own io_context driven by one
// thread of its own, so it answers while the measuring code blocks.
class Upstream {
 public:
  HeldCalls held;

  // The acceptor is bound before the accept loop is spawned and before the thread starts running
  // the context.
  Upstream() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the context abandons any sessions still pending. Joining then waits for the thread to
  // leave run().
  ~Upstream() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Each accepted socket gets its own detached session coroutine. Any accept error ends the loop.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kNoThrow);
      if (ec)
        co_return;
      // Nagle is disabled so the small event chunks are not held back waiting to coalesce.
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, session(std::move(s)), asio::detached);
    }
  }

  // Serves requests one after another on a keep-alive connection. The buffer outlives each request
  // so bytes already read past one request stay for the next.
  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser is needed per request. The 64 MiB body limit lets the 32 MiB upload
      // through.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
      if (ec)
        co_return;
      auto& req = parser.get();
      // A held call takes over the connection, and the session ends once the call's connection
      // closes.
      if (const auto hold = req["x-hold"]; !hold.empty()) {
        co_await hold_call(stream, std::string(req["x-call"]), hold == "stream");
        co_return;
      }
      // The event count and interval come from headers. A missing or non-numeric value reads as 0.
      if (const auto events = req["x-events"]; !events.empty()) {
        const int count = std::atoi(std::string(events).c_str());
        const int interval = std::atoi(std::string(req["x-interval-ms"]).c_str());
        // Only the chunked head is sent through the serializer. The events and the last chunk are
        // then written by hand as chunks.
        bhttp::response<bhttp::empty_body> res{bhttp::status::ok, 11};
        res.set(bhttp::field::content_type, "text/event-stream");
        res.chunked(true);
        bhttp::response_serializer<bhttp::empty_body> sr{res};
        if (std::get<0>(co_await bhttp::async_write_header(stream, sr, kNoThrow)))
          co_return;
        asio::steady_timer timer(io_);
        // Each event is written one interval after the previous one. Its "t" field is the write
        // time, which the client subtracts from its read time.
        for (int i = 0; i < count; ++i) {
          timer.expires_after(std::chrono::milliseconds(interval));
          co_await timer.async_wait(kNoThrow);
          const std::string ev = "event: content_block_delta\ndata: {\"i\":" + std::to_string(i) +
                                 ",\"t\":" + std::to_string(now_ns()) + "}\n\n";
          if (std::get<0>(co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(ev)),
                                                     kNoThrow)))
            co_return;
        }
        if (std::get<0>(co_await asio::async_write(stream, bhttp::make_chunk_last(), kNoThrow)))
          co_return;
        // After the final chunk the connection stays open for the next request.
        continue;
      }
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.set(bhttp::field::content_type, "application/json");
      res.body() =
          R"({"id":"msg_bench","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}]})";
      // Keep-alive mirrors the request, so a Connection: close request gets its connection closed
      // after the answer.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      if (std::get<0>(co_await bhttp::async_write(stream, res, kNoThrow)))
        co_return;
    }
  }

  // Records the arrival time and, when streaming, sends the head and a single event. It then reads
  // until the peer closes. Write errors are not checked, because the read loop ends on the same
  // broken connection.
  asio::awaitable<void> hold_call(beast::tcp_stream& stream, std::string call, bool streaming) {
    {
      std::lock_guard lock(held.mu);
      held.arrived[call] = now_ns();
      ++held.open;
    }
    if (streaming) {
      bhttp::response<bhttp::empty_body> res{bhttp::status::ok, 11};
      res.set(bhttp::field::content_type, "text/event-stream");
      res.chunked(true);
      bhttp::response_serializer<bhttp::empty_body> sr{res};
      co_await bhttp::async_write_header(stream, sr, kNoThrow);
      const std::string ev = "event: message_start\ndata: {}\n\n";
      co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(ev)), kNoThrow);
    }
    // Whatever the proxy sends is discarded. The loop exists only to notice the close as a read
    // error.
    char sink[512];
    for (;;) {
      auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(sink), kNoThrow);
      if (ec)
        break;
    }
    // The close time is recorded only after the read fails, which is what leaving_call waits for.
    std::lock_guard lock(held.mu);
    held.closed[call] = now_ns();
    --held.open;
  }

  // Declared before acceptor_ so it is constructed first, because the acceptor's initializer uses
  // it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// Child processes and their memory

struct Child {
  // Stays −1 for a Child that was never spawned. main relies on this to tell whether nginx ran.
  pid_t pid = -1;
  int in = -1;   // its standard input (closing it stops the proxy server)
  int out = -1;  // its standard output
};

// Forks and execs args[0] as a path (execv does no PATH search). With quiet set, the child's
// stdout and stderr go to /dev/null. Otherwise its stdout goes into the pipe and its stderr is
// inherited.
Child spawn(const std::vector<std::string>& args, bool quiet) {
  int in[2], out[2];
  // Close-on-exec, so that a later child (nginx) does not hold this one's input open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    std::abort();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    // dup2 clears close-on-exec on descriptor 0, so the child keeps its input across exec while
    // the original pipe ends close.
    dup2(in[0], 0);
    if (quiet) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
    } else {
      dup2(out[1], 1);
    }
    // The child drops the pipe ends it does not use.
    close(in[1]);
    close(out[0]);
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // On success this never returns.
    execv(argv[0], argv.data());
    // _exit rather than exit, so a failed exec does not run the parent's atexit handlers or flush
    // its copied stdio buffers.
    _exit(127);
  }
  // The parent closes the child's ends. Reading out then sees end of file once the child exits,
  // and closing in gives the child end of file on its input.
  close(in[0]);
  close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

// Open file descriptors of a process (its sockets among them).
long open_fds(pid_t pid) {
  // Counts entries under /proc/<pid>/fd. Any error, such as the process being gone, stops the
  // count and returns what was seen, possibly 0.
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// VmRSS or VmHWM of a process, in KiB.
long status_kib(pid_t pid, const char* field) {
  // Finds the status line that begins with the field name. The number after the colon is parsed,
  // and atol skips the padding, so "VmRSS:   1234 kB" gives 1234. An absent field gives −1.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0)
      return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return -1;
}

// Samples a process's resident size until stopped; the largest value seen.
class RssSampler {
 public:
  // Polls the resident size every 2 ms on a thread of its own. Only that thread writes peak_, so
  // load-then-store is enough to keep the maximum.
  explicit RssSampler(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), status_kib(pid_, "VmRSS:"));
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // Must be called once before the sampler is destroyed, because destroying a joinable std::thread
  // terminates the program.
  long stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// Binds port 0, reads the port the system chose, and releases it when the acceptor is destroyed.
// The port is then free for nginx but not reserved.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// ---------------------------------------------------------------------------------------
// A blocking keep-alive client

class SyncClient {
 public:
  // The connect throws on failure. main's nginx readiness probe relies on that.
  explicit SyncClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket_.set_option(tcp::no_delay(true));
  }
  // Round trip in microseconds, or a negative value on failure.
  double roundtrip(const bhttp::request<bhttp::string_body>& req, unsigned* status = nullptr) {
    const auto t0 = Clock::now();
    boost::system::error_code ec;
    bhttp::write(socket_, req, ec);
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    if (!ec)
      bhttp::read(socket_, buffer_, p, ec);
    const auto t1 = Clock::now();
    if (ec)
      return -1;
    if (status)
      *status = p.get().result_int();
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// prepare_payload sets Content-Length from the body. Callers that replace the body call it again.
bhttp::request<bhttp::string_body> small_post() {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/v1/messages", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::content_type, "application/json");
  req.set("x-api-key", kToken);
  req.set("anthropic-version", "2023-06-01");
  req.body() =
      R"({"model":"claude-x","max_tokens":16,"messages":[{"role":"user","content":"Say ok."}]})";
  req.prepare_payload();
  return req;
}

// A bodiless GET, used here to check that the proxy is alive or to warm it up.
bhttp::request<bhttp::string_body> models_get() {
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/v1/models", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.set("x-api-key", kToken);
  return req;
}

// ---------------------------------------------------------------------------------------
// Measurements

void latency(std::uint16_t upstream, std::uint16_t proxy, std::uint16_t nginx) {
  struct Target {
    const char* name;
    std::uint16_t port;
    std::vector<double> samples;
  };
  // The order matters: index 0 is the direct baseline, 1 the proxy, and 2 nginx when present.
  std::vector<Target> targets = {{"direct", upstream, {}}, {"proxy", proxy, {}}};
  if (nginx)
    targets.push_back({"nginx", nginx, {}});
  std::vector<std::unique_ptr<SyncClient>> clients;
  for (auto& t : targets)
    clients.push_back(std::make_unique<SyncClient>(t.port));
  const auto req = small_post();
  // 500 untimed requests per target. Their results and failures are ignored.
  for (std::size_t i = 0; i < targets.size(); ++i)  // warm up (connections, pools, caches)
    for (int k = 0; k < 500; ++k)
      clients[i]->roundtrip(req);
  // The targets take turns in each round, so drift in the machine's load affects all of them
  // alike. That gives 20·250 = 5000 samples each.
  for (int round = 0; round < 20; ++round) {  // 20 rounds of 250 requests per target
    for (std::size_t i = 0; i < targets.size(); ++i) {
      for (int k = 0; k < 250; ++k) {
        unsigned status = 0;
        const double us = clients[i]->roundtrip(req, &status);
        // A single failure abandons the whole section without printing any summary.
        if (us < 0 || status != 200) {
          std::printf("latency: %s failed (status %u)\n", targets[i].name, status);
          return;
        }
        targets[i].samples.push_back(us);
      }
    }
  }
  // "Added" is a target's median minus the direct median, so direct's own added value is 0.
  const double direct = percentile(targets[0].samples, 0.5);
  const double proxy_med = percentile(targets[1].samples, 0.5);
  std::printf("latency small POST, %zu requests each, keep-alive, interleaved rounds:\n",
              targets[0].samples.size());
  for (auto& t : targets) {
    std::printf("  %-7s median %7.1f us  p99 %7.1f us  added median %6.1f us\n", t.name,
                percentile(t.samples, 0.5), percentile(t.samples, 0.99),
                percentile(t.samples, 0.5) - direct);
  }
  if (nginx) {
    const double nginx_added = percentile(targets[2].samples, 0.5) - direct;
    std::printf("  proxy added / nginx added = %.2f (goal <= 2)\n",
                (proxy_med - direct) / nginx_added);
  }
}

// Shared by every stream coroutine. All of them run on one single-threaded io_context, so no lock
// is needed.
struct StreamStats {
  std::vector<double> latencies_us;
  int streams_ok = 0;
  int events = 0;
};

// Waits delay before connecting so the streams start staggered. It then parses the chunked body
// incrementally and records per-event latency.
asio::awaitable<void> one_stream(std::uint16_t port, int events, int interval_ms,
                                 std::chrono::microseconds delay, StreamStats& stats) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wait(ex, delay);
  co_await wait.async_wait(kNoThrow);
  beast::tcp_stream stream(ex);
  if (std::get<0>(co_await stream.async_connect(
          tcp::endpoint(asio::ip::address_v4::loopback(), port), kNoThrow)))
    co_return;
  stream.socket().set_option(tcp::no_delay(true));
  bhttp::request<bhttp::string_body> req = small_post();
  req.set("x-events", std::to_string(events));
  req.set("x-interval-ms", std::to_string(interval_ms));
  req.body() = R"({"model":"claude-x","max_tokens":16,"stream":true,"messages":[]})";
  req.prepare_payload();
  if (std::get<0>(co_await bhttp::async_write(stream, req, kNoThrow)))
    co_return;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(boost::none);
  if (std::get<0>(co_await bhttp::async_read_header(stream, buffer, p, kNoThrow)))
    co_return;
  // The offset just past the last complete event, so across reads each event is parsed once.
  std::size_t scanned = 0;
  while (!p.is_done()) {
    if (std::get<0>(co_await bhttp::async_read_some(stream, buffer, p, kNoThrow)))
      co_return;
    // Taken once per read, so all events arriving in the same read share one arrival time.
    const std::int64_t now = now_ns();
    std::string& body = p.get().body();
    for (;;) {
      // An event ends at "\n\n". The "t" search starts at scanned and must land before end, so the
      // value belongs to this event.
      const std::size_t end = body.find("\n\n", scanned);
      if (end == std::string::npos)
        break;
      const std::size_t t = body.find("\"t\":", scanned);
      if (t != std::string::npos && t < end) {
        // The offset of 4 skips the `"t":` text, and the nanosecond difference is divided down to
        // microseconds.
        stats.latencies_us.push_back(static_cast<double>(now - std::atoll(body.c_str() + t + 4)) /
                                     1e3);
        ++stats.events;
      }
      scanned = end + 2;
    }
  }
  // Counted only once the parser reached the last chunk.
  ++stats.streams_ok;
}

void sse(std::uint16_t upstream, std::uint16_t proxy, pid_t proxy_pid) {
  // Each stream lasts about 100·20 ms = 2 s. The last stream starts 99·197 µs ≈ 19.5 ms after the
  // first.
  constexpr int kStreams = 100, kEvents = 100, kIntervalMs = 20;
  // The direct run also samples the proxy's RSS, but the figure is printed only for the proxy run.
  for (auto [name, port] : {std::pair{"direct", upstream}, std::pair{"proxy", proxy}}) {
    asio::io_context io;
    StreamStats stats;
    const long before = status_kib(proxy_pid, "VmRSS:");
    RssSampler sampler(proxy_pid);
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          io, one_stream(port, kEvents, kIntervalMs, std::chrono::microseconds(i * 197), stats),
          asio::detached);
    }
    // Returns when every stream coroutine has finished or given up.
    io.run();
    const long peak = sampler.stop();
    std::printf(
        "sse %-6s %d streams x %d events every %d ms: %d/%d streams complete, %d events, "
        "latency median %.0f us p99 %.0f us max %.0f us",
        name, kStreams, kEvents, kIntervalMs, stats.streams_ok, kStreams, stats.events,
        percentile(stats.latencies_us, 0.5), percentile(stats.latencies_us, 0.99),
        percentile(stats.latencies_us, 1.0));
    if (std::string(name) == "proxy") {
      std::printf("; proxy RSS before %ld KiB, peak %ld KiB (goal < 65536)", before, peak);
    }
    std::printf("\n");
  }
}

void upload(std::uint16_t proxy, pid_t proxy_pid) {
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  // The size of the body with no padding is subtracted from 32 MiB before requesting the padded
  // body, and the result is cut to at most 32 MiB.
  const std::size_t rest = reraduz::bench::messages_body(3400, 0).size();
  std::string body = reraduz::bench::messages_body(3400, kSize - rest);
  body.resize(std::min(body.size(), kSize));
  bhttp::request<bhttp::string_body> req = small_post();
  req.body() = std::move(body);
  req.prepare_payload();
  SyncClient client(proxy);
  // Opens the connection and wakes the proxy before the RSS baseline is read.
  client.roundtrip(models_get());
  const long before = status_kib(proxy_pid, "VmRSS:");
  std::vector<double> times;
  long peak = 0;
  for (int i = 0; i < 3; ++i) {
    RssSampler sampler(proxy_pid);
    unsigned status = 0;
    // The microsecond result is converted to milliseconds.
    times.push_back(client.roundtrip(req, &status) / 1e3);
    peak = std::max(peak, sampler.stop());
    if (status != 200)
      std::printf("upload: status %u\n", status);
  }
  // Gives the proxy half a second to release memory before the after reading.
  std::this_thread::sleep_for(500ms);
  // The ratio is extra KiB·1024 over body bytes. For example, +65536 KiB on a 33554432-byte body
  // gives 2.00x.
  std::printf(
      "upload of a %zu-byte JSON body (3 times): median %.1f ms; proxy RSS before %ld KiB, "
      "peak %ld KiB (+%ld KiB = %.2fx the body; goal < 4x), after %ld KiB, VmHWM %ld KiB\n",
      req.body().size(), percentile(times, 0.5), before, peak, peak - before,
      static_cast<double>(peak - before) * 1024.0 / static_cast<double>(req.body().size()),
      status_kib(proxy_pid, "VmRSS:"), status_kib(proxy_pid, "VmHWM:"));
}

// Connects, writes `payload` (in pieces `every` apart when given), and reads until the
// connection closes or `limit` passes; the status line of whatever answer came.
asio::awaitable<void> abuser(std::uint16_t port, std::string payload, std::size_t piece,
                             std::chrono::milliseconds every, std::chrono::seconds limit,
                             std::map<std::string, int>& outcomes) {
  // The expiry is one deadline for the whole exchange, covering connect, every write and every
  // read. Running out yields beast::error::timeout.
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(limit);
  if (std::get<0>(co_await stream.async_connect(
          tcp::endpoint(asio::ip::address_v4::loopback(), port), kNoThrow))) {
    ++outcomes["connect failed"];
    co_return;
  }
  bool write_failed = false;
  // A piece of 1 MiB sends most payloads in a single write. A small piece with a nonzero every
  // trickles them.
  for (std::size_t at = 0; at < payload.size(); at += piece) {
    const std::size_t n = std::min(piece, payload.size() - at);
    if (std::get<0>(
            co_await asio::async_write(stream, asio::buffer(payload.data() + at, n), kNoThrow))) {
      write_failed = true;
      break;
    }
    if (every.count() > 0) {
      asio::steady_timer t(ex, every);
      co_await t.async_wait(kNoThrow);
    }
  }
  std::string got;
  char buf[4096];
  bool timed_out = false;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kNoThrow);
    // Bytes are appended before checking ec, so data delivered together with an error is kept.
    got.append(buf, n);
    if (ec) {
      timed_out = ec == beast::error::timeout;
      break;
    }
  }
  // Precedence of outcomes: nothing received before the deadline, then the first line received,
  // then a failed write, then a plain close.
  if (timed_out && got.empty()) {
    ++outcomes["no answer within the limit"];
  } else if (!got.empty()) {
    // Without a CRLF, find returns npos and the whole reply becomes the key.
    ++outcomes[got.substr(0, got.find("\r\n"))];
  } else if (write_failed) {
    ++outcomes["closed while writing"];
  } else {
    ++outcomes["closed without answer"];
  }
}

void print_outcomes(const char* what, const std::map<std::string, int>& outcomes) {
  std::printf("  %s:", what);
  for (const auto& [k, v] : outcomes)
    std::printf(" [%s] x%d", k.c_str(), v);
  std::printf("\n");
}

// Serializes the request as raw HTTP text so the abusers can send it byte by byte.
std::string request_text(const bhttp::request<bhttp::string_body>& req) {
  std::ostringstream os;
  os << req;
  return os.str();
}

void abuse(std::uint16_t proxy, pid_t proxy_pid) {
  // Opens a fresh connection each time. A failure leaves status 0 and time −1.
  auto alive = [&] {
    SyncClient c(proxy);
    unsigned status = 0;
    const double us = c.roundtrip(models_get(), &status);
    return std::pair{status, us};
  };
  const long before = status_kib(proxy_pid, "VmRSS:");
  // One sampler spans all four abuse tests, so the printed peak is their maximum.
  RssSampler sampler(proxy_pid);
  std::printf("abuse (proxy RSS before %ld KiB):\n", before);
  {
    asio::io_context io;
    std::map<std::string, int> outcomes;
    auto get = models_get();
    // Connection: close makes the proxy end each connection after answering, which ends the
    // abuser's read loop.
    get.keep_alive(false);
    const auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i)
      asio::co_spawn(io, abuser(proxy, request_text(get), 1 << 20, 0ms, 30s, outcomes),
                     asio::detached);
    io.run();
    std::printf("  1000 connections at once, one request each: %.0f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    print_outcomes("answers", outcomes);
  }
  {
    asio::io_context io;
    std::map<std::string, int> outcomes;
    // The header never ends with a blank line. It is 28 + 9 + 10·13 + 30·14 = 587 bytes, sent as
    // 74 pieces, or about 7.4 s of writing. Unless the proxy closes first, the 12 s deadline ends
    // the connection.
    std::string slow = "POST /v1/messages HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 40; ++i)
      slow += "x-slow-" + std::to_string(i) + ": y\r\n";
    for (int i = 0; i < 300; ++i)
      asio::co_spawn(io, abuser(proxy, slow, 8, 100ms, 12s, outcomes), asio::detached);
    std::vector<double> during;
    // A second thread makes blocking normal requests while the slow clients hold connections.
    // during is read only after the join.
    std::thread normal([&] {
      std::this_thread::sleep_for(500ms);
      for (int i = 0; i < 50; ++i) {
        auto [status, us] = alive();
        if (status == 200)
          during.push_back(us);
        std::this_thread::sleep_for(50ms);
      }
    });
    io.run();
    normal.join();
    std::printf(
        "  300 slow clients trickling a header 8 bytes every 100 ms for ~12 s; meanwhile "
        "%zu/50 normal requests answered, median %.0f us\n",
        during.size(), percentile(during, 0.5));
    print_outcomes("slow clients", outcomes);
  }
  {
    asio::io_context io;
    std::map<std::string, int> outcomes;
    const std::vector<std::string> bad = {
        "GARBAGE\r\n\r\n",
        "GET /v1/models HTTP/9.9\r\nHost: x\r\n\r\n",
        "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
        "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: "
        "6\r\n\r\nhello!",
        "POST /v1/messages HTTP/1.1\r\nHost: x\r\nx-api-key: " + kToken +
            "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
        "POST /v1/messages HTTP/1.1\r\nHost: x\r\nx-api-key: " + kToken +
            "\r\nContent-Length: 100\r\n\r\nshort",
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(300, '\x00'),
        "GET /v1/models HTTP/1.1\r\nHost: x\r\nBad Header Name: y\r\n\r\n",
        "GET /v1/models HTTP/1.1\nHost: x\n\n",
        std::string(5000, '\n'),
    };
    // Each of the 10 payloads is sent on 20 connections, 200 in all.
    for (const auto& payload : bad)
      for (int i = 0; i < 20; ++i)
        asio::co_spawn(io, abuser(proxy, payload, 1 << 20, 0ms, 5s, outcomes), asio::detached);
    io.run();
    print_outcomes("200 malformed requests (10 kinds)", outcomes);
  }
  {
    asio::io_context io;
    std::map<std::string, int> outcomes;
    // The two payloads are written in 64 KiB pieces, 50 connections each.
    const std::string big =
        "GET /v1/models HTTP/1.1\r\nHost: x\r\nx-big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
    std::string many = "GET /v1/models HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 5000; ++i)
      many += "x-h" + std::to_string(i) + ": v\r\n";
    many += "\r\n";
    for (int i = 0; i < 50; ++i) {
      asio::co_spawn(io, abuser(proxy, big, 1 << 16, 0ms, 10s, outcomes), asio::detached);
      asio::co_spawn(io, abuser(proxy, many, 1 << 16, 0ms, 10s, outcomes), asio::detached);
    }
    io.run();
    print_outcomes("100 oversized headers (1 MiB value, 5000 fields)", outcomes);
  }
  const long peak = sampler.stop();
  // Three seconds let the proxy settle before the final liveness check and RSS reading.
  std::this_thread::sleep_for(3s);
  auto [status, us] = alive();
  std::printf(
      "  afterwards: a normal request gets %u in %.0f us; proxy RSS peak %ld KiB, now %ld KiB "
      "(before %ld KiB)\n",
      status, us, peak, status_kib(proxy_pid, "VmRSS:"), before);
}

// One call whose caller leaves: before the head (once the upstream holds the call) or
// mid-stream (once the first event is in). The time from the caller's close to the upstream
// seeing its connection closed, in ms, or a negative value when that took over 5 s.
asio::awaitable<double> leaving_call(std::uint16_t port, int id, bool mid_stream, HeldCalls& held) {
  // Returns −2 when the call could not start and −1 when the upstream saw no close within the
  // wait.
  auto ex = co_await asio::this_coro::executor;
  const std::string call = std::to_string(id);
  beast::tcp_stream stream(ex);
  if (std::get<0>(co_await stream.async_connect(
          tcp::endpoint(asio::ip::address_v4::loopback(), port), kNoThrow)))
    co_return -2;
  auto req = small_post();
  req.set("x-hold", mid_stream ? "stream" : "head");
  req.set("x-call", call);
  if (std::get<0>(co_await bhttp::async_write(stream, req, kNoThrow)))
    co_return -2;
  asio::steady_timer tick(ex);
  // Polls the map roughly every millisecond, 5000 times, so it gives up after at least 5 s. The
  // upstream thread writes the map and when() reads it under the mutex.
  auto wait_for = [&](std::map<std::string, std::int64_t>& m) -> asio::awaitable<std::int64_t> {
    for (int i = 0; i < 5000; ++i) {
      if (auto t = held.when(m, call))
        co_return *t;
      tick.expires_after(1ms);
      co_await tick.async_wait(kNoThrow);
    }
    co_return -1;
  };
  // Mid-stream waits for a complete event in the body. Before-the-head waits for the upstream to
  // record arrival, because no bytes will come.
  if (mid_stream) {
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> p;
    if (std::get<0>(co_await bhttp::async_read_header(stream, buffer, p, kNoThrow)))
      co_return -2;
    while (p.get().body().find("\n\n") == std::string::npos)
      if (std::get<0>(co_await bhttp::async_read_some(stream, buffer, p, kNoThrow)))
        co_return -2;
  } else if (co_await wait_for(held.arrived) < 0) {
    co_return -2;
  }
  // The leave time is taken before the close. The result is closed − left in milliseconds.
  const std::int64_t left = now_ns();
  stream.close();
  const std::int64_t closed = co_await wait_for(held.closed);
  co_return closed < 0 ? -1 : static_cast<double>(closed - left) / 1e6;
}

void cancel(Upstream& upstream, std::uint16_t proxy, pid_t proxy_pid) {
  constexpr int kCalls = 1000, kAtOnce = 100;
  // A warm-up request and a 200 ms pause come before the descriptor baseline is taken.
  SyncClient(proxy).roundtrip(models_get());
  std::this_thread::sleep_for(200ms);
  const long fds_before = open_fds(proxy_pid);
  const long before = status_kib(proxy_pid, "VmRSS:");
  RssSampler sampler(proxy_pid);
  std::vector<double> head_ms, stream_ms;
  int slow = 0, failed = 0;
  const auto t0 = Clock::now();
  // 10 waves of 100 concurrent calls, each wave on its own io_context, which run() drains before
  // the next wave starts.
  for (int wave = 0; wave < kCalls / kAtOnce; ++wave) {
    asio::io_context io;
    for (int i = 0; i < kAtOnce; ++i) {
      const int id = wave * kAtOnce + i;
      // Odd ids leave mid-stream and even ids before the head, 500 each.
      const bool mid_stream = id % 2 == 1;
      asio::co_spawn(io, leaving_call(proxy, id, mid_stream, upstream.held),
                     [&, mid_stream](std::exception_ptr, double ms) {
                       if (ms >= 0)
                         (mid_stream ? stream_ms : head_ms).push_back(ms);
                       else if (ms == -1)
                         ++slow;
                       else
                         ++failed;
                     });
    }
    io.run();
  }
  const double total_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const long peak = sampler.stop();
  // A second of grace before reading still_open and the descriptor count.
  std::this_thread::sleep_for(1s);
  std::vector<double> all = head_ms;
  all.insert(all.end(), stream_ms.begin(), stream_ms.end());
  int still_open = 0;
  {
    std::lock_guard lock(upstream.held.mu);
    still_open = upstream.held.open;
  }
  std::printf(
      "cancel: %d callers leaving, %d at a time (half before the head, half mid-stream), "
      "%.1f s: upstream connection closed after median %.2f ms, p99 %.2f ms, max %.2f ms "
      "(goal < 100 ms); before the head median %.2f ms p99 %.2f ms, mid-stream median %.2f ms "
      "p99 %.2f ms; %d not closed within 5 s, %d calls failed to start\n",
      kCalls, kAtOnce, total_s, percentile(all, 0.5), percentile(all, 0.99), percentile(all, 1.0),
      percentile(head_ms, 0.5), percentile(head_ms, 0.99), percentile(stream_ms, 0.5),
      percentile(stream_ms, 0.99), slow, failed);
  std::printf(
      "  afterwards: held upstream connections still open %d (goal 0); proxy descriptors %ld, "
      "before %ld; proxy RSS before %ld KiB, peak %ld KiB, after %ld KiB\n",
      still_open, open_fds(proxy_pid), fds_before, before, peak, status_kib(proxy_pid, "VmRSS:"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <bench_proxy_server> <nginx|-> [latency] [sse] [upload] [abuse] "
                 "[cancel]\n",
                 argv[0]);
    return 2;
  }
  // Writes to sockets the peer has closed then return errors instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  // Section names come from the arguments after the nginx one. Unknown names are ignored, and no
  // names means all sections.
  std::set<std::string> sections(argv + 3, argv + argc);
  if (sections.empty())
    sections = {"latency", "sse", "upload", "abuse", "cancel"};

  // The upstream must be listening first, because the proxy is given its base URL.
  Upstream upstream;
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
  Child proxy = spawn({argv[1], base, kToken}, false);
  char line[64] = {};
  // A single read is expected to hold the proxy's "port N" line. No output, or text that does not
  // match, ends the run with 1.
  const ssize_t n = read(proxy.out, line, sizeof line - 1);
  unsigned port = 0;
  if (n <= 0 || std::sscanf(line, "port %u", &port) != 1) {
    std::fprintf(stderr, "the proxy did not start\n");
    return 1;
  }

  std::uint16_t nginx_port = 0;
  Child nginx;
  std::string nginx_dir;
  // "-" skips nginx, leaving nginx_port 0, which latency takes to mean no nginx target.
  if (std::string(argv[2]) != "-") {
    char tmpl[] = "/tmp/bench-nginx-XXXXXX";
    nginx_dir = mkdtemp(tmpl);
    nginx_port = free_port();
    // One worker. A keep-alive pool of 32 to the upstream. Buffering is off in both directions so
    // streams and uploads pass through. All temp paths are inside the directory, and bodies up to
    // 64 MiB are allowed.
    std::ofstream(nginx_dir + "/nginx.conf")
        << "daemon off; master_process on; worker_processes 1; pid " << nginx_dir
        << "/nginx.pid; error_log " << nginx_dir << "/error.log;\n"
        << "events { worker_connections 4096; }\n"
        << "http { access_log off; keepalive_requests 1000000; keepalive_timeout 300s; "
           "client_body_temp_path "
        << nginx_dir << "/b; proxy_temp_path " << nginx_dir << "/p; fastcgi_temp_path " << nginx_dir
        << "/f; uwsgi_temp_path " << nginx_dir << "/u; scgi_temp_path " << nginx_dir << "/s;\n"
        << "  upstream up { server 127.0.0.1:" << upstream.port()
        << "; keepalive 32; keepalive_requests 1000000; }\n"
        << "  server { listen 127.0.0.1:" << nginx_port << ";\n"
        << "    location / { proxy_pass http://up; proxy_http_version 1.1; "
           "proxy_set_header Connection \"\"; proxy_buffering off; proxy_request_buffering off; "
           "client_max_body_size 64m; } } }\n";
    nginx = spawn({argv[2], "-p", nginx_dir, "-c", nginx_dir + "/nginx.conf"}, true);
    // Up to 200 tries 10 ms apart, about 2 s. Each connect throws until nginx listens. If it never
    // does, the run continues without a message.
    for (int i = 0; i < 200; ++i) {
      try {
        SyncClient probe(nginx_port);
        break;
      } catch (...) {
        std::this_thread::sleep_for(10ms);
      }
    }
  }

  // The temporary string's c_str stays valid until the end of this full expression.
  std::printf("proxy pid %d on port %u (RSS %ld KiB idle); upstream on port %u%s\n", proxy.pid,
              port, status_kib(proxy.pid, "VmRSS:"), upstream.port(),
              nginx_port ? (", nginx on port " + std::to_string(nginx_port)).c_str() : "");
  // Flushing after each section makes its lines appear as soon as it finishes, even when stdout is
  // a pipe.
  std::fflush(stdout);
  if (sections.count("latency"))
    latency(upstream.port(), static_cast<std::uint16_t>(port), nginx_port);
  std::fflush(stdout);
  if (sections.count("sse"))
    sse(upstream.port(), static_cast<std::uint16_t>(port), proxy.pid);
  std::fflush(stdout);
  if (sections.count("upload"))
    upload(static_cast<std::uint16_t>(port), proxy.pid);
  std::fflush(stdout);
  if (sections.count("abuse"))
    abuse(static_cast<std::uint16_t>(port), proxy.pid);
  std::fflush(stdout);
  if (sections.count("cancel"))
    cancel(upstream, static_cast<std::uint16_t>(port), proxy.pid);
  std::fflush(stdout);

  close(proxy.in);
  int st = 0;
  // Blocks until the proxy exits after losing its input.
  waitpid(proxy.pid, &st, 0);
  if (nginx.pid > 0) {
    // nginx is stopped by signal and reaped, then its directory is removed through the shell.
    kill(nginx.pid, SIGTERM);
    waitpid(nginx.pid, &st, 0);
    std::system(("rm -rf " + nginx_dir).c_str());
  }
  return 0;
}
