/*
 * Draws bytes from OpenSSL's generator and shapes them into lower-case hexadecimal, version-4
 * UUIDs and local tokens. Every caller goes through secure_random_bytes, which aborts rather than
 * return fewer bytes than asked.
 */
#include "util/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace reraduz {

std::vector<unsigned char> secure_random_bytes(size_t n) {
  std::vector<unsigned char> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    std::fputs("the secure random generator failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string to_hex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string new_uuid_v4() {
  auto b = secure_random_bytes(16);
  // Byte 6's high nibble becomes 4 (the version) and byte 8's top two bits become 10 (the
  // variant). So hex digit 12, the first of the third group, always reads 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::string new_local_token() {
  return to_hex(secure_random_bytes(32));
}

}  // namespace reraduz
