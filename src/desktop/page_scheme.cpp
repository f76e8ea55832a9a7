// The page's scheme: answers reraduz://app/<path> from the compiled-in assets, with the
// page's content-security policy on every response, for the launcher window alone.
#include "desktop/page_scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <string>
#include <string_view>

#include "desktop/app_shell.hpp"
#include "shell_config.hpp"

namespace reraduz::desktop {
namespace {

namespace cfg = shell_config;

// Serves reraduz scheme requests from the compiled-in resources. serve_page refuses any view other
// than the launcher's and any host other than "app". It maps "" or "/" to /index.html, rejects
// paths containing "/../" or ending in "/..", and looks up the rest under the resource prefix.
// finish_response wraps the bytes in a stream with the security policy, nosniff and no-store
// headers. A missing resource gets a 404 text body, while a refused request ends in an error.
// register_page_scheme installs the handler and marks the scheme secure, CORS-enabled and
// display-isolated.
const char* content_type_for(std::string_view path) {
  // Suffixes are matched case-sensitively, so "/logo.PNG" falls through to
  // application/octet-stream.
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html"))
    return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs"))
    return "text/javascript; charset=utf-8";
  if (ends(".css"))
    return "text/css; charset=utf-8";
  if (ends(".svg"))
    return "image/svg+xml";
  if (ends(".png"))
    return "image/png";
  if (ends(".ico"))
    return "image/x-icon";
  if (ends(".json"))
    return "application/json";
  if (ends(".woff2"))
    return "font/woff2";
  if (ends(".txt"))
    return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void finish_response(WebKitURISchemeRequest* request, GBytes* body, guint status,
                     const char* reason, const char* content_type) {
  // The memory stream takes its own reference to `body`, so callers may unref their bytes once
  // this returns.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(cfg::kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Both local references are dropped after the request is finished.
  g_object_unref(response);
  g_object_unref(stream);
}

void refuse_request(WebKitURISchemeRequest* request) {
  // The request ends as a load error rather than an HTTP status, so no response body reaches the
  // page.
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                      "This address may not be loaded here.");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_page(WebKitURISchemeRequest* request, const Window* launcher) {
  // Only the launcher window may load the page's assets.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // The launcher is read on each request, so a null launcher, or any other view, is refused.
  if (!launcher || view != launcher->view) {
    refuse_request(request);
    return;
  }
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  // If parsing fails, `host` stays empty and the host check below refuses the request.
  GUri* uri = g_uri_parse(uri_text, G_URI_FLAGS_NONE, nullptr);
  std::string host;
  std::string path;
  if (uri) {
    host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    path = g_uri_get_path(uri);
    g_uri_unref(uri);
  }
  if (host != "app") {
    refuse_request(request);
    return;
  }
  if (path.empty() || path == "/")
    path = "/index.html";
  GBytes* body = nullptr;
  // For example, "/a/../b" and "/a/.." are rejected and never looked up, while "/..x" passes this
  // check.
  if (path.find("/../") == std::string::npos && !path.ends_with("/..")) {
    std::string resource = std::string(cfg::kResourcePrefix) + path;
    body = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (!body) {
    static const char kNotFound[] = "Not found";
    // Static bytes avoid a copy. The size minus one leaves out the terminating NUL.
    GBytes* text = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
    finish_response(request, text, 404, "Not Found", "text/plain; charset=utf-8");
    g_bytes_unref(text);
    return;
  }
  // The type is taken from the path after the default was applied, so a request for "/" is served
  // as text/html.
  finish_response(request, body, 200, "OK", content_type_for(path));
  g_bytes_unref(body);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, Shell* shell) {
  webkit_web_context_register_uri_scheme(
      context, std::string(cfg::kScheme).c_str(),
      +[](WebKitURISchemeRequest* request, gpointer data) {
        serve_page(request, static_cast<Shell*>(data)->launcher());
      },
      shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(cfg::kScheme);
  // A secure context of its own origin ('self' in the policy is reraduz://app);
  // pages of other schemes may neither show nor embed it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // CORS-enabled allows the page's fetch and XHR requests to reach its own scheme.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
}

}  // namespace reraduz::desktop
