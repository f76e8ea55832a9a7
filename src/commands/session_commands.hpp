#pragma once
// The commands that open and close a project, and cancel an open in progress. Implemented by the
// session side (session_commands.cpp); the command table only calls them.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/state.hpp"
#include "util/result.hpp"

namespace reraduz::commands {

// Opens the project with this id, stopping any open one first; the value is the
// address of the harness page (a JSON string).
boost::asio::awaitable<Result<nlohmann::json, std::string>> open_project(
    std::shared_ptr<AppState> state, std::string id);

// Stops the open project, if any; the value is null.
boost::asio::awaitable<Result<nlohmann::json, std::string>> close_project(
    std::shared_ptr<AppState> state);

// Cancels the open in progress, if any: it answers "Opening the project was cancelled."
// at once, leaving nothing running and the list as it was. The value is null.
boost::asio::awaitable<Result<nlohmann::json, std::string>> cancel_open(
    std::shared_ptr<AppState> state);

}  // namespace reraduz::commands
