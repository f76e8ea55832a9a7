// The proxy's body rewrite: whatever the input, the output is either the input unchanged
// or a JSON object equal in value to the input with "model" set and, when the model does
// not support thinking, the top-level "thinking" removed.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "proxy/rewrite.hpp"

namespace {

// The body as the proxy holds it once received: announced with a content-length, or (chunk
// > 0) sent in chunks of that many bytes, which the string body appends as they come.
std::string received(std::string_view bytes, std::size_t chunk) {
  namespace http = boost::beast::http;
  http::request<http::string_body> req;
  req.body() = reraduz::proxy::request_body_buffer(chunk == 0 ? bytes.size() : 0);
  http::string_body::reader reader(req, req.body());
  boost::beast::error_code ec;
  reader.init(chunk == 0 ? boost::optional<std::uint64_t>(bytes.size()) : boost::none, ec);
  const std::size_t step = chunk == 0 ? 65536 : chunk;
  for (std::size_t at = 0; at < bytes.size() && !ec; at += step) {
    reader.put(boost::asio::buffer(bytes.data() + at, std::min(step, bytes.size() - at)), ec);
  }
  reader.finish(ec);
  if (ec) {
    std::abort();
  }
  return std::move(req.body());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool supports_thinking = (data[0] & 1) != 0;
  const std::size_t chunk = data[0] >> 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::string_view kModel = "claude-\"pinned\"\n";

  const std::string out =
      reraduz::proxy::rewrite_body(received(body, chunk), kModel, supports_thinking);
  if (out == body) {
    return 0;  // forwarded unchanged
  }
  nlohmann::json expected = nlohmann::json::parse(body, nullptr, false);
  if (expected.is_discarded() || !expected.is_object()) {
    std::abort();  // rewrote something that is not a JSON object
  }
  expected["model"] = kModel;
  if (!supports_thinking) {
    expected.erase("thinking");
  }
  const nlohmann::json actual = nlohmann::json::parse(out, nullptr, false);
  if (actual.is_discarded() || actual != expected) {
    std::abort();
  }
  return 0;
}
