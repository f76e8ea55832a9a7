// The web views' proxy settings from the environment: the user's proxies stay, this machine
// is always reached directly.
#include "desktop/web_proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace reraduz::desktop {
namespace {

using Env = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;
// Every settings value starts its ignore list with these four entries in this order, and the tests
// compare whole vectors, so the order matters.
const Strings kLoopback = {"localhost", "*.localhost", "127.0.0.0/8", "::1"};

// Builds the expected ignore list: loopback first, then the no_proxy entries in their order, so
// with_loopback({"a"}) has five entries ending in "a".
Strings with_loopback(Strings more) {
  Strings all = kLoopback;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// Runs web_proxy_settings over a map instead of the real environment. A name missing from the map
// answers nullptr (unset), which is not the same as a present empty string.
std::optional<WebProxySettings> settings_for(const Env& env) {
  return web_proxy_settings([&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(WebProxy, NoProxyInTheEnvironmentLeavesTheDesktopsSettings) {
  EXPECT_FALSE(settings_for({}));
  EXPECT_FALSE(settings_for({{"no_proxy", "example.com"}}));
  // curl reads only the lower-case http_proxy (a CGI program's HTTP_PROXY comes from a caller).
  EXPECT_FALSE(settings_for({{"HTTP_PROXY", "http://proxy:3128"}}));
  // A variable that is present but empty counts as no proxy.
  EXPECT_FALSE(settings_for({{"http_proxy", ""}}));
}

TEST(WebProxy, TheUsersProxiesStayAndLoopbackIsReachedDirectly) {
  struct Case {
    const char* what;
    Env env;
    std::string default_uri;
    std::vector<std::pair<std::string, std::string>> schemes;
    Strings ignore;
  };
  // Tracing the last case: " example.com" is trimmed and also gives "*.example.com"; ".corp.test"
  // loses its leading dot and gives "corp.test" and "*.corp.test"; the empty piece between ",," is
  // dropped; ranges, addresses and wildcard entries stay as written.
  const Case cases[] = {
      {"http only", {{"http_proxy", "http://p:1"}}, "", {{"http", "http://p:1"}}, kLoopback},
      {"both schemes, upper-case https",
       {{"http_proxy", "http://p:1"}, {"HTTPS_PROXY", "http://q:2"}},
       "",
       {{"http", "http://p:1"}, {"https", "http://q:2"}},
       kLoopback},
      {"lower case wins",
       {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}},
       "",
       {{"https", "http://a:1"}},
       kLoopback},
      {"all_proxy is the default",
       {{"ALL_PROXY", "socks5://s:1080"}},
       "socks5://s:1080",
       {},
       kLoopback},
      {"no_proxy hosts and everything under them",
       {{"http_proxy", "http://p:1"},
        {"no_proxy", " example.com, .corp.test ,,10.0.0.0/8,192.168.1.4,fe80::1,*.x"}},
       "",
       {{"http", "http://p:1"}},
       with_loopback({"example.com", "*.example.com", "corp.test", "*.corp.test", "10.0.0.0/8",
                      "192.168.1.4", "fe80::1", "*.x"})},
  };
  for (const Case& c : cases) {
    const auto s = settings_for(c.env);
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->default_uri, c.default_uri) << c.what;
    EXPECT_EQ(s->schemes, c.schemes) << c.what;
    EXPECT_EQ(s->ignore_hosts, c.ignore) << c.what;
  }
}

// Unlike having no proxy at all, this still yields a settings value, but with no proxy URI of any
// kind; ignore_hosts is not checked here.
TEST(WebProxy, NoProxyStarMeansNoProxyAtAll) {
  const auto s = settings_for({{"http_proxy", "http://p:1"}, {"no_proxy", "*"}});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->default_uri.empty());
  EXPECT_TRUE(s->schemes.empty());
}

}  // namespace
}  // namespace reraduz::desktop
