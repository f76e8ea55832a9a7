#pragma once
// The shared application state, created once by start-up and handed to every
// command and hook.
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>

namespace reraduz {

namespace http {
class Client;
}
class SessionSlot;      // the open project, if any; defined by the session module
class CredentialStore;  // the platform's credential store; defined by the credentials module

struct AppState {
  std::filesystem::path projects_file;
  std::filesystem::path data_dir;
  std::filesystem::path node_path;
  std::filesystem::path entry_path;
  std::shared_ptr<http::Client> http;
  std::shared_ptr<SessionSlot> session;
  // The platform credential store behind its small interface (a fake in some tests).
  std::shared_ptr<CredentialStore> credentials;
  // Where the open project's proxy runs (the runtime's relay loop); when empty, it runs
  // where the open does.
  boost::asio::any_io_executor proxy_executor;
  // Where blocking platform calls run (the runtime's blocking pool, see lib/blocking.hpp);
  // when empty, they run where their caller does.
  boost::asio::any_io_executor blocking_executor;
};

}  // namespace reraduz
