#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace reraduz {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string utf8_lossy(std::string_view s);

// A path's bytes as UTF-8 text, ill-formed bytes replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& p);

}  // namespace reraduz
