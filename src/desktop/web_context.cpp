// The web context every view shares: the environment's proxies with this machine reached
// directly, the page's scheme, and the automation's hook.
#include "desktop/web_context.hpp"

#include <string>
#include <vector>

#include "desktop/app_shell.hpp"
#include "desktop/page_scheme.hpp"
#include "desktop/web_proxy.hpp"
#include "reraduz_build.hpp"

namespace reraduz::desktop {
namespace {

// The environment's proxies for the web views, with this machine always reached directly
// (see web_proxy.hpp); the desktop's own settings when the environment names none.
void apply_web_proxy(WebKitWebContext* context) {
  const auto wanted = web_proxy_settings([](const char* name) { return g_getenv(name); });
  if (!wanted) {
    return;
  }
  std::vector<const char*> ignore;
  for (const auto& host : wanted->ignore_hosts) {
    ignore.push_back(host.c_str());
  }
  ignore.push_back(nullptr);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
      wanted->default_uri.empty() ? nullptr : wanted->default_uri.c_str(), ignore.data());
  for (const auto& [scheme, uri] : wanted->schemes) {
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), uri.c_str());
  }
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
      settings);
  webkit_network_proxy_settings_free(settings);
}

}  // namespace

WebKitWebContext* make_web_context(Shell* shell, bool automation) {
  WebKitWebContext* context = webkit_web_context_new();
  apply_web_proxy(context);
  register_page_scheme(context, shell);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(
        context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, std::string(build::kPackageName).c_str());
          webkit_application_info_set_version(info, 0, 1, 3);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             return static_cast<Shell*>(d)->on_automation_create_view();
                           }),
                           data);
        }),
        shell);
  }

  return context;
}

}  // namespace reraduz::desktop
