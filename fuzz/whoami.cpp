// Feeds arbitrary bytes to the gateway's document readers (WhoAmI and ErrorEnvelope).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "whoami/whoami.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto who = reraduz::parse_whoami(text)) {
    auto usable = reraduz::usable_models(*who);
    if (usable.size() > who->models.size())
      __builtin_trap();
  }
  (void)reraduz::parse_error_envelope(text);
  return 0;
}
