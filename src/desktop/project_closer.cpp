#include "desktop/project_closer.hpp"

namespace reraduz::desktop {

// Until the session module lands there is never an open project to stop.
boost::asio::awaitable<void> close_open_project(std::shared_ptr<AppState>) {
  co_return;
}

}  // namespace reraduz::desktop
