// Transfers ended early by the awaiting coroutine's cancellation: a `||` race or a bound
// cancellation signal, before the head and mid-body, on a client with a strand of its own
// and on one sharing a serial loop with its callers.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>

#include "http/client.hpp"
#include "http/raw_peer.hpp"
#include "lib/runtime.hpp"
#include "testsupport/test_gateway.hpp"

namespace reraduz::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RawPeer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using testsupport::TestGateway;

// A head and the first piece of a chunked body, then silence.
const char kHeadThenSilence[] =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
    "5\r\nhello\r\n";

using Answer = Result<std::string, FetchError>;
using Call = std::function<asio::awaitable<Answer>()>;

// What a call gave; default-constructible for use_future.
struct Outcome {
  bool completed = false;
  bool ok = false;
  FetchError error;
};

// The part of a case that runs before the cancellable call (an opened stream, a first
// chunk taken), and the call itself, which the peer leaves waiting.
struct Scenario {
  const char* what;
  const char* reply;
  bool head_received;
  bool request_in_call;  // the cancellable call sends the request (none was sent before it)
  std::function<asio::awaitable<Call>(Client&, std::string url, std::shared_ptr<Stream>&)> prepare;
};

asio::awaitable<Call> plain_open(Client& c, std::string url, std::shared_ptr<Stream>&) {
  co_return [&c, url]() -> asio::awaitable<Answer> {
    Request req{"GET", url, {}, ""};
    auto s = co_await c.open(std::move(req));
    if (!s)
      co_return Err(s.error());
    co_return std::string("opened");
  };
}

asio::awaitable<Call> plain_fetch(Client& c, std::string url, std::shared_ptr<Stream>&) {
  co_return [&c, url]() -> asio::awaitable<Answer> {
    Request req{"GET", url, {}, ""};
    auto r = co_await c.fetch(std::move(req));
    if (!r)
      co_return Err(r.error());
    co_return std::move(r->body);
  };
}

// Opens, takes the first chunk, and leaves next_chunk() or read_all() to be cancelled.
template <bool kReadAll>
asio::awaitable<Call> after_first_chunk(Client& c, std::string url, std::shared_ptr<Stream>& s) {
  Request req{"GET", url, {}, ""};
  auto opened = co_await c.open(std::move(req));
  EXPECT_TRUE(opened.ok());
  if (!opened)
    co_return Call();
  s = std::move(*opened);
  auto first = co_await s->next_chunk();
  EXPECT_TRUE(first.ok() && first.value() && *first.value() == "hello");
  co_return [&s]() -> asio::awaitable<Answer> {
    if constexpr (kReadAll) {
      co_return co_await s->read_all();
    } else {
      auto c = co_await s->next_chunk();
      if (!c)
        co_return Err(c.error());
      co_return c.value().value_or("end");
    }
  };
}

const Scenario kScenarios[] = {
    {"open before the head", "", false, true, plain_open},
    {"fetch before the head", "", false, true, plain_fetch},
    {"fetch mid-body", kHeadThenSilence, true, true, plain_fetch},
    {"next_chunk mid-body", kHeadThenSilence, true, false, after_first_chunk<false>},
    {"read_all mid-body", kHeadThenSilence, true, false, after_first_chunk<true>},
};

// Raced with a timer by `||`; a signal emitted while the call waits; or the caller was
// cancelled before the call (with throw_if_cancelled off, so that it may still call).
enum class How { Race, Signal, Before };

class HttpCancel : public ::testing::TestWithParam<bool> {
 protected:
  Runtime rt{2};

  // The client and the executor its callers run on.
  bool on_relay() const { return GetParam(); }
  std::shared_ptr<Client> make_client() {
    ClientOptions o;
    o.serial_executor = on_relay();
    auto c = Client::create(on_relay() ? rt.relay_executor() : rt.executor(), o);
    EXPECT_TRUE(c.ok());
    return c.value();
  }
  asio::any_io_executor caller_executor() {
    return on_relay() ? rt.relay_executor() : asio::make_strand(rt.executor());
  }

  // Prepares the scenario on the caller's executor, then runs its call until cancelled
  // as `how` says, and reports the call's answer.
  Outcome run(Client& client, const Scenario& sc, const std::string& url, How how) {
    auto ex = caller_executor();
    std::promise<void> ready;
    auto ready_f = ready.get_future();
    asio::cancellation_signal signal;
    auto body = [&]() -> asio::awaitable<Outcome> {
      co_await asio::this_coro::throw_if_cancelled(how != How::Before);
      std::shared_ptr<Stream> stream;
      Call call = co_await sc.prepare(client, url, stream);
      Outcome out;
      if (!call)
        co_return out;
      auto record = [&]() -> asio::awaitable<void> {
        auto r = co_await call();
        out.completed = true;
        out.ok = r.ok();
        if (!r)
          out.error = r.error();
      };
      ready.set_value();
      if (how == How::Before) {
        asio::steady_timer t(co_await asio::this_coro::executor, 30s);  // ended by the signal
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (how == How::Race) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        co_await (record() || t.async_wait(asio::use_awaitable));
      } else {
        co_await record();
      }
      co_return out;
    };
    auto done =
        asio::co_spawn(ex, body(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    if (ready_f.wait_for(5s) == std::future_status::ready && how != How::Race) {
      std::this_thread::sleep_for(100ms);
      asio::post(ex, [&] { signal.emit(asio::cancellation_type::terminal); });
    }
    // Cancelled after 100-200 ms; the answer follows promptly.
    if (done.wait_for(2s) != std::future_status::ready) {
      ADD_FAILURE() << "the cancelled call is still running";
      // It uses this frame: it has to end before the frame does.
      if (done.wait_for(60s) != std::future_status::ready)
        std::abort();
      return {};
    }
    return done.get();
  }

  // Runs `op` on the callers' executor.
  template <class T>
  T on_callers(asio::awaitable<T> op) {
    std::optional<T> out;
    auto store = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); };
    asio::co_spawn(caller_executor(), store(), asio::use_future).get();
    return std::move(*out);
  }
};

TEST_P(HttpCancel, CancelledCallsAnswerCancelledAndCloseTheUpstreamConnection) {
  auto gw = TestGateway::start(
      {}, [](const RecordedRequest&) { return ScriptedResponse::text(200, "fine"); });
  ASSERT_TRUE(gw.ok());
  auto client = make_client();
  for (How how : {How::Race, How::Signal, How::Before}) {
    for (const Scenario& sc : kScenarios) {
      const char* named[] = {", raced", ", signalled", ", cancelled before the call"};
      SCOPED_TRACE(std::string(sc.what) + named[static_cast<int>(how)]);
      // Cancelled before it could send anything, a call sends nothing.
      const bool nothing_sent = how == How::Before && sc.request_in_call;
      RawPeer peer(sc.reply);
      Outcome out = run(*client, sc, peer.url(), how);
      ASSERT_TRUE(out.completed) << "the cancelled call did not answer";
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.error.message, "cancelled");
      EXPECT_EQ(out.error.head_received, sc.head_received && !nothing_sent);
      EXPECT_TRUE(peer.wait_all_closed(2s)) << "the upstream connection stayed open";
      EXPECT_EQ(peer.heads().size(), nothing_sent ? 0u : 1u);

      // The client carries on.
      auto after = on_callers(client->fetch({"GET", (*gw)->base_url() + "/", {}, ""}));
      ASSERT_TRUE(after.ok()) << after.error().message;
      EXPECT_EQ(after->body, "fine");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Executors, HttpCancel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RelayLoop" : "OwnStrand"; });

}  // namespace
}  // namespace reraduz::http
