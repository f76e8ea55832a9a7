// A stand-in for the maker's gateway and web site, for development and the offline
// demo. It serves HTTPS on localhost with the development CA of the build:
//   GET  /gateway/v1/whoami                  a few fixed demo keys
//   POST /gateway/v1/messages                Messages API answers, streamed as
//                                            server-sent events when asked
//   POST /gateway/v1/messages/count_tokens
//   GET  /gateway/v1/models
//   GET  /downloads/latest.json              announces a newer version
//   GET  /download.html
// Model calls must carry a demo key and the identification the launcher's proxy
// adds; anything else is refused the way the real gateway would refuse it.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "reraduz_build.hpp"
#include "demo_keys.hpp"
#include "testsupport/test_gateway.hpp"

using nlohmann::json;
using reraduz::demo::DemoKey;
using reraduz::testsupport::Piece;
using reraduz::testsupport::RecordedRequest;
using reraduz::testsupport::ScriptedResponse;

namespace {

// Every refusal uses the same envelope, an error type wrapping an inner type and message, sent as
// JSON with the given status.
ScriptedResponse api_error(int status, const std::string& type, const std::string& message) {
  json doc = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
  return ScriptedResponse::json(status, doc.dump());
}

// Checks what every forwarded model call must carry; the refusal when something is wrong.
std::optional<ScriptedResponse> refuse_model_call(const RecordedRequest& r, const DemoKey*& key) {
  // The checks run in a fixed order and the first failure is returned: an unknown key gets 401, a
  // refused key 403, then the header checks follow. key is set whenever the x-api-key lookup
  // succeeds, even if a later check refuses; otherwise it stays nullptr.
  auto api_key = r.header("x-api-key");
  key = api_key ? reraduz::demo::find_demo_key(*api_key) : nullptr;
  if (!key) return api_error(401, "authentication_error", "invalid x-api-key");
  if (key->refused) return api_error(403, "permission_error", key->refusal);
  // An absent header yields an empty optional, which compares unequal, so a missing client header
  // is refused like a wrong one.
  if (r.header("x-tollgrid-client") != std::optional<std::string>("ingrove_desktop")) {
    return api_error(400, "invalid_request_error", "x-tollgrid-client must be ingrove_desktop");
  }
  auto ua = r.header("user-agent");
  // rfind at position 0 acts as a prefix test: the user-agent must start with ingrove-reraduz/.
  if (!ua || ua->rfind("ingrove-reraduz/", 0) != 0) {
    return api_error(400, "invalid_request_error", "unexpected user-agent");
  }
  if (!r.header("anthropic-version")) {
    return api_error(400, "invalid_request_error", "anthropic-version header is required");
  }
  if (r.header("authorization")) {
    return api_error(400, "invalid_request_error", "authorization must not reach the gateway");
  }
  // A key that needs a project must name one on each request unless it is bound. A bound key
  // already carries its project, so sending one is refused.
  if (key->project_required && !key->bound_project && !r.header("x-project-id")) {
    return api_error(400, "invalid_request_error", "x-project-id is required for this key");
  }
  if (key->bound_project && r.header("x-project-id")) {
    return api_error(400, "invalid_request_error", "this key is bound; do not send x-project-id");
  }
  return std::nullopt;
}

std::string last_user_text(const json& body) {
  // This walks the messages from last to first and returns the text of the latest user turn that
  // has any. A user turn without a text part falls back to an earlier one, only the first text
  // part of an array counts, and the result is empty when nothing matches.
  if (!body.contains("messages") || !body["messages"].is_array()) return "";
  for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    const json& c = (*it)["content"];
    if (c.is_string()) return c.get<std::string>();
    if (c.is_array()) {
      for (const auto& part : c) {
        if (part.is_object() && part.value("type", "") == "text") return part.value("text", "");
      }
    }
  }
  return "";
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w + " ");
  return out;
}

std::string sse(const std::string& event, const json& data) {
  return "event: " + event + "\ndata: " + data.dump() + "\n\n";
}

ScriptedResponse messages(const RecordedRequest& r, const DemoKey& key) {
  // The body is parsed without exceptions, so a malformed body becomes a discarded value and gets
  // a 400 instead of throwing.
  auto body = json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return api_error(400, "invalid_request_error", "the body must be a JSON object");
  }
  std::string model = body.value("model", "");
  // The model is checked against usable_models, so a forced key refuses every other model, and a
  // missing model field becomes an empty id that matches none.
  if (!key.allows_model(model)) {
    return api_error(400, "invalid_request_error", "model " + model + " is not allowed for this key");
  }
  std::string said = last_user_text(body);
  std::string answer = "Hello from the offline stand-in gateway. You are using " + model +
                       (key.bound_project ? " in project " + *key.bound_project : std::string()) +
                       ". You said: \u201c" + said +
                       "\u201d. This answer streams word by word, just as the real one would.";
  // This is a rough count: a said text of 20 bytes gives 12 + 20/4 = 17 input tokens, and output
  // is reported as 40.
  const json usage = {{"input_tokens", 12 + said.size() / 4}, {"output_tokens", 40}};
  if (!body.value("stream", false)) {
    json doc = {{"id", "msg_standin"},
                {"type", "message"},
                {"role", "assistant"},
                {"model", model},
                {"content", json::array({{{"type", "text"}, {"text", answer}}})},
                {"stop_reason", "end_turn"},
                {"stop_sequence", nullptr},
                {"usage", usage}};
    return ScriptedResponse::json(200, doc.dump());
  }
  // The stream is built as timed pieces. message_start and the empty text block go out at once,
  // each word follows after 45 ms, and the closing events come 20 ms after the last word.
  ScriptedResponse res;
  res.status = 200;
  res.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  res.pieces.push_back(
      {std::chrono::milliseconds(0),
       sse("message_start",
           {{"type", "message_start"},
            {"message",
             {{"id", "msg_standin"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", json::array()},
              {"stop_reason", nullptr},
              {"usage", {{"input_tokens", usage["input_tokens"]}, {"output_tokens", 1}}}}}}) +
           sse("content_block_start", {{"type", "content_block_start"},
                                       {"index", 0},
                                       {"content_block", {{"type", "text"}, {"text", ""}}}})});
  for (const auto& w : words_of(answer)) {
    res.pieces.push_back(
        {std::chrono::milliseconds(45),
         sse("content_block_delta", {{"type", "content_block_delta"},
                                     {"index", 0},
                                     {"delta", {{"type", "text_delta"}, {"text", w}}}})});
  }
  res.pieces.push_back(
      {std::chrono::milliseconds(20),
       sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
           sse("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                 {"usage", {{"output_tokens", 40}}}}) +
           sse("message_stop", {{"type", "message_stop"}})});
  return res;
}

ScriptedResponse handle(const RecordedRequest& r) {
  const std::string& p = r.path;
  // whoami checks only the key, not the client headers, and lists all of a key's models, while the
  // models route below lists only the usable ones.
  if (r.method == "GET" && p == "/gateway/v1/whoami") {
    auto api_key = r.header("x-api-key");
    const DemoKey* key = api_key ? reraduz::demo::find_demo_key(*api_key) : nullptr;
    if (!key) return api_error(401, "authentication_error", "That key is not known here.");
    if (key->refused) return api_error(403, "permission_error", key->refusal);
    return ScriptedResponse::json(200, key->whoami_json());
  }
  // These routes match by path alone. A known path with the wrong method first passes the key and
  // header checks, then gets 405.
  if (p == "/gateway/v1/messages" || p == "/gateway/v1/messages/count_tokens" ||
      p == "/gateway/v1/models") {
    const DemoKey* key = nullptr;
    if (auto refusal = refuse_model_call(r, key)) return *refusal;
    if (p == "/gateway/v1/models" && r.method == "GET") {
      json data = json::array();
      for (const auto& m : key->usable_models()) {
        data.push_back({{"type", "model"}, {"id", m.id}, {"display_name", m.display_name}});
      }
      return ScriptedResponse::json(200, json{{"data", data}, {"has_more", false}}.dump());
    }
    if (p == "/gateway/v1/messages/count_tokens" && r.method == "POST") {
      auto body = json::parse(r.body, nullptr, false);
      // This estimates one token per four characters of the re-serialised body; an unparsable body
      // counts as 0.
      size_t n = body.is_discarded() ? 0 : body.dump().size() / 4;
      return ScriptedResponse::json(200, json{{"input_tokens", n}}.dump());
    }
    if (p == "/gateway/v1/messages" && r.method == "POST") return messages(r, *key);
    return api_error(405, "invalid_request_error", "method not allowed");
  }
  // The response announces version 0.2.0 and points to the build's download page URL.
  if (r.method == "GET" && p == "/downloads/latest.json") {
    json doc = {{"version", "0.2.0"},
                {"url", std::string(reraduz::build::kDownloadPageUrl)},
                {"notes", "Faster project start-up and a model picker in every project."}};
    return ScriptedResponse::json(200, doc.dump());
  }
  if (r.method == "GET" && p == "/download.html") {
    ScriptedResponse res = ScriptedResponse::text(
        200,
        "<!doctype html><title>Ingrove Reraduz downloads</title><h1>Ingrove Reraduz 0.2.0</h1>"
        "<p>This is the offline stand-in of the download page.</p>");
    res.headers = {{"content-type", "text/html; charset=utf-8"}};
    return res;
  }
  // Anything else falls through to 404, including whoami or the download routes with a method
  // other than GET.
  return api_error(404, "not_found_error", "Not found: " + p);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key;
  unsigned port = 0;
  // --list-keys must be the only argument; it prints each key with its one-line description and
  // exits without serving.
  if (argc == 2 && std::string(argv[1]) == "--list-keys") {
    for (const auto& k : reraduz::demo::demo_keys()) std::cout << "  " << k.key << "\n      " << k.what << "\n";
    return 0;
  }
  // Options are read as flag-value pairs. An unknown flag skips its value, a trailing flag without
  // a value is ignored, and a non-numeric port makes stoul throw.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = static_cast<unsigned>(std::stoul(argv[i + 1]));
    if (a == "--cert") cert = argv[i + 1];
    if (a == "--key") key = argv[i + 1];
  }
  if (port == 0) {
    // The build's domain is localhost:<port>; serve that port by default.
    auto d = std::string(reraduz::build::kDomain);
    // The port is taken from the text after the last colon, e.g. a domain of localhost:8443 gives
    // 8443. A domain without a colon leaves the port at 0, which fails the check below.
    auto colon = d.rfind(':');
    if (colon != std::string::npos) port = static_cast<unsigned>(std::stoul(d.substr(colon + 1)));
  }
  if (port == 0 || port > 65535) {
    std::cerr << "usage: standin-gateway --port N [--cert PEM --key PEM]\n";
    return 2;
  }
  // SIGINT and SIGTERM are blocked before the server threads start, so those threads inherit the
  // mask. The signals then stay pending for sigwait here instead of taking their default action in
  // some thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  reraduz::testsupport::GatewayOptions opts;
  opts.tls = true;
  opts.port = static_cast<uint16_t>(port);
  opts.cert_file = cert;
  opts.key_file = key;
  opts.threads = 2;
  auto gw = reraduz::testsupport::TestGateway::start(opts, handle);
  if (!gw) {
    std::cerr << "standin-gateway: " << gw.error() << "\n";
    return 1;
  }
  std::cout << "stand-in gateway listening on https://localhost:" << port << "\n" << std::flush;
  int sig = 0;
  // The main thread waits here until SIGINT or SIGTERM arrives, then stops the server and exits
  // with 0.
  sigwait(&set, &sig);
  (*gw)->stop();
  return 0;
}
