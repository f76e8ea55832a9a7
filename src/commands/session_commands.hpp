#pragma once
// The two commands that open and close a project. Implemented by the session side
// (session_commands.cpp); the command table only calls them.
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

}  // namespace reraduz::commands
