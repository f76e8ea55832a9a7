// The update check against the build's manifest address, which in test builds is
// https://localhost:47443/downloads/latest.json: these cases bind that fixed port.
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "lib/runtime.hpp"
#include "reraduz_build.hpp"
#include "testsupport/test_gateway.hpp"
#include "updates/updates.hpp"

namespace reraduz {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using testsupport::TestGateway;

// The client is never given the gateway's address: check() always fetches the manifest URL built
// into the program, so serve() must bind the port that URL names, and SetUp stops the test when
// the build carries any other URL.
class UpdateCheck : public ::testing::Test {
 protected:
  Runtime rt{2};

  void SetUp() override {
    ASSERT_EQ(build::kUpdateManifestUrl, "https://localhost:47443/downloads/latest.json")
        << "configure the test build with RERADUZ_DOMAIN=localhost:47443";
  }

  // Runs one update check to completion on the runtime and returns its outcome as serialized JSON
  // text, so each case compares every field, in its fixed order, as one string. The total limit
  // defaults to 30 s; passing a short one lets a never-answering server end the check quickly.
  std::string check(std::chrono::milliseconds total = 30s) {
    http::ClientOptions o;
    o.total_timeout = total;
    auto client = http::Client::create(rt.executor(), o).value();
    return rt.block_on(check_for_update(client)).dump();
  }

  // Starts a TLS gateway on port 47443 with handler h. If it cannot start, the failure is recorded
  // and null is returned, which callers check with ASSERT_TRUE before use.
  std::unique_ptr<TestGateway> serve(testsupport::Handler h) {
    testsupport::GatewayOptions o;
    o.tls = true;
    o.port = 47443;
    auto g = TestGateway::start(o, std::move(h));
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error());
    return g.ok() ? std::move(g.value()) : nullptr;
  }
};

TEST_F(UpdateCheck, Outcomes) {
  struct Case {
    const char* what;
    ScriptedResponse answer;
    std::string expected;
  };
  // body(b) scripts a 200 answer whose JSON body is b.
  auto body = [](std::string b) { return ScriptedResponse::json(200, std::move(b)); };
  const std::string version(build::kVersion);
  // Every outcome begins with the running build's version as current, whatever the service sends.
  const std::string head = R"({"current":")" + version + R"(",)";
  // cut announces a version but the gateway aborts the body mid-transfer; the expected outcome is
  // the unreadable error, not an update.
  ScriptedResponse cut = body(R"({"version":"9.9.9","url":"https://example.invalid/download"})");
  cut.abort_body = true;
  // The "newer" case appends ".1", and an extra nonzero position makes a version newer. The "url
  // and notes kept" case appends ".0", which compares equal, so available is false while url and
  // notes still pass through and the unknown member is ignored. The 500 case carries a readable
  // body but still yields an error.
  const std::vector<Case> cases = {
      {"same version", body(R"({"version":")" + version + R"("})"),
       head + R"("latest":")" + version +
           R"(","available":false,"url":null,"notes":null,"error":null})"},
      {"newer", body(R"({"version":")" + version + R"(.1","url":null})"),
       head + R"("latest":")" + version +
           R"(.1","available":true,"url":null,"notes":null,"error":null})"},
      {"url and notes kept when not newer",
       body(R"({"version":")" + version +
            R"(.0","url":"https://d/x","notes":"Same thing.","extra":1})"),
       head + R"("latest":")" + version +
           R"(.0","available":false,"url":"https://d/x","notes":"Same thing.","error":null})"},
      {"no version", body(R"({"url":"https://d/x"})"),
       head +
           R"("latest":null,"available":false,"url":null,"notes":null,"error":"the update service sent something unreadable"})"},
      {"version not a string", body(R"({"version":1})"),
       head +
           R"("latest":null,"available":false,"url":null,"notes":null,"error":"the update service sent something unreadable"})"},
      {"not JSON", body("<html></html>"),
       head +
           R"("latest":null,"available":false,"url":null,"notes":null,"error":"the update service sent something unreadable"})"},
      {"duplicate version", body(R"({"version":"0.2.0","version":"0.1.0"})"),
       head +
           R"("latest":null,"available":false,"url":null,"notes":null,"error":"the update service sent something unreadable"})"},
      {"body cut short", cut,
       head +
           R"("latest":null,"available":false,"url":null,"notes":null,"error":"the update service sent something unreadable"})"},
      {"500", ScriptedResponse::json(500, R"({"version":"9.0.0"})"),
       head +
           R"("latest":null,"available":false,"url":null,"notes":null,"error":"the update service answered 500 Internal Server Error"})"},
      {"404", ScriptedResponse::text(404, "gone"),
       head +
           R"("latest":null,"available":false,"url":null,"notes":null,"error":"the update service answered 404 Not Found"})"},
      {"unregistered status", ScriptedResponse::text(599, ""),
       head +
           R"("latest":null,"available":false,"url":null,"notes":null,"error":"the update service answered 599 <unknown status code>"})"},
  };
  // The handler reads current by reference, so the one gateway answers each request with the case
  // the loop is on. This relies on each check() finishing before current advances.
  std::size_t current = 0;
  auto gw = serve([&](const RecordedRequest&) { return cases[current].answer; });
  ASSERT_TRUE(gw);
  for (; current < cases.size(); ++current) {
    EXPECT_EQ(check(), cases[current].expected) << cases[current].what;
  }
  // Only the first recorded request is inspected: a GET of the manifest path that carries no
  // x-api-key header.
  auto reqs = gw->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/downloads/latest.json");
  EXPECT_FALSE(reqs[0].header("x-api-key").has_value());
}

// Failing to connect and failing to get an answer in time both produce the same "could not reach"
// outcome with latest null.
TEST_F(UpdateCheck, UnreachableService) {
  const std::string unreachable =
      R"({"current":")" + std::string(build::kVersion) +
      R"(","latest":null,"available":false,"url":null,"notes":null,"error":"could not reach the update service"})";
  // Nothing listening on the port.
  EXPECT_EQ(check(), unreachable);
  // Listening but never answering (short injected limit).
  auto gw = serve([](const RecordedRequest&) {
    // never_answer leaves the request without a response, so only the 300 ms total limit passed to
    // check() ends it.
    ScriptedResponse r;
    r.never_answer = true;
    return r;
  });
  ASSERT_TRUE(gw);
  EXPECT_EQ(check(300ms), unreachable);
}

}  // namespace
}  // namespace reraduz
