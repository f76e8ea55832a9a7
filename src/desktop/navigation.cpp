// Where each window's page may go: the navigation policy of the launcher window and of
// the harness windows, and what becomes of a page's request for a new window.
#include "desktop/navigation.hpp"

#include <gio/gio.h>

#include <string>

#include "desktop/app_shell.hpp"
#include "desktop/bridge.hpp"

namespace reraduz::desktop {
namespace {

std::string navigation_uri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// The launcher window shows the page and nothing else.
gboolean on_launcher_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;
  std::string uri = navigation_uri(decision);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_launcher_page_uri(uri, kDevServer) || uri == "about:blank")) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A harness window may go anywhere but to the page's scheme, in any frame or window.
gboolean on_harness_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;
  if (is_page_scheme_uri(navigation_uri(decision))) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// No page opens windows of its own; a harness page's links to the web go to the
// default browser instead.
GtkWidget* on_launcher_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

GtkWidget* on_harness_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && is_web_url(uri))
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
  return nullptr;
}

}  // namespace

void keep_launcher_on_its_page(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_launcher_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_launcher_create), nullptr);
}

void keep_harness_off_the_page(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_harness_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_harness_create), nullptr);
}

}  // namespace reraduz::desktop
