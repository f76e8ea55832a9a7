/*
 * Reads and checks what the launcher page sends over the bridge and writes the JSON answers it
 * gets back. decode_bridge_message sorts a message into a command call or a shell call. A shell
 * call keeps the whole message, and the decode_* functions for each operation later read their
 * arguments from it. Address checks parse with GLib's GUri and compare the lower-cased scheme.
 * Every refusal carries the sentence the page will show, and nothing here keeps state between
 * calls.
 */
#include "desktop/bridge.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "shell_config.hpp"
#include "util/ascii.hpp"
#include "util/json.hpp"

namespace reraduz::desktop {
namespace {

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};

// Scheme and host of an absolute address, or nothing.
std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view url) {
  // g_uri_parse needs NUL-terminated text, which a string_view need not be.
  std::string text(url);
  GError* error = nullptr;
  // Relative references fail to parse, so only absolute addresses yield a scheme and host.
  std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error));
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  // A missing host becomes an empty string, which is_https_url and is_web_url then reject.
  return std::make_pair(ascii_lowercase(scheme ? scheme : ""), std::string(host ? host : ""));
}

Result<std::string, BridgeError> string_member(const nlohmann::json& m, const char* name) {
  auto it = m.find(name);
  // A missing member and a non-string member both give the same unreadable-request sentence.
  if (it == m.end() || !it->is_string())
    return Err(BridgeError{std::string(kUnreadableRequest)});
  return it->get<std::string>();
}

}  // namespace

bool is_harness_label(std::string_view label) {
  return label.size() > 7 && label.starts_with(shell_config::kHarnessLabelPrefix);
}

std::string uri_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  // An empty scheme, as in ":x", is treated as no scheme. Any character outside letters, digits,
  // '+', '-' and '.' also gives an empty result: "a b:c" yields "", while "Mailto:x" yields
  // "mailto".
  if (colon == std::string_view::npos || colon == 0)
    return {};
  std::string_view scheme = uri.substr(0, colon);
  for (char c : scheme) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.')
      return {};
  }
  return ascii_lowercase(scheme);
}

bool is_page_scheme_uri(std::string_view uri) {
  return uri_scheme(uri) == shell_config::kScheme;
}

bool is_launcher_page_uri(std::string_view uri, bool dev_server) {
  std::string root = std::string(shell_config::kPageOrigin) + "/";
  if (uri.starts_with(root))
    return true;
  // The development server root is compared exactly as configured, with no slash appended.
  return dev_server && uri.starts_with(shell_config::kDevServerUrl);
}

bool is_https_url(std::string_view url) {
  auto parts = scheme_and_host(url);
  return parts && parts->first == "https" && !parts->second.empty();
}

bool is_web_url(std::string_view url) {
  auto parts = scheme_and_host(url);
  return parts && (parts->first == "https" || parts->first == "http") && !parts->second.empty();
}

Result<BridgeCall, BridgeError> decode_bridge_message(std::string_view json_text) {
  auto parsed = parse_json_strict(json_text);
  if (!parsed || !parsed->is_object())
    return Err(BridgeError{std::string(kUnreadableRequest)});
  nlohmann::json& m = *parsed;
  const bool has_cmd = m.contains("cmd");
  const bool has_op = m.contains("op");
  // Exactly one of "cmd" and "op" must be present; both or neither is unreadable.
  if (has_cmd == has_op)
    return Err(BridgeError{std::string(kUnreadableRequest)});
  if (has_cmd) {
    if (!m["cmd"].is_string())
      return Err(BridgeError{std::string(kUnreadableRequest)});
    CommandCall call{m["cmd"].get<std::string>(), nlohmann::json::object()};
    // An absent or null "args" leaves the empty object, so a CommandCall's args are always an
    // object.
    if (auto it = m.find("args"); it != m.end() && !it->is_null()) {
      if (!it->is_object())
        return Err(BridgeError{std::string(kUnreadableRequest)});
      call.args = std::move(*it);
    }
    return BridgeCall(std::move(call));
  }
  if (!m["op"].is_string())
    return Err(BridgeError{std::string(kUnreadableRequest)});
  std::string op = m["op"].get<std::string>();
  // The message is moved whole, "op" member included.
  return BridgeCall(ShellCall{std::move(op), std::move(m)});
}

std::string envelope_ok(const nlohmann::ordered_json& value) {
  nlohmann::ordered_json env;
  env["ok"] = true;
  env["value"] = value;
  // Compact output with non-ASCII kept; invalid UTF-8 in strings is replaced instead of throwing.
  return env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string envelope_error(std::string_view sentence) {
  nlohmann::ordered_json env;
  env["ok"] = false;
  env["error"] = std::string(sentence);
  return env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_granted_operation(std::string_view op) {
  return std::find(shell_config::kGrantedOperations.begin(), shell_config::kGrantedOperations.end(),
                   op) != shell_config::kGrantedOperations.end();
}

Result<std::string, BridgeError> decode_label(const nlohmann::json& message) {
  return string_member(message, "label");
}

Result<CreateWindow, BridgeError> decode_create_window(const nlohmann::json& message) {
  CreateWindow w;
  auto label = string_member(message, "label");
  auto url = string_member(message, "url");
  // The label check runs before the address check, so a request wrong in both gets the label
  // sentence.
  if (!label || !url)
    return Err(BridgeError{std::string(kUnreadableRequest)});
  w.label = std::move(label).value();
  w.url = std::move(url).value();
  if (!is_harness_label(w.label))
    return Err(BridgeError{std::string(kNotAHarnessLabel)});
  if (!is_web_url(w.url))
    return Err(BridgeError{std::string(kNotAWebAddress)});
  // A missing or non-string title falls back to the launcher title, but an empty string is kept.
  if (auto t = message.find("title"); t != message.end() && t->is_string())
    w.title = t->get<std::string>();
  else
    w.title = std::string(shell_config::kLauncherTitle);
  // Sizes outside what a screen can show are replaced by the standard size.
  auto size = [&](const char* name, int fallback) {
    auto it = message.find(name);
    if (it != message.end() && it->is_number()) {
      double v = it->get<double>();
      // For example, 800.7 becomes 800 by truncation and 199.9 falls back. NaN fails both
      // comparisons and also falls back.
      if (v >= 200 && v <= 10000)
        return static_cast<int>(v);
    }
    return fallback;
  };
  w.width = size("width", shell_config::kHarnessWidth);
  w.height = size("height", shell_config::kHarnessHeight);
  return w;
}

Result<std::string, BridgeError> decode_open_url(const nlohmann::json& message) {
  auto url = string_member(message, "url");
  if (!url)
    return url;
  if (!is_https_url(*url))
    return Err(BridgeError{std::string(kOnlyHttps)});
  return url;
}

std::string decode_picker_title(const nlohmann::json& message) {
  // An empty title also falls back to the standard picker title.
  if (auto t = message.find("title");
      t != message.end() && t->is_string() && !t->get<std::string>().empty())
    return t->get<std::string>();
  return std::string(shell_config::kPickFolderTitle);
}

}  // namespace reraduz::desktop
