#pragma once
// The gateway's whoami call: who a key belongs to and what it may use.
#include <boost/asio/awaitable.hpp>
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

struct Principal {
  std::string id;
  std::optional<std::string> name;
};

struct Organization {
  std::string id;
  std::optional<std::string> name;
};

struct KeyInfo {
  std::string prefix;
  std::optional<std::string> upstream;
};

struct GatewayInfo {
  std::optional<std::string> environment;
  std::optional<std::string> url;
};

struct Project {
  std::string identifier;
  std::string name;
};

struct WhoAmI {
  Principal user;
  Organization organization;
  KeyInfo key;
  GatewayInfo gateway;
  std::optional<std::string> bound_project_id;  // "boundProjectId"
  bool project_required = false;                // "projectRequired"
  std::vector<Project> projects;
  std::vector<Model> models;
  std::optional<std::string> forced_model;  // "forcedModel"
};

struct ErrorEnvelope {
  std::optional<std::string> message;  // error.message
};

class WhoamiError {
 public:
  enum class Kind {
    NotAKey,
    Unreachable,
    KeyNotRecognised,
    AccessDenied,
    GatewayTrouble,
    UnexpectedResponse,
  };

  static WhoamiError not_a_key() { return {Kind::NotAKey, {}}; }
  static WhoamiError unreachable(std::string url) { return {Kind::Unreachable, std::move(url)}; }
  static WhoamiError key_not_recognised() { return {Kind::KeyNotRecognised, {}}; }
  static WhoamiError access_denied(std::string message) {
    return {Kind::AccessDenied, std::move(message)};
  }
  static WhoamiError gateway_trouble() { return {Kind::GatewayTrouble, {}}; }
  static WhoamiError unexpected_response() { return {Kind::UnexpectedResponse, {}}; }

  Kind kind() const { return kind_; }
  // The whoami URL (Unreachable) or the message (AccessDenied); empty otherwise.
  const std::string& detail() const { return detail_; }
  // The one sentence shown to the user.
  std::string sentence() const;

  friend bool operator==(const WhoamiError&, const WhoamiError&) = default;

 private:
  WhoamiError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// The 403 sentence when the gateway gives no message of its own.
inline constexpr std::string_view kAccessNotActive =
    "Your Ingrove access is not active. Contact your administrator.";

// Readers of the gateway's documents (pure; also the fuzz entry points).
// A member given twice, a wrong type, a missing required member, null where a
// default is given, or anything after the object but white space: no value.
std::optional<WhoAmI> parse_whoami(std::string_view text);
// An ErrorEnvelope, or no value when the text is not one.
std::optional<ErrorEnvelope> parse_error_envelope(std::string_view text);

// "<gateway_base without trailing slashes>/v1/whoami"
std::string whoami_url(std::string_view gateway_base);

// One GET of the whoami URL with headers "x-api-key" and "accept" only.
boost::asio::awaitable<Result<WhoAmI, WhoamiError>> fetch_whoami(
    std::shared_ptr<http::Client> client, std::string_view gateway_base, std::string_view api_key);

// All models in order when forcedModel is absent; otherwise those whose id equals it.
std::vector<Model> usable_models(const WhoAmI& who);

}  // namespace reraduz
