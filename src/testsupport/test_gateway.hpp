#pragma once
// An in-process HTTP/1.1 server (plain or TLS) that plays the gateway in tests and
// behind the development stand-in: each request is recorded and answered by a
// scripted handler. It runs on its own thread(s), so a test may block on it or
// drive its own runtime meanwhile.
//
//   auto gw = testsupport::TestGateway::start({.tls = true}, [](const RecordedRequest& r) {
//     return ScriptedResponse::json(200, R"({"ok":true})");
//   });
//   ... (*gw)->base_url() ... (*gw)->requests() ...
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace reraduz::testsupport {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as received: path plus "?" and query when present
  std::string path;
  std::string query;  // without "?"; empty when none
  Fields headers;     // in order, repeats kept, names as received
  std::string body;

  // First header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct Piece {
  std::chrono::milliseconds delay{0};  // waited before this piece is written
  std::string data;
};

struct ScriptedResponse {
  int status = 200;
  std::string reason;  // empty = the standard phrase
  Fields headers;      // sent as given (add "content-type" yourself)
  std::string body;    // a whole body, sent with content-length (when `pieces` is empty)
  // When non-empty: the body is streamed with chunked transfer encoding, one
  // flushed chunk per piece, each after its delay.
  std::vector<Piece> pieces;
  std::chrono::milliseconds delay{0};  // waited before the head is written
  bool never_answer = false;           // hold the connection open and send nothing
  bool close_without_answer = false;   // drop the connection without a response
  bool abort_body = false;  // after the pieces (or half the body), drop the connection mid-body
  bool close_connection = false;  // answer with "connection: close" and close afterwards

  static ScriptedResponse json(int status, std::string body);
  static ScriptedResponse text(int status, std::string body);
};

using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

struct GatewayOptions {
  bool tls = false;
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 = any free port (read it back with port())
  // PEM certificate chain and key for TLS; empty = the test CA's server pair
  // (RERADUZ_TESTCA_DIR/server.pem, server.key).
  std::string cert_file;
  std::string key_file;
  std::size_t body_limit = 64 * 1024 * 1024;
  unsigned threads = 1;
};

class TestGateway {
 public:
  // Binds and starts listening before returning.
  static Result<std::unique_ptr<TestGateway>, std::string> start(GatewayOptions options,
                                                                 Handler handler);
  ~TestGateway();  // stop()
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>" (address as bound).
  std::string base_url() const;

  void set_handler(Handler handler);
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // Waits until at least n requests were recorded; false on timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections currently open.
  std::size_t open_connections() const;

  // Stops listening, closes every connection (pending delays and never-answers
  // included) and joins the threads. Idempotent.
  void stop();

  struct Impl;
  explicit TestGateway(std::unique_ptr<Impl> impl);  // internal

 private:
  std::unique_ptr<Impl> impl_;
};

// The test CA directory of this build ("" when the build has none).
std::string test_ca_dir();

}  // namespace reraduz::testsupport
