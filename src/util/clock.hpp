#pragma once
#include <chrono>
#include <cstdint>

namespace reraduz {

// Milliseconds since the Unix epoch on the wall clock; 0 when the clock reads before it.
int64_t unix_millis(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace reraduz
