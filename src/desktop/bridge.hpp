#pragma once
// The window-free half of the shell: window labels, the bridge's message format and
// envelopes, the checks on what a page may ask, and addresses. The GTK side
// (page_bridge.cpp) only carries messages to these functions and the answers back.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.hpp"

namespace reraduz::desktop {

// A harness window: label longer than 7 characters beginning with "reraduz-".
bool is_harness_label(std::string_view label);

// The scheme of an address, lower-cased; empty when there is none.
std::string uri_scheme(std::string_view uri);

// True when `uri` is a document of the launcher page: under reraduz://app/ (or, in a
// build that loads the page from the development server, under that server's root).
bool is_launcher_page_uri(std::string_view uri, bool dev_server);

// True for an address of the page's own scheme, in any letter case.
bool is_page_scheme_uri(std::string_view uri);

// An absolute https address with a host.
bool is_https_url(std::string_view url);
// An absolute http or https address with a host (what a harness window may show).
bool is_web_url(std::string_view url);

// Why the shell refused or could not read a request: the sentence the page receives.
struct BridgeError {
  std::string sentence;
};

// One message from the page: {"cmd": name, "args": {...}} or {"op": name, ...}.
struct CommandCall {
  std::string name;
  nlohmann::json args;  // always an object
};
struct ShellCall {
  std::string op;
  nlohmann::json message;  // the whole message; the operation reads its members
};
using BridgeCall = std::variant<CommandCall, ShellCall>;
Result<BridgeCall, BridgeError> decode_bridge_message(std::string_view json_text);

// The answers: {"ok":true,"value":...} and {"ok":false,"error":"..."} as JSON text.
std::string envelope_ok(const nlohmann::ordered_json& value);
std::string envelope_error(std::string_view sentence);

// True when the launcher page may call this shell operation.
bool is_granted_operation(std::string_view op);

// Arguments of the shell operations.
struct CreateWindow {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
};
Result<CreateWindow, BridgeError> decode_create_window(const nlohmann::json& message);
Result<std::string, BridgeError> decode_label(const nlohmann::json& message);
Result<std::string, BridgeError> decode_open_url(const nlohmann::json& message);
std::string decode_picker_title(const nlohmann::json& message);

// The shell's own sentences.
inline constexpr std::string_view kUnreadableRequest =
    "Ingrove Reraduz could not read that request.";
inline constexpr std::string_view kNotThisPage = "This page may not use Ingrove Reraduz.";
inline constexpr std::string_view kNotGranted = "That operation is not available to this page.";
inline constexpr std::string_view kNotAHarnessLabel = "A new window must be a project window.";
inline constexpr std::string_view kNotAWebAddress =
    "A project window can only show an http or https address.";
inline constexpr std::string_view kWindowExists = "A window with that label is already open.";
inline constexpr std::string_view kNoSuchWindow = "There is no window with that label.";
inline constexpr std::string_view kOnlyHttps = "Only https addresses can be opened.";

}  // namespace reraduz::desktop
