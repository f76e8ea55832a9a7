// Placeholder until sessions exist: both commands answer that they are not available.
#include "commands/session_commands.hpp"

namespace reraduz::commands {

boost::asio::awaitable<Result<nlohmann::json, std::string>> open_project(std::shared_ptr<AppState>,
                                                                         std::string) {
  co_return Err(std::string("Opening projects is not available yet."));
}

boost::asio::awaitable<Result<nlohmann::json, std::string>> close_project(
    std::shared_ptr<AppState>) {
  co_return Err(std::string("Closing projects is not available yet."));
}

}  // namespace reraduz::commands
