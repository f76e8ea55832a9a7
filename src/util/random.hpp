#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace reraduz {

// Bytes from the operating system-seeded cryptographically secure generator (OpenSSL).
// Aborts the process if the generator cannot deliver: there is no safe fallback.
std::vector<unsigned char> secure_random_bytes(size_t n);

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(const unsigned char* data, size_t n);
inline std::string to_hex(const std::vector<unsigned char>& v) {
  return to_hex(v.data(), v.size());
}

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string new_uuid_v4();

// 64 lower-case hex digits from 32 secure random bytes.
std::string new_local_token();

}  // namespace reraduz
