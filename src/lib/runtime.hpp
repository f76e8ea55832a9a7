#pragma once
// The application's asynchronous runtime: one io_context served by a small pool of
// threads. Commands, the proxy, process waits and network calls all run here.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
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
  boost::asio::io_context& context() { return ctx_; }

  // Runs an awaitable to completion from synchronous code, blocking the caller.
  // Must not be called from one of the runtime's own threads.
  template <class T>
  T block_on(boost::asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(ctx_, std::move(op), boost::asio::use_future).get();
    } else {
      // use_future wants a default-constructible value; Result has none.
      std::optional<T> out;
      boost::asio::co_spawn(ctx_, store(std::move(op), out), boost::asio::use_future).get();
      return std::move(*out);
    }
  }

  // Stops accepting work and joins the threads.
  void shutdown();

 private:
  template <class T>
  static boost::asio::awaitable<void> store(boost::asio::awaitable<T> op, std::optional<T>& out) {
    out.emplace(co_await std::move(op));
  }

  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace reraduz
