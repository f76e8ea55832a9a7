#pragma once
// The one table of HTTP reason phrases: the codes of the IANA status registry with their
// current names. Callers choose their own words for a status the registry lacks.
#include <string_view>

namespace reraduz {

// The registered phrase of `status`, or an empty view when the registry has none.
std::string_view standard_reason_phrase(int status);

}  // namespace reraduz
