/*
 * Tests fetching and reading the whoami document against scripted local gateways: how each status
 * and body maps to a WhoamiError, the exact user-facing sentences, which documents parse_whoami
 * accepts, how usable_models filters, the exact request sent, and how stalled, refused, untrusted
 * or cut-off exchanges are classed. The fixture makes clients with a chosen total limit and
 * gateways with a scripted handler, and call() drives fetch_whoami to completion on the runtime.
 * Several tests put a case index or tag in the URL path so one gateway can serve a whole table.
 */
#include "whoami/whoami.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>

#include "http/client.hpp"
#include "lib/runtime.hpp"
#include "testsupport/test_gateway.hpp"

namespace reraduz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::GatewayOptions;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using testsupport::TestGateway;

// The smallest document parse_whoami accepts: five required members, with gateway allowed to be
// empty. DocumentTable adds members to it just before the closing brace.
constexpr const char* kMinimal =
    R"({"user":{"id":"u1"},"organization":{"id":"o1"},"key":{"prefix":"qtx_12345678"},)"
    R"("gateway":{},"projectRequired":false})";

class Whoami : public ::testing::Test {
 protected:
  Runtime rt{2};

  // Every client gets a 10 s connect limit and the given total limit; tests that expect a stalled
  // server pass a short total so the call ends quickly.
  std::shared_ptr<http::Client> client(std::chrono::milliseconds total = 30s) {
    http::ClientOptions o;
    o.connect_timeout = 10s;
    o.total_timeout = total;
    return http::Client::create(rt.executor(), o).value();
  }

  // Starts a scripted gateway with the given options and records a test failure if it cannot
  // start.
  std::unique_ptr<TestGateway> gateway(testsupport::Handler h, GatewayOptions o = {}) {
    auto g = TestGateway::start(o, std::move(h));
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error());
    return std::move(g.value());
  }

  // The default key starts with "qtx_", the prefix the not_a_key sentence asks for.
  Result<WhoAmI, WhoamiError> call(
      std::shared_ptr<http::Client> c, std::string base,
      std::string key = "qtx_0123456789abcdef0123456789abcdef01234567") {
    // The lambda has no captures and takes its arguments by value, so they live in the coroutine
    // frame for the whole await instead of referring to call()'s locals.
    auto op = [](std::shared_ptr<http::Client> c, std::string base,
                 std::string key) -> asio::awaitable<std::optional<Result<WhoAmI, WhoamiError>>> {
      co_return co_await fetch_whoami(std::move(c), base, key);
    };
    return std::move(*rt.block_on(op(std::move(c), std::move(base), std::move(key))));
  }
};

// Here 401 always means the key was not recognised. 403 uses the body's error.message when it is a
// string, even an empty one, and otherwise the fixed not-active text, which also covers a
// duplicated error member. 500, 502 and 599 are gateway trouble. 400, 404, 429, 600, a 200 that is
// not JSON and an empty 204 are all unexpected responses.
TEST_F(Whoami, StatusTable) {
  struct Case {
    int status;
    std::string body;
    WhoamiError expected;
  };
  const std::string not_active(kAccessNotActive);
  const std::vector<Case> cases = {
      {401, R"({"error":{"message":"revoked key"}})", WhoamiError::key_not_recognised()},
      {401, "", WhoamiError::key_not_recognised()},
      {403, R"({"error":{"message":"Your seat was removed."}})",
       WhoamiError::access_denied("Your seat was removed.")},
      {403, R"({"error":{"message":""}})", WhoamiError::access_denied("")},
      {403, "", WhoamiError::access_denied(not_active)},
      {403, "<html>forbidden</html>", WhoamiError::access_denied(not_active)},
      {403, R"({"error":{"type":"permission_error"}})", WhoamiError::access_denied(not_active)},
      {403, R"({"error":{"message":null}})", WhoamiError::access_denied(not_active)},
      {403, R"({"error":{"message":"a"},"error":{"message":"b"}})",
       WhoamiError::access_denied(not_active)},
      {500, R"({"error":{"message":"boom"}})", WhoamiError::gateway_trouble()},
      {502, "", WhoamiError::gateway_trouble()},
      {599, "", WhoamiError::gateway_trouble()},
      {400, R"({"error":{"message":"bad"}})", WhoamiError::unexpected_response()},
      {404, "", WhoamiError::unexpected_response()},
      {429, "", WhoamiError::unexpected_response()},
      {600, "", WhoamiError::unexpected_response()},
      {200, "not json", WhoamiError::unexpected_response()},
      {204, "", WhoamiError::unexpected_response()},
  };
  auto gw = gateway([&](const RecordedRequest& r) {
    // The case index is the first path segment. For base_url() + "/7" the path is "/7/v1/whoami":
    // find('/', 1) is 2, substr(1, 1) gives "7", and cases.at throws for an index outside the
    // table.
    const auto& c = cases.at(std::stoul(r.path.substr(1, r.path.find('/', 1) - 1)));
    return ScriptedResponse::json(c.status, c.body);
  });
  auto c = client();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto res = call(c, gw->base_url() + "/" + std::to_string(i));
    ASSERT_FALSE(res.ok()) << "case " << i;
    EXPECT_EQ(res.error(), cases[i].expected)
        << "case " << i << " (" << cases[i].status << "): " << res.error().sentence();
  }
}

// The sentences are shown to users as they stand, so each is compared in full; access_denied
// returns the server's message unchanged as its sentence.
TEST_F(Whoami, SentencesAreExact) {
  const std::string url = "https://console.example/gateway/v1/whoami";
  EXPECT_EQ(WhoamiError::not_a_key().sentence(),
            "That does not look like an Ingrove API key. It should start with \"qtx_\".");
  EXPECT_EQ(WhoamiError::unreachable(url).sentence(),
            "Could not reach Ingrove at https://console.example/gateway/v1/whoami. Check your "
            "internet connection and try again.");
  EXPECT_EQ(WhoamiError::key_not_recognised().sentence(),
            "That key was not recognised. Check it with whoever gave it to you.");
  EXPECT_EQ(WhoamiError::access_denied("Ask Dana.").sentence(), "Ask Dana.");
  EXPECT_EQ(WhoamiError::gateway_trouble().sentence(),
            "Ingrove is having trouble right now. Please try again in a moment.");
  EXPECT_EQ(WhoamiError::unexpected_response().sentence(),
            "Ingrove returned an unexpected response. The app may need updating.");
}

TEST_F(Whoami, DocumentTable) {
  // with(extra) inserts extra at s.size() - 1, the index of kMinimal's closing brace, so each case
  // adds members to an otherwise valid document.
  auto with = [](std::string extra) {
    std::string s = kMinimal;
    s.insert(s.size() - 1, extra);
    return s;
  };
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  // Required members must be present with the right type, and null does not count. boundProjectId,
  // forcedModel and displayName may be null, but models and projects may not, and when present
  // they must be arrays of entries that have their own required members. Unknown members are
  // ignored at every level, while a duplicate at any depth or non-space text after the object
  // rejects the document.
  const std::vector<Case> cases = {
      {"minimal", kMinimal, true},
      {"no projectRequired",
       R"({"user":{"id":"u"},"organization":{"id":"o"},"key":{"prefix":"p"},"gateway":{}})", false},
      {"projectRequired null",
       R"({"user":{"id":"u"},"organization":{"id":"o"},"key":{"prefix":"p"},"gateway":{},"projectRequired":null})",
       false},
      {"no user",
       R"({"organization":{"id":"o"},"key":{"prefix":"p"},"gateway":{},"projectRequired":true})",
       false},
      {"user id not a string",
       R"({"user":{"id":7},"organization":{"id":"o"},"key":{"prefix":"p"},"gateway":{},"projectRequired":true})",
       false},
      {"no gateway",
       R"({"user":{"id":"u"},"organization":{"id":"o"},"key":{"prefix":"p"},"projectRequired":true})",
       false},
      {"models null", with(R"(,"models":null)"), false},
      {"projects null", with(R"(,"projects":null)"), false},
      {"models not an array", with(R"(,"models":{})"), false},
      {"model without id", with(R"(,"models":[{"displayName":"x"}])"), false},
      {"supportsThinking null", with(R"(,"models":[{"id":"m","supportsThinking":null}])"), false},
      {"project without name", with(R"(,"projects":[{"identifier":"p"}])"), false},
      {"optional members null",
       with(
           R"(,"boundProjectId":null,"forcedModel":null,"models":[{"id":"m","displayName":null}])"),
       true},
      {"forcedModel a number", with(R"(,"forcedModel":3)"), false},
      {"unknown members everywhere",
       R"({"user":{"id":"u","x":[1,{"y":null}]},"organization":{"id":"o","z":1},)"
       R"("key":{"prefix":"p","q":{}},"gateway":{"w":true},"projectRequired":true,)"
       R"("projects":[{"identifier":"i","name":"n","extra":1}],)"
       R"("models":[{"id":"m","more":"yes"}],"future":{"a":[]}})",
       true},
      {"duplicate member", with(R"(,"projectRequired":true)"), false},
      {"duplicate nested member",
       R"({"user":{"id":"u","id":"v"},"organization":{"id":"o"},"key":{"prefix":"p"},"gateway":{},"projectRequired":true})",
       false},
      {"trailing content", std::string(kMinimal) + " {}", false},
      {"trailing white space", std::string(kMinimal) + " \n\t", true},
      {"not an object", "[]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_whoami(c.text).has_value(), c.readable) << c.what;
  }

  // Absent optional members come back as empty lists and unset optionals.
  auto minimal = parse_whoami(kMinimal);
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->projects.empty());
  EXPECT_TRUE(minimal->models.empty());
  EXPECT_FALSE(minimal->forced_model);
  EXPECT_FALSE(minimal->bound_project_id);
  EXPECT_FALSE(minimal->gateway.environment);

  // With every member present, each field comes through; supportsThinking is true when absent and
  // false when given false.
  auto full = parse_whoami(
      R"({"user":{"id":"u","name":"Ann"},"organization":{"id":"o","name":"Org"},)"
      R"("key":{"prefix":"qtx_abc","upstream":"up"},"gateway":{"environment":"staging","url":"g"},)"
      R"("boundProjectId":"b1","projectRequired":true,"projects":[{"identifier":"p1","name":"One"}],)"
      R"("models":[{"id":"m1","displayName":"M1"},{"id":"m2","supportsThinking":false}],)"
      R"("forcedModel":"m2"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->user.name, "Ann");
  EXPECT_EQ(full->organization.name, "Org");
  EXPECT_EQ(full->key.upstream, "up");
  EXPECT_EQ(full->gateway.environment, "staging");
  EXPECT_EQ(full->bound_project_id, "b1");
  EXPECT_TRUE(full->project_required);
  ASSERT_EQ(full->projects.size(), 1u);
  EXPECT_EQ(full->projects[0].name, "One");
  ASSERT_EQ(full->models.size(), 2u);
  EXPECT_TRUE(full->models[0].supports_thinking);  // absent counts as true
  EXPECT_EQ(full->models[0].display_name, "M1");
  EXPECT_FALSE(full->models[1].supports_thinking);
  EXPECT_EQ(full->forced_model, "m2");
}

// usable_models keeps list order and duplicate ids. With no forced_model it returns every model;
// with one it keeps only models whose id equals it byte for byte, so a case difference or an
// unknown id leaves the list empty.
TEST_F(Whoami, UsableModels) {
  WhoAmI w;
  w.models = {{"a", std::nullopt, true}, {"b", std::nullopt, false}, {"a", "again", true}};
  auto ids = [](const std::vector<Model>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms)
      out.push_back(m.id + (m.display_name ? "/" + *m.display_name : ""));
    return out;
  };
  EXPECT_EQ(ids(usable_models(w)), (std::vector<std::string>{"a", "b", "a/again"}));
  w.forced_model = "a";
  EXPECT_EQ(ids(usable_models(w)), (std::vector<std::string>{"a", "a/again"}));
  w.forced_model = "B";  // byte for byte
  EXPECT_TRUE(usable_models(w).empty());
  w.forced_model = "c";
  EXPECT_TRUE(usable_models(w).empty());
}

// Trailing slashes on the base are dropped before "/v1/whoami" is appended, so "/gateway///" still
// asks for /gateway/v1/whoami. The key is sent exactly as given, space included, and header names
// are lowercased and sorted before comparing so that their case and order do not matter.
TEST_F(Whoami, SendsOneGetWithExactlyTheKeyAndAccept) {
  auto gw = gateway([](const RecordedRequest&) { return ScriptedResponse::json(200, kMinimal); });
  auto c = client();
  const std::string key = "qtx_Passed As Given";
  for (const char* suffix : {"/gateway", "/gateway/", "/gateway///"}) {
    // Clearing before each call means the one recorded request belongs to that suffix.
    gw->clear_requests();
    auto res = call(c, gw->base_url() + suffix, key);
    ASSERT_TRUE(res.ok()) << suffix << ": " << res.error().sentence();
    EXPECT_EQ(res->user.id, "u1");
    auto reqs = gw->requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/gateway/v1/whoami") << suffix;
    EXPECT_EQ(r.body, "");
    std::vector<std::string> names;
    for (const auto& [n, v] : r.headers) {
      std::string lower = n;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      names.push_back(lower);
    }
    std::sort(names.begin(), names.end());
    // "host" is curl's own; nothing else is added.
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "host", "x-api-key"}));
    EXPECT_EQ(r.header("x-api-key"), key);
    EXPECT_EQ(r.header("accept"), "application/json");
  }
}

// Each failure before any usable response counts as unreachable with the full whoami URL: a server
// silent past the 400 ms limit, a certificate not signed by a trusted root, a port nobody listens
// on, and keys holding a line feed or carriage return. The zero request counts show those keys and
// the untrusted connection never delivered a request.
TEST_F(Whoami, UnreachableCases) {
  auto silent = gateway([](const RecordedRequest&) {
    ScriptedResponse r;
    r.never_answer = true;
    return r;
  });
  const std::string dir = testsupport::test_ca_dir();
  GatewayOptions untrusted_tls;
  untrusted_tls.tls = true;
  untrusted_tls.cert_file = dir + "/untrusted.pem";
  untrusted_tls.key_file = dir + "/untrusted.key";
  auto untrusted = gateway(
      [](const RecordedRequest&) { return ScriptedResponse::json(200, kMinimal); }, untrusted_tls);
  std::string closed_base;
  {
    auto g = gateway([](const RecordedRequest&) { return ScriptedResponse{}; });
    closed_base = g->base_url();
  }
  auto answering =
      gateway([](const RecordedRequest&) { return ScriptedResponse::json(200, kMinimal); });

  struct Case {
    const char* what;
    std::string base;
    std::string key;
  };
  const std::string good_key = "qtx_0123456789abcdef0123456789abcdef01234567";
  const std::vector<Case> cases = {
      {"never answers (short injected limit)", silent->base_url() + "/gateway", good_key},
      {"certificate no trusted root signed",
       "https://localhost:" + std::to_string(untrusted->port()) + "/gateway", good_key},
      {"nobody listening", closed_base + "/gateway", good_key},
      {"key with a line break", answering->base_url() + "/gateway", good_key + "\n"},
      {"key with a carriage return inside", answering->base_url() + "/gateway", "qtx_a\rb"},
  };
  auto c = client(400ms);
  for (const auto& cs : cases) {
    auto res = call(c, cs.base, cs.key);
    ASSERT_FALSE(res.ok()) << cs.what;
    EXPECT_EQ(res.error(), WhoamiError::unreachable(cs.base + "/v1/whoami")) << cs.what;
  }
  EXPECT_EQ(answering->request_count(), 0u);
  EXPECT_EQ(untrusted->request_count(), 0u);
}

// A 200 whose body is aborted mid-transfer, or whose body is still arriving when the 500 ms total
// limit ends, counts as an unexpected response rather than unreachable.
TEST_F(Whoami, BodyCutShortOrTooSlowIsUnexpected) {
  auto gw = gateway([](const RecordedRequest& r) {
    ScriptedResponse s = ScriptedResponse::json(200, kMinimal);
    if (r.path.starts_with("/cut")) {
      s.abort_body = true;
    } else {
      // Only the first 10 bytes arrive at once; the rest is scheduled 5 s later, far past the
      // limit.
      s.pieces = {{0ms, std::string(kMinimal).substr(0, 10)}, {5s, "never in time"}};
    }
    return s;
  });
  auto c = client(500ms);
  for (const char* base : {"/cut", "/slow"}) {
    auto res = call(c, gw->base_url() + base);
    ASSERT_FALSE(res.ok()) << base;
    EXPECT_EQ(res.error(), WhoamiError::unexpected_response()) << base;
  }
}

// A 308 with a relative location is followed over TLS: the gateway records the original request
// and the redirected one, and the call succeeds on the second.
TEST_F(Whoami, FollowsARedirectOverTls) {
  GatewayOptions o;
  o.tls = true;
  auto gw = gateway(
      [](const RecordedRequest& r) {
        if (r.path == "/old/v1/whoami") {
          ScriptedResponse s = ScriptedResponse::json(308, "");
          s.headers.emplace_back("location", "/gateway/v1/whoami");
          return s;
        }
        return ScriptedResponse::json(200, kMinimal);
      },
      o);
  auto res = call(client(), "https://console.localhost:" + std::to_string(gw->port()) + "/old");
  ASSERT_TRUE(res.ok()) << res.error().sentence();
  auto reqs = gw->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/gateway/v1/whoami");
}

}  // namespace
}  // namespace reraduz
