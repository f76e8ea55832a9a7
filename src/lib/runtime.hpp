#pragma once
// The application's asynchronous runtime: one io_context served by a small pool of
// threads, where commands, process waits and network calls run, a relay loop of its
// own with one thread for the local proxy, and a pool for blocking platform calls (see
// lib/blocking.hpp). On one thread a forwarded call's steps follow each other without
// waking another thread, and nothing the commands do (a credential store that takes its
// time) can hold up a call in flight or the pool's other work.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cassert>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace reraduz {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  // The relay loop (one thread).
  boost::asio::any_io_executor relay_executor() { return relay_ctx_.get_executor(); }
  // The pool for blocking platform calls, for run_blocking (AppState.blocking_executor).
  boost::asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

  // True on a thread of the runtime's own while it runs the runtime's work.
  bool on_own_thread();

  // Runs an awaitable to completion from synchronous code, blocking the caller. Refused
  // (an assertion) on the runtime's own threads: there it would wait for work that may
  // need the very thread it blocks.
  template <class T>
  T block_on(boost::asio::awaitable<T> op) {
    assert(!on_own_thread() && "block_on on one of the runtime's own threads");
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(ctx_, std::move(op), boost::asio::use_future).get();
    } else {
      // use_future wants a default-constructible value; Result has none.
      std::optional<T> out;
      boost::asio::co_spawn(ctx_, store(std::move(op), out), boost::asio::use_future).get();
      return std::move(*out);
    }
  }

  // Stops the loops and the blocking pool and joins their threads (a blocking call still
  // running is waited for); handlers and coroutines still pending stay queued, unrun, until
  // the runtime is destroyed, which destroys them (the blocking pool's first, then the
  // pool's).
  // The executors may still be posted to meanwhile (nothing runs).
  void shutdown();

 private:
  template <class T>
  static boost::asio::awaitable<void> store(boost::asio::awaitable<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
  }

  // The relay loop is declared first so that it is destroyed last: work on the pool may
  // hold handles to what runs on the relay loop (an open project's proxy) and post to it as
  // it is destroyed, never the other way round. One thread: the concurrency hint lets the
  // loop skip the hand-offs made for many.
  boost::asio::io_context relay_ctx_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> relay_work_;
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // Declared after the pool's io_context, so destroyed before it: a blocking call that
  // never ran is destroyed with its waiting coroutine, which still refers to that loop.
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::thread relay_thread_;
};

}  // namespace reraduz
