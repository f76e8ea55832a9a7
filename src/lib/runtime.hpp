#pragma once
// The application's asynchronous runtime: one io_context served by a small pool of
// threads. Commands, the proxy, process waits and network calls all run here.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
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
    return boost::asio::co_spawn(ctx_, std::move(op), boost::asio::use_future).get();
  }

  // Stops accepting work and joins the threads.
  void shutdown();

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace reraduz
