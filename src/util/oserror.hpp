#pragma once
// The one text for an operating system error, whichever way it arrives: an errno value or
// an error code of the standard library or of Boost (Asio's socket errors).
#include <boost/system/error_code.hpp>
#include <string>
#include <system_error>
#include <type_traits>

namespace reraduz {

// The system's description of an error number followed by " (os error N)".
std::string os_error_text(int err);
// An error enumerator (Asio's, say) would otherwise be read as an errno: make a code of it.
template <class E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
std::string os_error_text(E) = delete;
// An error code of the system's categories reads as its number does; any other keeps its
// own message.
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(const boost::system::error_code& ec);

}  // namespace reraduz
