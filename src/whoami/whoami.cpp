/*
 * Makes the whoami GET through the HTTP client and maps the outcome to a WhoAmI or to one
 * WhoamiError kind: no connection, a failing status by class, or a body that is missing or does
 * not parse. fetch_whoami copies its views into owned strings before the coroutine frame starts.
 * fetch_owned reads the whole body before judging the status.
 */
#include "whoami/whoami.hpp"

#include "http/client.hpp"

namespace reraduz {

namespace {

boost::asio::awaitable<Result<WhoAmI, WhoamiError>> fetch_owned(
    std::shared_ptr<http::Client> client, std::string url, std::string api_key) {
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.emplace_back("x-api-key", std::move(api_key));
  req.headers.emplace_back("accept", "application/json");
  auto opened = co_await client->open(std::move(req));
  if (!opened)
    co_return Err(WhoamiError::unreachable(std::move(url)));
  auto stream = std::move(opened.value());
  const int status = stream->status();
  auto body = co_await stream->read_all();
  // The body is read even for a failing status so that a 403's error envelope can give the
  // sentence. 401 and 5xx ignore it, and any other status, such as 404 or a 3xx, becomes
  // UnexpectedResponse.
  if (status < 200 || status > 299) {
    std::optional<std::string> message;
    if (body) {
      if (auto envelope = parse_error_envelope(body.value()))
        message = envelope->message;
    }
    if (status == 401)
      co_return Err(WhoamiError::key_not_recognised());
    if (status == 403) {
      co_return Err(WhoamiError::access_denied(message ? *message : std::string(kAccessNotActive)));
    }
    if (status >= 500 && status <= 599)
      co_return Err(WhoamiError::gateway_trouble());
    co_return Err(WhoamiError::unexpected_response());
  }
  if (!body)
    co_return Err(WhoamiError::unexpected_response());
  auto who = parse_whoami(body.value());
  if (!who)
    co_return Err(WhoamiError::unexpected_response());
  co_return std::move(*who);
}

}  // namespace

// Copies its text arguments before the coroutine starts, so callers may pass temporaries.
boost::asio::awaitable<Result<WhoAmI, WhoamiError>> fetch_whoami(
    std::shared_ptr<http::Client> client, std::string_view gateway_base, std::string_view api_key) {
  return fetch_owned(std::move(client), whoami_url(gateway_base), std::string(api_key));
}

}  // namespace reraduz
