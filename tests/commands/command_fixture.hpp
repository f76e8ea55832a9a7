/*
 * Gives each command test fresh temporary data and folder directories, and an AppState wired to a
 * real HTTP client, the shared fake credential store and the runtime's executors. Commands then
 * run through dispatch_text as the bridge sends them. SetUp builds this state; TearDown drops it
 * before shutting the runtime down and deleting both directories. Tests that check keys must call
 * start_gateway, whose whoami_answer chooses the reply from the key sent. call waits for an
 * answer, start returns a future for tests that run commands side by side, and the remaining
 * helpers read back what commands wrote.
 */
#pragma once
// A private data directory, application state and runtime for calling commands the
// way the bridge does, and a scripted gateway on the fixed test port answering the
// whoami call for a few known keys.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "commands/commands.hpp"
#include "config/key.hpp"
#include "credentials/credentials.hpp"
#include "credentials/fake_store.hpp"
#include "http/client.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "lib/state.hpp"
#include "registry/registry.hpp"
#include "reraduz_build.hpp"
#include "support/files.hpp"
#include "testsupport/test_gateway.hpp"
#include "util/random.hpp"

namespace reraduz::fakes {

// Keys the scripted gateway knows (the build's gateway is console.localhost:47443).
inline const std::string kOpenKey = "qtx_" + std::string(40, 'a');      // no project needed
// Each key is "qtx_" followed by forty copies of one letter, and the letter decides the gateway's
// answer.
inline const std::string kRequiredKey = "qtx_" + std::string(40, 'c');  // a project must be chosen
inline const std::string kBoundKey = "qtx_" + std::string(40, 'b');     // bound by the gateway
inline const std::string kUnknownKey = "qtx_" + std::string(40, 'd');   // 401

// The open key's answer has projectRequired false, two projects, three models and a staging
// environment.
inline constexpr const char* kOpenWhoami = R"({
  "user": {"id": "u1", "name": "Ada"}, "organization": {"id": "o1", "name": "Ingrove Test"},
  "key": {"prefix": "qtx_aaaaaaaa"}, "gateway": {"environment": "staging"},
  "projectRequired": false,
  "projects": [{"identifier": "p1", "name": "Project One"}, {"identifier": "p2", "name": "Project Two"}],
  "models": [{"id": "m1"}, {"id": "m2"}, {"id": "m3"}]})";
// No names and no environment, so validate_key reports organization, user and environment as null.
inline constexpr const char* kRequiredWhoami = R"({
  "user": {"id": "u2"}, "organization": {"id": "o2"},
  "key": {"prefix": "qtx_cccccccc"}, "gateway": {},
  "projectRequired": true,
  "projects": [{"identifier": "p1", "name": "Project One"}],
  "models": [{"id": "m1"}, {"id": "m2"}], "forcedModel": "m2"})";
// The boundProjectId member marks this key as bound.
inline constexpr const char* kBoundWhoami = R"({
  "user": {"id": "u3", "name": "Bo"}, "organization": {"id": "o3", "name": "Bound Org"},
  "key": {"prefix": "qtx_bbbbbbbb"}, "gateway": {"environment": "production"},
  "boundProjectId": "p-bound", "projectRequired": true,
  "projects": [{"identifier": "p1", "name": "Project One"}],
  "models": [{"id": "m1"}], "forcedModel": "missing"})";

inline testsupport::ScriptedResponse whoami_answer(const testsupport::RecordedRequest& request) {
  using testsupport::ScriptedResponse;
  // Only the whoami path is scripted; every other path, the update manifest included, gets a 404.
  if (request.path != "/gateway/v1/whoami")
    return ScriptedResponse::json(404, R"({"error":{}})");
  // The header is trimmed before comparing, so padded keys are recognised. A missing header
  // becomes an empty string and falls through to the 401.
  const std::string key(trim_white_space(request.header("x-api-key").value_or("")));
  if (key == kOpenKey)
    return ScriptedResponse::json(200, kOpenWhoami);
  if (key == kRequiredKey)
    return ScriptedResponse::json(200, kRequiredWhoami);
  if (key == kBoundKey)
    return ScriptedResponse::json(200, kBoundWhoami);
  // Any other key, kUnknownKey included, gets a 401.
  return ScriptedResponse::json(401, R"({"error":{"message":"no"}})");
}

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A UUID suffix gives each test its own directories.
    data_dir = std::filesystem::temp_directory_path() / ("reraduz-commands-" + new_uuid_v4());
    std::filesystem::create_directories(data_dir / "logs");
    // The log is written inside data_dir, so files_containing scans it along with the other files.
    set_log_file_path(data_dir / "logs" / "reraduz.log");
    work_dir = std::filesystem::temp_directory_path() / ("reraduz-folders-" + new_uuid_v4());
    std::filesystem::create_directories(work_dir);
    // The canonical form lets comparisons match the resolved paths that add_project stores, even
    // if the temporary directory is reached through a symlink.
    work_dir = std::filesystem::canonical(work_dir);

    state = std::make_shared<AppState>();
    state->data_dir = data_dir;
    state->projects_file = data_dir / "projects.json";
    http::ClientOptions options;
    // Each HTTP call is bounded at 30 seconds in total.
    options.total_timeout = std::chrono::seconds(30);
    auto client = http::Client::create(runtime.executor(), options);
    ASSERT_TRUE(client) << client.error();
    state->http = client.value();
    // The store is shared, so tests can inspect its contents and script its failures through the
    // same object the commands use.
    state->credentials = store;
    state->proxy_executor = runtime.relay_executor();
    state->blocking_executor = runtime.blocking_executor();
  }

  void TearDown() override {
    // The state's client and executors are released before the runtime stops.
    state.reset();
    runtime.shutdown();
    std::error_code ec;
    // The error_code overloads keep a failed removal from throwing during teardown.
    std::filesystem::remove_all(data_dir, ec);
    std::filesystem::remove_all(work_dir, ec);
  }

  // Starts the scripted gateway on the build's fixed port.
  void start_gateway() {
    testsupport::GatewayOptions options;
    options.tls = true;
    // The port is fixed because the build's gateway address names it.
    options.port = 47443;
    auto gw = testsupport::TestGateway::start(options, whoami_answer);
    ASSERT_TRUE(gw) << gw.error();
    gateway = std::move(gw).value();
  }

  // One call as the bridge makes it; waits for the answer.
  commands::CommandResult call(std::string_view name, std::string_view args_json) {
    std::promise<commands::CommandResult> answer;
    auto future = answer.get_future();
    // The callback may run on the calling thread or on a runtime thread, so the answer comes back
    // through a promise either way.
    commands::dispatch_text(state, runtime, name, args_json, [&answer](commands::CommandResult r) {
      answer.set_value(std::move(r));
    });
    // An answer is awaited for at most 60 seconds. After that the test fails and an error result
    // is returned.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return Err(std::string("no answer"));
    }
    return future.get();
  }

  // One call as the bridge makes it, without waiting for the answer.
  std::future<commands::CommandResult> start(std::string_view name, std::string args_json) {
    // The promise is held by shared_ptr so it outlives this call until the callback fires.
    auto answer = std::make_shared<std::promise<commands::CommandResult>>();
    commands::dispatch_text(state, runtime, name, args_json, [answer](commands::CommandResult r) {
      answer->set_value(std::move(r));
    });
    return answer->get_future();
  }

  std::filesystem::path make_folder(const std::string& name) {
    auto p = work_dir / name;
    std::filesystem::create_directories(p);
    return p;
  }

  static std::string read_file(const std::filesystem::path& p) { return test_files::read_file(p); }

  // Every regular file under the data directory (the log included) that contains `needle`.
  std::vector<std::filesystem::path> files_containing(const std::string& needle) {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir)) {
      if (e.is_regular_file() && read_file(e.path()).find(needle) != std::string::npos)
        found.push_back(e.path());
    }
    return found;
  }

  // The entry is read raw under the app id, with the account derived from the folder by
  // credential_account.
  std::optional<std::string> stored_credential(const std::filesystem::path& folder) {
    return store->raw(std::string(build::kAppId), credential_account(folder));
  }

  Runtime runtime{2};
  // The store exists from construction, before SetUp hands it to state.
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  std::shared_ptr<AppState> state;
  std::filesystem::path data_dir;
  std::filesystem::path work_dir;
  std::unique_ptr<testsupport::TestGateway> gateway;
};

// The add_project arguments text for a folder and key.
inline std::string add_args(const std::filesystem::path& path, const std::string& key,
                            const char* project_identifier = nullptr,
                            const char* display_name = nullptr) {
  // path and api_key are always sent; the optional members are added only when given, so the
  // defaults produce a request without them.
  nlohmann::json request = {{"path", path.string()}, {"api_key", key}};
  if (project_identifier)
    request["project_identifier"] = project_identifier;
  if (display_name)
    request["display_name"] = display_name;
  // The members are wrapped under "request", the one argument add_project takes.
  return nlohmann::json{{"request", request}}.dump();
}

}  // namespace reraduz::fakes
