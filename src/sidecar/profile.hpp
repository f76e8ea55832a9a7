#pragma once
// The profile directory the harness treats as its home: the local token file, a user
// settings file written once, and an empty, read-only configuration patch layer.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace reraduz {

inline constexpr std::string_view kCredentialsFileName = ".credentials.yaml";
inline constexpr std::string_view kSettingsFileName = "settings.yaml";
inline constexpr std::string_view kPatchFileName = "brisel.patch.yml";

// Written only when the file does not exist; the user's from then on.
inline constexpr std::string_view kSettingsContent =
    "# Created by Ingrove Reraduz on first launch, and yours from here on.\n"
    "# Change these from Settings inside the app; nothing rewrites this file.\n"
    "locale:\n"
    "  preference: en\n";

// Rewritten at every start and left without write permission.
inline constexpr std::string_view kPatchContent =
    "# Managed by Ingrove Reraduz. Rewritten on every launch.\n"
    "# This layer applies over the Ingrove lock layer, so anything written\n"
    "# here could re-enable a removed capability. It is kept empty.\n"
    "[]\n";

// "<data_dir>/homes/<key>", the key being the project folder's folder_key.
std::filesystem::path profile_dir_path(const std::filesystem::path& data_dir,
                                       std::string_view folder_key);

// Creates the directory (and parents), writes .credentials.yaml ("INGROVE_PROXY_TOKEN: "
// and the token; mode 0600 from the moment it exists), settings.yaml when absent, and
// brisel.patch.yml (made writable by its owner first when present, all write bits cleared
// after).
// Stops at the first failure with the system's error text ("<message> (os error N)");
// nothing written before it is rolled back.
Status<std::string> prepare_workspace(const std::filesystem::path& profile_dir,
                                      std::string_view local_token);

}  // namespace reraduz
