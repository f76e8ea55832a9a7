/*
 * Drives the HTTP Client against a scripted TestGateway that records each request it receives and
 * answers with a ScriptedResponse, so each test can compare what the caller asked for, what
 * reached the wire, and what came back. The fixture builds each client on the Runtime's executor.
 * It either blocks on one awaitable with run or leaves it running in the background with spawn,
 * which returns a future. The tests cover request framing and headers, state that must not leak
 * between reused transfers, refused and failed requests, and TLS trust and redirects. They also
 * cover streamed bodies with backpressure, and abandoning, cancelling or destroying a client
 * mid-transfer, alone and under concurrency. head_received on a FetchError tells failures before
 * the response head apart from failures after it.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <chrono>
#include <set>
#include <thread>

#include "lib/runtime.hpp"
#include "testsupport/test_gateway.hpp"

namespace reraduz::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::GatewayOptions;
using testsupport::Piece;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using testsupport::TestGateway;

class HttpClient : public ::testing::Test {
 protected:
  Runtime rt{2};

  std::shared_ptr<Client> make_client(ClientOptions o = {}) {
    auto c = Client::create(rt.executor(), o);
    EXPECT_TRUE(c.ok());
    return c.value();
  }

  // A gateway that fails to start records its error message as the test failure.
  std::unique_ptr<TestGateway> gateway(testsupport::Handler h, GatewayOptions o = {}) {
    auto g = TestGateway::start(o, std::move(h));
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error());
    return std::move(g.value());
  }

  // Blocks the test thread until the awaitable has finished on the runtime and hands back its
  // value.
  template <class T>
  T run(asio::awaitable<T> op) {
    return rt.block_on(std::move(op));
  }

  // The optional wrapper gives the future a default-constructible value type, which use_future
  // needs; callers dereference it once the future is ready.
  template <class T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> op) {
    auto wrapped = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(op);
    };
    return asio::co_spawn(rt.executor(), wrapped(std::move(op)), asio::use_future);
  }

  // Empty paths leave the certificate to the gateway; TrustsTheBuiltInRootsOnly shows the client
  // accepts that default.
  static GatewayOptions tls(std::string cert = "", std::string key = "") {
    GatewayOptions o;
    o.tls = true;
    o.cert_file = std::move(cert);
    o.key_file = std::move(key);
    return o;
  }

  Result<Response, FetchError> fetch(std::shared_ptr<Client> c, Request r) {
    return run(c->fetch(std::move(r)));
  }
};

// A deterministic body of n bytes.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST_F(HttpClient, SendsTheRequestAsGivenAndReadsTheWholeAnswer) {
  auto gw = gateway([](const RecordedRequest&) {
    ScriptedResponse r = ScriptedResponse::json(201, R"({"ok":true})");
    r.headers.emplace_back("x-twice", "one");
    r.headers.emplace_back("x-twice", "two");
    return r;
  });
  auto client = make_client();
  // 32 MiB: larger than the size at which curl would otherwise ask to "Expect: 100-continue".
  std::string big = pattern(32 * 1024 * 1024);
  // The gateway records the path and the query separately: "/v1/messages" and "beta=true".
  Request req{"POST",
              gw->base_url() + "/v1/messages?beta=true",
              {{"x-api-key", "k1"}, {"content-type", "application/json"}, {"x-empty", ""}},
              big};
  auto res = fetch(client, std::move(req));
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(find_header(res->headers, "Content-Type"), "application/json");
  // A header name repeated in the response comes back as two separate entries, not merged into
  // one.
  int twice = 0;
  for (auto& [n, v] : res->headers)
    twice += n == "x-twice";
  EXPECT_EQ(twice, 2);

  auto reqs = gw->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/messages");
  EXPECT_EQ(r.query, "beta=true");
  EXPECT_EQ(r.header("x-api-key"), "k1");
  // An empty header value is still sent, as an empty value rather than being dropped.
  EXPECT_EQ(r.header("x-empty"), "");
  EXPECT_FALSE(r.header("expect").has_value());
  EXPECT_EQ(r.header("content-length"), std::to_string(big.size()));
  // EXPECT_TRUE on == keeps a failure from printing both 32 MiB strings.
  EXPECT_TRUE(r.body == big);
}

TEST_F(HttpClient, TheGatewayReceivesOnlyTheHeadersTheCallerNamed) {
  // Besides the caller's own, only what HTTP needs to frame the request: no Accept, no
  // made-up Content-Type, no Expect, no Transfer-Encoding.
  auto gw = gateway([](const RecordedRequest&) { return ScriptedResponse::text(200, "ok"); });
  auto client = make_client();
  const std::string big = pattern(2 * 1024 * 1024);  // curl would "Expect: 100-continue"
  struct Case {
    const char* what;
    Request req;
    std::set<std::string> names;  // as received, lower-cased
  };
  // Host is among the expected names because HTTP/1.1 requires it, even though the caller never
  // supplies it.
  const Headers own = {{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}};
  auto with = [&](Headers extra) {
    Headers h = own;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  const std::set<std::string> own_names = {"host", "x-api-key", "anthropic-version"};
  auto plus = [&](std::set<std::string> extra) {
    extra.insert(own_names.begin(), own_names.end());
    return extra;
  };
  // Every POST and PUT gets a Content-Length, even with an empty body; GET and DELETE get none;
  // Content-Type appears only when the caller gave one.
  std::vector<Case> cases = {
      {"GET", {"GET", "", own, ""}, own_names},
      {"POST with a typed body",
       {"POST", "", with({{"content-type", "application/json"}}), "{}"},
       plus({"content-length", "content-type"})},
      {"POST with an untyped body", {"POST", "", own, "a=b"}, plus({"content-length"})},
      {"POST without a body", {"POST", "", own, ""}, plus({"content-length"})},
      {"POST of 2 MiB",
       {"POST", "", with({{"content-type", "application/json"}}), big},
       plus({"content-length", "content-type"})},
      {"PUT with a body", {"PUT", "", own, "x"}, plus({"content-length"})},
      {"DELETE", {"DELETE", "", own, ""}, own_names},
      {"the caller's own Accept",
       {"GET", "", with({{"accept", "text/event-stream"}}), ""},
       plus({"accept"})},
  };
  // All cases share one client and one gateway; clearing first makes reqs[0] this case's request.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    gw->clear_requests();
    c.req.url = gw->base_url() + "/v1/messages";
    const std::string body = c.req.body;
    auto res = fetch(client, c.req);
    ASSERT_TRUE(res.ok()) << res.error().message;
    auto reqs = gw->requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::set<std::string> names;
    // Names are lower-cased before insertion, so the same header sent twice in different cases is
    // still caught as a duplicate.
    for (const auto& [n, v] : reqs[0].headers) {
      std::string lower = n;
      for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(names.insert(lower).second) << "sent twice: " << n;
    }
    EXPECT_EQ(names, c.names);
    EXPECT_TRUE(reqs[0].body == body);
    // The length must match the body exactly: "{}" must give "2", and a POST without a body must
    // give "0".
    if (c.names.count("content-length")) {
      EXPECT_EQ(reqs[0].header("content-length"), std::to_string(body.size()));
    }
    if (auto accept = find_header(c.req.headers, "accept")) {
      EXPECT_EQ(reqs[0].header("accept"), std::string(*accept));
    }
  }
}

TEST_F(HttpClient, EachRequestOfOneClientCarriesOnlyItsOwnSettings) {
  // Finished transfers leave their curl handles for later ones: nothing of a request may
  // reach the next (method, body, headers, the HEAD's missing body).
  auto gw = gateway([](const RecordedRequest& r) {
    // A HEAD answer has no body, so the gateway answers it with an empty one.
    return ScriptedResponse::text(200, r.method == "HEAD" ? "" : "answer to " + r.method);
  });
  auto client = make_client();
  struct Step {
    std::string method;
    std::string body;
    Headers headers;
  };
  // The order is chosen so that leftovers would show: HEAD follows a POST with a body and a
  // header, GET follows HEAD, and the final GET has no headers and no body at all.
  const Step steps[] = {
      {"POST", "first body", {{"x-first", "1"}}},
      {"HEAD", "", {}},
      {"GET", "", {{"x-second", "2"}}},
      {"PUT", "third", {}},
      {"DELETE", "", {}},
      {"GET", "", {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method);
    auto res = fetch(client, Request{step.method, gw->base_url() + "/x", step.headers, step.body});
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->body, step.method == "HEAD" ? "" : "answer to " + step.method);
    const auto reqs = gw->requests();
    ASSERT_FALSE(reqs.empty());
    const RecordedRequest& seen = reqs.back();
    EXPECT_EQ(seen.method, step.method);
    EXPECT_EQ(seen.body, step.body);
    // x-first belongs only to the first step and x-second only to the third; every other step must
    // carry neither.
    for (const char* name : {"x-first", "x-second"}) {
      EXPECT_EQ(seen.header(name).has_value(), find_header(step.headers, name).has_value()) << name;
    }
  }
}

TEST_F(HttpClient, RefusedRequestsFailBeforeAnyHead) {
  auto gw = gateway([](const RecordedRequest&) { return ScriptedResponse::text(200, "hi"); });
  auto client = make_client();
  struct Case {
    const char* what;
    Request req;
  };
  std::vector<Case> cases = {
      {"line feed in a value", {"GET", gw->base_url() + "/", {{"x-api-key", "abc\ndef"}}, ""}},
      {"carriage return in a value", {"GET", gw->base_url() + "/", {{"x-a", "abc\r"}}, ""}},
      {"bad header name", {"GET", gw->base_url() + "/", {{"x a", "b"}}, ""}},
      {"bad method", {"GE T", gw->base_url() + "/", {}, ""}},
      {"not a URL", {"GET", "::nonsense", {}, ""}},
      {"unsupported scheme", {"GET", "file:///etc/passwd", {}, ""}},
  };
  for (auto& c : cases) {
    auto res = fetch(client, c.req);
    ASSERT_FALSE(res.ok()) << c.what;
    EXPECT_FALSE(res.error().head_received) << c.what;
  }
  // Each refusal happens in the client, so nothing at all reached the gateway.
  EXPECT_EQ(gw->request_count(), 0u);
}

TEST_F(HttpClient, NoAnswerAndNoConnectionFailBeforeAnyHead) {
  auto silent = gateway([](const RecordedRequest&) {
    ScriptedResponse r;
    r.never_answer = true;
    return r;
  });
  ClientOptions o;
  // Without this bound the fetch to a gateway that never answers would not end.
  o.total_timeout = 300ms;
  auto client = make_client(o);
  auto res = fetch(client, {"GET", silent->base_url() + "/", {}, ""});
  ASSERT_FALSE(res.ok());
  EXPECT_FALSE(res.error().head_received);

  // A port nobody listens on.
  std::uint16_t closed_port;
  {
    // The gateway stops when this block ends, which leaves its port with no listener.
    auto g = gateway([](const RecordedRequest&) { return ScriptedResponse{}; });
    closed_port = g->port();
  }
  res = fetch(client, {"GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, ""});
  ASSERT_FALSE(res.ok());
  EXPECT_FALSE(res.error().head_received);
}

TEST_F(HttpClient, BodyCutShortFailsAfterTheHead) {
  auto gw = gateway([](const RecordedRequest& r) {
    ScriptedResponse s = ScriptedResponse::text(200, std::string(100000, 'x'));
    // The gateway sends the head and then cuts the body short; "/chunked" first delivers one piece
    // of a chunked body.
    s.abort_body = true;
    if (r.path == "/chunked")
      s.pieces = {{0ms, "data: one\n\n"}};
    return s;
  });
  auto client = make_client();
  for (const char* path : {"/plain", "/chunked"}) {
    auto res = fetch(client, {"GET", gw->base_url() + path, {}, ""});
    ASSERT_FALSE(res.ok()) << path;
    EXPECT_TRUE(res.error().head_received) << path;
  }
}

TEST_F(HttpClient, TrustsTheBuiltInRootsOnly) {
  auto trusted =
      gateway([](const RecordedRequest&) { return ScriptedResponse::text(200, "ok"); }, tls());
  const std::string dir = testsupport::test_ca_dir();
  auto untrusted = gateway([](const RecordedRequest&) { return ScriptedResponse::text(200, "ok"); },
                           tls(dir + "/untrusted.pem", dir + "/untrusted.key"));
  auto client = make_client();
  auto ok =
      fetch(client, {"GET", "https://localhost:" + std::to_string(trusted->port()) + "/", {}, ""});
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->body, "ok");
  auto bad = fetch(client,
                   {"GET", "https://localhost:" + std::to_string(untrusted->port()) + "/", {}, ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().head_received);
  // The certificate is rejected during the handshake, before any request is sent.
  EXPECT_EQ(untrusted->request_count(), 0u);
}

TEST_F(HttpClient, FollowsRedirectsAndReportsTheFinalAnswer) {
  std::string base;
  auto gw = gateway([&base](const RecordedRequest& r) {
    if (r.path == "/old") {
      ScriptedResponse s = ScriptedResponse::text(302, "moved");
      s.headers.emplace_back("location", "/new");
      s.headers.emplace_back("x-from", "old");
      return s;
    }
    return ScriptedResponse::text(200, "new place");
  });
  auto client = make_client();
  auto res = fetch(client, {"GET", gw->base_url() + "/old", {}, ""});
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "new place");
  // Only the final answer's headers are reported; "x-from" came with the 302 and is gone.
  EXPECT_FALSE(find_header(res->headers, "x-from").has_value());
  // One request to "/old" and one to "/new".
  EXPECT_EQ(gw->request_count(), 2u);

  ClientOptions no_follow;
  no_follow.follow_redirects = false;
  // With following off, the 302 itself comes back, body and all, as a successful answer.
  auto res2 = fetch(make_client(no_follow), {"GET", gw->base_url() + "/old", {}, ""});
  ASSERT_TRUE(res2.ok());
  EXPECT_EQ(res2->status, 302);
  EXPECT_EQ(res2->body, "moved");
}

TEST_F(HttpClient, StreamDeliversChunksBeforeTheServerFinishes) {
  auto gw = gateway([](const RecordedRequest&) {
    ScriptedResponse s;
    s.headers = {{"content-type", "text/event-stream"}};
    // The long pause before the third piece is what lets the test see that the earlier chunks were
    // delivered early.
    s.pieces = {{0ms, "event: a\n\n"}, {50ms, "event: b\n\n"}, {700ms, "event: c\n\n"}};
    return s;
  });
  auto client = make_client();
  auto out =
      run([&]() -> asio::awaitable<
                    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>>> {
        std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> got;
        // (GCC 12 mishandles braced temporaries inside co_await expressions: name them.)
        Request req{"GET", gw->base_url() + "/sse", {}, ""};
        auto s = co_await client->open(std::move(req));
        EXPECT_TRUE(s.ok());
        if (!s)
          co_return got;
        EXPECT_EQ((*s)->status(), 200);
        EXPECT_EQ(find_header((*s)->headers(), "content-type"), "text/event-stream");
        for (;;) {
          auto c = co_await (*s)->next_chunk();
          EXPECT_TRUE(c.ok());
          // An error or a null chunk (the end of the body) stops the loop; each chunk is
          // timestamped as it is handed over.
          if (!c || !*c)
            break;
          got.emplace_back(std::move(**c), std::chrono::steady_clock::now());
        }
        // After the end, the end again.
        auto again = co_await (*s)->next_chunk();
        EXPECT_TRUE(again.ok() && !again.value());
        co_return got;
      }());
  std::string all;
  for (auto& [c, t] : out)
    all += c;
  EXPECT_EQ(all, "event: a\n\nevent: b\n\nevent: c\n\n");
  // Pieces may arrive merged into fewer chunks, so only two are required: "a" and "b" may come
  // together while "c" is still held back.
  ASSERT_GE(out.size(), 2u);
  // The first events were handed over while the last one was still being held back.
  EXPECT_GE(out.back().second - out.front().second, 500ms);
}

TEST_F(HttpClient, SlowConsumerPausesTheTransferAndGetsEveryByte) {
  const std::size_t total = 48 * 1024 * 1024;
  const std::string body = pattern(total);
  auto gw = gateway([&body](const RecordedRequest&) {
    ScriptedResponse s;
    for (std::size_t off = 0; off < body.size(); off += 1024 * 1024)
      s.pieces.push_back({0ms, body.substr(off, 1024 * 1024)});
    return s;
  });
  ClientOptions o;
  o.stream_buffer_limit = 256 * 1024;
  auto client = make_client(o);
  auto ok = run([&]() -> asio::awaitable<bool> {
    Request req{"GET", gw->base_url() + "/big", {}, ""};
    auto s = co_await client->open(std::move(req));
    if (!s)
      co_return false;
    std::string got;
    std::size_t max_buffered = 0;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0;; ++i) {
      // Every 64th chunk waits 20 ms first, letting the buffer fill towards the limit.
      if (i % 64 == 0) {  // now and then the consumer falls behind
        t.expires_after(20ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      // The buffered size is sampled before each take, when it is at its largest.
      max_buffered = std::max(max_buffered, (*s)->buffered_bytes());
      auto c = co_await (*s)->next_chunk();
      if (!c)
        co_return false;
      if (!*c)
        break;
      got += **c;
    }
    // Bounded by the limit plus at most one write of curl's (16 KiB).
    EXPECT_LE(max_buffered, o.stream_buffer_limit + 16 * 1024);
    // At least 128 KiB must have piled up, or the pause was never exercised.
    EXPECT_GE(max_buffered, o.stream_buffer_limit / 2);  // it did fall behind
    co_return got == body;
  }());
  EXPECT_TRUE(ok);
}

TEST_F(HttpClient, AbandoningAStreamMidBodyIsClean) {
  auto gw = gateway([](const RecordedRequest& r) {
    if (r.path == "/after")
      return ScriptedResponse::text(200, "still fine");
    ScriptedResponse s;
    for (int i = 0; i < 200; ++i)
      s.pieces.push_back({20ms, "data: tick\n\n"});
    return s;
  });
  auto client = make_client();
  // Three rounds check that abandoned streams do not get in the way of later ones on the same
  // client.
  for (int round = 0; round < 3; ++round) {
    auto first = run([&]() -> asio::awaitable<std::string> {
      Request req{"GET", gw->base_url() + "/long", {}, ""};
      auto s = co_await client->open(std::move(req));
      if (!s)
        co_return "open failed";
      auto c = co_await (*s)->next_chunk();
      // The chunk's text is returned only when the call succeeded and did not report the end.
      co_return c&&* c ? **c : "no chunk";
      // the stream goes out of scope here, mid-body
    }());
    EXPECT_EQ(first, "data: tick\n\n");
  }
  auto after = fetch(client, {"GET", gw->base_url() + "/after", {}, ""});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->body, "still fine");
  // The abandoned connections were closed rather than kept streaming.
  for (int i = 0; i < 100 && gw->open_connections() > 1; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(gw->open_connections(), 1u);
}

TEST_F(HttpClient, CancelledAwaitAndDestroyedClientEndTransfers) {
  auto gw = gateway([](const RecordedRequest&) {
    ScriptedResponse r;
    r.never_answer = true;
    return r;
  });
  auto client = make_client();
  using namespace asio::experimental::awaitable_operators;
  auto winner = run([&]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    Request req{"GET", gw->base_url() + "/", {}, ""};
    // The race yields a variant; index 1 means the timer won and the fetch was cancelled.
    auto r = co_await (client->fetch(std::move(req)) || t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(winner, 1);

  // The client goes away while a request waits for its answer.
  auto pending = spawn(client->fetch({"GET", gw->base_url() + "/", {}, ""}));
  // The cancelled fetch above also reached the gateway, so a second request means the pending one
  // is now waiting.
  ASSERT_TRUE(gw->wait_for_requests(2, 5s));
  client.reset();
  // Destroying the client must still complete the pending call, with an error from before any
  // head.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto res = *pending.get();
  ASSERT_FALSE(res.ok());
  EXPECT_FALSE(res.error().head_received);
}

TEST_F(HttpClient, ManyConcurrentRequestsShareOneClient) {
  GatewayOptions two_threads;
  two_threads.threads = 2;
  auto gw = gateway(
      [](const RecordedRequest& r) {
        ScriptedResponse s = ScriptedResponse::text(200, r.path);
        // The 30 ms delay keeps the 40 requests in flight at the same time.
        s.delay = 30ms;
        return s;
      },
      two_threads);
  // A capped pool still carries every concurrent request; it only keeps fewer
  // connections once they are idle.
  const std::optional<std::size_t> pools[] = {std::nullopt, 1};
  for (auto pool : pools) {
    ClientOptions o;
    o.max_connections = pool;
    auto client = make_client(o);
    std::vector<std::future<std::optional<Result<Response, FetchError>>>> fs;
    // Each request has its own path, which the gateway echoes back, so every answer can be matched
    // to its request.
    for (int i = 0; i < 40; ++i) {
      Request req{"GET", gw->base_url() + "/n" + std::to_string(i), {}, ""};
      fs.push_back(spawn(client->fetch(std::move(req))));
    }
    for (int i = 0; i < 40; ++i) {
      auto r = *fs[i].get();
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->body, "/n" + std::to_string(i));
    }
    if (pool) {
      auto deadline = std::chrono::steady_clock::now() + 5s;
      // Polls for up to 5 s while connections beyond the cap close once they go idle.
      while (gw->open_connections() > *pool && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      EXPECT_LE(gw->open_connections(), *pool) << "idle connections beyond the pool stay open";
    }
  }
}

}  // namespace
}  // namespace reraduz::http
