// The proxy's body rewrite: whatever the input, the output is either the input unchanged
// or a JSON object equal in value to the input with "model" set and, when the model does
// not support thinking, the top-level "thinking" removed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "proxy/rewrite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool supports_thinking = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::string_view kModel = "claude-\"pinned\"\n";

  const auto out = reraduz::proxy::rewrite_json(body, kModel, supports_thinking);
  // The form the proxy uses, which writes over the body's own storage, gives the same.
  std::string received(body);
  received.reserve(received.size() + reraduz::proxy::rewrite_padding());
  if (reraduz::proxy::rewrite_body(std::move(received), kModel, supports_thinking) !=
      (out ? *out : std::string(body))) {
    std::abort();
  }
  if (!out) {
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
  const nlohmann::json actual = nlohmann::json::parse(*out, nullptr, false);
  if (actual.is_discarded() || actual != expected) {
    std::abort();
  }
  return 0;
}
