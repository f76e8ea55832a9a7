// Transfers in flight when their client or its runtime goes away: a runtime shut down or
// destroyed while callers wait for a head or for more of a body, and a client dropped
// while a coroutine awaits it. Nothing may crash, leak or keep the connection open.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>

#include "http/client.hpp"
#include "http/raw_peer.hpp"
#include "lib/runtime.hpp"

namespace reraduz::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RawPeer;

const char kHeadThenSilence[] =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
    "5\r\nhello\r\n";

// Where a caller waits when the end comes.
struct Stall {
  const char* what;
  const char* reply;
  bool head_received;
};
const Stall kStalls[] = {
    {"waiting for the head", "", false},
    {"waiting mid-body", kHeadThenSilence, true},
};

// A client as the proxy uses it (sharing the relay loop with its callers) or as commands
// use it (a strand of its own on the pool).
struct Placement {
  const char* what;
  bool relay;
};
const Placement kPlacements[] = {{"relay loop", true}, {"pool", false}};

std::shared_ptr<Client> client_on(Runtime& rt, const Placement& p) {
  ClientOptions o;
  o.serial_executor = p.relay;
  auto c = Client::create(p.relay ? rt.relay_executor() : rt.executor(), o);
  EXPECT_TRUE(c.ok());
  return c.value();
}

asio::any_io_executor callers_on(Runtime& rt, const Placement& p) {
  return p.relay ? rt.relay_executor() : asio::make_strand(rt.executor());
}

// Opens a stream from `url` and reads it to its end; the answer is what ended it. The
// caller keeps a reference to the client (as the proxy's connections do) or only what it
// awaits (`kept` empty).
asio::awaitable<std::optional<FetchError>> read_through(
    Client& client, [[maybe_unused]] std::shared_ptr<Client> kept, std::string url) {
  Request req{"GET", std::move(url), {}, ""};
  auto s = co_await client.open(std::move(req));
  if (!s)
    co_return s.error();
  for (;;) {
    auto c = co_await (*s)->next_chunk();
    if (!c)
      co_return c.error();
    if (!*c)
      co_return std::nullopt;
  }
}

// The program's own reference to the client goes before the runtime is shut down (while
// the loops still run) or after it, before the runtime is destroyed. (Like every I/O
// object, a client must not outlive its execution context.)
TEST(HttpTeardown, RuntimeEndsWithCallsInFlight) {
  for (bool drop_first : {false, true}) {
    for (bool caller_keeps_client : {true, false}) {
      for (const Placement& place : kPlacements) {
        for (const Stall& stall : kStalls) {
          SCOPED_TRACE(std::string(stall.what) + " on the " + place.what +
                       (drop_first ? ", client dropped first" : ", runtime shut down first") +
                       (caller_keeps_client ? ", held by the caller" : ""));
          RawPeer peer(stall.reply);
          {
            std::optional<Runtime> rt(std::in_place, 2);
            auto client = client_on(*rt, place);
            auto caller = asio::co_spawn(
                callers_on(*rt, place),
                read_through(*client, caller_keeps_client ? client : nullptr, peer.url()),
                asio::use_future);
            ASSERT_TRUE(peer.wait_for_heads(1, 5s));
            std::this_thread::sleep_for(50ms);  // the head (if any) reaches the caller
            if (drop_first)
              client.reset();
            rt->shutdown();
            client.reset();
            rt.reset();
            // The caller's coroutine went with the runtime, or ended first when its client did.
            try {
              EXPECT_TRUE(caller.get().has_value());
            } catch (const std::future_error&) {
            }
          }
          EXPECT_TRUE(peer.wait_all_closed(2s)) << "the upstream connection outlived the runtime";
        }
      }
    }
  }
}

TEST(HttpTeardown, DroppingTheClientEndsTheCallsAwaitingIt) {
  for (const Placement& place : kPlacements) {
    for (const Stall& stall : kStalls) {
      SCOPED_TRACE(std::string(stall.what) + " on the " + place.what);
      RawPeer peer(stall.reply);
      Runtime rt(2);
      auto client = client_on(rt, place);
      auto caller = asio::co_spawn(callers_on(rt, place),
                                   read_through(*client, nullptr, peer.url()), asio::use_future);
      ASSERT_TRUE(peer.wait_for_heads(1, 5s));
      std::this_thread::sleep_for(50ms);
      client.reset();
      ASSERT_EQ(caller.wait_for(2s), std::future_status::ready);
      auto ended = caller.get();
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(ended->head_received, stall.head_received);
      EXPECT_TRUE(peer.wait_all_closed(2s));
    }
  }
}

}  // namespace
}  // namespace reraduz::http
