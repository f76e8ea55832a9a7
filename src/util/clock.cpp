/*
 * Converts a wall-clock time point to Unix milliseconds, clamping times before the epoch to 0.
 */
#include "util/clock.hpp"

namespace reraduz {

int64_t unix_millis(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

}  // namespace reraduz
