/*
 * Checks for a newer release. check sends a GET to the build's manifest URL. An unreachable
 * service, a status outside 200–299, or an unreadable or unparsable body each becomes a result
 * from failed. Otherwise base_result is filled with the manifest's version, url and notes, and
 * with whether that version is newer than the running build. Every result starts from base_result,
 * so all six members always appear, in the same order.
 */
#include "updates/updates.hpp"

#include "http/client.hpp"
#include "reraduz_build.hpp"

namespace reraduz {

namespace {

constexpr std::string_view kUnreachable = "could not reach the update service";
constexpr std::string_view kUnreadable = "the update service sent something unreadable";

nlohmann::ordered_json base_result() {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["current"] = std::string(build::kVersion);
  r["latest"] = nullptr;
  r["available"] = false;
  r["url"] = nullptr;
  r["notes"] = nullptr;
  r["error"] = nullptr;
  return r;
}

nlohmann::ordered_json failed(std::string message) {
  auto r = base_result();
  r["error"] = std::move(message);
  return r;
}

boost::asio::awaitable<nlohmann::ordered_json> check(std::shared_ptr<http::Client> client) {
  http::Request req;
  req.method = "GET";
  req.url = std::string(build::kUpdateManifestUrl);
  auto opened = co_await client->open(std::move(req));
  if (!opened)
    co_return failed(std::string(kUnreachable));
  auto stream = std::move(opened.value());
  const int status = stream->status();
  // The message holds the number and its reason_phrase, which gives "<unknown status code>" for
  // unlisted statuses.
  if (status < 200 || status > 299) {
    co_return failed("the update service answered " + std::to_string(status) + " " +
                     std::string(reason_phrase(status)));
  }
  auto body = co_await stream->read_all();
  if (!body)
    co_return failed(std::string(kUnreadable));
  auto manifest = parse_update_manifest(body.value());
  if (!manifest)
    co_return failed(std::string(kUnreadable));
  auto r = base_result();
  r["latest"] = manifest->version;
  // Compared against the compiled-in version with is_newer's piecewise numeric rule.
  r["available"] = is_newer(manifest->version, build::kVersion);
  // url and notes stay null when the manifest leaves them out or gives null.
  if (manifest->url)
    r["url"] = *manifest->url;
  if (manifest->notes)
    r["notes"] = *manifest->notes;
  co_return r;
}

}  // namespace

boost::asio::awaitable<nlohmann::ordered_json> check_for_update(
    std::shared_ptr<http::Client> client) {
  return check(std::move(client));
}

}  // namespace reraduz
