// Which thread runs what: block_on is refused on the runtime's own threads, and a
// blocking call runs on the blocking pool, leaving the runtime's pool free.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "lib/blocking.hpp"
#include "lib/runtime.hpp"
#include "util/result.hpp"

namespace reraduz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> answer() {
  co_return 42;
}

#ifndef NDEBUG
// On its own threads block_on would wait for work that may need the very thread it
// blocks; with two pool threads it would get away with it, so only the check shows it.
TEST(RuntimeThreadsDeathTest, BlockOnIsRefusedOnTheRuntimesOwnThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<asio::any_io_executor(Runtime&)> executor;
  };
  const Case cases[] = {
      {"the pool", [](Runtime& rt) { return rt.executor(); }},
      {"the relay loop", [](Runtime& rt) { return rt.relay_executor(); }},
      {"the blocking pool", [](Runtime& rt) { return rt.blocking_executor(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          Runtime rt(2);
          std::promise<int> done;
          asio::post(c.executor(rt), [&] { done.set_value(rt.block_on(answer())); });
          std::fprintf(stderr, "block_on gave %d\n", done.get_future().get());
        },
        "block_on on one of the runtime's own threads");
  }
}
#endif

TEST(RuntimeThreads, BlockOnFromAnotherThreadGivesTheValue) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(answer()), 42);
  std::thread other([&] { EXPECT_EQ(rt.block_on(answer()), 42); });
  other.join();
}

// Two calls stuck on the blocking pool (as two credential prompts left open are) leave
// both pool threads to the rest; the calls' values come back to where they were awaited.
TEST(RuntimeThreads, StuckBlockingCallsLeaveThePoolFree) {
  Runtime rt(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  auto stuck = [&](int value) -> asio::awaitable<int> {
    const auto awaited_on = std::this_thread::get_id();
    std::thread::id ran_on;
    const auto wait = [&, value] {
      ran_on = std::this_thread::get_id();
      ++started;
      released.wait();
      return Result<int, std::string>(value);
    };
    Result<int, std::string> r = co_await run_blocking(rt.blocking_executor(), wait);
    EXPECT_NE(ran_on, awaited_on);
    EXPECT_NE(ran_on, std::this_thread::get_id());  // back on the pool
    co_return r.value();
  };
  // Whatever happens below, the calls end and the runtime with them before `stuck` goes.
  struct LetGo {
    std::promise<void>& release;
    Runtime& rt;
    ~LetGo() {
      try {
        release.set_value();
      } catch (const std::future_error&) {
      }
      rt.shutdown();
    }
  } let_go{release, rt};
  std::future<int> a = asio::co_spawn(rt.executor(), stuck(1), asio::use_future);
  std::future<int> b = asio::co_spawn(rt.executor(), stuck(2), asio::use_future);
  for (int i = 0; i < 1000 && started < 2; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started, 2);

  auto fired = std::make_shared<std::promise<void>>();
  asio::steady_timer timer(rt.executor(), 1ms);
  timer.async_wait([fired](boost::system::error_code) { fired->set_value(); });
  EXPECT_EQ(fired->get_future().wait_for(10s), std::future_status::ready);

  release.set_value();
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(a.get(), 1);
  EXPECT_EQ(b.get(), 2);
}

}  // namespace
}  // namespace reraduz
