// A user's proxy settings (http_proxy, https_proxy, all_proxy, no_proxy): calls to this
// machine never go through them, in any form of loopback address; calls elsewhere still do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "http/raw_peer.hpp"
#include "lib/runtime.hpp"
#include "testsupport/test_gateway.hpp"

namespace reraduz::http {
namespace {

using namespace std::chrono_literals;
using testing::RawPeer;
using testsupport::GatewayOptions;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using testsupport::TestGateway;

// Sets the proxy variables for one case and restores what was there before.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name))
        saved_[name] = v;
      unsetenv(name);
    }
    for (const auto& [name, value] : values)
      setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) {
      unsetenv(name);
      if (auto it = saved_.find(name); it != saved_.end())
        setenv(name, it->second.c_str(), 1);
    }
  }

  // Every variable curl reads for a proxy, set to `proxy`.
  static std::map<std::string, std::string> all(const std::string& proxy) {
    return {{"http_proxy", proxy},
            {"https_proxy", proxy},
            {"HTTPS_PROXY", proxy},
            {"all_proxy", proxy},
            {"ALL_PROXY", proxy}};
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::map<std::string, std::string> saved_;
};

const char kProxyAnswer[] = "HTTP/1.1 200 OK\r\ncontent-length: 7\r\n\r\nproxied";

class HttpProxyEnvironment : public ::testing::Test {
 protected:
  Runtime rt{2};

  std::unique_ptr<TestGateway> gateway(GatewayOptions o = {}) {
    auto g = TestGateway::start(
        o, [](const RecordedRequest&) { return ScriptedResponse::text(200, "direct"); });
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error());
    return g.ok() ? std::move(*g) : nullptr;
  }

  // A client built now (after the environment was set), as every client of ours is.
  Result<Response, FetchError> fetch(const std::string& url) {
    ClientOptions o;
    // Generous: a TLS handshake under ThreadSanitizer on a busy machine takes seconds, and
    // a call that wrongly went to a proxy fails on the answer, not on the time it took.
    o.connect_timeout = 10s;
    o.total_timeout = 30s;
    auto client = Client::create(rt.executor(), o);
    EXPECT_TRUE(client.ok());
    return rt.block_on((*client)->fetch({"GET", url, {}, ""}));
  }
};

TEST_F(HttpProxyEnvironment, LoopbackCallsNeverGoThroughAProxy) {
  auto v4 = gateway();
  GatewayOptions v6_options;
  v6_options.address = "::1";
  auto v6 = gateway(v6_options);
  GatewayOptions tls_options;
  tls_options.tls = true;
  auto tls = gateway(tls_options);
  ASSERT_TRUE(v4 && v6 && tls);
  const std::string p4 = std::to_string(v4->port());
  const std::string urls[] = {
      "http://127.0.0.1:" + p4 + "/v1/models",
      "http://localhost:" + p4 + "/",
      "http://console.localhost:" + p4 + "/",
      "http://[::1]:" + std::to_string(v6->port()) + "/",
      "https://localhost:" + std::to_string(tls->port()) + "/",
  };

  RawPeer recording(kProxyAnswer);
  std::uint16_t closed_port;
  {
    RawPeer gone;
    closed_port = gone.port();
  }
  struct Setting {
    const char* what;
    std::map<std::string, std::string> env;
  };
  const Setting settings[] = {
      {"a proxy that records", ProxyEnvironment::all(recording.url(""))},
      {"a proxy nobody answers at",
       ProxyEnvironment::all("http://127.0.0.1:" + std::to_string(closed_port))},
      {"a proxy and a user's own no_proxy",
       [&] {
         auto env = ProxyEnvironment::all(recording.url(""));
         env["no_proxy"] = "intranet.example, .corp.example";
         return env;
       }()},
  };
  for (const Setting& setting : settings) {
    ProxyEnvironment env(setting.env);
    for (const std::string& url : urls) {
      SCOPED_TRACE(std::string(setting.what) + ": " + url);
      auto res = fetch(url);
      ASSERT_TRUE(res.ok()) << res.error().message;
      EXPECT_EQ(res->body, "direct");
    }
  }
  EXPECT_TRUE(recording.heads().empty()) << recording.heads().front();
}

TEST_F(HttpProxyEnvironment, OtherHostsKeepTheUsersProxySettings) {
  RawPeer recording(kProxyAnswer);
  const std::string url = "http://gateway.example/v1/models";
  {
    ProxyEnvironment env({{"http_proxy", recording.url("")}});
    auto res = fetch(url);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->body, "proxied");
    ASSERT_EQ(recording.heads().size(), 1u);
    EXPECT_EQ(recording.heads()[0].rfind("GET " + url + " HTTP/1.1\r\n", 0), 0u)
        << recording.heads()[0];
  }
  // The user's own exceptions still apply, a single "*" included.
  for (const char* no_proxy : {"example", "other.test,gateway.example", "*"}) {
    SCOPED_TRACE(no_proxy);
    ProxyEnvironment env({{"http_proxy", recording.url("")}, {"NO_PROXY", no_proxy}});
    auto res = fetch(url);  // straight to a host that does not exist
    EXPECT_FALSE(res.ok());
  }
  EXPECT_EQ(recording.heads().size(), 1u);
}

}  // namespace
}  // namespace reraduz::http
