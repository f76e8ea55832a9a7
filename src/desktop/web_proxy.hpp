#pragma once
// Which proxy the web views use. WebKit follows the desktop's proxy settings, and where
// those come from the environment (http_proxy and friends) nothing keeps loopback out of
// them: the harness page on 127.0.0.1 would be asked of the user's proxy and never load.
// These settings keep the user's proxies for every other host and always reach this
// machine directly. Window-free, so it can be tested without a display.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace reraduz::desktop {

struct WebProxySettings {
  std::string default_uri;  // for every scheme not below; "" = none
  std::vector<std::pair<std::string, std::string>> schemes;  // scheme, proxy
  std::vector<std::string> ignore_hosts;                     // reached directly
};

// Reads the variables curl reads (http_proxy in lower case only, https_proxy, all_proxy,
// no_proxy, the last three in either case). None set: nullopt, the desktop's own settings
// stand (a desktop's proxy settings leave loopback out by default). Otherwise custom
// settings that reach loopback and every no_proxy host directly; no_proxy "*" means no
// proxy at all.
std::optional<WebProxySettings> web_proxy_settings(
    const std::function<const char*(const char*)>& getenv);

}  // namespace reraduz::desktop
