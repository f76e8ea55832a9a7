#pragma once
// Blocking platform calls (the credential store, which may ask the user to unlock it;
// the registry's save, which syncs to disk under its lock; the fork and exec of the
// harness) run on a pool of their own, so that however long they take they never hold
// up the runtime's pool, where the harness's output is copied, processes are waited
// for and the windows' close runs.
//
//   const auto load = [&] { return load_credential(store, folder); };
//   auto loaded = co_await run_blocking(state.blocking_executor, load);
//
// The awaiting coroutine resumes on its own executor with the call's value. What the call
// refers to must outlive it; the awaiting frame does, since it waits. Name the callable
// before the co_await: with a lambda written inside the co_await expression, GCC 12 leaves
// the awaiting coroutine's frame undestroyed (a leak the sanitizer reports).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace reraduz {

// Runs `call` on `pool` and gives back its value; with an empty `pool` (a test's state
// without a runtime) it runs where the caller does.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool,
                                                              F call) {
  using T = std::invoke_result_t<F&>;
  if (!pool)
    co_return call();
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(
        pool,
        [&call]() -> boost::asio::awaitable<void> {
          call();
          co_return;
        },
        boost::asio::use_awaitable);
  } else {
    // co_spawn's completion wants a default-constructible value; Result has none.
    auto out = co_await boost::asio::co_spawn(
        pool, [&call]() -> boost::asio::awaitable<std::optional<T>> { co_return call(); },
        boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace reraduz
