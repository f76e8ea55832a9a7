#pragma once
// A bare TCP peer for the client's tests: it reads each request head, writes a fixed
// reply (possibly only part of an answer, or nothing at all) and then holds the
// connection open, reading, until the client closes it. It records what it received and
// counts the connections still open, which the test gateway cannot show for a stall
// mid-body. Also serves as a forward proxy that records the requests sent through it.
#include <sys/socket.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace reraduz::http::testing {

class RawPeer {
 public:
  // `reply` is written after each request head; empty = never answer.
  explicit RawPeer(std::string reply = "") : reply_(std::move(reply)) {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~RawPeer() {
    boost::system::error_code ec;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (auto& s : sockets_)
        s->shutdown(boost::asio::socket_base::shutdown_both, ec);
    }
    acceptor_.cancel(ec);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    for (auto& t : conn_threads_)
      t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The request heads received so far, each as sent (request line and header lines).
  std::vector<std::string> heads() const {
    std::lock_guard lk(mu_);
    return heads_;
  }
  int open_connections() const {
    std::lock_guard lk(mu_);
    return open_;
  }
  // Waits until at least `n` request heads have arrived.
  bool wait_for_heads(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return heads_.size() >= n; });
  }
  // Waits until every connection is closed (by the client).
  bool wait_all_closed(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return open_ == 0; });
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  void accept_loop() {
    for (;;) {
      auto s = std::make_shared<Socket>(ctx_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      std::lock_guard lk(mu_);
      if (ec || stopping_)
        return;
      sockets_.push_back(s);
      ++open_;
      conn_threads_.emplace_back([this, s] { serve(*s); });
    }
  }

  void serve(Socket& s) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    std::string in;
    for (;;) {
      const std::size_t n = asio::read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", ec);
      if (ec)
        break;
      {
        std::lock_guard lk(mu_);
        heads_.push_back(in.substr(0, n));
      }
      cv_.notify_all();
      in.erase(0, n);
      // Any body is read (and ignored) with the next head; a reply is written at once.
      if (!reply_.empty())
        asio::write(s, asio::buffer(reply_), ec);
      if (ec)
        break;
    }
    std::lock_guard lk(mu_);
    --open_;
    cv_.notify_all();
  }

  std::string reply_;
  boost::asio::io_context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_{ctx_};
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> heads_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  int open_ = 0;
  bool stopping_ = false;
  std::thread accept_thread_;
  std::vector<std::thread> conn_threads_;
};

}  // namespace reraduz::http::testing
