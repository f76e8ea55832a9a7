#pragma once
// The application log: one file, one line per event,
// "<seconds>.<milliseconds> [<target>] <message>\n". Writing never fails towards
// the caller; lines written before the path is set are dropped.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace reraduz {

void append_log(std::string_view target, std::string_view message);

// The log file's path once start-up has set it.
std::optional<std::filesystem::path> log_file_path();

// Sets the path for the life of the process (start-up calls it once; tests may call it again).
void set_log_file_path(const std::filesystem::path& path);

// One formatted line, line feed included. A time before the epoch stamps "0.000".
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            std::string_view message);

}  // namespace reraduz
