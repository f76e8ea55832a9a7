/*
 * Tests start-up: finding the Node runtime, the harness entry, the resource directory and the
 * per-user data directory, then building the app state and preparing the log. Each Install test
 * gets a scratch tree under the temp directory. The test points a StartupEnv at bin/, share/ and
 * home/ in that tree, then creates or removes files to steer the resolvers. prepare_app_state is
 * checked for its combined missing-resource sentence, its order of checks (resources before the
 * HTTP client factory), its pass-through of system and factory errors, and its side effects on the
 * data directory and the process-wide log path.
 */
#include "lib/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "lib/log.hpp"
#include "reraduz_build.hpp"
#include "support/files.hpp"
#include "util/oserror.hpp"

namespace reraduz {
namespace {

namespace fs = std::filesystem;

using test_files::read_file;

// Creates missing parent directories first, so a path deep under share/ can be made in one call;
// the file gets one byte, so it is not empty.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// A scratch installation: bin/ (the executable's directory), share/ (the resource
// directory) and home/.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the root unique, so parallel test processes and
    // different tests never share a tree.
    root_ = fs::temp_directory_path() /
            ("reraduz-startup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left from an earlier run that stopped before TearDown.
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "share");
    fs::create_directories(root_ / "home");
    env_.home = root_ / "home";
    env_.executable = root_ / "bin" / "ingrove-reraduz";
    env_.resource_dir = root_ / "share";
  }
  void TearDown() override {
    // The log path is process-wide state that prepare_app_state moves into root_ (checked in
    // StateDataDirectoryAndLog), so it is pointed elsewhere before root_ is deleted.
    set_log_file_path(fs::temp_directory_path() / "reraduz-startup-unused.log");
    fs::remove_all(root_);
  }
  // Expected resolver results, spelled out independently of the code under test.
  fs::path beside() const { return root_ / "bin" / "ingrove-node"; }
  fs::path node_copy() const { return root_ / "share" / "binaries" / "ingrove-node"; }
  fs::path entry() const { return root_ / "share" / "resources/reraduz/cli/lib/bin.js"; }
  fs::path data_dir() const {
    // Mirrors the home-only rule of data_dir_for, since env_ sets no XDG data home.
    return root_ / "home" / ".local" / "share" / std::string(build::kAppId);
  }

  fs::path root_;
  StartupEnv env_;
};

TEST_F(Install, NodePathResolutionOrder) {
  // Next to the executable wins even when the resource copy exists.
  touch(beside());
  touch(node_copy());
  EXPECT_EQ(resolve_node_path(env_), beside());
  // Then the resource copy.
  fs::remove(beside());
  EXPECT_EQ(resolve_node_path(env_), node_copy());
  // A link next to the executable counts when it leads somewhere, not when it dangles.
  fs::create_symlink(node_copy(), beside());
  EXPECT_EQ(resolve_node_path(env_), beside());
  fs::remove(beside());
  // A dangling link fails the existence check, so resolution falls through to the resource copy.
  fs::create_symlink(root_ / "nowhere", beside());
  EXPECT_EQ(resolve_node_path(env_), node_copy());
  // The resource path is used without checking it; the check comes later.
  fs::remove(node_copy());
  EXPECT_EQ(resolve_node_path(env_), node_copy());
  // No resource directory: the bare name.
  env_.resource_dir.reset();
  EXPECT_EQ(resolve_node_path(env_), fs::path("ingrove-node"));
}

TEST_F(Install, EntryPathResolution) {
  EXPECT_EQ(resolve_entry_path(env_), entry());
  env_.resource_dir.reset();
  EXPECT_EQ(resolve_entry_path(env_), fs::path("resources/reraduz/cli/lib/bin.js"));
}

TEST_F(Install, MissingResourcesAreNamedInOneSentence) {
  const std::string head = "This installation of Ingrove Reraduz is incomplete \u2014 ";
  const std::string tail =
      " could not be found. Reinstall the app; if it keeps happening, the build is at fault, "
      "not your machine.";
  // Counts factory calls so the test can show the HTTP client is made only after both resource
  // checks pass.
  int factory_calls = 0;
  env_.make_http_client = [&]() -> Result<std::shared_ptr<http::Client>, std::string> {
    ++factory_calls;
    // An empty pointer is still a successful result, which is enough for start-up here.
    return std::shared_ptr<http::Client>();
  };
  struct Case {
    const char* what;
    bool node, entry;
    std::string middle;  // empty: start-up succeeds
  };
  const Case cases[] = {
      {"both missing", false, false,
       "the bundled Node runtime (" + node_copy().string() + ") and the harness entry (" +
           entry().string() + ")"},
      {"only the entry missing", true, false, "the harness entry (" + entry().string() + ")"},
      {"only the runtime missing", false, true,
       "the bundled Node runtime (" + node_copy().string() + ")"},
      {"nothing missing", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are removed each time, so no case inherits the previous case's files.
    fs::remove(node_copy());
    fs::remove(entry());
    if (c.node)
      touch(node_copy());
    if (c.entry)
      touch(entry());
    factory_calls = 0;
    // When both are missing, both are named in one sentence joined by "and", runtime first.
    auto state = prepare_app_state(env_);
    if (c.middle.empty()) {
      ASSERT_TRUE(state.ok()) << state.error();
      EXPECT_EQ(factory_calls, 1);
    } else {
      ASSERT_FALSE(state.ok());
      EXPECT_EQ(state.error(), head + c.middle + tail);
      EXPECT_EQ(factory_calls, 0);
      // The sentence is for standard error only, never the log.
      EXPECT_EQ(read_file(data_dir() / "logs" / "reraduz.log").find("incomplete"),
                std::string::npos);
    }
  }
  // The bare runtime name, when nothing else resolves, is checked as given.
  env_.resource_dir.reset();
  // With no resource directory both paths are relative, and neither exists relative to the test's
  // working directory, so both are reported.
  auto state = prepare_app_state(env_);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), head +
                               "the bundled Node runtime (ingrove-node) and the harness entry "
                               "(resources/reraduz/cli/lib/bin.js)" +
                               tail);
}

TEST_F(Install, StateDataDirectoryAndLog) {
  touch(node_copy());
  touch(entry());
  auto state = prepare_app_state(env_);
  ASSERT_TRUE(state.ok()) << state.error();
  // The result holds a pointer to the state, hence the double dereference.
  const auto& s = **state;
  EXPECT_EQ(s.data_dir, data_dir());
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_EQ(s.projects_file, data_dir() / "projects.json");
  EXPECT_FALSE(fs::exists(s.projects_file)) << "start-up does not touch the registry";
  EXPECT_EQ(s.node_path, node_copy());
  EXPECT_EQ(s.entry_path, entry());
  EXPECT_EQ(log_file_path(), data_dir() / "logs" / "reraduz.log");
  const std::string log = read_file(data_dir() / "logs" / "reraduz.log");
  const std::string starting =
      " [app] Ingrove Reraduz " + std::string(build::kVersion) + " starting\n";
  // The project's version reached the generated header.
  EXPECT_TRUE(std::regex_match(std::string(build::kVersion), std::regex(R"(\d+\.\d+\.\d+)")))
      << build::kVersion;
  // Only the tail of the last line is compared; whatever precedes " [app]" on it is not checked.
  ASSERT_GE(log.size(), starting.size());
  EXPECT_EQ(log.substr(log.size() - starting.size()), starting);
}

// An XDG data home is used only when it is absolute, and it needs no home directory; with neither
// set there is no data directory at all.
TEST_F(Install, DataDirectoryChoice) {
  struct Case {
    const char* what;
    std::optional<fs::path> home, xdg;
    std::optional<fs::path> expected;
  };
  const fs::path id(std::string(build::kAppId));
  const Case cases[] = {
      {"home only", fs::path("/h"), std::nullopt, fs::path("/h/.local/share") / id},
      {"XDG_DATA_HOME wins", fs::path("/h"), fs::path("/x/data"), fs::path("/x/data") / id},
      {"relative XDG_DATA_HOME ignored", fs::path("/h"), fs::path("rel"),
       fs::path("/h/.local/share") / id},
      {"XDG_DATA_HOME without home", std::nullopt, fs::path("/x"), fs::path("/x") / id},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    StartupEnv env;
    env.home = c.home;
    env.xdg_data_home = c.xdg;
    EXPECT_EQ(data_dir_for(env), c.expected) << c.what;
  }
  // With no home and no XDG data home, prepare_app_state fails with its own fixed message.
  env_.home.reset();
  auto state = prepare_app_state(env_);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "could not determine the user data directory");
}

TEST_F(Install, DataDirectoryThatCannotBeCreatedGivesTheSystemError) {
  // create_directories cannot pass through a regular file, so making the data directory fails.
  touch(root_ / "home" / ".local");  // a plain file where a directory must go
  auto state = prepare_app_state(env_);
  ASSERT_FALSE(state.ok());
  // The errno reported for a file in the way differs between platforms, so either text is
  // accepted; the message is the bare system text.
  EXPECT_TRUE(state.error() == os_error_text(ENOTDIR) || state.error() == os_error_text(EEXIST))
      << state.error();
}

TEST_F(Install, HttpClientFailureFailsStartUp) {
  touch(node_copy());
  touch(entry());
  // Both resources exist, so the factory is reached and its error string becomes the start-up
  // error unchanged.
  env_.make_http_client = []() -> Result<std::shared_ptr<http::Client>, std::string> {
    return Err(std::string("the TLS roots could not be loaded"));
  };
  auto state = prepare_app_state(env_);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "the TLS roots could not be loaded");
}

TEST_F(Install, OversizedLogIsDeletedAtStartUp) {
  const fs::path log = data_dir() / "logs" / "reraduz.log";
  struct Case {
    std::uintmax_t size;
    bool kept;
  };
  // 4,194,304 bytes (4 MiB) is the largest size kept; one byte more and the log is deleted; an
  // empty log is kept.
  const Case cases[] = {{4'194'304, true}, {4'194'305, false}, {0, true}};
  for (const auto& c : cases) {
    fs::create_directories(log.parent_path());
    { std::ofstream(log, std::ios::trunc); }
    fs::resize_file(log, c.size);
    // prepare_log also sets the log path in every case, whether or not it deleted the file.
    prepare_log(data_dir());
    EXPECT_EQ(fs::exists(log), c.kept) << c.size;
    if (c.kept) {
      EXPECT_EQ(fs::file_size(log), c.size);
    }
    EXPECT_EQ(log_file_path(), log);
  }
}

TEST(ResourceDir, InstalledLayoutThenSourceTree) {
  // Uses only the process id, so this tree is separate from the Install fixture's roots.
  const fs::path root = fs::temp_directory_path() / ("reraduz-res-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "usr" / "bin");
  // Not installed: a development build finds the checkout it was built from.
  auto dev = find_resource_dir(root / "usr" / "bin" / "ingrove-reraduz");
  ASSERT_TRUE(dev.has_value());
  EXPECT_TRUE(fs::exists(*dev / "src" / "lib" / "startup.cpp"));
  // Installed: <prefix>/share/ingrove-reraduz next to <prefix>/bin.
  fs::create_directories(root / "usr" / "share" / "ingrove-reraduz");
  // Once the installed layout exists it takes precedence over the source tree.
  EXPECT_EQ(find_resource_dir(root / "usr" / "bin" / "ingrove-reraduz"),
            root / "usr" / "share" / "ingrove-reraduz");
  fs::remove_all(root);
}

}  // namespace
}  // namespace reraduz
