// The registry loader on arbitrary bytes: it must never crash, and whatever it
// accepts must survive a save and a load unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace reraduz;
  auto parsed = parse_registry(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed)
    return 0;
  // Text the loader accepted is UTF-8, so every path can be written.
  auto text = render_registry(*parsed);
  if (!text)
    std::abort();
  auto again = parse_registry(*text);
  if (!again || !(*again == *parsed))
    std::abort();
  auto text_again = render_registry(*again);
  if (!text_again || *text_again != *text)
    std::abort();
  return 0;
}
