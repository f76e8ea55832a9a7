#pragma once
#include <string>
#include <system_error>

namespace reraduz {

// The system's description of an error number followed by " (os error N)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

}  // namespace reraduz
