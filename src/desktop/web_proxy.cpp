// Which proxy the web views use: the environment's proxies with loopback kept out.
#include "desktop/web_proxy.hpp"

#include <string_view>

#include "util/ascii.hpp"

namespace reraduz::desktop {
namespace {

// This machine, in the forms WebKit's ignore list understands.
constexpr std::string_view kLoopback[] = {"localhost", "*.localhost", "127.0.0.0/8", "::1"};

std::string variable(const std::function<const char*(const char*)>& getenv, const char* lower,
                     const char* upper) {
  if (const char* v = getenv(lower); v && *v) {
    return v;
  }
  if (upper) {
    if (const char* v = getenv(upper); v && *v) {
      return v;
    }
  }
  return {};
}

// An IPv4 or IPv6 address or range: it has no hosts under it.
bool is_address(std::string_view entry) {
  return entry.find(':') != std::string_view::npos || entry.find('/') != std::string_view::npos ||
         entry.find_first_not_of("0123456789.") == std::string_view::npos;
}

// curl's no_proxy names a host and every host under it ("example.com" and ".example.com"
// alike); WebKit wants the host and a pattern for the hosts under it.
void add_no_proxy(std::vector<std::string>& out, std::string_view list) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = trim_ows(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty() && entry.front() == '.') {
      entry.remove_prefix(1);
    }
    if (entry.empty()) {
      continue;
    }
    out.emplace_back(entry);
    if (!is_address(entry) && entry.front() != '*') {
      out.push_back("*." + std::string(entry));
    }
  }
}

}  // namespace

std::optional<WebProxySettings> web_proxy_settings(
    const std::function<const char*(const char*)>& getenv) {
  const std::string http = variable(getenv, "http_proxy", nullptr);
  const std::string https = variable(getenv, "https_proxy", "HTTPS_PROXY");
  const std::string all = variable(getenv, "all_proxy", "ALL_PROXY");
  if (http.empty() && https.empty() && all.empty()) {
    return std::nullopt;
  }
  WebProxySettings settings;
  const std::string no_proxy = variable(getenv, "no_proxy", "NO_PROXY");
  if (trim_ows(no_proxy) == "*") {
    return settings;  // no proxy for any host
  }
  settings.default_uri = all;
  if (!http.empty()) {
    settings.schemes.emplace_back("http", http);
  }
  if (!https.empty()) {
    settings.schemes.emplace_back("https", https);
  }
  for (std::string_view host : kLoopback) {
    settings.ignore_hosts.emplace_back(host);
  }
  add_no_proxy(settings.ignore_hosts, no_proxy);
  return settings;
}

}  // namespace reraduz::desktop
