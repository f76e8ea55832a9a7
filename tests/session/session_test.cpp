// Opening and closing projects through the command table, with the scripted gateway
// on the fixed test port, an in-memory credential store and fake harnesses.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include <algorithm>
#include <mutex>

#include "commands/command_fixture.hpp"
#include "session/proxy_settings.hpp"
#include "session/session.hpp"
#include "sidecar/harness_support.hpp"
#include "sidecar/profile.hpp"
#include "util/clock.hpp"

namespace reraduz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;
using fakes::kBoundKey;
using fakes::kOpenKey;
using fakes::kRequiredKey;

// A key whose whoami document lists no models.
const std::string kNoModelsKey = "qtx_" + std::string(40, 'e');
// A key whose whoami call the gateway never answers.
const std::string kStalledKey = "qtx_" + std::string(40, 'f');

// Opens a loopback TCP socket and tries a blocking connect to the given port. The result is true
// only while something is listening there, which is how the tests tell whether a proxy is still
// serving after a close or cancel.
bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int port_of(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// Each test gets a scripted gateway, a fresh session slot and the fake harness as the program to
// spawn. TearDown closes whatever is still open and waits until no child process is left.
class Sessions : public fakes::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    start_gateway();
    // Two keys are matched before the default whoami answer. The stalled key is never answered, so
    // an open hangs inside its whoami call, which the cancel test relies on. The no-models key
    // gets a well-formed document with an empty models list.
    gateway->set_handler([](const testsupport::RecordedRequest& r) {
      if (r.header("x-api-key") == kStalledKey) {
        testsupport::ScriptedResponse stall;
        stall.never_answer = true;
        return stall;
      }
      if (r.header("x-api-key") == kNoModelsKey) {
        return testsupport::ScriptedResponse::json(
            200, R"({"user":{"id":"u"},"organization":{"id":"o"},"key":{"prefix":"qtx_eeeeeeee"},
                    "gateway":{},"projectRequired":false,"projects":[],"models":[]})");
      }
      return fakes::whoami_answer(r);
    });
    // Sessions run on the runtime's executor. Every open spawns the harness at entry_path, and the
    // tests read the observed.json and signals.log it leaves in the project's profile directory.
    state->session = make_session_slot(runtime.executor());
    state->node_path = node_runtime();
    state->entry_path = fake_harness();
  }

  void TearDown() override {
    // Runs even when the test already closed. Closing with nothing open also answers null, so this
    // holds in both cases.
    auto closed = call("close_project", "{}");
    EXPECT_TRUE(closed && closed.value().is_null());
    // Waits for child processes to exit so that a harness from one test cannot outlive it and show
    // up in the next.
    EXPECT_TRUE(eventually([] { return child_pids().empty(); })) << "a child is left running";
    CommandFixture::TearDown();
  }

  // A registered project with its credential and fake-harness behaviour.
  ProjectRecord add(const std::string& name, const std::string& key,
                    std::optional<std::string> project_identifier = std::nullopt,
                    const nlohmann::json& behaviour = nlohmann::json::object()) {
    // Builds the record the same way a registered project looks on disk. The key is kept only in
    // the credential store; the record holds its prefix.
    ProjectRecord record;
    record.id = new_uuid_v4();
    record.path = make_folder(name);
    record.display_name = name;
    record.project_identifier = project_identifier;
    record.key_prefix = key_prefix(key);
    // clock_ starts at 1000, so the first add gets 1001 and the second 1002. Records added in one
    // test therefore have distinct, rising last_opened_at values, and any real open gives a much
    // larger one.
    record.last_opened_at = ++clock_;
    EXPECT_TRUE(save_credential(*store, record.path, {key, project_identifier}));
    // Uses the same load, upsert and save sequence as production code, so the commands under test
    // read a normally written projects file.
    Registry registry = load_registry(state->projects_file);
    upsert(registry, record);
    EXPECT_TRUE(save_registry(registry, state->projects_file));
    // The behaviour file goes into the profile before any open, so the harness finds it when it
    // starts. An empty object means default behaviour.
    set_behaviour(record, behaviour);
    return record;
  }

  fs::path profile(const ProjectRecord& r) {
    // The profile directory is derived from the folder path through folder_key, so it is the same
    // across opens of one folder.
    return profile_dir_path(data_dir, folder_key(r.path));
  }
  void set_behaviour(const ProjectRecord& r, const nlohmann::json& behaviour) {
    fs::create_directories(profile(r));
    write_file(profile(r) / "fake.json", behaviour.dump());
  }
  nlohmann::json observed(const ProjectRecord& r) {
    // Throws if the harness has not written observed.json yet. The delayed-start tests wait for
    // the file to exist before reading it.
    return nlohmann::json::parse(read_file(profile(r) / "observed.json"));
  }

  commands::CommandResult open(const std::string& id) {
    return call("open_project", nlohmann::json{{"id", id}}.dump());
  }
  // An open left running; its answer comes through the future.
  std::future<commands::CommandResult> open_later(const std::string& id) {
    // The promise sits in a shared_ptr because dispatch_text returns before the command finishes.
    // The callback keeps the promise alive after this function has returned.
    auto answer = std::make_shared<std::promise<commands::CommandResult>>();
    auto future = answer->get_future();
    commands::dispatch_text(
        state, runtime, "open_project", nlohmann::json{{"id", id}}.dump(),
        [answer](commands::CommandResult r) { answer->set_value(std::move(r)); });
    return future;
  }

  std::optional<ProjectRecord> stored(const std::string& id) {
    // Reads the file from disk each time, so it shows what the commands actually saved, not a
    // cached copy.
    Registry registry = load_registry(state->projects_file);
    if (auto i = find_by_id(registry, id))
      return registry.projects[*i];
    return std::nullopt;
  }

  // Dereferences the optional log path, so the fixture must have set up logging before this is
  // called.
  fs::path log() { return *log_file_path(); }
  std::vector<std::string> sidecar_lines() { return log_messages(log(), "sidecar"); }

  int64_t clock_ = 1000;
};

TEST_F(Sessions, OpenStartsTheProjectAndRefreshesItsRecord) {
  const auto a = add("Alpha", kOpenKey, "p2");
  const auto b = add("Beta", kOpenKey);
  const int64_t before = unix_millis();
  auto r = open(a.id);
  ASSERT_TRUE(r) << r.error();
  const std::string url = r.value();
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(^http://127\.0\.0\.1:[0-9]+/$)"))) << url;
  // The harness is told its port as its last argument, and the returned window URL must point at
  // that same port.
  EXPECT_EQ(observed(a)["argv"].back(), std::to_string(port_of(url)));
  EXPECT_EQ(observed(a)["cwd"], a.path.string());

  // The harness got the proxy, which is serving, and every model of the key.
  const auto env = observed(a)["env"];
  // The default whoami answer for this key lists m1 to m3. The first is the default model, and all
  // three are passed on in order.
  EXPECT_EQ(env["INGROVE_MODEL"], "m1");
  EXPECT_EQ(env["INGROVE_MODELS"], R"([{"id":"m1","displayName":null,"supportsThinking":true},)"
                                   R"({"id":"m2","displayName":null,"supportsThinking":true},)"
                                   R"({"id":"m3","displayName":null,"supportsThinking":true}])");
  const std::string proxy_url = env["INGROVE_PROXY_URL"];
  EXPECT_TRUE(proxy_url.starts_with("http://127.0.0.1:"));
  // The proxy must already be accepting connections when open returns.
  EXPECT_TRUE(port_accepts(port_of(proxy_url)));

  // The record carries the time of opening and what the gateway says today.
  const auto record = stored(a.id);
  ASSERT_TRUE(record);
  EXPECT_GE(record->last_opened_at, before);
  EXPECT_LE(record->last_opened_at, unix_millis());
  // environment and project_name come from the gateway's answer for identifier "p2". display_name
  // stays the one the user chose.
  EXPECT_EQ(record->environment, "staging");
  EXPECT_EQ(record->project_name, "Project Two");
  EXPECT_EQ(record->display_name, "Alpha");

  // It is now first in the list.
  auto list = call("list_projects", "{}");
  ASSERT_TRUE(list) << list.error();
  // a was just opened, so its last_opened_at is the current time and it sorts ahead of b, which
  // still has 1002.
  EXPECT_EQ(list.value()[0]["id"], a.id);
  EXPECT_EQ(list.value()[1]["id"], b.id);

  // No key reached a file of ours or the log.
  EXPECT_EQ(files_containing(kOpenKey.substr(4)), std::vector<fs::path>{});

  auto closed = call("close_project", "{}");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(closed.value().is_null());
  // Closing must end the harness process, log the stop last and, shortly after, stop the proxy
  // from accepting connections.
  EXPECT_FALSE(process_alive(observed(a)["pid"]));
  EXPECT_EQ(sidecar_lines().back(), "reraduz stopped");
  EXPECT_TRUE(eventually([&] { return !port_accepts(port_of(proxy_url)); }));
}

TEST_F(Sessions, OpeningAnotherProjectStopsTheOpenOneFirst) {
  const auto a = add("Alpha", kOpenKey);
  const auto b = add("Beta", kOpenKey);
  const auto c = add("Gamma", kOpenKey);
  ASSERT_TRUE(open(a.id));
  const std::string proxy_a = observed(a)["env"]["INGROVE_PROXY_URL"];
  ASSERT_TRUE(open(b.id));
  // A received exactly one TERM signal when B's open stopped it.
  EXPECT_EQ(read_file(profile(a) / "signals.log"), "TERM\n");
  EXPECT_FALSE(process_alive(observed(a)["pid"]));
  EXPECT_FALSE(port_accepts(port_of(proxy_a)));
  // A's stop is complete before B's spawn.
  const auto lines = sidecar_lines();
  // The five lines are: A spawned, A listening, stop, B spawned, B listening. The stop at index 2
  // comes before B's spawn at index 3.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with("spawned pid " + to_string(observed(a)["pid"])));
  EXPECT_EQ(lines[2], "reraduz stopped");
  EXPECT_TRUE(lines[3].starts_with("spawned pid " + to_string(observed(b)["pid"])));

  // A failing open after that leaves nothing open.
  fs::remove_all(c.path);
  // The open stops B before it finds the missing folder, so B is gone and a sixth sidecar line,
  // B's stop, appears.
  auto failed = open(c.id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "This project folder no longer exists. It may have been moved or deleted.");
  EXPECT_FALSE(process_alive(observed(b)["pid"]));
  EXPECT_EQ(sidecar_lines().size(), 6u);  // B's stop
  ASSERT_TRUE(call("close_project", "{}"));
  // A close after the failed open has nothing left to stop and logs nothing more.
  EXPECT_EQ(sidecar_lines().size(), 6u);  // nothing more to stop
}

TEST_F(Sessions, ReopeningTheOpenProjectKeepsItsHarness) {
  const auto a = add("Alpha", kOpenKey);
  const auto b = add("Beta", kOpenKey);
  auto first = open(a.id);
  ASSERT_TRUE(first) << first.error();
  const pid_t pid = observed(a)["pid"];
  // Opening the project that is already open returns the same URL and spawns nothing new.
  auto again = open(a.id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again.value(), first.value());  // its window still reaches it
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(sidecar_lines().size(), 2u);  // spawned and listening, once
  // Once another project was open, the first starts afresh.
  ASSERT_TRUE(open(b.id));
  ASSERT_TRUE(open(a.id));
  // After B was opened in between, A's reopen spawns a new harness with a different pid.
  EXPECT_NE(observed(a)["pid"], pid);
}

// A window belongs to the session that opened it: the session's generation tells it
// from a newer one, and the slot says which session leaves so its window can go.
TEST_F(Sessions, ALeftOverWindowStopsOnlyItsOwnSession) {
  // on_leave may be called from another thread than the test's, so the list of left generations is
  // guarded by a mutex.
  std::mutex m;
  std::vector<std::uint64_t> left;
  state->session->on_leave([&](std::uint64_t g) {
    std::lock_guard lock(m);
    left.push_back(g);
  });
  const auto a = add("Alpha", kOpenKey);
  const auto b = add("Beta", kOpenKey);
  const std::string url_a = open(a.id).value();
  // session_serving maps a window URL to the generation of the session serving it. It returns 0
  // when no session serves that URL.
  const std::uint64_t gen_a = runtime.block_on(session_serving(state, url_a));
  EXPECT_NE(gen_a, 0u);
  const std::string url_b = open(b.id).value();
  const std::uint64_t gen_b = runtime.block_on(session_serving(state, url_b));
  EXPECT_NE(gen_b, gen_a);
  // Once B replaced A, A's URL resolves to no session, and A's generation was reported as leaving.
  EXPECT_EQ(runtime.block_on(session_serving(state, url_a)), 0u);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(left, std::vector<std::uint64_t>{gen_a});
  }
  // A stale generation closes nothing and returns false, so B keeps running. Only B's own
  // generation closes it, and only that close writes the app log line.
  EXPECT_FALSE(runtime.block_on(close_session_of(state, gen_a)));
  EXPECT_TRUE(process_alive(observed(b)["pid"]));
  EXPECT_TRUE(runtime.block_on(close_session_of(state, gen_b)));
  EXPECT_FALSE(process_alive(observed(b)["pid"]));
  EXPECT_EQ(log_messages(log(), "app"), std::vector<std::string>{"closing the open project"});
  std::lock_guard lock(m);
  EXPECT_EQ(left, (std::vector<std::uint64_t>{gen_a, gen_b}));
}

TEST_F(Sessions, CancelEndsAnOpenStalledOnTheGatewayAtOnce) {
  const auto a = add("Alpha", kOpenKey);
  // Alpha is opened first, so the later open has to stop it before it calls the gateway.
  ASSERT_TRUE(open(a.id));
  const auto s = add("Stalled", kStalledKey);
  const std::string registry_before = read_file(state->projects_file);
  gateway->clear_requests();
  auto answer = open_later(s.id);
  // Waiting for the whoami request ensures the open is stuck on the gateway when the cancel
  // arrives.
  ASSERT_TRUE(gateway->wait_for_requests(1, 10s));
  const auto cancelled = call("cancel_open", "{}");
  ASSERT_TRUE(cancelled && cancelled.value().is_null());
  // The 2 s bound checks that the cancel ends the stalled call at once, not after a network
  // timeout.
  ASSERT_EQ(answer.wait_for(2s), std::future_status::ready) << "the open went on";
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Opening the project was cancelled.");
  // Nothing left running (the open stopped Alpha first), the list as it was.
  EXPECT_TRUE(eventually([] { return child_pids().empty(); }));
  // A cancelled open leaves the projects file byte for byte as it was.
  EXPECT_EQ(read_file(state->projects_file), registry_before);
  const auto lines = sidecar_lines();
  // Only Alpha's spawn appears, so the cancelled open never started a harness.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("spawned"); }),
            1);
  // A later open is not cancelled by the earlier cancel.
  ASSERT_TRUE(open(a.id));
}

TEST_F(Sessions, CancelWhileTheHarnessStartsStopsItAndTheProxy) {
  // A 1500 ms listen delay keeps the harness in its startup phase long enough for the cancel to
  // land there.
  const auto a = add("Alpha", kOpenKey, std::nullopt, {{"listen_delay_ms", 1500}});
  const std::string registry_before = read_file(state->projects_file);
  auto answer = open_later(a.id);
  // observed.json appears once the harness has been spawned, so the cancel below reaches the open
  // during startup.
  ASSERT_TRUE(eventually([&] { return fs::exists(profile(a) / "observed.json"); }, 10s));
  ASSERT_TRUE(call("cancel_open", "{}"));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Opening the project was cancelled.");
  EXPECT_FALSE(process_alive(observed(a)["pid"]));
  const std::string proxy_url = observed(a)["env"]["INGROVE_PROXY_URL"];
  EXPECT_TRUE(eventually([&] { return !port_accepts(port_of(proxy_url)); }));
  EXPECT_EQ(read_file(state->projects_file), registry_before);
  // No session is registered after the cancel, so any URL, this one included, resolves to
  // generation 0.
  EXPECT_EQ(runtime.block_on(session_serving(state, "http://127.0.0.1:1/")), 0u);
  runtime.block_on(close_open_project(state));
  // close_open_project writes its log line only when a session was open, and none was.
  EXPECT_TRUE(log_messages(log(), "app").empty());  // nothing was open
}

TEST_F(Sessions, UnknownIdLeavesTheOpenProjectRunning) {
  const auto a = add("Alpha", kOpenKey);
  ASSERT_TRUE(open(a.id));
  auto r = open(new_uuid_v4());
  ASSERT_FALSE(r);
  // An unknown id fails before anything is stopped, unlike a missing folder. A keeps running, with
  // its two sidecar lines only.
  EXPECT_EQ(r.error(), "That project is no longer in your list.");
  EXPECT_TRUE(process_alive(observed(a)["pid"]));
  EXPECT_EQ(sidecar_lines().size(), 2u);
}

TEST_F(Sessions, MissingFolderFailsBeforeAnyCredentialOrNetworkAccess) {
  const auto a = add("Alpha", kOpenKey);
  fs::remove_all(a.path);
  const int store_calls = store->calls();
  gateway->clear_requests();
  auto r = open(a.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "This project folder no longer exists. It may have been moved or deleted.");
  // The folder check runs before any credential read or gateway request, and the record's open
  // time is left unchanged.
  EXPECT_EQ(store->calls(), store_calls);
  EXPECT_EQ(gateway->request_count(), 0u);
  EXPECT_EQ(stored(a.id)->last_opened_at, a.last_opened_at);
}

TEST_F(Sessions, KeyProblemsGiveTheirSentences) {
  struct Case {
    const char* name;
    std::function<void(const ProjectRecord&)> spoil;
    std::string sentence;
  };
  // Credentials are stored under the app id as service, with an account derived from the folder
  // path.
  const std::string account_service(build::kAppId);
  const std::vector<Case> cases = {
      {"credential deleted",
       [&](const ProjectRecord& r) { ASSERT_TRUE(remove_credential(*store, r.path)); },
       "No Ingrove key is saved for this project. Add it again to sign in."},
      {"credential unreadable",
       [&](const ProjectRecord& r) {
         // A stored value that does not parse is reported like a missing credential.
         store->put_raw(account_service, credential_account(r.path), "not json");
       },
       "No Ingrove key is saved for this project. Add it again to sign in."},
      {"stored key no longer well-formed",
       [&](const ProjectRecord& r) {
         // Parses as a credential but holds a key too short to be well formed, which gives the
         // not-a-key sentence.
         store->put_raw(account_service, credential_account(r.path), R"({"api_key":"qtx_short"})");
       },
       WhoamiError::not_a_key().sentence()},
      {"key not recognised",
       [&](const ProjectRecord& r) {
         // A well-formed key the gateway does not know gives the key-not-recognised sentence.
         ASSERT_TRUE(save_credential(*store, r.path, {"qtx_" + std::string(40, 'd'), {}}));
       },
       WhoamiError::key_not_recognised().sentence()},
      {"store locked",
       [&](const ProjectRecord&) { store->fail_get = StoreFailure::no_access("locked"); },
       CredentialError::from_failure(StoreFailure::no_access("locked")).sentence()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = add(std::string("Folder ") + c.name, kOpenKey);
    c.spoil(r);
    gateway->clear_requests();
    auto result = open(r.id);
    // fail_get is reset before the assertions, so a failing case cannot leave the store failing
    // for the cases after it.
    store->fail_get.reset();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.sentence);
    // No credentials file was written to the profile for any failed open.
    EXPECT_FALSE(fs::exists(profile(r) / ".credentials.yaml"));
  }
  // None of the key failures spawned a harness.
  EXPECT_TRUE(sidecar_lines().empty());
}

TEST_F(Sessions, KeyWithoutModelsWritesNothingAndStartsNothing) {
  const auto a = add("Alpha", kNoModelsKey);
  // The profile is removed first, so the check below proves the failed open did not create it
  // again.
  fs::remove_all(profile(a));
  auto r = open(a.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ProxyError{ProxyError::Kind::NoModels, {}}.sentence()));
  EXPECT_FALSE(fs::exists(profile(a)));
  EXPECT_TRUE(sidecar_lines().empty());
}

TEST_F(Sessions, ForcedModelDecidesTheHarnessModels) {
  // Listed: the forced model alone. Not listed: the first model, and an empty list.
  const auto listed = add("Listed", kRequiredKey, "p1");
  const auto unlisted = add("Unlisted", kBoundKey);
  ASSERT_TRUE(open(listed.id));
  // The forced model m2 is in the key's list, so it becomes both the default and the only model
  // passed on.
  EXPECT_EQ(observed(listed)["env"]["INGROVE_MODEL"], "m2");
  EXPECT_EQ(observed(listed)["env"]["INGROVE_MODELS"],
            R"([{"id":"m2","displayName":null,"supportsThinking":true}])");
  ASSERT_TRUE(open(unlisted.id));
  EXPECT_EQ(observed(unlisted)["env"]["INGROVE_MODEL"], "m1");
  // The forced model is not in the bound key's list, so the first model is the default and the
  // list passed on is empty.
  EXPECT_EQ(observed(unlisted)["env"]["INGROVE_MODELS"], "[]");
  // The bound project is not in the gateway's list: no name.
  EXPECT_EQ(stored(unlisted.id)->project_name, std::nullopt);
  EXPECT_EQ(stored(unlisted.id)->environment, "production");
}

TEST_F(Sessions, EachOpenUsesAFreshToken) {
  const auto a = add("Alpha", kOpenKey);
  ASSERT_TRUE(open(a.id));
  const std::string first = read_file(profile(a) / ".credentials.yaml");
  ASSERT_TRUE(call("close_project", "{}"));
  auto again = open(a.id);
  ASSERT_TRUE(again) << again.error();
  const std::string second = read_file(profile(a) / ".credentials.yaml");
  // Each open writes a new proxy token of 64 hex digits.
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::regex_match(second, std::regex("^INGROVE_PROXY_TOKEN: [0-9a-f]{64}\n$")));
  // The close between the opens sent one TERM.
  EXPECT_EQ(read_file(profile(a) / "signals.log"), "TERM\n");
}

TEST_F(Sessions, HarnessFailurePointsAtTheLogAndStopsTheProxy) {
  const auto a = add("Alpha", kOpenKey, std::nullopt, {{"exit_code", 4}});
  auto r = open(a.id);
  ASSERT_FALSE(r);
  // The error names the log file so the user can find the startup output.
  EXPECT_EQ(r.error(), "Ingrove Reraduz stopped while starting up. The startup log may say more: " +
                           log().string());
  const std::string proxy_url = observed(a)["env"]["INGROVE_PROXY_URL"];
  EXPECT_TRUE(eventually([&] { return !port_accepts(port_of(proxy_url)); }));
  // A failed start does not refresh the record's open time.
  EXPECT_EQ(stored(a.id)->last_opened_at, a.last_opened_at);
}

TEST_F(Sessions, ProjectRemovedWhileOpeningIsNotBroughtBack) {
  const auto a = add("Alpha", kOpenKey, std::nullopt, {{"listen_delay_ms", 1500}});
  std::promise<commands::CommandResult> answer;
  // A stack promise is enough here because the test blocks on its future before returning.
  commands::dispatch_text(state, runtime, "open_project", nlohmann::json{{"id", a.id}}.dump(),
                          [&](commands::CommandResult r) { answer.set_value(std::move(r)); });
  ASSERT_TRUE(eventually([&] { return fs::exists(profile(a) / "observed.json"); }, 10s));
  // Removal happens while the harness is still in its 1500 ms startup.
  auto removed = call("remove_project", nlohmann::json{{"id", a.id}}.dump());
  ASSERT_TRUE(removed) << removed.error();
  auto opened = answer.get_future().get();
  ASSERT_TRUE(opened) << opened.error();
  // The open still succeeds, but its record refresh does not write the removed project back into
  // the list.
  EXPECT_EQ(stored(a.id), std::nullopt);
}

TEST_F(Sessions, ClosingForTheHooksLogsOnlyWhenSomethingWasOpen) {
  // With nothing open, the close writes no app log line. After a real open it writes exactly one
  // and stops the harness.
  runtime.block_on(close_open_project(state));
  EXPECT_TRUE(log_messages(log(), "app").empty());
  const auto a = add("Alpha", kOpenKey);
  ASSERT_TRUE(open(a.id));
  runtime.block_on(close_open_project(state));
  EXPECT_EQ(log_messages(log(), "app"), std::vector<std::string>{"closing the open project"});
  EXPECT_FALSE(process_alive(observed(a)["pid"]));
  EXPECT_EQ(sidecar_lines().back(), "reraduz stopped");
}

// The stand-in harness end to end: its page, and a question streamed through the
// proxy to the gateway and back.
TEST_F(Sessions, StandInHarnessChatsThroughTheProxy) {
  // Uses the harness shipped in the source tree instead of the fake, so the page, config and chat
  // routes below are the real ones.
  state->entry_path = fs::path(RERADUZ_SOURCE_DIR) / "resources/reraduz/cli/lib/bin.js";
  const std::string sse =
      "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"
      "event: content_block_delta\ndata: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"Hello\"}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  // The messages endpoint answers as an event stream in two pieces, split at byte 40 and sent 50
  // ms apart. Every other request gets the default whoami answer.
  gateway->set_handler([sse](const testsupport::RecordedRequest& r) {
    if (r.path == "/gateway/v1/messages") {
      testsupport::ScriptedResponse answer;
      answer.headers = {{"content-type", "text/event-stream"}};
      answer.pieces = {{0ms, sse.substr(0, 40)}, {50ms, sse.substr(40)}};
      return answer;
    }
    return fakes::whoami_answer(r);
  });
  const auto a = add("Alpha", kOpenKey);
  auto r = open(a.id);
  ASSERT_TRUE(r) << r.error() << "\n" << read_file(log());
  const std::string url = r.value();

  // Wraps Client::fetch in a coroutine and blocks on it. A transport failure becomes nullopt.
  auto fetch = [&](http::Request req) {
    auto op = [](std::shared_ptr<http::Client> c,
                 http::Request q) -> boost::asio::awaitable<std::optional<http::Response>> {
      auto res = co_await c->fetch(std::move(q));
      if (!res)
        co_return std::nullopt;
      co_return std::move(res).value();
    };
    return runtime.block_on(op(state->http, std::move(req)));
  };
  auto page = fetch({"GET", url, {}, {}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<select id=\"model\">"), std::string::npos);
  auto config = fetch({"GET", url + "api/config", {}, {}});
  ASSERT_TRUE(config);
  // The config route reports m1, the first model of the key, as the default.
  EXPECT_EQ(nlohmann::json::parse(config->body)["model"], "m1");

  const std::string question =
      R"({"model":"m1","messages":[{"role":"user","content":"Say hello"}]})";
  auto chat = fetch({"POST", url + "api/chat", {{"content-type", "application/json"}}, question});
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200);
  // The split stream reaches the harness's caller unchanged, all bytes in order.
  EXPECT_EQ(chat->body, sse);

  // The gateway saw the real key and a streaming request for the session's model.
  std::optional<testsupport::RecordedRequest> forwarded;
  // Keeps the last request to the messages endpoint.
  for (const auto& q : gateway->requests())
    if (q.path == "/gateway/v1/messages")
      forwarded = q;
  ASSERT_TRUE(forwarded);
  // The gateway received the real key, added by the proxy for this forwarded request.
  EXPECT_EQ(forwarded->header("x-api-key"), kOpenKey);
  const auto body = nlohmann::json::parse(forwarded->body);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"][0]["content"], "Say hello");

  // Another site cannot post questions to it.
  auto foreign = fetch({"POST",
                        url + "api/chat",
                        {{"content-type", "application/json"}, {"origin", "http://evil.example"}},
                        question});
  ASSERT_TRUE(foreign);
  // A chat request carrying a foreign origin header is refused with 403.
  EXPECT_EQ(foreign->status, 403);

  ASSERT_TRUE(call("close_project", "{}"));
  // The harness logs its SIGTERM line when closed. Earlier in its log there must be a line
  // recording the successful chat.
  EXPECT_TRUE(eventually([&] {
    const auto lines = log_messages(log(), "reraduz");
    return !lines.empty() && lines.back() == "SIGTERM: stopping";
  }));
  const auto lines = log_messages(log(), "reraduz");
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("POST /api/chat 200"); }),
            lines.end());
}

// The gateway's answer as the proxy is told it: boundProjectId (whatever it names) makes
// the key bound, so the stored project is never sent; the models keep their order.
TEST(ProxySettingsFromWhoami, CarriesTheModelsAndWhetherTheKeyIsBound) {
  WhoAmI who;
  who.models = {Model{"m1", "One", true}, Model{"m2", std::nullopt, false}};
  who.forced_model = "m2";
  struct Case {
    const char* name;
    std::optional<std::string> bound_project;
    bool bound;
  };
  // Any present identifier counts as bound, including one that names nothing in the list.
  const Case cases[] = {
      {"no boundProjectId", std::nullopt, false},
      {"bound to a listed project", "p1", true},
      {"bound to an empty identifier", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    who.bound_project_id = c.bound_project;
    const ProxySettings s =
        proxy_settings_from(who, "qtx_key", "https://gw.example/base/", "stored-p", "token");
    EXPECT_EQ(s.bound, c.bound);
    // The stored project id is passed through unchanged whether the key is bound or not.
    EXPECT_EQ(s.project_id, "stored-p");
    ASSERT_EQ(s.models.size(), 2u);
    EXPECT_EQ(s.models[1].id, "m2");
    // Models keep their order and their supports_thinking flags, so m2 stays second and keeps
    // false.
    EXPECT_FALSE(s.models[1].supports_thinking);
    EXPECT_EQ(s.forced_model, "m2");
    EXPECT_EQ(s.api_key, "qtx_key");
    EXPECT_EQ(s.gateway_base, "https://gw.example/base/");
    EXPECT_EQ(s.local_token, "token");
  }
}

}  // namespace
}  // namespace reraduz
