// The command layer without a gateway: argument decoding, where commands run, and
// the commands that need no key check.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "command_fixture.hpp"
#include "session/session.hpp"
#include "updates/updates.hpp"
#include "whoami/whoami.hpp"

namespace reraduz {
namespace {

using namespace std::chrono_literals;

using fakes::CommandFixture;

// Starts no gateway, so only commands that need no network are exercised here.
class Commands : public CommandFixture {};

TEST_F(Commands, TableHasItsCommands) {
  // command_names is compared as a vector, so the order of the table is checked too.
  const std::vector<std::string_view> expected = {
      "list_projects", "add_project",      "remove_project", "validate_key",  "key_looks_valid",
      "app_version",   "check_for_update", "open_project",   "close_project", "cancel_open"};
  EXPECT_EQ(commands::command_names(), expected);
  for (auto name : expected) {
    // Exactly three commands answer on the calling thread; the rest run on the runtime.
    const bool sync = name == "list_projects" || name == "key_looks_valid" || name == "app_version";
    EXPECT_EQ(commands::runs_on_calling_thread(name), sync) << name;
  }
}

TEST_F(Commands, BadArgumentsFailBeforeAnythingRuns) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // Every message names the command, and also the argument and member where one is at fault.
  // Duplicate keys are refused even where both values would be valid.
  const Case cases[] = {
      {"nope", "{}", "There is no command named \"nope\"."},
      {"remove_project", "{}", "The command remove_project needs the argument \"id\"."},
      {"remove_project", R"({"id": 7})",
       "The argument \"id\" of the command remove_project must be a string."},
      {"remove_project", R"({"id": null})",
       "The argument \"id\" of the command remove_project must be a string."},
      {"remove_project", R"({"id": "a", "id": "b"})",
       "The arguments of the command remove_project could not be read: the document has a "
       "duplicate key."},
      {"remove_project", "[]",
       "The arguments of the command remove_project must be a JSON object."},
      {"open_project", "{}", "The command open_project needs the argument \"id\"."},
      {"validate_key", R"({"api_key": "x"})",
       "The command validate_key needs the argument \"apiKey\"."},
      {"key_looks_valid", R"({"candidate": false})",
       "The argument \"candidate\" of the command key_looks_valid must be a string."},
      {"list_projects", "{",
       "The arguments of the command list_projects could not be read: the document is not valid "
       "JSON."},
      {"add_project", "{}", "The command add_project needs the argument \"request\"."},
      {"add_project", R"({"request": "x"})",
       "The argument \"request\" of the command add_project must be an object."},
      {"add_project", R"({"request": {"api_key": "k"}})",
       "The argument \"request\" of the command add_project needs the member \"path\"."},
      {"add_project", R"({"request": {"path": "/tmp"}})",
       "The argument \"request\" of the command add_project needs the member \"api_key\"."},
      {"add_project", R"({"request": {"path": 1, "api_key": "k"}})",
       "The member \"path\" of the argument \"request\" of the command add_project must be a "
       "string."},
      {"add_project", R"({"request": {"path": "/tmp", "api_key": "k", "project_identifier": 3}})",
       "The member \"project_identifier\" of the argument \"request\" of the command add_project "
       "must be a string or "
       "null."},
      {"add_project", R"({"request": {"path": "/tmp", "api_key": "k", "display_name": []}})",
       "The member \"display_name\" of the argument \"request\" of the command add_project must be "
       "a string or null."},
      {"add_project", R"({"request": {"path": "/tmp", "api_key": "k", "path": "/"}})",
       "The arguments of the command add_project could not be read: the document has a duplicate "
       "key."},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_FALSE(r) << c.name << " " << c.args;
    EXPECT_EQ(r.error(), c.error) << c.args;
  }
  // Refused arguments never reach the store or the registry.
  EXPECT_EQ(store->calls(), 0);
  EXPECT_FALSE(std::filesystem::exists(state->projects_file));
}

// Every strict reader goes through the one shared JSON reader. A raw NUL byte refuses
// the document wherever it is (a reader that stopped there would take the part before it
// for the whole); a leading byte-order mark and an escaped \u0000 are legal JSON and read,
// except where the string would reach the system as a C string (a project's path).
TEST_F(Commands, StrictReadersRefuseARawNulByteAndKeepTheByteOrderMark) {
  using namespace std::string_literals;
  struct Reader {
    const char* what;
    std::string document;
    std::string escaped_nul;  // the document with \u0000 inside a string
    bool escaped_nul_reads;
    // Returns whether the reader under test accepted the text.
    std::function<bool(std::string_view)> reads;
  };
  const Reader readers[] = {
      {"projects.json", R"({"projects":[{"id":"i","path":"/p","display_name":"n"}]})",
       R"({"projects":[{"id":"i","path":"/p","display_name":"n\u0000x"}]})", true,
       [](std::string_view t) { return parse_registry(t).ok(); }},
      {"projects.json, path", R"({"projects":[{"id":"i","path":"/p","display_name":"n"}]})",
       R"({"projects":[{"id":"i","path":"/p\u0000/x","display_name":"n"}]})", false,
       [](std::string_view t) { return parse_registry(t).ok(); }},
      {"whoami", fakes::kOpenWhoami,
       R"({"user":{"id":"u","name":"A\u0000da"},"organization":{"id":"o"},"key":{"prefix":"q"},)"
       R"("gateway":{},"projectRequired":false})",
       true, [](std::string_view t) { return parse_whoami(t).has_value(); }},
      {"whoami, model id", fakes::kOpenWhoami,
       R"({"user":{"id":"u"},"organization":{"id":"o"},"key":{"prefix":"q"},"gateway":{},)"
       R"("projectRequired":false,"models":[{"id":"m\u0000x"}]})",
       false, [](std::string_view t) { return parse_whoami(t).has_value(); }},
      {"update manifest", R"({"version":"1.2.3","notes":"n"})",
       R"({"version":"1.2.3","notes":"a\u0000b"})", true,
       [](std::string_view t) { return parse_update_manifest(t).has_value(); }},
      {"credential", R"({"api_key":"qtx_abc","project_identifier":"p"})",
       R"({"api_key":"qtx_abc","project_identifier":"p\u0000"})", true,
       [](std::string_view t) { return parse_credential(t).has_value(); }},
      {"command arguments", R"({"candidate":"qtx_abc"})", R"({"candidate":"qtx_\u0000"})", true,
       [this](std::string_view t) { return call("key_looks_valid", t).ok(); }},
  };
  // The UTF-8 byte-order mark.
  const std::string bom = "\xEF\xBB\xBF";
  for (const auto& r : readers) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(r.reads(r.document));
    EXPECT_TRUE(r.reads(bom + r.document));
    // The s suffix makes a std::string that keeps the NUL and everything after it; a plain literal
    // would stop at the NUL.
    EXPECT_FALSE(r.reads(r.document + "\0garbage"s));
    EXPECT_FALSE(r.reads(r.document + "\0"s));
    EXPECT_FALSE(r.reads(bom + r.document + "\0 {}"s));
    EXPECT_EQ(r.reads(r.escaped_nul), r.escaped_nul_reads);
  }
}

// A folder path with a NUL byte names no folder: the prefix before it is never examined.
TEST_F(Commands, AddingAFolderWhosePathHasANulByteFails) {
  const auto folder = make_folder("real");
  auto r = call("add_project",
                fakes::add_args(folder.string() + std::string(1, '\0') + "/x", fakes::kOpenKey));
  ASSERT_FALSE(r);
  // The folder before the NUL exists, yet the command still fails with kFolderNotOpened and
  // touches neither store nor registry.
  EXPECT_EQ(r.error(), commands::kFolderNotOpened);
  EXPECT_EQ(store->calls(), 0);
  EXPECT_FALSE(std::filesystem::exists(state->projects_file));
}

TEST_F(Commands, AddRequestDecodingKeepsOptionalMembersAndIgnoresOthers) {
  // The request is decoded directly: api_key keeps its spaces, a null identifier becomes nullopt,
  // an empty display_name stays "" rather than none, and the unknown member "x" is ignored.
  auto r = commands::decode_add_project(nlohmann::json::parse(
      R"({"request": {"path": "/p", "api_key": " k ", "project_identifier": null, "display_name": "", "x": 1}})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, "/p");
  EXPECT_EQ(r->api_key, " k ");
  EXPECT_EQ(r->project_identifier, std::nullopt);
  EXPECT_EQ(r->display_name, "");
}

TEST_F(Commands, SynchronousCommandsAnswerOnTheCallingThread) {
  for (const char* name : {"list_projects", "key_looks_valid", "app_version"}) {
    bool answered = false;
    std::thread::id where;
    // dispatch takes parsed JSON. The extra candidate member does not stop list_projects or
    // app_version from succeeding.
    commands::dispatch(state, runtime, name, nlohmann::json{{"candidate", "x"}},
                       [&](commands::CommandResult r) {
                         EXPECT_TRUE(r);
                         answered = true;
                         where = std::this_thread::get_id();
                       });
    // The checks run right after dispatch returns, so the callback must already have run on this
    // thread.
    EXPECT_TRUE(answered) << name;
    EXPECT_EQ(where, std::this_thread::get_id()) << name;
  }
}

TEST_F(Commands, AsynchronousCommandsAnswerFromTheRuntime) {
  std::promise<std::thread::id> where;
  // An unknown id still answers, and it answers from a runtime thread.
  commands::dispatch(state, runtime, "remove_project", nlohmann::json{{"id", "none"}},
                     [&](commands::CommandResult) { where.set_value(std::this_thread::get_id()); });
  auto f = where.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST_F(Commands, AppVersionAndKeyLooksValid) {
  EXPECT_EQ(call("app_version", "{}").value(), std::string(build::kVersion));
  // A null argument document is accepted by app_version, while key_looks_valid reports its missing
  // candidate.
  EXPECT_EQ(call("app_version", "null").value(), std::string(build::kVersion));
  EXPECT_EQ(call("key_looks_valid", "null").error(),
            "The command key_looks_valid needs the argument \"candidate\".");
  struct Case {
    std::string candidate;
    bool valid;
  };
  // Surrounding whitespace is trimmed before the check. Thirty-nine letters are one too few, and
  // the prefix is case-sensitive.
  const Case cases[] = {{"", false},
                        {fakes::kOpenKey, true},
                        {" \n" + fakes::kOpenKey + "\t", true},
                        {"qtx_" + std::string(39, 'a'), false},
                        {"QTX_" + std::string(40, 'a'), false}};
  for (const auto& c : cases) {
    auto r = call("key_looks_valid", nlohmann::json{{"candidate", c.candidate}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), c.valid) << c.candidate;
  }
}

TEST_F(Commands, ListProjectsOfAnUnreadableRegistryIsEmpty) {
  // Text that is not JSON, an unsupported schema_version and unreadable bytes each list as empty
  // rather than failing.
  for (const char* contents :
       {"not json", "{\"schema_version\": 2, \"projects\": []}", "\xFF\xFE"}) {
    std::ofstream(state->projects_file, std::ios::binary) << contents;
    auto r = call("list_projects", "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), commands::CommandValue::array()) << contents;
  }
  std::filesystem::remove(state->projects_file);
  std::filesystem::create_directories(
      state->projects_file);  // a directory where the file should be
  auto r = call("list_projects", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), commands::CommandValue::array());
}

TEST_F(Commands, ListProjectsSortsByLastOpenedThenFileOrder) {
  const auto present = make_folder("present");
  Registry registry;
  auto record = [](std::string id, std::filesystem::path path, int64_t t) {
    ProjectRecord r;
    r.id = std::move(id);
    r.path = std::move(path);
    r.display_name = r.id;
    r.last_opened_at = t;
    return r;
  };
  // "newest" points at a folder that was never created, and the two records with time 5 tie, so
  // file order decides between them.
  registry.projects = {record("old-first", present, 5), record("newest", work_dir / "gone", 9),
                       record("old-second", present, 5)};
  ASSERT_TRUE(save_registry(registry, state->projects_file));
  auto r = call("list_projects", "{}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]["id"], "newest");
  // missing reflects whether the record's path exists on disk.
  EXPECT_EQ((*r)[0]["missing"], true);
  EXPECT_EQ((*r)[1]["id"], "old-first");
  EXPECT_EQ((*r)[1]["missing"], false);
  EXPECT_EQ((*r)[2]["id"], "old-second");
  // The page receives the summary members in their order, without project_identifier.
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*r)[0].items())
    keys.push_back(k);
  // The page relies on this member order, so it is compared as a list.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "path", "display_name", "project_name", "key_prefix",
                                      "environment", "last_opened_at", "missing"}));
}

class RemoveProject : public CommandFixture {
 protected:
  // A registry of two projects whose credentials are stored.
  void SetUp() override {
    CommandFixture::SetUp();
    for (const char* name : {"one", "two"}) {
      ProjectRecord r;
      r.id = new_uuid_v4();
      r.path = make_folder(name);
      r.display_name = name;
      registry.projects.push_back(r);
      // Each folder's credential is saved under that folder before the registry is written.
      ASSERT_TRUE(save_credential(*store, r.path, {fakes::kOpenKey, std::nullopt}));
    }
    ASSERT_TRUE(save_registry(registry, state->projects_file));
  }
  Registry registry;
};

TEST_F(RemoveProject, UnknownIdChangesNothing) {
  const std::string before = read_file(state->projects_file);
  const auto mtime = std::filesystem::last_write_time(state->projects_file);
  const int calls = store->calls();
  auto r = call("remove_project", R"({"id": "no-such-id"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(read_file(state->projects_file), before);
  // An unchanged modification time shows the file was not rewritten, not just rewritten with the
  // same text.
  EXPECT_EQ(std::filesystem::last_write_time(state->projects_file), mtime);
  EXPECT_EQ(store->calls(), calls);
  EXPECT_EQ(store->size(), 2u);
}

TEST_F(RemoveProject, RemovesTheRecordThenTheCredential) {
  auto r = call("remove_project", nlohmann::json{{"id", registry.projects[0].id}}.dump());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  const Registry after = load_registry(state->projects_file);
  ASSERT_EQ(after.projects.size(), 1u);
  // The remaining record equals the original second one, field for field.
  EXPECT_EQ(after.projects[0], registry.projects[1]);
  EXPECT_EQ(stored_credential(registry.projects[0].path), std::nullopt);
  EXPECT_TRUE(stored_credential(registry.projects[1].path));
}

TEST_F(RemoveProject, CredentialAlreadyGoneIsFine) {
  // The credential is deleted first, and the removal still succeeds without it.
  ASSERT_TRUE(remove_credential(*store, registry.projects[1].path));
  auto r = call("remove_project", nlohmann::json{{"id", registry.projects[1].id}}.dump());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(load_registry(state->projects_file).projects.size(), 1u);
}

TEST_F(RemoveProject, StoreFailureLeavesTheRecordRemovedAndTheCredential) {
  store->fail_delete = StoreFailure::no_access("The keyring is locked");
  auto r = call("remove_project", nlohmann::json{{"id", registry.projects[0].id}}.dump());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "this system has no available credential store: The keyring is locked");
  // The record is already gone although the delete failed: the registry is changed before the
  // store.
  EXPECT_EQ(load_registry(state->projects_file).projects.size(), 1u);
  store->fail_delete.reset();
  EXPECT_TRUE(stored_credential(registry.projects[0].path));

  // A platform failure gets "Platform secure storage failure: " under the general prefix.
  store->fail_delete = StoreFailure::platform("D-Bus said no");
  r = call("remove_project", nlohmann::json{{"id", registry.projects[1].id}}.dump());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "credential store error: Platform secure storage failure: D-Bus said no");
}

TEST_F(RemoveProject, SaveFailureChangesNothing) {
  // A readable registry that cannot be locked for the change (a directory is in the place
  // of its lock file), so it must not be saved.
  std::filesystem::create_directories(work_dir / "ro");
  // The registry is moved under work_dir for this test, so the blocking lock directory sits next
  // to it.
  state->projects_file = work_dir / "ro" / "projects.json";
  ASSERT_TRUE(save_registry(registry, state->projects_file));
  std::filesystem::create_directories(work_dir / "ro" / "projects.json.lock" / "blocker");
  const std::string before = read_file(state->projects_file);
  const int calls = store->calls();
  auto r = call("remove_project", nlohmann::json{{"id", registry.projects[0].id}}.dump());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_EQ(read_file(state->projects_file), before);
  // No store call is made: the failed save stops the removal before the credential delete.
  EXPECT_EQ(store->calls(), calls);
}

// The Secret Service may wait for the user to unlock it for as long as they take. Two
// removals waiting there leave the runtime free: the page can still close the project,
// and a timer (as the harness's process waits are) still fires.
TEST_F(RemoveProject, AStuckCredentialStoreHoldsUpNothingElse) {
  // close_project needs a session slot on the runtime's executor.
  state->session = make_session_slot(runtime.executor());
  // Without an argument, hold blocks every store operation until let_go.
  store->hold();
  struct LetGo {
    fakes::FakeCredentialStore& store;
    ~LetGo() { store.let_go(); }
  } let_go{*store};

  std::vector<std::future<commands::CommandResult>> removals;
  for (const auto& r : registry.projects)
    removals.push_back(start("remove_project", nlohmann::json{{"id", r.id}}.dump()));
  for (int i = 0; i < 1000 && store->waiting() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  // Both removals are now blocked inside the store at the same time.
  ASSERT_EQ(store->waiting(), 2);

  auto closed = start("close_project", "{}");
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready) << "close_project waited";
  EXPECT_TRUE(closed.get()->is_null());
  auto fired = std::make_shared<std::promise<void>>();
  // The timer runs on the same executor the blocked removals were started from.
  boost::asio::steady_timer timer(runtime.executor(), 1ms);
  timer.async_wait([fired](boost::system::error_code) { fired->set_value(); });
  EXPECT_EQ(fired->get_future().wait_for(10s), std::future_status::ready) << "the timer waited";

  store->let_go();
  for (auto& removal : removals) {
    ASSERT_EQ(removal.wait_for(10s), std::future_status::ready);
    auto r = removal.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
  }
  // Once released, both deletes complete and the store is empty.
  EXPECT_EQ(store->size(), 0u);
}

}  // namespace
}  // namespace reraduz
