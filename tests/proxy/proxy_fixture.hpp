#pragma once
// What the proxy's end-to-end tests share: a raw HTTP client on one side, the test gateway on
// the other, and a proxy started between them on the runtime's relay loop.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/runtime.hpp"
#include "proxy/proxy.hpp"
#include "reraduz_build.hpp"
#include "testsupport/test_gateway.hpp"

namespace reraduz::proxytest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::Piece;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kRealKey = "qtx_real_key_123";
constexpr std::size_t kLimit = 33'554'432;

// Runs an asynchronous operation to completion.
template <class T>
T run(Runtime& rt, asio::awaitable<T> op) {
  return rt.block_on(std::move(op));
}

inline ProxySettings models_settings(std::vector<Model> models) {
  ProxySettings s;
  s.models = std::move(models);
  return s;
}

inline ProxySettings base_settings(std::string gateway_base) {
  ProxySettings s;
  s.gateway_base = std::move(gateway_base);
  return s;
}

using Response = bhttp::response<bhttp::string_body>;
using Request = bhttp::request<bhttp::string_body>;

inline Request make_request(bhttp::verb method, std::string target, std::string body = {},
                            bool with_token = true) {
  Request req{method, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  if (with_token) {
    req.set("x-api-key", kToken);
  }
  if (!body.empty() || method == bhttp::verb::post) {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  return req;
}

// A plain HTTP/1.1 client on its own io_context; every operation gives up after 20 s.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::string address = "127.0.0.1") {
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address(address, ec), port);
    stream_.expires_after(20s);
    stream_.async_connect(ep, [this](boost::system::error_code e) { connect_error = e; });
    io_.run();
    io_.restart();
  }

  boost::system::error_code connect_error;

  // Writes the request while reading the answer, so that an answer given before the whole
  // body was taken is still read; the write is abandoned once the answer is complete.
  Response send(const Request& req, boost::system::error_code* error = nullptr) {
    Response res;
    bool read_done = false;
    boost::system::error_code read_ec;
    io_.restart();
    stream_.expires_after(60s);
    bhttp::async_write(stream_, req, [](boost::system::error_code, std::size_t) {});
    bhttp::async_read(stream_, buffer_, res, [&](boost::system::error_code e, std::size_t) {
      read_ec = e;
      read_done = true;
    });
    while (!read_done && io_.run_one() > 0) {
    }
    if (!error) {
      EXPECT_FALSE(read_ec) << read_ec.message();
    } else {
      *error = read_ec;
    }
    if (!read_ec && !res.keep_alive()) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, read_ec);
    }
    io_.poll();
    io_.restart();
    return res;
  }

  // Writes bytes as they are (a request the HTTP library would not write).
  void write_raw(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(stream_.socket(), asio::buffer(bytes), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // Reads one whole answer.
  Response read_response(boost::system::error_code* error = nullptr) {
    Response res;
    boost::system::error_code ec;
    stream_.expires_after(20s);
    bhttp::async_read(stream_, buffer_, res,
                      [&](boost::system::error_code e, std::size_t) { ec = e; });
    io_.run();
    io_.restart();
    if (error) {
      *error = ec;
    } else {
      EXPECT_FALSE(ec) << ec.message();
    }
    return res;
  }

  // Reads until the proxy closes the connection; false when it is still open after 20 s.
  bool closed_by_peer() {
    for (;;) {
      char sink[4096];
      boost::system::error_code ec;
      stream_.expires_after(20s);
      stream_.async_read_some(asio::buffer(sink),
                              [&](boost::system::error_code e, std::size_t) { ec = e; });
      io_.run();
      io_.restart();
      if (ec) {
        return ec != beast::error::timeout;
      }
    }
  }

  // Says it will send nothing more, and keeps reading.
  void shutdown_send() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // Hangs up.
  void close() {
    boost::system::error_code ec;
    stream_.socket().close(ec);
  }

  void write(const Request& req) {
    boost::system::error_code ec;
    stream_.expires_after(20s);
    bhttp::write(stream_.socket(), req, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // Reads the answer's header into parser_.
  void read_header() {
    parser_.emplace();
    parser_->body_limit(boost::none);
    stream_.expires_after(20s);
    boost::system::error_code ec;
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [&](boost::system::error_code e, std::size_t) { ec = e; });
    io_.run();
    io_.restart();
    ASSERT_FALSE(ec) << ec.message();
  }

  // Reads what comes next of the body; the error of the read (none while more may come).
  boost::system::error_code read_some() {
    stream_.expires_after(20s);
    boost::system::error_code ec;
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [&](boost::system::error_code e, std::size_t) { ec = e; });
    io_.run();
    io_.restart();
    return ec;
  }

  bhttp::response_parser<bhttp::string_body>& parser() { return *parser_; }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser_;
};

inline std::optional<std::string> header(const Response& res, std::string_view name) {
  auto it = res.find(name);
  if (it == res.end())
    return std::nullopt;
  return std::string(it->value());
}

inline void expect_error_document(const Response& res, unsigned status, std::string_view kind,
                                  std::string_view message) {
  EXPECT_EQ(res.result_int(), status);
  EXPECT_EQ(header(res, "content-type"), "application/json");
  EXPECT_EQ(header(res, "x-should-retry"), "false");
  EXPECT_EQ(res.body(), std::string(R"({"error":{"message":")") + std::string(message) +
                            R"(","type":")" + std::string(kind) + R"("},"type":"error"})");
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gw = testsupport::TestGateway::start(
        {}, [](const RecordedRequest&) { return ScriptedResponse::json(200, R"({"ok":true})"); });
    ASSERT_TRUE(gw.ok()) << gw.error();
    gateway_ = std::move(*gw);
    proxy_ = start(ProxySettings{});
  }

  void TearDown() override {
    // Graceful stop: the server task ends once its connections are gone.
    proxy_.handle.stop();
    for (int i = 0; i < 500 && !proxy_.handle.finished(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(proxy_.handle.finished());
  }

  // A proxy for the test gateway; fields left empty in `s` get the defaults.
  StartedProxy start(ProxySettings s) {
    if (s.api_key.empty())
      s.api_key = kRealKey;
    if (s.gateway_base.empty())
      s.gateway_base = gateway_->base_url() + "//";
    if (s.models.empty())
      s.models = {{"claude-pinned", std::nullopt, true}};
    if (s.local_token.empty())
      s.local_token = kToken;
    auto started = run(rt_, start_proxy(rt_.relay_executor(), std::move(s)));
    EXPECT_TRUE(started.ok());
    if (!started.ok())
      return {};
    return std::move(*started);
  }

  Response send(const Request& req) { return RawClient(proxy_.handle.port()).send(req); }

  RecordedRequest only_upstream_request() {
    EXPECT_TRUE(gateway_->wait_for_requests(1, 5s));
    auto requests = gateway_->requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  Runtime rt_{2};
  std::unique_ptr<testsupport::TestGateway> gateway_;
  StartedProxy proxy_;
};

// Waits until the gateway has no connection open; false when one is still open after
// `bound` (generous: it proves the connection was closed, not how fast).
inline bool gateway_connections_close(const testsupport::TestGateway& gateway,
                                      std::chrono::milliseconds bound = 2s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (gateway.open_connections() != 0) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace reraduz::proxytest
