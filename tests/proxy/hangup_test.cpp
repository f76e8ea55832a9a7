// Calls that lose their caller, and calls in flight when the server stops or goes away: each
// ends at once, and the gateway sees its upstream connection closed.
#include "proxy/proxy_fixture.hpp"

namespace reraduz {
namespace {

using namespace proxytest;

// start_stream reads until this many body bytes have arrived.
const std::string kFirstEvent = "event: message_start\ndata: {}\n\n";

ScriptedResponse held_without_answer() {
  ScriptedResponse r;
  r.never_answer = true;
  return r;
}

ScriptedResponse late_answer() {
  ScriptedResponse r = ScriptedResponse::json(200, R"({"late":true})");
  // Sixty seconds is far longer than any test waits, so the caller always leaves before the
  // answer.
  r.delay = 60s;
  return r;
}

ScriptedResponse stream_then_silence() {
  ScriptedResponse r;
  r.headers = {{"content-type", "text/event-stream"}};
  // The first event goes out at once, then the stream stalls with the connection open.
  r.pieces = {Piece{0ms, kFirstEvent}, Piece{60s, "data: late\n\n"}};
  return r;
}

// Sends a streamed call and reads its head and first event.
void start_stream(RawClient& client) {
  client.write(make_request(bhttp::verb::post, "/v1/messages", R"({"stream":true})"));
  client.read_header();
  // Reads until the whole first event has arrived; any read error ends the test.
  while (client.parser().get().body().size() < kFirstEvent.size()) {
    ASSERT_FALSE(client.read_some());
  }
}

TEST_F(ProxyTest, ACallerThatHangsUpEndsItsUpstreamCall) {
  struct Case {
    const char* name;
    ScriptedResponse (*answer)();
    bool streaming;  // the caller has the head and a first event when it leaves
  };
  const Case cases[] = {
      {"before the head: the gateway answers late", late_answer, false},
      {"during a stalled head: the gateway holds the call", held_without_answer, false},
      {"mid-stream, between two events", stream_then_silence, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->clear_requests();
    // The handler captures c by reference, which holds only while this iteration's call is
    // running.
    gateway_->set_handler([&](const RecordedRequest&) { return c.answer(); });
    RawClient client(proxy_.handle.port());
    if (c.streaming) {
      start_stream(client);
    } else {
      client.write(make_request(bhttp::verb::post, "/v1/messages", "{}"));
    }
    // The call must be upstream, on one open gateway connection, before the caller leaves.
    ASSERT_TRUE(gateway_->wait_for_requests(1, 5s));
    EXPECT_EQ(gateway_->open_connections(), 1u);
    client.close();
    // The caller's close must reach the gateway as a closed upstream connection.
    EXPECT_TRUE(gateway_connections_close(*gateway_));
  }
  // The server goes on serving.
  gateway_->set_handler([](const RecordedRequest&) { return ScriptedResponse::json(200, "{}"); });
  EXPECT_EQ(send(make_request(bhttp::verb::get, "/v1/models")).result_int(), 200u);
}

TEST_F(ProxyTest, ARequestSentWhileACallIsUpstreamIsKeptForItsTurn) {
  // Only the messages call is slowed, so if the responses came back in the wrong order the second
  // one would arrive first.
  gateway_->set_handler([](const RecordedRequest& r) {
    ScriptedResponse answer = ScriptedResponse::json(200, "{\"path\":\"" + r.path + "\"}");
    if (r.path == "/v1/messages") {
      answer.delay = 300ms;
    }
    return answer;
  });
  RawClient client(proxy_.handle.port());
  client.write(make_request(bhttp::verb::post, "/v1/messages", "{}"));
  ASSERT_TRUE(gateway_->wait_for_requests(1, 5s));
  // Pipelined: the next request arrives while the first is still upstream.
  client.write(make_request(bhttp::verb::get, "/v1/models"));
  EXPECT_EQ(client.read_response().body(), R"({"path":"/v1/messages"})");
  EXPECT_EQ(client.read_response().body(), R"({"path":"/v1/models"})");
}

TEST_F(ProxyTest, StoppingEndsCallsInFlightAndRefusesNewConnections) {
  gateway_->set_handler([](const RecordedRequest& r) {
    return r.path == "/v1/models" ? held_without_answer() : stream_then_silence();
  });
  RawClient idle(proxy_.handle.port());
  // The 404 never goes upstream, so this connection stays idle and the gateway sees only the two
  // calls below.
  EXPECT_EQ(idle.send(make_request(bhttp::verb::get, "/nowhere")).result_int(), 404u);
  RawClient streaming(proxy_.handle.port());
  start_stream(streaming);
  RawClient waiting(proxy_.handle.port());
  waiting.write(make_request(bhttp::verb::get, "/v1/models"));
  ASSERT_TRUE(gateway_->wait_for_requests(2, 5s));
  EXPECT_EQ(gateway_->open_connections(), 2u);

  // Stopping must close the idle, streaming and waiting connections, and the gateway's two
  // upstream connections.
  proxy_.handle.stop();
  EXPECT_TRUE(gateway_connections_close(*gateway_));
  for (RawClient* c : {&idle, &streaming, &waiting}) {
    EXPECT_TRUE(c->closed_by_peer());
  }
  // The stream ended early, without its last chunk.
  EXPECT_FALSE(streaming.parser().is_done());
  EXPECT_EQ(streaming.parser().get().body(), kFirstEvent);
  // Waits up to 200 times 10 ms (two seconds) for the server to report that it has finished.
  for (int i = 0; i < 200 && !proxy_.handle.finished(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(proxy_.handle.finished());
  // The listener is closed too, so a new connection fails.
  EXPECT_TRUE(RawClient(proxy_.handle.port()).connect_error);
}

// The server and its runtime go while calls are in flight (the sanitizers watch this one).
TEST(ProxyTeardown, CallsInFlightWhenTheServerAndItsRuntimeGo) {
  auto gateway = testsupport::TestGateway::start({}, [](const RecordedRequest& r) {
    return r.path == "/v1/models" ? held_without_answer() : stream_then_silence();
  });
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  for (bool stopped_first : {true, false}) {
    SCOPED_TRACE(stopped_first ? "stopped, then dropped" : "dropped");
    (*gateway)->clear_requests();
    // A fresh runtime with two threads per pass, so the proxy can be torn down with its own
    // runtime.
    auto rt = std::make_unique<Runtime>(2);
    ProxySettings s;
    s.api_key = kRealKey;
    s.gateway_base = (*gateway)->base_url();
    s.models = {{"claude-pinned", std::nullopt, true}};
    s.local_token = kToken;
    auto started = run(*rt, start_proxy(rt->relay_executor(), std::move(s)));
    ASSERT_TRUE(started.ok());
    RawClient streaming(started->handle.port());
    start_stream(streaming);
    RawClient waiting(started->handle.port());
    waiting.write(make_request(bhttp::verb::get, "/v1/models"));
    ASSERT_TRUE((*gateway)->wait_for_requests(2, 5s));
    if (stopped_first) {
      started->handle.stop();
      for (int i = 0; i < 200 && !started->handle.finished(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(started->handle.finished());
    }
    // Assigning an error drops the started proxy and its handle, before the runtime goes on the
    // next line; the pass without stop() depends on that destruction alone to end the calls.
    started = Err(ProxyError{});
    rt.reset();
    EXPECT_TRUE(gateway_connections_close(**gateway));
    EXPECT_TRUE(streaming.closed_by_peer());
    EXPECT_TRUE(waiting.closed_by_peer());
  }
}

}  // namespace
}  // namespace reraduz
