#pragma once
// The check for a newer published version of the program.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace reraduz {

namespace http {
class Client;
}

struct UpdateManifest {
  std::string version;
  std::optional<std::string> url;
  std::optional<std::string> notes;
};

// The manifest from its text, or no value when it is unreadable (pure; fuzz entry).
std::optional<UpdateManifest> parse_update_manifest(std::string_view text);

// The standard reason phrase of an HTTP status, "<unknown status code>" otherwise.
std::string_view reason_phrase(int status);

// True when `latest` is newer than `current` (dotted numbers, see updates.cpp).
bool is_newer(std::string_view latest, std::string_view current);

// GET of the build's manifest URL. Always an object with the members current,
// latest, available, url, notes, error in this order (hence ordered_json; it converts
// to nlohmann::json implicitly, which sorts the members); never fails.
boost::asio::awaitable<nlohmann::ordered_json> check_for_update(
    std::shared_ptr<http::Client> client);

}  // namespace reraduz
