// Feeds arbitrary bytes to the update manifest reader and the version comparison.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reraduz_build.hpp"
#include "updates/updates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = reraduz::parse_update_manifest(text)) {
    // A version is never newer than itself, and the comparison is asymmetric.
    if (reraduz::is_newer(m->version, m->version))
      __builtin_trap();
    const std::string_view current = reraduz::build::kVersion;
    if (reraduz::is_newer(m->version, current) && reraduz::is_newer(current, m->version))
      __builtin_trap();
  }
  return 0;
}
