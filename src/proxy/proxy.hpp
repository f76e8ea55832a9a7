#pragma once
// The per-project local proxy: an HTTP/1.1 server on 127.0.0.1 that accepts the harness's
// Messages API calls with the session's local token and forwards them to the gateway with
// the real key, the program's identification and the session's model, streaming the
// answers back as they arrive.
//
// clang-format off
//   auto started = co_await start_proxy(executor, settings);  // a ProxySettings
//   // started->handle.port(): the harness talks to "http://127.0.0.1:<port>"
//   // started->model: the model every forwarded request is pinned to
//   started->handle.stop();  // or drop the handle
// clang-format on
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/model.hpp"
#include "util/result.hpp"

namespace reraduz {

namespace http {
class Client;
}

// The start's failure; each kind is shown as one sentence.
struct ProxyError {
  enum class Kind { NoModels, ClientBuild, Bind };
  Kind kind = Kind::NoModels;
  std::string detail;  // the client's error text (ClientBuild) or the system's (Bind)

  std::string sentence() const;
};

// What one request needs, shared read-only by every request of one server.
struct ProxyState {
  std::string api_key;                    // the project's real key, sent upstream
  std::string upstream_base;              // the gateway base URL without trailing "/"
  std::string local_token;                // callers must present it in "x-api-key"
  std::string model;                      // every forwarded body is pinned to it
  std::optional<std::string> project_id;  // sent as "x-project-id" when present
  std::shared_ptr<http::Client> client;   // the upstream client of this server
  bool supports_thinking = true;          // false: "thinking" is dropped from bodies
};

class ProxyServer;  // internal

// The running server. Stopping (stop() or dropping the handle) stops accepting and ends
// every connection at once: calls in flight end too (their upstream transfers are
// cancelled, their callers see the connection close), then the server task ends. A call
// whose caller hangs up ends the same way.
class ProxyHandle {
 public:
  ProxyHandle() = default;
  ProxyHandle(std::shared_ptr<ProxyServer> server, std::uint16_t port);  // internal
  ~ProxyHandle();
  ProxyHandle(ProxyHandle&&) noexcept = default;
  ProxyHandle& operator=(ProxyHandle&& other) noexcept;
  ProxyHandle(const ProxyHandle&) = delete;
  ProxyHandle& operator=(const ProxyHandle&) = delete;

  // The bound port on 127.0.0.1 (0 for an empty handle).
  std::uint16_t port() const { return port_; }
  // The one-shot stop signal; later calls do nothing.
  void stop();
  // True once the server task has ended (after stop(): every connection closed).
  bool finished() const;

 private:
  std::shared_ptr<ProxyServer> server_;
  std::uint16_t port_ = 0;
};

struct StartedProxy {
  ProxyHandle handle;
  std::string model;  // the chosen model's id, for the harness
};

// Everything the start takes, as plain values.
struct ProxySettings {
  std::string api_key;
  std::string gateway_base;   // may end in "/"
  std::vector<Model> models;  // in the gateway's order
  std::optional<std::string> forced_model;
  bool bound = false;                     // the key is bound to one gateway project
  std::optional<std::string> project_id;  // stored with the credential; never sent when bound
  std::string local_token;
};

// The session model: none when `models` is empty (whatever `forced_model` says); the model
// whose id equals `forced_model` byte for byte; otherwise the first.
Result<Model, ProxyError> choose_model(const std::vector<Model>& models,
                                       const std::optional<std::string>& forced_model);

// Prepares the state, builds the upstream client, binds 127.0.0.1:0 and starts serving on
// `executor`, which must never run two handlers at once (a loop with one thread, such as
// the runtime's relay loop, or a strand): every connection and the upstream client share
// it without strands of their own. The server accepts connections when this returns.
boost::asio::awaitable<Result<StartedProxy, ProxyError>> start_proxy(
    boost::asio::any_io_executor executor, ProxySettings settings);

// Every answer the proxy writes itself: `status`, "content-type: application/json",
// "x-should-retry: false" and {"error":{"message":<message>,"type":<kind>},"type":"error"}.
boost::beast::http::response<boost::beast::http::string_body> error_response(
    unsigned status, std::string_view kind, std::string_view message);

}  // namespace reraduz
