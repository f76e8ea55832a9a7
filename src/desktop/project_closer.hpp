#pragma once
// Stops the open project for the window and exit hooks: takes the session out of its
// slot under the session lock (logging "closing the open project" when there is one)
// and waits until it has stopped.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "lib/state.hpp"

namespace reraduz::desktop {

boost::asio::awaitable<void> close_open_project(std::shared_ptr<AppState> state);

}  // namespace reraduz::desktop
