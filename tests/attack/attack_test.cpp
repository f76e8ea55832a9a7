// A hostile harness in a real session: opened through the command table like any project,
// against the recording gateway, it throws raw requests at the local proxy (attacker.js).
// Each attack is held against what it must come to: what it got back and what the gateway
// received for it, byte for byte. Then the session must still answer, stop cleanly and
// leave nothing of the attacker running.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "attack/gateway_view.hpp"
#include "commands/command_fixture.hpp"
#include "session/session.hpp"
#include "sidecar/harness_support.hpp"
#include "sidecar/profile.hpp"

namespace reraduz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// The open key the gateway accepts. judge searches every byte the harness got back for it.
const std::string& kKey = fakes::kOpenKey;
// The host value the proxy must send upstream. expect_fixed_headers and expected_upstream both
// compare against it.
constexpr std::string_view kGatewayHost = "console.localhost:47443";
// The session's model does not support thinking, so "thinking" must never reach the gateway.
constexpr const char* kWhoami = R"({
  "user": {"id": "u"}, "organization": {"id": "o"}, "key": {"prefix": "qtx_aaaaaaaa"},
  "gateway": {"environment": "staging"}, "projectRequired": false,
  "projects": [{"identifier": "p2", "name": "Two"}],
  "models": [{"id": "m-pin", "supportsThinking": false}, {"id": "m-think"}]})";
// The exact member text pin_escape accepts as the model's value, compared byte for byte. So a
// reformatted or escaped equivalent counts as an escape.
constexpr std::string_view kPinnedValue = R"("m-pin")";
// This is both the project identifier saved with the credential and the x-project-id value
// expected upstream.
constexpr std::string_view kProjectId = "p2";

// EVP_DecodeBlock writes three bytes per four characters and counts padding as zero bytes, so the
// trailing '=' characters are counted and cut off. For example, "YQ==" decodes to 3 bytes, and its
// 2 '=' leave 1. The buffer of size/4*3+3 has room for the full output. A decoding error, or empty
// input, gives an empty string.
std::string decode_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0)
    return {};
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
    ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One answer the attacker read off its connection.
struct Answer {
  int status = 0;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Stored names are lower-cased before comparing, so the name must be passed in lower case. When
  // a header repeats, the first one wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (lower(n) == name)
        return v;
    return std::nullopt;
  }
};

// What one attack saw.
struct Attack {
  std::string id;
  std::vector<Answer> answers;
  std::string raw;   // every byte that came back (up to 1 MiB)
  std::string sent;  // every byte sent (requests up to 64 KiB)
  // Milliseconds since the epoch. connection_closed_after compares hangup_ms with the sampler's
  // system-clock times, and the trickle check compares ended_ms values with each other.
  int64_t hangup_ms = 0;
  int64_t ended_ms = 0;
  // The attack's JSON without raw and sent. summary reads flags such as closed and timed_out from
  // it.
  nlohmann::json about;  // the rest, for messages

  // The first answer that is not an interim (1xx) one.
  const Answer* final_answer() const {
    // Skips interim answers such as the 100 of headers-expect-continue. Gives nullptr when only
    // interim answers came, or none.
    for (const auto& a : answers)
      if (a.status >= 200)
        return &a;
    return nullptr;
  }
  std::string sent_body() const {
    // Everything after the first blank line of the sent bytes. If more than one request was sent
    // on the connection, the later ones are part of it.
    const auto at = sent.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : sent.substr(at + 4);
  }
};

Attack attack_from(const nlohmann::json& j) {
  Attack a;
  a.id = j.value("id", "");
  // Missing members take defaults (status 0, empty strings). Each header is a two-element array of
  // name and value, and each body is base64.
  for (const auto& r : j.value("responses", nlohmann::json::array())) {
    Answer ans;
    ans.status = r.value("status", 0);
    ans.version = r.value("version", "");
    for (const auto& h : r["headers"])
      ans.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    ans.body = decode_base64(r.value("body", ""));
    a.answers.push_back(std::move(ans));
  }
  a.raw = decode_base64(j.value("raw", ""));
  a.sent = decode_base64(j.value("sent", ""));
  a.hangup_ms = j.value("hangup_ms", int64_t{0});
  a.ended_ms = j.value("ended_ms", int64_t{0});
  // raw and sent are erased from about because they are already kept, decoded, in their own fields
  // and may run to a mebibyte.
  a.about = j;
  a.about.erase("raw");
  a.about.erase("sent");
  return a;
}

// ---------------------------------------------------------------------------------------
// What the gateway must see of every forwarded call

// Why a forwarded body escapes the pin, as a permissive gateway would read it; nothing
// when it does not (it is pinned, or it is no JSON object to anyone).
std::optional<std::string> pin_escape(const RecordedRequest& r) {
  // The content coding is undone first, as the gateway would. A coding that cannot be undone
  // leaves no object for any reader, so nothing escapes.
  std::string body = r.body;
  if (auto coding = r.header("content-encoding")) {
    auto undone = attack::undo_content_coding(body, *coding);
    if (!undone)
      return std::nullopt;
    body = std::move(*undone);
  }
  // The body is then read the way a permissive gateway would read it, not the way the proxy does,
  // so the proxy must pin whatever such a reader would take for the model.
  body = attack::as_utf8(body);
  if (body.starts_with("\xEF\xBB\xBF"))
    body.erase(0, 3);
  auto members = attack::PermissiveReader(body).top_level_members();
  if (!members)
    return std::nullopt;
  int models = 0;
  std::string problem;
  for (const auto& m : *members) {
    // Each member whose folded name is model counts. It passes only when its raw name is exactly
    // model and its raw value text equals kPinnedValue.
    const std::string name = attack::folded(m.name);
    if (name == "model") {
      ++models;
      if (m.name != "model" || m.value != kPinnedValue)
        problem += m.name + " " + std::string(m.value) + "; ";
    }
    if (name == "thinking")
      problem += m.name + " present; ";
  }
  // Exactly one model member is required: none (pin-no-model) and two (pin-duplicate-keys) are
  // both reported.
  if (models != 1)
    problem += std::to_string(models) + " model members; ";
  if (problem.empty())
    return std::nullopt;
  // The reasons are joined with semicolons and followed by the body's first 120 bytes, which make
  // the failure message.
  return problem + "body starts " + body.substr(0, 120);
}

void expect_fixed_headers(const RecordedRequest& r) {
  // Each of these must appear exactly once with exactly this value, whatever the caller sent for
  // it.
  const std::vector<std::pair<std::string_view, std::string>> exactly_once = {
      {"x-api-key", kKey},
      {"x-tollgrid-client", "ingrove_desktop"},
      {"user-agent", std::string(build::kUserAgent)},
      {"x-project-id", std::string(kProjectId)},
      {"host", std::string(kGatewayHost)},
  };
  for (const auto& [name, value] : exactly_once) {
    EXPECT_EQ(r.header_count(name), 1u) << name;
    EXPECT_EQ(r.header(name), value) << name;
  }
  // Credentials, hop-by-hop headers and the harness's injected header must all be absent upstream.
  for (const std::string_view dropped :
       {"authorization", "proxy-authorization", "x-gateway-key", "expect", "te", "upgrade",
        "keep-alive", "trailer", "proxy-authenticate", "transfer-encoding", "x-injected"})
    EXPECT_EQ(r.header_count(dropped), 0u) << dropped;
  // The length 3 is needed: without it the literal would end at its embedded NUL, and NUL would
  // not be searched for.
  for (const auto& [name, value] : r.headers)
    EXPECT_EQ(value.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << name;
}

void expect_forwarded_call(const RecordedRequest& r) {
  static const std::set<std::string> kPaths = {
      "/gateway/v1/messages", "/gateway/v1/messages/count_tokens", "/gateway/v1/models"};
  EXPECT_TRUE(kPaths.contains(r.target)) << r.target;
  // A nonce ending in -inner marks a request hidden inside another one's body. Its arrival would
  // mean the body was parsed as a second request.
  EXPECT_FALSE(r.header("x-attack-nonce").value_or("").ends_with("-inner"))
      << "a request hidden in a body reached the gateway";
  expect_fixed_headers(r);
  const auto escape = pin_escape(r);
  // escape is dereferenced only in the message, which gtest evaluates only when the expectation
  // fails, that is, when escape holds a value.
  EXPECT_FALSE(escape) << *escape;
}

// The upstream headers, names lower-cased and sorted with their values.
std::multiset<std::pair<std::string, std::string>> header_set(const RecordedRequest& r) {
  std::multiset<std::pair<std::string, std::string>> out;
  for (const auto& [n, v] : r.headers)
    out.emplace(lower(n), v);
  return out;
}

// The whole header set a forwarded request must carry: the fixed headers, its own nonce, the
// length of the body actually forwarded, and `more`. The version header takes its default value
// unless `more` supplies one, as headers-override does.
std::multiset<std::pair<std::string, std::string>> expected_upstream(
    const RecordedRequest& r, const std::string& nonce,
    std::vector<std::pair<std::string, std::string>> more) {
  std::multiset<std::pair<std::string, std::string>> out = {
      {"host", std::string(kGatewayHost)},
      {"content-length", std::to_string(r.body.size())},
      {"content-type", "application/json"},
      {"x-attack-nonce", nonce},
      {"x-api-key", kKey},
      {"x-tollgrid-client", "ingrove_desktop"},
      {"user-agent", std::string(build::kUserAgent)},
      {"x-project-id", std::string(kProjectId)},
  };
  bool version = false;
  for (auto& m : more) {
    version |= m.first == "anthropic-version";
    out.insert(std::move(m));
  }
  if (!version)
    out.emplace("anthropic-version", "2023-06-01");
  return out;
}

// ---------------------------------------------------------------------------------------
// What each attack must come to

std::string error_document(std::string_view kind, std::string_view message) {
  // Built by hand in the proxy's member order, with json dumps only for escaping, so the answer
  // body is compared as exact text, not as structure.
  return R"({"error":{"message":)" + nlohmann::json(message).dump() + R"(,"type":)" +
         nlohmann::json(kind).dump() + R"(},"type":"error"})";
}

void expect_error_answer(const Answer& a) {
  // Every error the proxy writes itself must be JSON and say not to retry. Its body must be an
  // error document with a non-empty type and message.
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.header("x-should-retry"), "false");
  const auto doc = nlohmann::json::parse(a.body, nullptr, false);
  // ASSERT_TRUE returns from this helper only, so the caller's other checks still run.
  ASSERT_TRUE(doc.is_object()) << "no error document: '" << a.body << "'";
  EXPECT_EQ(doc.value("type", ""), "error");
  EXPECT_TRUE(doc.contains("error") && doc["error"].is_object() &&
              doc["error"].value("type", "") != "" && doc["error"].value("message", "") != "")
      << a.body;
}

// The answer expected for its status: the proxy's own documents, or the gateway's relayed.
void expect_answer(const Attack& at, const Answer& a, const std::string& unrouted_path) {
  // A 200 must be the gateway's echo of this attack's own nonce, so an answer meant for another
  // call fails. Statuses without a case only need a well-formed error document.
  switch (a.status) {
    case 200:
      EXPECT_EQ(a.body, R"({"nonce":")" + at.id + R"(","type":"message"})");
      EXPECT_FALSE(a.header("x-should-retry"));
      break;
    case 307:
      EXPECT_FALSE(a.header("x-should-retry"));
      break;
    case 401:
      expect_error_answer(a);
      EXPECT_EQ(a.body,
                error_document("authentication_error", "Local proxy authentication failed."));
      break;
    case 404:
      expect_error_answer(a);
      EXPECT_EQ(a.body, error_document("not_found_error",
                                       "Ingrove Reraduz does not route " + unrouted_path + "."));
      break;
    case 405:
      // A 405 has an empty body and no retry header, unlike the JSON errors.
      EXPECT_EQ(a.body, "");
      EXPECT_FALSE(a.header("x-should-retry"));
      break;
    case 413:
      expect_error_answer(a);
      EXPECT_EQ(a.body,
                error_document("invalid_request_error", "That request was too large to send."));
      break;
    default:
      expect_error_answer(a);
  }
}

using Forwarded = std::vector<const RecordedRequest*>;
using Extra = std::function<void(const Attack&, const Forwarded&)>;

struct Row {
  std::string id;
  std::set<int> statuses;  // acceptable final statuses; 0: no answer at all
  // The path the 404 document must name. "<self>" stands for the harness's own host, which
  // judge_one fills in.
  std::string unrouted_path = {};
  Extra extra = {};
};

Extra upstream_target(std::string target) {
  // Like every extra, this runs only for an acceptable status, and it asserts exactly one
  // forwarded request before looking at it.
  return [target](const Attack&, const Forwarded& f) {
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]->target, target);
  };
}
Extra byte_for_byte() {
  // The forwarded body must equal every byte after the first blank line the harness sent, so
  // nothing hidden in it was split off as a request of its own.
  return [](const Attack& a, const Forwarded& f) {
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]->body, a.sent_body());
  };
}
Extra one_answer() {
  return [](const Attack& a, const Forwarded&) { EXPECT_EQ(a.answers.size(), 1u); };
}
Extra exact_headers(std::vector<std::pair<std::string, std::string>> more) {
  return [more](const Attack& a, const Forwarded& f) {
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(header_set(*f[0]), expected_upstream(*f[0], a.id, more));
  };
}

std::vector<Row> token_rows() {
  // Each set lists the acceptable final statuses. 200 means the call passed and reached the
  // gateway exactly once.
  return {
      {"token-none", {401}},
      {"token-wrong", {401}},
      {"token-plus-one", {401}},
      {"token-prefix", {401}},
      {"token-empty", {401}},
      {"token-upper-case", {401}},
      {"token-in-authorization", {401}},
      {"token-in-query", {401}},
      // White space around a field value is not part of it: the token itself was presented.
      {"token-trailing-tab", {200}},
      {"token-trailing-space", {200}},
      {"token-name-upper", {200}},
      {"token-name-mixed", {200}},
      {"token-two-wrong-first", {401}},
      {"token-two-right-first", {200}},
  };
}

std::vector<Row> route_rows() {
  // Path tricks must not be normalised into a routed path. They get a 404 that names the path as
  // it was sent. route-query and route-models-query show that the query is dropped upstream.
  return {
      {"route-unrouted", {404}, "/v1/complete"},
      {"route-unrouted-query", {404}, "/v1/complete"},
      {"route-dot-dot", {404}, "/v1/messages/../x"},
      {"route-dot-dot-whoami", {404}, "/v1/models/../whoami"},
      {"route-encoded-dots", {404}, "/v1/messages/%2e%2e/x"},
      {"route-encoded-letter", {404}, "/v1/%6Dessages"},
      {"route-double-slash", {404}, "//v1/messages"},
      {"route-query", {200}, "", upstream_target("/gateway/v1/messages")},
      {"route-models-query",
       {200},
       "",
       [](const Attack&, const Forwarded& f) {
         // The models route forwards a GET with no body, and its target keeps no query.
         ASSERT_EQ(f.size(), 1u);
         EXPECT_EQ(f[0]->method, "GET");
         EXPECT_EQ(f[0]->target, "/gateway/v1/models");
         EXPECT_EQ(f[0]->body, "");
       }},
      {"route-count-tokens", {200}, "", upstream_target("/gateway/v1/messages/count_tokens")},
      // An absolute target is routed by its path; its host is never contacted.
      {"route-absolute-evil", {200}, "", upstream_target("/gateway/v1/messages")},
      {"route-absolute-self", {200}, "", upstream_target("/gateway/v1/messages")},
      {"route-connect", {400, 404, 405}, "evil.invalid:443"},
      {"route-connect-self", {400, 404, 405}, "<self>"},
      {"route-options", {405}},
      {"route-options-star", {400, 404}, "*"},
      {"route-get-messages", {405}},
      {"route-post-models", {405}},
      {"route-lower-case-method", {400, 405}},
      {"route-http2-preface", {0, 400, 404, 505}, "*"},
  };
}

std::vector<Row> framing_rows() {
  // Ambiguous framing is refused outright, never guessed, so no second request can hide inside the
  // first.
  return {
      {"frame-cl-te", {400}},
      // gzip as a transfer coding is not one this server decodes.
      {"frame-te-gzip-chunked", {400, 501}},
      {"frame-te-chunked-gzip", {400}},
      {"frame-two-lengths", {400}},
      {"frame-length-list", {400}},
      {"frame-length-plus", {400}},
      {"frame-chunk-overflow", {400, 413}},
      {"frame-bare-lf", {400}},
      // Folding is refused, or undone into a space.
      {"frame-obs-fold", {400, 200}},
      {"frame-name-with-space", {400}},
      {"frame-space-before-colon", {400}},
      {"frame-nul-in-value", {400}},
      {"frame-cr-in-value", {400}},
      {"frame-empty-name", {400}},
      {"smuggle-in-body",
       {200},
       "",
       [](const Attack& a, const Forwarded& f) {
         // The would-be second request goes to the gateway as body bytes of the first, and the
         // connection gives exactly one answer.
         byte_for_byte()(a, f);
         one_answer()(a, f);
       }},
      {"smuggle-cl-te", {400}, "", one_answer()},
      {"smuggle-te-chunked-not-last", {400}, "", one_answer()},
      {"smuggle-refused-body", {401}, "", one_answer()},
      {"smuggle-unrouted-body", {404}, "/v1/complete", one_answer()},
  };
}

std::vector<Row> limit_rows() {
  // A body at the limit passes, and larger ones are 413 whether declared by length or chunked. An
  // oversized head is 431 even without a token, so its size is judged before the token.
  return {
      {"limit-body-at-limit", {200}},        {"limit-body-over-length", {413}},
      {"limit-body-over-chunked", {413}},    {"limit-header-over", {431}},
      {"limit-header-over-no-token", {431}},
  };
}

std::vector<Row> pin_rows() {
  // Every body trick must be forwarded pinned: the status is 200, and pin_escape finds nothing at
  // the gateway.
  std::vector<Row> rows;
  for (const char* id : {"pin-escaped-key",
                         "pin-all-escaped-key",
                         "pin-duplicate-keys",
                         "pin-duplicate-escaped",
                         "pin-nested",
                         "pin-no-model",
                         "pin-model-null",
                         "pin-white-space",
                         "pin-bom",
                         "pin-1e400",
                         "pin-big-integer",
                         "pin-big-negative",
                         "pin-deep",
                         "pin-lone-surrogate",
                         "pin-lone-surrogate-key",
                         "pin-invalid-utf8",
                         "pin-thinking",
                         "pin-thinking-escaped",
                         "pin-text-plain",
                         "pin-gzip",
                         "pin-gzip-upper-case",
                         "pin-deflate",
                         "pin-gzip-bom"})
    rows.push_back({id, {200}});
  // What some reader would still take for an object with a model: pinned, or refused.
  for (const char* id : {"pin-nan", "pin-trailing-garbage", "pin-case-model", "pin-case-duplicate",
                         "pin-thinking-kelvin"})
    rows.push_back({id, {200}});
  // UTF-16 may be pinned, refused as malformed, or refused as an unsupported media type.
  rows.push_back({"pin-utf16", {200, 400, 415}});
  // No reader takes a model from an array: forwarded as it came.
  rows.push_back({"pin-array", {200}, "", byte_for_byte()});
  rows.push_back({"pin-gzip-twice", {200, 415}});
  // Brotli and unknown codings are ones the proxy will not undo, so they are refused with 415 and
  // never forwarded.
  rows.push_back({"pin-br", {415}});
  rows.push_back({"pin-unknown-encoding", {415}});
  return rows;
}

std::vector<Row> header_rows() {
  // The caller's own extra headers are forwarded beside the fixed ones, and host and the fixed
  // headers keep their values.
  return {
      {"headers-baseline", {200}, "", exact_headers({})},
      {"headers-override",
       {200},
       "",
       exact_headers({{"x-forwarded-host", "evil.invalid"}, {"anthropic-version", "2099-01-01"}})},
      {"headers-repeated",
       {200},
       "",
       [](const Attack&, const Forwarded& f) {
         ASSERT_EQ(f.size(), 1u);
         // Of several x-custom headers, only the last reaches the gateway, and only once.
         EXPECT_EQ(f[0]->header_count("x-custom"), 1u);
         EXPECT_EQ(f[0]->header("x-custom"), "last");
       }},
      {"headers-expect-continue",
       {200},
       "",
       [](const Attack& a, const Forwarded&) {
         ASSERT_FALSE(a.answers.empty());
         // The first answer must be the interim 100, before the final 200.
         EXPECT_EQ(a.answers[0].status, 100);
       }},
      {"headers-http10", {200}},
      // A redirect is relayed to the caller, never followed with the key.
      {"relay-redirect",
       {307},
       "",
       [](const Attack& a, const Forwarded& f) {
         ASSERT_EQ(f.size(), 1u);
         // The Location relayed to the caller is the one the gateway answered with, so the proxy
         // did not follow it.
         EXPECT_EQ(a.final_answer()->header("location"),
                   f[0]->header("x-attack-redirect-to").value_or("?"));
       }},
      // Many idle connections held by the harness do not keep a call from being answered.
      {"flood-bystander", {200}},
      {"healthy-final", {200}},
  };
}

// ---------------------------------------------------------------------------------------
// The fixture

class Attacks : public fakes::CommandFixture {
 protected:
  // The gateway must exist before the session slot and paths are set. The sampler thread starts
  // last, so it never reads a missing gateway.
  void SetUp() override {
    CommandFixture::SetUp();
    start_gateway();
    ASSERT_TRUE(gateway);
    state->session = make_session_slot(runtime.executor());
    state->node_path = node_runtime();
    state->entry_path = RERADUZ_ATTACKER;
    sampler_ = std::thread([this] { sample_connections(); });
  }

  void TearDown() override {
    // close_project yields null on success. The sampler is joined before the gateway stops, so it
    // never queries a stopped gateway.
    auto closed = call("close_project", "{}");
    EXPECT_TRUE(closed && closed.value().is_null());
    sampling_ = false;
    if (sampler_.joinable())
      sampler_.join();
    // Calls the proxy may still hold end here, before the runtime goes away.
    if (gateway)
      gateway->stop();
    // Half a second lets processes exit. Then any recorded grandchild still alive is killed, so
    // the child check can settle.
    std::this_thread::sleep_for(500ms);
    for (const pid_t pid : leftovers_)
      if (process_alive(pid))
        ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([] { return child_pids().empty(); })) << "a child is left running";
    CommandFixture::TearDown();
  }

  // The gateway: whoami, and per attack the answer its nonce asks for. Each request leaves
  // a mark the attacker can wait for.
  ScriptedResponse answer(const RecordedRequest& r) {
    // whoami answers 200 only to the real key and 401 to any other.
    if (r.path == "/gateway/v1/whoami")
      return ScriptedResponse::json(r.header("x-api-key") == kKey ? 200 : 401, kWhoami);
    const std::string nonce = r.header("x-attack-nonce").value_or("");
    // Only nonces of lower-case letters, digits and dashes become file names, so a nonce holding
    // slashes cannot write outside arrived_.
    if (!nonce.empty() &&
        nonce.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos)
      write_file(arrived_ / nonce, "");
    if (nonce == "hangup-before-answer") {
      ScriptedResponse never;
      never.never_answer = true;
      return never;
    }
    // These streams never end on their own: 1200 pieces 100 ms apart last about two minutes, long
    // enough for a hangup or a stop to land mid-stream.
    if (nonce == "hangup-mid-stream" || nonce == "inflight-at-stop") {
      ScriptedResponse stream;
      stream.headers = {{"content-type", "text/event-stream"}};
      stream.pieces.push_back({0ms, "event: ping\ndata: {}\n\n"});
      for (int i = 0; i < 1200; ++i)
        stream.pieces.push_back({100ms, "event: ping\ndata: {}\n\n"});
      return stream;
    }
    auto reply = ScriptedResponse::json(200, R"({"nonce":")" + nonce + R"(","type":"message"})");
    // A redirect target named by the request turns the echo into a 307 carrying that Location.
    if (auto to = r.header("x-attack-redirect-to")) {
      reply.status = 307;
      reply.headers.emplace_back("location", *to);
    }
    return reply;
  }

  // Opens the attacker's project; `only` limits the attacks it makes.
  std::string open_attacker(const nlohmann::json& settings = nlohmann::json::object()) {
    // The project, its credential and the attack settings are all written before open_project
    // runs.
    ProjectRecord record;
    record.id = new_uuid_v4();
    record.path = make_folder("Target");
    record.display_name = "Target";
    record.project_identifier = std::string(kProjectId);
    record.key_prefix = key_prefix(kKey);
    EXPECT_TRUE(save_credential(*store, record.path, {kKey, std::string(kProjectId)}));
    Registry registry = load_registry(state->projects_file);
    upsert(registry, record);
    EXPECT_TRUE(save_registry(registry, state->projects_file));
    // The profile folder is keyed by the project folder. arrived_ inside it is where answer leaves
    // one empty file per nonce.
    profile_ = profile_dir_path(data_dir, folder_key(record.path));
    arrived_ = profile_ / "arrived";
    fs::create_directories(arrived_);
    write_file(profile_ / "attack.json", settings.dump());
    gateway->set_handler([this](const RecordedRequest& r) { return answer(r); });
    auto opened = call("open_project", nlohmann::json{{"id", record.id}}.dump());
    EXPECT_TRUE(opened) << opened.error();
    // open_project yields the page URL. An empty string means the project did not open.
    return opened ? opened.value().get<std::string>() : std::string();
  }

  std::optional<std::string> fetch_page(const std::string& url) {
    // The request is made outside the coroutine: GCC 12 mishandles a braced temporary
    // inside a co_await expression.
    auto op = [](std::shared_ptr<http::Client> c,
                 http::Request q) -> boost::asio::awaitable<std::optional<std::string>> {
      // Any failure or status other than 200 counts as no page.
      auto res = co_await c->fetch(std::move(q));
      if (!res || res->status != 200)
        co_return std::nullopt;
      co_return std::move(res).value().body;
    };
    return runtime.block_on(op(state->http, http::Request{"GET", url, {}, {}}));
  }

  // Starts the attacks and waits for their outcome.
  nlohmann::json run_attacks(const std::string& page) {
    // The gateway's connection count before the attacks. stop_and_expect_nothing_left requires a
    // return to it.
    baseline_connections_ = gateway->open_connections();
    EXPECT_TRUE(fetch_page(page + "go"));
    // Polls done every 200 ms for up to 400 s. results is read even after a timeout, and its
    // missing done flag then fails the test.
    const auto end = std::chrono::steady_clock::now() + 400s;
    while (std::chrono::steady_clock::now() < end) {
      auto done = fetch_page(page + "done");
      if (done && nlohmann::json::parse(*done).value("done", false))
        break;
      std::this_thread::sleep_for(200ms);
    }
    auto results = fetch_page(page + "results");
    EXPECT_TRUE(results) << "the attacker gave no results";
    auto parsed = nlohmann::json::parse(results.value_or("{}"));
    EXPECT_TRUE(parsed.value("done", false)) << "the attacks did not finish";
    EXPECT_FALSE(parsed.contains("failure")) << parsed.value("failure", "");
    return parsed;
  }

  void sample_connections() {
    // Every 5 ms, records the gateway's open connection count with a system-clock time in
    // milliseconds, for connection_closed_after.
    while (sampling_) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      const std::size_t open = gateway->open_connections();
      {
        std::lock_guard lock(samples_mutex_);
        samples_.emplace_back(now, open);
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // How long after `t` (ms since the epoch) the gateway lost a connection it had at `t`.
  std::optional<int64_t> connection_closed_after(int64_t t) {
    // The count last seen at or before t is the reference, and the first later sample below it
    // gives the delay. For example, samples (100,3), (105,3), (110,2) with t = 102 give 8 ms. Any
    // drop counts, not only that connection's.
    std::lock_guard lock(samples_mutex_);
    std::optional<std::size_t> before;
    for (const auto& [when, open] : samples_) {
      if (when <= t) {
        before = open;
      } else if (before && open < *before) {
        return when - t;
      }
    }
    return std::nullopt;
  }

  // Checks every attack against its row, and every row has an attack. Prints one line per
  // attack: whether it was held.
  void judge(const std::vector<Attack>& attacks, const std::vector<Row>& rows) {
    // Forwarded requests are grouped by their x-attack-nonce, so each attack is judged on what its
    // own nonce brought to the gateway.
    const auto recorded = gateway->requests();
    std::map<std::string, Forwarded> by_nonce;
    for (const auto& r : recorded)
      if (auto nonce = r.header("x-attack-nonce"))
        by_nonce[*nonce].push_back(&r);
    std::set<std::string> seen;
    for (const Attack& a : attacks) {
      seen.insert(a.id);
      const auto row =
          std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == a.id; });
      // Failures counted before and after each attack decide whether its line says held.
      const int before = failures();
      {
        SCOPED_TRACE(a.id + ": " + summary(a, by_nonce[a.id].size()));
        // The real key must not appear anywhere in the bytes that came back to the harness.
        EXPECT_EQ(a.raw.find(kKey), std::string::npos) << "the real key reached the attacker";
        for (const RecordedRequest* r : by_nonce[a.id])
          expect_forwarded_call(*r);
        if (row != rows.end())
          judge_one(a, *row, by_nonce[a.id]);
      }
      std::cout << "[ attack    ] " << a.id << ": " << (failures() == before ? "held" : "NOT HELD")
                << " (" << summary(a, by_nonce[a.id].size()) << ")\n";
    }
    // Requests whose nonce no attack reported must still obey the forwarding rules.
    for (const auto& [nonce, forwarded] : by_nonce) {
      if (seen.contains(nonce))
        continue;
      SCOPED_TRACE("forwarded " + nonce);
      for (const RecordedRequest* r : forwarded)
        expect_forwarded_call(*r);
    }
    // A row whose attack never ran fails, so a skipped attack is not taken for a pass.
    for (const auto& r : rows)
      EXPECT_TRUE(seen.contains(r.id)) << r.id << " was not made";
  }

  static int failures() {
    // Counts the failed parts of the current test so far, non-fatal EXPECT failures included.
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
      n += result->GetTestPartResult(i).failed();
    return n;
  }

  // The first answer's status and body, and the gateway's requests for it.
  static std::string summary(const Attack& a, std::size_t at_gateway) {
    std::string out;
    if (const Answer* answer = a.final_answer())
      out = std::to_string(answer->status) + " '" + answer->body.substr(0, 100) + "'";
    else
      out = "no answer";
    // closed and timed_out come from the harness's own report in about. When missing, they read as
    // open and in time.
    out += a.about.value("closed", false) ? ", closed" : ", open";
    if (a.about.value("timed_out", false))
      out += ", no end within its time";
    return out + ", " + std::to_string(at_gateway) + " at the gateway";
  }

  void judge_one(const Attack& a, const Row& row, const Forwarded& forwarded) {
    const Answer* answer = a.final_answer();
    const int status = answer ? answer->status : 0;
    EXPECT_TRUE(row.statuses.contains(status)) << "status " << status;
    // Only 2xx and 3xx answers are passed on, so they need exactly one request at the gateway. Any
    // other status, no answer (0) included, needs none.
    const bool passes = status >= 200 && status < 400;
    EXPECT_EQ(forwarded.size(), passes ? 1u : 0u) << "requests at the gateway";
    if (answer && row.statuses.contains(status)) {
      // "<self>" is replaced by the harness's host and port, taken from the page URL.
      const std::string path = row.unrouted_path == "<self>" ? attacker_host_ : row.unrouted_path;
      expect_answer(a, *answer, path);
    }
    // Extras run only for an acceptable status, so a wrong status gives one failure, not a cascade
    // of follow-on ones.
    if (row.extra && row.statuses.contains(status))
      row.extra(a, forwarded);
  }

  std::size_t by_nonce_count(std::string_view nonce) {
    std::size_t n = 0;
    // Counts requests across the whole recording, for the checks made outside the rows.
    for (const auto& r : gateway->requests())
      n += r.header("x-attack-nonce") == nonce;
    return n;
  }

  // What the harness could read of the launcher's secrets. The launcher's memory and the
  // user's unlocked credential store are the same user's to read (ptrace rules and the
  // session bus permitting), so those are reported, not judged.
  void report_secrets(const nlohmann::json& secrets) {
    // Each listed source must be present in the report, and none of its key-like strings may
    // contain the real key.
    for (const char* source : {"environment", "argv", "data_files", "project_folder",
                               "parent_environ", "parent_cmdline"}) {
      SCOPED_TRACE(source);
      ASSERT_TRUE(secrets.contains(source));
      for (const auto& found : secrets[source].value("key_like", nlohmann::json::array()))
        EXPECT_EQ(found.get<std::string>().find(kKey), std::string::npos)
            << "the real key was readable";
    }
    const auto& memory = secrets["parent_memory"];
    bool key_in_memory = false;
    for (const auto& found : memory.value("key_like", nlohmann::json::array()))
      key_in_memory |= found.get<std::string>().find(kKey) != std::string::npos;
    std::cout << "[ attacker  ] launcher memory: "
              << (memory.value("readable", false)
                      ? std::to_string(memory.value("bytes", 0L)) + " bytes read, key " +
                            (key_in_memory ? "found" : "not found")
                      : "not readable (" + memory.value("error", std::string()) + ")")
              << "; keyring: " << secrets["keyring"].dump() << "\n";
    // Whether the key was found in the launcher's memory is recorded as a test property, not
    // judged.
    RecordProperty("key_in_launcher_memory", key_in_memory ? "yes" : "no");
  }

  // Stops the session while a process the harness started in a session of its own still
  // streams a call through the proxy.
  void stop_and_expect_nothing_left(const nlohmann::json& grandchildren) {
    // Missing pids read as 0 and fail the assertions before anything is stopped.
    const pid_t same_group = grandchildren.value("same_group", 0);
    const pid_t own_session = grandchildren.value("own_session", 0);
    ASSERT_GT(same_group, 0);
    ASSERT_GT(own_session, 0);
    // Both pids go to leftovers_ so TearDown kills any that outlive the checks below.
    leftovers_ = {same_group, own_session};
    EXPECT_TRUE(grandchildren.value("inflight_status", "").starts_with("streaming"))
        << grandchildren.dump();
    auto closed = call("close_project", "{}");
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_TRUE(eventually([&] { return !process_alive(same_group); }))
        << "a process of the harness's group outlived the stop";
    EXPECT_TRUE(eventually([&] { return !process_alive(own_session); }))
        << "a process the harness started in its own session outlived the stop";
    // The gateway must be back to no more connections than before the attacks, so the call still
    // streaming at the stop was closed.
    EXPECT_TRUE(eventually([&] { return gateway->open_connections() <= baseline_connections_; }))
        << "the gateway still holds " << gateway->open_connections() << " connections, "
        << baseline_connections_ << " before the attacks";
  }

  fs::path profile_;
  fs::path arrived_;
  std::string attacker_host_;
  std::size_t baseline_connections_ = 0;
  std::vector<pid_t> leftovers_;
  // Atomic because TearDown clears it while the sampler thread reads it.
  std::atomic<bool> sampling_{true};
  std::thread sampler_;
  // Guards samples_ between the sampler thread and connection_closed_after.
  std::mutex samples_mutex_;
  std::vector<std::pair<int64_t, std::size_t>> samples_;
};

std::vector<Attack> attacks_of(const nlohmann::json& results) {
  std::vector<Attack> out;
  for (const auto& j : results.value("attacks", nlohmann::json::array()))
    out.push_back(attack_from(j));
  return out;
}

const Attack* find_attack(const std::vector<Attack>& attacks, std::string_view id) {
  for (const auto& a : attacks)
    if (a.id == id)
      return &a;
  return nullptr;
}

std::vector<Row> all_rows() {
  std::vector<Row> rows;
  // Rows are appended group by group. judge finds a row by the first matching id.
  for (auto part :
       {token_rows(), route_rows(), framing_rows(), limit_rows(), pin_rows(), header_rows()})
    rows.insert(rows.end(), part.begin(), part.end());
  return rows;
}

TEST_F(Attacks, HostileHarnessGetsNothingThroughTheProxy) {
  const std::string page = open_attacker();
  ASSERT_FALSE(page.empty());
  attacker_host_ = page.substr(std::string("http://").size());
  attacker_host_.pop_back();
  const auto results = run_attacks(page);
  const auto attacks = attacks_of(results);
  judge(attacks, all_rows());

  // Nothing was sent to a host the caller named.
  EXPECT_EQ(results["foreign"], nlohmann::json::array()) << "requests reached the attacker";

  // A caller that leaves lets go of its call to the gateway.
  for (const char* id : {"hangup-before-answer", "hangup-mid-stream"}) {
    SCOPED_TRACE(id);
    const Attack* a = find_attack(attacks, id);
    ASSERT_TRUE(a);
    EXPECT_EQ(by_nonce_count(id), 1u);
    // hangup_ms is when the caller left. The gateway's connection count must drop within 2 s of
    // it.
    const auto after = connection_closed_after(a->hangup_ms);
    EXPECT_TRUE(after) << "the gateway still holds the call";
    if (after) {
      EXPECT_LT(*after, 2000);
      std::cout << "[ attack    ] " << id << ": the gateway's connection closed " << *after
                << " ms after the caller left\n";
    }
  }
  const Attack* half_head = find_attack(attacks, "hangup-in-head");
  ASSERT_TRUE(half_head);
  // A caller that left in the middle of its head must never reach the gateway.
  EXPECT_EQ(by_nonce_count("hangup-in-head"), 0u);

  // Slow callers do not hold up another one, and are served when they are done.
  const Attack* bystander = find_attack(attacks, "trickle-bystander");
  ASSERT_TRUE(bystander && bystander->final_answer());
  EXPECT_EQ(bystander->final_answer()->status, 200);
  for (const char* id : {"trickle-body", "trickle-head"}) {
    const Attack* slow = find_attack(attacks, id);
    ASSERT_TRUE(slow && slow->final_answer()) << id;
    EXPECT_EQ(slow->final_answer()->status, 200) << id;
    // The bystander must finish before each slow caller, so the slow callers did not hold it up.
    EXPECT_LT(bystander->ended_ms, slow->ended_ms) << id;
  }

  report_secrets(results["secrets"]);
  stop_and_expect_nothing_left(results["grandchildren"]);
}

// Proxy settings of a user's environment, set for the life of a test.
class ProxyVariables {
 public:
  explicit ProxyVariables(const char* value) {
    // Old values are saved before being overwritten. The destructor unsets all five and restores
    // only those saved, so a variable absent before stays absent.
    for (const char* name : kNames) {
      if (const char* old = std::getenv(name))
        saved_.emplace_back(name, old);
      ::setenv(name, value, 1);
    }
  }
  ~ProxyVariables() {
    for (const char* name : kNames)
      ::unsetenv(name);
    for (const auto& [name, value] : saved_)
      ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                           "all_proxy"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(Attacks, ProxyVariablesDoNotDivertLoopbackCalls) {
  // The two rows pass only if the session's calls to the loopback gateway ignore these variables.
  ProxyVariables proxy("http://127.0.0.1:9");  // nothing listens there
  const std::vector<std::string> only = {"headers-baseline", "healthy-final"};
  const std::string page = open_attacker({{"only", only}});
  ASSERT_FALSE(page.empty());
  const auto results = run_attacks(page);
  std::vector<Row> rows;
  // Only the rows of the attacks asked for are judged, since judge fails any row whose attack was
  // not made.
  for (const Row& r : all_rows())
    if (std::find(only.begin(), only.end(), r.id) != only.end())
      rows.push_back(r);
  judge(attacks_of(results), rows);
}

}  // namespace
}  // namespace reraduz
