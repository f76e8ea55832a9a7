// ASCII case folding (see ascii.hpp).
#include "util/ascii.hpp"

namespace reraduz {

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

}  // namespace reraduz
