// The Asio runtime: what block_on hands back, and the runtime's end (work still pending
// on its loops is destroyed with it, in an order that lets pool work reach the relay loop
// on its way out).
#include "lib/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace reraduz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<Result<int, std::string>> answer(bool good) {
  if (good)
    co_return 42;
  co_return Err(std::string("no"));
}

TEST(Runtime, BlockOnGivesBackValuesWithoutADefaultConstructor) {
  Runtime rt(1);
  auto good = rt.block_on(answer(true));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 42);
  auto bad = rt.block_on(answer(false));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no");
}

// Like a session's proxy handle: letting go of it tells the relay loop.
struct TellsTheRelayLoop {
  asio::any_io_executor relay;
  std::atomic<int>* told;
  TellsTheRelayLoop(asio::any_io_executor r, std::atomic<int>* t) : relay(std::move(r)), told(t) {}
  TellsTheRelayLoop(TellsTheRelayLoop&& o) noexcept : relay(std::move(o.relay)), told(o.told) {
    o.told = nullptr;
  }
  ~TellsTheRelayLoop() {
    if (told) {
      ++*told;
      asio::post(relay, [] {});
    }
  }
};

// Holds `handle` until its loop stops running it.
asio::awaitable<void> hold(TellsTheRelayLoop handle) {
  asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(Runtime, PoolWorkLetsGoOfRelayHandlesWhenTheRuntimeEnds) {
  for (bool shut_down_first : {false, true}) {
    SCOPED_TRACE(shut_down_first ? "shut down, then destroyed" : "destroyed");
    std::atomic<int> told{0};
    {
      std::optional<Runtime> rt(std::in_place, 2);
      for (int i = 0; i < 4; ++i) {
        asio::co_spawn(rt->executor(), hold(TellsTheRelayLoop(rt->relay_executor(), &told)),
                       asio::detached);
      }
      // And one queued, never run.
      asio::post(rt->executor(),
                 [h = std::make_shared<TellsTheRelayLoop>(rt->relay_executor(), &told)] {});
      std::this_thread::sleep_for(20ms);
      if (shut_down_first)
        rt->shutdown();
      rt.reset();
    }
    EXPECT_EQ(told.load(), 5);
  }
}

}  // namespace
}  // namespace reraduz
