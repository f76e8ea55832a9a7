// add_project and validate_key against the scripted gateway on the fixed test port,
// with an in-memory credential store.
#include <gtest/gtest.h>

#include <regex>

#include "command_fixture.hpp"
#include "commands/folder_lock.hpp"

namespace reraduz {
namespace {

using fakes::add_args;
using fakes::kBoundKey;
using fakes::kOpenKey;
using fakes::kRequiredKey;
using fakes::kUnknownKey;
using namespace std::chrono_literals;

class AddProject : public fakes::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // The key check in add_project and validate_key is a network call, so the gateway must be
    // listening before any test body calls them.
    start_gateway();
  }
  void TearDown() override {
    // Whatever happened, no key reached a file of ours or the log.
    for (const auto& key : {kOpenKey, kRequiredKey, kBoundKey, kUnknownKey}) {
      // Only the forty letters after the "qtx_" prefix are searched. The key_prefix "qtx_aaaaaaaa"
      // that the registry keeps has just eight a's, so it never matches the needle; only a whole
      // stored key would.
      EXPECT_EQ(files_containing(key.substr(4)), std::vector<std::filesystem::path>{}) << key;
    }
    // The base TearDown deletes the data directory, so the scan has to run before it.
    CommandFixture::TearDown();
  }

  // Nothing was written: no registry file, no credential.
  void expect_nothing_written() {
    EXPECT_FALSE(std::filesystem::exists(state->projects_file));
    // The fake store must hold no entry at all, not just none for this test's folder.
    EXPECT_EQ(store->size(), 0u);
  }
};

TEST_F(AddProject, AddsTheFolderAndReturnsItsSummary) {
  const auto folder = make_folder("Alpha");
  // kOpenKey needs no project, but a requested "p2" is still kept. project_name comes from the
  // whoami projects entry whose identifier is p2, which is "Project Two".
  auto r = call("add_project", add_args(folder, kOpenKey, "p2"));
  ASSERT_TRUE(r) << r.error();
  const auto& summary = r.value();
  // The id must be a lowercase version-4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      summary["id"].get<std::string>(),
      std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  EXPECT_EQ(summary["path"], folder.string());
  EXPECT_EQ(summary["display_name"], "Alpha");
  EXPECT_EQ(summary["project_name"], "Project Two");
  // key_prefix and environment are copied from the whoami answer's key.prefix and
  // gateway.environment, not computed from the key itself.
  EXPECT_EQ(summary["key_prefix"], "qtx_aaaaaaaa");
  EXPECT_EQ(summary["environment"], "staging");
  EXPECT_EQ(summary["missing"], false);
  // The summary never carries project_identifier, although the registry record keeps it, as
  // checked below.
  EXPECT_FALSE(summary.contains("project_identifier"));

  const Registry registry = load_registry(state->projects_file);
  ASSERT_EQ(registry.projects.size(), 1u);
  EXPECT_EQ(registry.projects[0].id, summary["id"]);
  EXPECT_EQ(registry.projects[0].project_identifier, "p2");
  // The credential is a JSON document holding both the key and the chosen identifier, stored under
  // the folder's account.
  EXPECT_EQ(stored_credential(folder),
            R"({"api_key":")" + kOpenKey + R"(","project_identifier":"p2"})");

  const auto requests = gateway->requests();
  // Adding makes exactly one request, the whoami check, with the key sent unchanged in x-api-key.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/gateway/v1/whoami");
  EXPECT_EQ(requests[0].header("x-api-key"), kOpenKey);
}

TEST_F(AddProject, AddingAFolderAgainReplacesItsRecordInPlace) {
  const auto a = make_folder("a");
  const auto b = make_folder("b");
  auto first = call("add_project", add_args(a, kOpenKey, nullptr, "First name"));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(call("add_project", add_args(b, kOpenKey)));
  const Registry before = load_registry(state->projects_file);

  // Through a different spelling of the same folder, with another key and name.
  auto again = call("add_project", add_args(a.string() + "/./", kBoundKey, "p1", "Second name"));
  ASSERT_TRUE(again) << again.error();
  const Registry after = load_registry(state->projects_file);
  ASSERT_EQ(after.projects.size(), 2u);
  // The replaced record stays at index 0, so its position in the file is kept.
  const ProjectRecord& replaced = after.projects[0];
  EXPECT_EQ(replaced.path, a);
  // A re-add issues a new id rather than keeping the old one.
  EXPECT_NE(replaced.id, before.projects[0].id);
  EXPECT_EQ(replaced.id, again.value()["id"]);
  EXPECT_EQ(replaced.display_name, "Second name");
  EXPECT_EQ(replaced.key_prefix, "qtx_bbbbbbbb");
  EXPECT_EQ(replaced.environment, "production");
  // GE rather than GT, since both adds can fall within one tick of the clock.
  EXPECT_GE(replaced.last_opened_at, before.projects[0].last_opened_at);
  // The other folder's record must be untouched, compared whole through operator==.
  EXPECT_EQ(after.projects[1], before.projects[1]);
  EXPECT_EQ(stored_credential(a), R"({"api_key":")" + kBoundKey + R"("})");
  // There are still two credentials: the re-add overwrote a's entry instead of adding one.
  EXPECT_EQ(store->size(), 2u);
}

// A removal waits for the store to delete the folder's key while the same folder is
// added again: the re-add, finishing last, must keep both its record and its key (the
// removal's late delete must not take the new key away).
TEST_F(AddProject, ReAddDuringARemovalKeepsItsRecordAndKey) {
  const auto folder = make_folder("Again");
  auto first = call("add_project", add_args(folder, kOpenKey));
  ASSERT_TRUE(first) << first.error();

  // Only deletes are held, so the removal blocks inside the store while other operations can still
  // pass.
  store->hold(fakes::FakeCredentialStore::Op::Delete);
  // The destructor releases held operations even when an ASSERT returns early, so no runtime
  // thread is left blocked when TearDown shuts the runtime down.
  struct LetGo {
    fakes::FakeCredentialStore& store;
    ~LetGo() { store.let_go(); }
  } let_go{*store};
  auto removal = start("remove_project", nlohmann::json{{"id", first.value()["id"]}}.dump());
  // The loop polls at most 1000 times at 10 ms each, about 10 seconds, for the removal to reach
  // the held delete.
  for (int i = 0; i < 1000 && store->waiting() < 1; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(store->waiting(), 1);

  // The re-add either finishes at once or queues behind the removal.
  auto readd = start("add_project", add_args(folder, kBoundKey));
  // The loop stops once the re-add is queued on the folder lock, once it has finished, or after
  // about 10 seconds. In every case the removal is still held in its delete.
  for (int i = 0; i < 1000 && commands::folder_lock_waiters() == 0; ++i) {
    if (readd.wait_for(10ms) == std::future_status::ready)
      break;
  }
  // Releasing the delete lets the removal finish. A re-add queued on the folder lock proceeds only
  // after that.
  store->let_go();
  ASSERT_EQ(removal.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(readd.wait_for(10s), std::future_status::ready);
  auto removed = removal.get();
  ASSERT_TRUE(removed) << removed.error();
  auto added = readd.get();
  ASSERT_TRUE(added) << added.error();

  const Registry after = load_registry(state->projects_file);
  // One record remains, the re-add's, and the bound key is still stored for the folder.
  ASSERT_EQ(after.projects.size(), 1u);
  EXPECT_EQ(after.projects[0].id, added.value()["id"]);
  EXPECT_EQ(after.projects[0].key_prefix, "qtx_bbbbbbbb");
  EXPECT_EQ(stored_credential(folder), R"({"api_key":")" + kBoundKey + R"("})");
}

TEST_F(AddProject, SymbolicLinkStoresTheTarget) {
  const auto target = make_folder("real");
  const auto link = work_dir / "link";
  // The link is created inside work_dir and points at a real folder.
  std::filesystem::create_directory_symlink(target, link);
  auto r = call("add_project", add_args(link, kOpenKey));
  ASSERT_TRUE(r) << r.error();
  // Both path and display_name come from the resolved target, so the name is "real", not "link".
  EXPECT_EQ(r.value()["path"], target.string());
  EXPECT_EQ(r.value()["display_name"], "real");
  EXPECT_EQ(load_registry(state->projects_file).projects.at(0).path, target);
  // The credential is stored under the target's account, so a lookup by the target path finds it.
  EXPECT_TRUE(stored_credential(target));
}

TEST_F(AddProject, ProjectChoiceFollowsTheKeyCheck) {
  struct Case {
    const char* what;
    std::string key;
    const char* requested;
    std::optional<std::string> stored_identifier;
    std::optional<std::string> project_name;
  };
  // Each case pairs a kind of key with a request and the outcome expected. An open key keeps any
  // identifier, so "elsewhere" is stored even though whoami lists no such project, which leaves
  // project_name null. A bound key stores no identifier even when "p1" is requested and listed.
  const Case cases[] = {
      {"bound key ignores the request", kBoundKey, "p1", std::nullopt, std::nullopt},
      {"bound key without a request", kBoundKey, nullptr, std::nullopt, std::nullopt},
      {"open key with a listed project", kOpenKey, "p1", "p1", "Project One"},
      {"open key with an unlisted project", kOpenKey, "elsewhere", "elsewhere", std::nullopt},
      {"open key without a project", kOpenKey, nullptr, std::nullopt, std::nullopt},
      {"required key with a project", kRequiredKey, "p1", "p1", "Project One"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, so registry.projects.back() is always this case's record.
    const auto folder = make_folder("choice-" + std::to_string(n++));
    auto r = call("add_project", add_args(folder, c.key, c.requested));
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    // A JSON null is mapped to nullopt so it can be compared with the case's optional name.
    EXPECT_EQ(r.value()["project_name"].is_null()
                  ? std::nullopt
                  : std::optional(r.value()["project_name"].get<std::string>()),
              c.project_name)
        << c.what;
    const Registry registry = load_registry(state->projects_file);
    const ProjectRecord& record = registry.projects.back();
    EXPECT_EQ(record.path, folder);
    EXPECT_EQ(record.project_identifier, c.stored_identifier) << c.what;
    EXPECT_EQ(record.project_name, c.project_name) << c.what;
    EXPECT_EQ(load_credential(*store, folder).value(),
              (ProjectCredential{c.key, c.stored_identifier}))
        << c.what;
  }
  // A null project_identifier is the same as none.
  const auto folder = make_folder("null-choice");
  // The request is written out by hand because add_args omits null members rather than sending
  // them.
  ASSERT_TRUE(call("add_project", nlohmann::json{{"request",
                                                  {{"path", folder.string()},
                                                   {"api_key", kOpenKey},
                                                   {"project_identifier", nullptr},
                                                   {"display_name", nullptr}}}}
                                      .dump()));
  // With a null identifier, the credential document holds only api_key.
  EXPECT_EQ(stored_credential(folder), R"({"api_key":")" + kOpenKey + R"("})");
}

TEST_F(AddProject, KeyWithWhiteSpaceAroundIsCheckedTrimmedButPassedOnAsGiven) {
  // No-break spaces survive the trip as a header value; ASCII spaces would be
  // trimmed by any HTTP server and so prove nothing about what was sent.
  const std::string nbsp = "\xC2\xA0";
  // \xC2\xA0 is the UTF-8 encoding of U+00A0, placed on both sides of the key.
  const std::string padded_key = nbsp + kOpenKey + nbsp;
  const auto folder = make_folder("padded");
  auto r = call("add_project", add_args(folder, padded_key));
  ASSERT_TRUE(r) << r.error();
  // The prefix is found because the format check trims the key, and whoami_answer trims the header
  // before comparing it.
  EXPECT_EQ(r.value()["key_prefix"], "qtx_aaaaaaaa");
  // The header carries the padded key byte for byte, and the store keeps the same padded form.
  EXPECT_EQ(gateway->requests().at(0).header("x-api-key"), padded_key);
  EXPECT_EQ(load_credential(*store, folder).value()->api_key, padded_key);

  // ASCII spaces and a tab are also stored as given, because only the header would lose them.
  const std::string spaced_key = "  " + kOpenKey + " \t";
  const auto other = make_folder("spaced");
  ASSERT_TRUE(call("add_project", add_args(other, spaced_key)));
  EXPECT_EQ(load_credential(*store, other).value()->api_key, spaced_key);
  EXPECT_EQ(load_registry(state->projects_file).projects.back().key_prefix, "qtx_aaaaaaaa");
}

TEST_F(AddProject, FailuresBeforeTheCredentialWriteNothing) {
  const auto folder = make_folder("f");
  // A regular file is created to give the kNotAFolder case something that exists but is not a
  // directory.
  std::ofstream(work_dir / "plain.txt") << "x";
  struct Case {
    std::string args;
    std::string error;
    size_t gateway_calls;
  };
  // gateway_calls counts the whoami requests made before the failure. Path and format errors fail
  // locally with 0 requests. The unknown key fails after its 401. kRequiredKey without an
  // identifier fails after the whoami answer says projectRequired.
  const Case cases[] = {
      {add_args(work_dir / "does-not-exist", kOpenKey), std::string(commands::kFolderNotOpened), 0},
      {add_args("", kOpenKey), std::string(commands::kFolderNotOpened), 0},
      // Not the folder before the NUL byte.
      {add_args(folder.string() + std::string(1, '\0') + "/x", kOpenKey),
       std::string(commands::kFolderNotOpened), 0},
      {add_args(work_dir / "plain.txt", kOpenKey), std::string(commands::kNotAFolder), 0},
      {add_args(folder, "qtx_not-a-key"),
       "That does not look like an Ingrove API key. It should start with \"qtx_\".", 0},
      {add_args(folder, kUnknownKey),
       "That key was not recognised. Check it with whoever gave it to you.", 1},
      {add_args(folder, kRequiredKey), std::string(commands::kChooseProject), 1},
  };
  for (const auto& c : cases) {
    // Requests are cleared so each case counts only its own.
    gateway->clear_requests();
    auto r = call("add_project", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(gateway->request_count(), c.gateway_calls) << c.args;
    // Even the failures that happen after the gateway call leave no registry file and no
    // credential.
    expect_nothing_written();
  }
}

TEST_F(AddProject, CredentialFailureStopsBeforeTheRegistry) {
  // fail_set makes the fake store's writes fail. A no_access failure is reported after the prefix
  // "this system has no available credential store: ".
  store->fail_set = StoreFailure::no_access("Cannot autolaunch D-Bus without X11 $DISPLAY");
  auto r = call("add_project", add_args(make_folder("f"), kOpenKey));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "this system has no available credential store: Cannot autolaunch D-Bus without X11 "
            "$DISPLAY");
  // An invalid-attribute failure is reported as "Attribute <name> is invalid: <reason>" under
  // "credential store error: ".
  store->fail_set = StoreFailure::invalid("account", "it is empty");
  r = call("add_project", add_args(make_folder("f"), kOpenKey));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "credential store error: Attribute account is invalid: it is empty");
  // After both failures there is still no registry file and no credential.
  expect_nothing_written();
}

TEST_F(AddProject, RegistrySaveFailureLeavesTheCredentialWritten) {
  // An existing registry that cannot be locked for the change (a directory is in the
  // place of its lock file), so it must not be saved.
  const auto first = make_folder("first");
  ASSERT_TRUE(call("add_project", add_args(first, kOpenKey)));
  const std::string before = read_file(state->projects_file);
  // A non-empty directory now sits where the lock file goes, so it can be neither removed nor
  // opened as a file.
  std::filesystem::remove(data_dir / "projects.json.lock");
  std::filesystem::create_directories(data_dir / "projects.json.lock" / "blocker");
  const auto folder = make_folder("second");
  auto r = call("add_project", add_args(folder, kBoundKey));
  ASSERT_FALSE(r);
  // The error text carries the operating system's error code.
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_EQ(read_file(state->projects_file), before);
  // The credential was written before the registry save was tried, and it stays after that save
  // fails.
  EXPECT_EQ(stored_credential(folder), R"({"api_key":")" + kBoundKey + R"("})");
}

TEST_F(AddProject, RootFolderIsNamedByItsWholePath) {
  auto r = call("add_project", add_args("/", kOpenKey));
  ASSERT_TRUE(r) << r.error();
  // "/" has no last component, so the whole path serves as the display name.
  EXPECT_EQ(r.value()["display_name"], "/");
}

class ValidateKey : public fakes::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    start_gateway();
  }
};

TEST_F(ValidateKey, MalformedKeyMakesNoNetworkCall) {
  // An empty string, a key that is too short and one with a foreign prefix all fail the local
  // format check.
  for (const char* key : {"", "qtx_123", "sk-something"}) {
    auto r = call("validate_key", nlohmann::json{{"apiKey", key}}.dump());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "That does not look like an Ingrove API key. It should start with \"qtx_\".");
  }
  // None of them caused a request.
  EXPECT_EQ(gateway->request_count(), 0u);
}

TEST_F(ValidateKey, ReportsTheKeyCheckInOrder) {
  struct Case {
    std::string key;
    std::string expected;
  };
  // Results are compared through dump(), so member order is part of what is checked. The counts
  // match the fixtures: forcedModel m2, one of two models, gives 1; forcedModel "missing" gives 0;
  // no forcedModel gives all 3. The bound key is sent with spaces around it.
  const Case cases[] = {
      {kOpenKey,
       R"({"organization":"Ingrove Test","user":"Ada","environment":"staging","bound":false,"project_required":false,)"
       R"("projects":[{"identifier":"p1","name":"Project One"},{"identifier":"p2","name":"Project Two"}],"model_count":3})"},
      {kRequiredKey,
       R"({"organization":null,"user":null,"environment":null,"bound":false,"project_required":true,)"
       R"("projects":[{"identifier":"p1","name":"Project One"}],"model_count":1})"},
      {" " + kBoundKey + " ",
       R"({"organization":"Bound Org","user":"Bo","environment":"production","bound":true,"project_required":true,)"
       R"("projects":[{"identifier":"p1","name":"Project One"}],"model_count":0})"},
  };
  for (const auto& c : cases) {
    auto r = call("validate_key", nlohmann::json{{"apiKey", c.key}}.dump());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().dump(), c.expected);
  }
  auto r = call("validate_key", nlohmann::json{{"apiKey", kUnknownKey}}.dump());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "That key was not recognised. Check it with whoever gave it to you.");
  // validate_key only checks the key: it never uses the credential store and never writes the
  // registry.
  EXPECT_EQ(store->calls(), 0);
  EXPECT_FALSE(std::filesystem::exists(state->projects_file));
}

TEST_F(ValidateKey, UpdateCheckRunsThroughTheTable) {
  // The test gateway knows no manifest: the check still answers, with its error member set.
  auto r = call("check_for_update", "{}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value()["current"], std::string(build::kVersion));
  EXPECT_FALSE(r.value()["error"].is_null());
  // whoami_answer answers this path with a 404, which is why the error member is set.
  EXPECT_EQ(gateway->requests().at(0).path, "/downloads/latest.json");
}

}  // namespace
}  // namespace reraduz
