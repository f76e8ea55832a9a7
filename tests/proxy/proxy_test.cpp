// The local proxy end to end: a raw HTTP client on one side, the test gateway on the other.
#include "proxy/proxy_fixture.hpp"

namespace reraduz {
namespace {

using namespace proxytest;

// The gateway's default answer comes back unchanged, with no x-should-retry header, so a relayed
// answer is told apart from the proxy's own error documents, which always carry one.
TEST_F(ProxyTest, ForwardsToTheGatewayAndRelaysItsAnswer) {
  const Response res = send(make_request(bhttp::verb::post, "/v1/messages", R"({"a":1})"));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), R"({"ok":true})");
  EXPECT_EQ(header(res, "content-type"), "application/json");
  EXPECT_FALSE(header(res, "x-should-retry"));
  EXPECT_EQ(proxy_.model, "claude-pinned");
  const RecordedRequest up = only_upstream_request();
  EXPECT_EQ(up.method, "POST");
  // The fixture's gateway base ends in "//", so this exact target shows that the proxy joins base
  // and path without doubling the slash.
  EXPECT_EQ(up.target, "/v1/messages");
  // The pinned model is added after "a" because the rewrite writes members in byte order.
  EXPECT_EQ(up.body, R"({"a":1,"model":"claude-pinned"})");
}

TEST_F(ProxyTest, RefusesCallersWithoutTheLocalTokenBeforeReadingTheBody) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // near keeps the token's length but puts a byte above ASCII at index 10, so only the byte check
  // can refuse it.
  const std::string token(kToken);
  std::string near = token;
  near[10] = '\x80';
  const Case cases[] = {
      {"no x-api-key", {}},
      {"wrong token", {{"x-api-key", std::string(64, 'f')}}},
      {"one extra character", {{"x-api-key", token + "0"}}},
      {"one character short", {{"x-api-key", token.substr(1)}}},
      {"a byte that is not visible ASCII", {{"x-api-key", near}}},
      {"token in authorization instead", {{"authorization", token}}},
      {"bearer token in authorization", {{"authorization", "Bearer " + token}}},
      {"only the first x-api-key counts", {{"x-api-key", "wrong"}, {"x-api-key", token}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each credential is tried with no body and with a JSON body; both get the same 401 document.
    for (const auto& body : {std::string(), std::string(R"({"model":"x"})")}) {
      // with_token is false, so the only credentials on the request are the ones the case inserts.
      Request req = make_request(bhttp::verb::post, "/v1/messages", body, false);
      for (const auto& [name, value] : c.headers)
        req.insert(name, value);
      expect_error_document(send(req), 401, "authentication_error",
                            "Local proxy authentication failed.");
    }
  }
  // None of the 16 refused calls (8 cases times 2 bodies) reached the gateway.
  EXPECT_EQ(gateway_->request_count(), 0u);

  // This is the mirror of the last refused case: the right token comes first and a wrong one
  // second, and the call is accepted.
  Request first_right = make_request(bhttp::verb::post, "/v1/messages", "{}");
  first_right.insert("x-api-key", "wrong");
  EXPECT_EQ(send(first_right).result_int(), 200u);
}

// kLimit is 33,554,432 bytes, which is 32 × 1024 × 1024.
TEST_F(ProxyTest, AcceptsBodiesUpToThirtyTwoMebibytes) {
  // Exactly the limit is forwarded as it came (it is not JSON).
  const std::string at_limit(kLimit, 'a');
  EXPECT_EQ(send(make_request(bhttp::verb::post, "/v1/messages", at_limit)).result_int(), 200u);
  const RecordedRequest up = only_upstream_request();
  EXPECT_EQ(up.body.size(), kLimit);
  // EXPECT_TRUE is used instead of EXPECT_EQ so that a failure does not print two 32 MiB strings.
  EXPECT_TRUE(up.body == at_limit);
  // Clearing here means the zero count at the end covers only the oversized attempts.
  gateway_->clear_requests();

  // One byte more is refused, announced by content-length or found while reading chunks.
  const std::string over(kLimit + 1, 'a');
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    Request req = make_request(bhttp::verb::post, "/v1/messages", over);
    if (chunked)
      req.chunked(true);
    // Each attempt uses a fresh connection. send reads while it writes, so a 413 that comes back
    // before the body is fully written is still received.
    RawClient client(proxy_.handle.port());
    boost::system::error_code ec;
    const Response res = client.send(req, &ec);
    // Passing &ec keeps send from reporting on its own, so a failed read stops this attempt here.
    ASSERT_FALSE(ec) << ec.message();
    expect_error_document(res, 413, "invalid_request_error", "That request was too large to send.");
  }
  EXPECT_EQ(gateway_->request_count(), 0u);
}

TEST_F(ProxyTest, PinsTheBodyToTheSessionModel) {
  // This proxy chooses its first model, "claude-plain", whose thinking flag is false; the
  // "thinking removed" case goes through it.
  StartedProxy no_thinking = start(models_settings(
      {{"claude-plain", std::nullopt, false}, {"claude-pinned", std::nullopt, true}}));
  struct Case {
    const char* name;
    bool thinking_model;
    std::string in;
    std::string out;
  };
  // Only a JSON object is rewritten. An array, a string or non-JSON goes upstream byte for byte,
  // even when it mentions model or thinking.
  const Case cases[] = {
      {"another model replaced", true, R"({"model":"claude-other","max_tokens":1})",
       R"({"max_tokens":1,"model":"claude-pinned"})"},
      {"missing model added", true, R"({"messages":[]})",
       R"({"messages":[],"model":"claude-pinned"})"},
      {"thinking kept", true, R"({"thinking":{"type":"enabled"}})",
       R"({"model":"claude-pinned","thinking":{"type":"enabled"}})"},
      {"thinking removed", false, R"({"thinking":{"type":"enabled"},"model":"x"})",
       R"({"model":"claude-plain"})"},
      {"members ordered and compact", true, "{ \"z\": 1,\n \"b\": {\"d\": [1, 2], \"c\": null} }",
       R"({"b":{"c":null,"d":[1,2]},"model":"claude-pinned","z":1})"},
      {"an array byte for byte", true, "[ {\"model\": \"x\"} ]", "[ {\"model\": \"x\"} ]"},
      {"a string byte for byte", true, "\"just text\"", "\"just text\""},
      {"not JSON byte for byte", true, "model=x&thinking=1", "model=x&thinking=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before each case lets only_upstream_request expect exactly one recorded request.
    gateway_->clear_requests();
    // Cases that keep thinking go through the fixture's proxy, whose only model keeps it; the rest
    // go through no_thinking.
    const std::uint16_t port = c.thinking_model ? proxy_.handle.port() : no_thinking.handle.port();
    EXPECT_EQ(
        RawClient(port).send(make_request(bhttp::verb::post, "/v1/messages", c.in)).result_int(),
        200u);
    EXPECT_EQ(only_upstream_request().body, c.out);
  }
}

TEST_F(ProxyTest, ReplacesTheCallersCredentialsAndIdentification) {
  // The query string is dropped upstream, as the expected target shows.
  Request req = make_request(bhttp::verb::post, "/v1/messages/count_tokens?beta=true", "{}");
  req.set("authorization", "Bearer harness");
  req.set("x-gateway-key", "gw-harness");
  req.set("x-tollgrid-client", "harness");
  req.set("x-project-id", "proj-harness");
  req.set("user-agent", "harness/1.0");
  req.set("anthropic-version", "2099-01-01");
  // The two insertions differ only in case, so they are one header; only the last value reaches
  // the gateway, once.
  req.insert("x-custom", "first");
  req.insert("X-Custom", "last");
  req.set("anthropic-beta", "tools-1");
  EXPECT_EQ(send(req).result_int(), 200u);

  const RecordedRequest up = only_upstream_request();
  EXPECT_EQ(up.target, "/v1/messages/count_tokens");
  EXPECT_EQ(up.header("x-api-key"), std::string(kRealKey));
  // The caller's client-identification and user-agent are replaced by the proxy's own values,
  // while anthropic-version and anthropic-beta pass through as the caller sent them.
  EXPECT_EQ(up.header("x-tollgrid-client"), "ingrove_desktop");
  EXPECT_EQ(up.header("user-agent"), std::string(build::kUserAgent));
  EXPECT_EQ(up.header("anthropic-version"), "2099-01-01");
  EXPECT_EQ(up.header("anthropic-beta"), "tools-1");
  EXPECT_EQ(up.header("x-custom"), "last");
  for (const char* name : {"x-api-key", "x-tollgrid-client", "user-agent", "x-custom", "host"}) {
    EXPECT_EQ(up.header_count(name), 1u) << name;
  }
  // The caller's authorization, gateway key and project id are removed, not forwarded.
  for (const char* name : {"authorization", "x-gateway-key", "x-project-id"}) {
    EXPECT_FALSE(up.header(name)) << name;
  }
  EXPECT_NE(up.header("host"), "127.0.0.1");  // the upstream's own, with its port

  gateway_->clear_requests();
  // A GET is forwarded without its query and without a body.
  EXPECT_EQ(send(make_request(bhttp::verb::get, "/v1/models?limit=5&after_id=x")).result_int(),
            200u);
  const RecordedRequest models = only_upstream_request();
  EXPECT_EQ(models.method, "GET");
  EXPECT_EQ(models.target, "/v1/models");
  // The caller sent no version header, so the proxy supplies this default.
  EXPECT_EQ(models.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(models.body, "");
}

TEST_F(ProxyTest, SendsTheProjectIdentifierOnlyForAnUnboundKeyWithOne) {
  struct Case {
    const char* name;
    bool bound;
    std::optional<std::string> stored;
    std::optional<std::string> sent;
  };
  // Only an unbound key with a stored project sends x-project-id; a bound key never sends it, even
  // when one is stored.
  const Case cases[] = {
      {"unbound with a project", false, "proj-1", "proj-1"},
      {"unbound without one", false, std::nullopt, std::nullopt},
      {"bound with a stored project", true, "proj-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->clear_requests();
    ProxySettings s = models_settings({{"claude-pinned", std::nullopt, true}});
    s.api_key = kRealKey;
    // This base has no trailing slashes, unlike the one that start() builds.
    s.gateway_base = gateway_->base_url();
    s.local_token = kToken;
    s.bound = c.bound;
    s.project_id = c.stored;
    // This starts directly on a strand of the general executor rather than through start(); the
    // proxy lives only for this iteration.
    auto started = run(rt_, start_proxy(asio::make_strand(rt_.executor()), std::move(s)));
    ASSERT_TRUE(started.ok());
    RawClient(started->handle.port()).send(make_request(bhttp::verb::post, "/v1/messages", "{}"));
    const RecordedRequest up = only_upstream_request();
    EXPECT_EQ(up.header("x-project-id"), c.sent);
    // The caller sends no x-project-id, so the proxy's own is never doubled.
    EXPECT_LE(up.header_count("x-project-id"), 1u);
  }
}

TEST_F(ProxyTest, RelaysGatewayErrorsAsTheyCame) {
  for (int status : {429, 529}) {
    SCOPED_TRACE(status);
    const std::string body =
        R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})";
    // The handler captures status and body by reference; it runs only during this iteration's
    // request.
    gateway_->set_handler([&](const RecordedRequest&) {
      ScriptedResponse r = ScriptedResponse::json(status, body);
      r.headers.push_back({"retry-after", "7"});
      r.headers.push_back({"x-request-id", "req_1"});
      // Upstream sends x-dup twice; the caller sees it once, with the last value "b".
      r.headers.push_back({"x-dup", "a"});
      r.headers.push_back({"x-dup", "b"});
      return r;
    });
    const Response res = send(make_request(bhttp::verb::post, "/v1/messages", "{}"));
    EXPECT_EQ(res.result_int(), static_cast<unsigned>(status));
    EXPECT_EQ(res.body(), body);
    EXPECT_EQ(header(res, "retry-after"), "7");
    EXPECT_EQ(header(res, "x-request-id"), "req_1");
    EXPECT_EQ(header(res, "x-dup"), "b");
    EXPECT_EQ(res.count("x-dup"), 1u);
    EXPECT_EQ(header(res, "content-type"), "application/json");
    // The gateway's error is relayed as it came and is not turned into the proxy's own document,
    // which would carry x-should-retry: false.
    EXPECT_FALSE(header(res, "x-should-retry"));
    EXPECT_FALSE(header(res, "content-length"));  // the body goes out chunked
    EXPECT_TRUE(res.chunked());
  }
}

TEST_F(ProxyTest, FramesTheRelayedAnswerForItsCaller) {
  struct Case {
    const char* name;
    unsigned version;  // of the caller's request
    int status;
    std::string body;
    bool chunked;     // expected framing towards the caller
    bool keep_alive;  // the connection carries another request
    std::string reason;
  };
  // Towards an HTTP/1.1 caller, every answer with a body (even an empty one) is chunked. A 204 is
  // neither chunked nor sized. Towards HTTP/1.0, the body ends at the close. Reason phrases, even
  // ones that are not standard, are relayed.
  const Case cases[] = {
      {"body, HTTP/1.1", 11, 200, R"({"ok":true})", true, true, "OK"},
      {"empty body", 11, 200, "", true, true, "OK"},
      {"no content", 11, 204, "", false, true, "No Content"},
      {"body, HTTP/1.0: read up to the close", 10, 200, "abc", false, false, "OK"},
      {"no content, HTTP/1.0", 10, 204, "", false, false, "No Content"},
      {"a status without a standard phrase", 11, 529, "busy", true, true, "Overloaded"},
      {"a status under its registered name", 11, 413, "big", true, true, "Content Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->set_handler([&](const RecordedRequest&) {
      ScriptedResponse r = ScriptedResponse::text(c.status, c.body);
      r.reason = c.reason;
      return r;
    });
    RawClient client(proxy_.handle.port());
    Request req = make_request(bhttp::verb::post, "/v1/messages", "{}");
    req.version(c.version);
    // The HTTP/1.0 request asks for the connection to close, and the answer must agree.
    req.keep_alive(c.version == 11);
    const Response res = client.send(req);
    EXPECT_EQ(res.result_int(), static_cast<unsigned>(c.status));
    EXPECT_EQ(res.reason(), c.reason);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res.chunked(), c.chunked);
    // No case carries content-length: the framing is chunked, a bodiless status, or the close.
    EXPECT_FALSE(header(res, "content-length"));
    EXPECT_EQ(res.keep_alive(), c.keep_alive);
    // The handler is unchanged, so the second call on the same connection gets the same scripted
    // status.
    if (c.keep_alive) {
      // The same connection answers the next call.
      const Response again = client.send(make_request(bhttp::verb::post, "/v1/messages", "{}"));
      EXPECT_EQ(again.result_int(), static_cast<unsigned>(c.status));
    }
  }
}

TEST_F(ProxyTest, RelaysALargeAnswerWholeToACallerThatReadsLate) {
  // More than the sockets hold: the proxy's writes towards the caller fill up and wait.
  std::string big(24 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + (i * 31 + i / 1000) % 26);
  gateway_->set_handler([&](const RecordedRequest&) { return ScriptedResponse::text(200, big); });
  RawClient client(proxy_.handle.port());
  client.write(make_request(bhttp::verb::post, "/v1/messages", "{}"));
  // read_header lifts the parser's body limit, so the 24 MiB body is accepted.
  client.read_header();
  // Not reading for 300 ms lets the proxy's writes fill the socket buffers and wait.
  std::this_thread::sleep_for(300ms);
  boost::system::error_code ec;
  // The loop ends when the body is complete or a read fails; the check after it tells which.
  while (!client.parser().is_done() && !(ec = client.read_some())) {
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(client.parser().get().result_int(), 200u);
  EXPECT_TRUE(client.parser().get().body() == big);
}

TEST_F(ProxyTest, StreamsServerSentEventsAsTheyArrive) {
  const std::string first = "event: message_start\ndata: {\"type\":\"message_start\"}\n\n";
  gateway_->set_handler([&](const RecordedRequest&) {
    ScriptedResponse r;
    r.headers = {{"content-type", "text/event-stream"}};
    // The second event would come only much later; the test ends the stream before.
    r.pieces = {Piece{0ms, first}, Piece{120s, "event: message_stop\ndata: {}\n\n"}};
    return r;
  });
  RawClient client(proxy_.handle.port());
  client.write(make_request(bhttp::verb::post, "/v1/messages", R"({"stream":true})"));
  client.read_header();
  EXPECT_EQ(client.parser().get().result_int(), 200u);
  EXPECT_EQ(client.parser().get()[bhttp::field::content_type], "text/event-stream");
  // Reading continues only until the first event's bytes are in, so this passes only if the proxy
  // forwards a piece as soon as it gets it.
  while (client.parser().get().body().size() < first.size()) {
    ASSERT_FALSE(client.read_some());
  }
  // The first event is here while the gateway is still in the middle of its answer.
  EXPECT_EQ(client.parser().get().body(), first);
  // The relayed chunked body has not ended, since the gateway is still answering.
  EXPECT_FALSE(client.parser().is_done());

  // Cut upstream: the relayed body ends early, without a clean end.
  gateway_->stop();
  boost::system::error_code ec;
  while (!(ec = client.read_some())) {
  }
  EXPECT_FALSE(client.parser().is_done());
  EXPECT_EQ(client.parser().get().body(), first);
}

TEST_F(ProxyTest, StreamsAWholeEventStreamInOrder) {
  std::vector<Piece> pieces;
  std::string all;
  // There are 20 events 2 ms apart, each "data: {"i":N}" followed by a blank line; all holds them
  // in order.
  for (int i = 0; i < 20; ++i) {
    pieces.push_back(Piece{2ms, "data: {\"i\":" + std::to_string(i) + "}\n\n"});
    all += pieces.back().data;
  }
  gateway_->set_handler([&](const RecordedRequest&) {
    ScriptedResponse r;
    r.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
    r.pieces = pieces;
    return r;
  });
  RawClient client(proxy_.handle.port());
  const Response res = client.send(make_request(bhttp::verb::post, "/v1/messages", "{}"));
  EXPECT_EQ(res.body(), all);
  // A header from upstream that the proxy does not manage, cache-control here, is relayed.
  EXPECT_EQ(header(res, "cache-control"), "no-cache");
  // The connection stays usable for the next call.
  EXPECT_EQ(client.send(make_request(bhttp::verb::get, "/v1/models")).result_int(), 200u);
}

TEST_F(ProxyTest, AnswersUnroutedPathsAndOtherMethodsItself) {
  struct Case {
    bhttp::verb method;
    std::string target;
    unsigned status;
    std::string named;  // the path the 404 names
  };
  // The 404 names only the path: a query such as "?key=secret" is never echoed. A trailing slash
  // is a different, unrouted path. A known path with the wrong method gets 405.
  const Case cases[] = {
      {bhttp::verb::post, "/v1/complete?key=secret", 404, "/v1/complete"},
      {bhttp::verb::get, "/?x=1", 404, "/"},
      {bhttp::verb::post, "/v1/messages/", 404, "/v1/messages/"},
      {bhttp::verb::get, "/v1/messages", 405, ""},
      {bhttp::verb::put, "/v1/messages/count_tokens", 405, ""},
      {bhttp::verb::post, "/v1/models", 405, ""},
  };
  // Because every answer arrives on one connection, neither the 404 nor the 405 closes it.
  RawClient client(proxy_.handle.port());  // one kept-alive connection for all of them
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response res = client.send(make_request(c.method, c.target));
    if (c.status == 404) {
      expect_error_document(res, 404, "not_found_error",
                            "Ingrove Reraduz does not route " + c.named + ".");
    } else {
      EXPECT_EQ(res.result_int(), 405u);
      EXPECT_EQ(res.body(), "");
      EXPECT_FALSE(header(res, "x-should-retry"));
    }
  }
  // The proxy answered every one of these itself; none went upstream.
  EXPECT_EQ(gateway_->request_count(), 0u);
}

TEST_F(ProxyTest, AnswersBadGatewayWhenNoAnswerHeadArrives) {
  gateway_->set_handler([](const RecordedRequest&) {
    ScriptedResponse r;
    // The gateway closes without sending a status line or headers; the proxy answers 502 with its
    // own document.
    r.close_without_answer = true;
    return r;
  });
  expect_error_document(send(make_request(bhttp::verb::post, "/v1/messages", "{}")), 502,
                        "api_error", "Could not reach Ingrove. Check your internet connection.");

  // A base where, as this test expects, nothing answers gives the same 502.
  StartedProxy nowhere = start(base_settings("http://127.0.0.1:1"));
  expect_error_document(
      RawClient(nowhere.handle.port()).send(make_request(bhttp::verb::get, "/v1/models")), 502,
      "api_error", "Could not reach Ingrove. Check your internet connection.");
}

TEST_F(ProxyTest, ListensOnlyOnTheLoopbackAddress) {
  EXPECT_FALSE(RawClient(proxy_.handle.port(), "127.0.0.1").connect_error);
  EXPECT_TRUE(RawClient(proxy_.handle.port(), "127.0.0.2").connect_error);
  EXPECT_TRUE(RawClient(proxy_.handle.port(), "::1").connect_error);
}

TEST_F(ProxyTest, DroppingTheHandleStopsTheServer) {
  std::uint16_t port = 0;
  {
    StartedProxy other = start(ProxySettings{});
    port = other.handle.port();
    EXPECT_EQ(RawClient(port).send(make_request(bhttp::verb::get, "/v1/models")).result_int(),
              200u);
  }
  bool refused = false;
  // Connections are retried for up to 200 × 10 ms = 2 s until one is refused.
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = static_cast<bool>(RawClient(port).connect_error);
    if (!refused)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

TEST(ProxyStart, ChoosesTheModel) {
  const std::vector<Model> two = {{"claude-a", std::nullopt, true},
                                  {"claude-b", std::nullopt, false}};
  struct Case {
    const char* name;
    std::vector<Model> models;
    std::optional<std::string> forced;
    std::optional<std::string> chosen;
  };
  // An empty list always fails with NoModels, even when a model is forced. A forced id must match
  // a listed id exactly, case included; otherwise the first model is chosen.
  const Case cases[] = {
      {"no models, none forced", {}, std::nullopt, std::nullopt},
      {"no models, one forced", {}, "claude-a", std::nullopt},
      {"none forced: the first", two, std::nullopt, "claude-a"},
      {"forced names the second", two, "claude-b", "claude-b"},
      {"forced names no listed model: the first", two, "claude-z", "claude-a"},
      {"forced differs only in case: the first", two, "CLAUDE-B", "claude-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = choose_model(c.models, c.forced);
    if (c.chosen) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->id, *c.chosen);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ProxyError::Kind::NoModels);
    }
  }

  Runtime rt(1);
  // base_settings leaves models empty, so start_proxy fails before serving.
  ProxySettings s = base_settings("http://127.0.0.1:1");
  s.forced_model = "claude-a";
  auto none = run(rt, start_proxy(rt.relay_executor(), s));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().sentence(),
            "your Ingrove policy allows no models; contact your administrator");
  s.models = two;
  s.forced_model = "claude-b";
  auto started = run(rt, start_proxy(rt.relay_executor(), s));
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->model, "claude-b");
  // A nonzero port shows that the proxy is listening on a port of its own.
  EXPECT_NE(started->handle.port(), 0);
}

TEST(ProxyStart, ErrorSentencesAndDocuments) {
  // A sentence is the kind's fixed phrase, then ": ", then the detail.
  EXPECT_EQ((ProxyError{ProxyError::Kind::ClientBuild, "no curl"}).sentence(),
            "could not build the HTTP client: no curl");
  EXPECT_EQ((ProxyError{ProxyError::Kind::Bind, "Address in use (os error 98)"}).sentence(),
            "could not bind a local port: Address in use (os error 98)");
  // The quote in the message comes out escaped as \" in the JSON, and content-length matches the
  // body's size.
  const auto res = error_response(404, "not_found_error", "Ingrove Reraduz does not route /a\"b.");
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(
      res.body(),
      R"({"error":{"message":"Ingrove Reraduz does not route /a\"b.","type":"not_found_error"},"type":"error"})");
  EXPECT_EQ(res[bhttp::field::content_type], "application/json");
  EXPECT_EQ(res["x-should-retry"], "false");
  EXPECT_EQ(res[bhttp::field::content_length], std::to_string(res.body().size()));
}

}  // namespace
}  // namespace reraduz
