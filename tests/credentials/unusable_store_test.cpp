// The Secret Service store when the service is there but not usable, as on a user's
// desktop that was never set up for it: no service on the bus, a keyring without a
// default collection, a locked collection whose unlock prompt is dismissed or never
// answered, a service that never replies. Each must give the "no available credential
// store" sentence, in bounded time.
//
// GLib keeps one session-bus connection per process, so each case runs in a fresh copy
// of this program on a private bus of its own: the parent starts the bus (and the
// keyring), the copy makes the calls.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "credentials/credentials.hpp"
#include "util/random.hpp"

namespace reraduz {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInCopy = "RERADUZ_TEST_OWN_BUS";
const std::string kUnavailable = "this system has no available credential store: ";

struct Setup {
  bool activation = false;  // the bus may start services (the keyring's unlock prompter)
  enum class Keyring { None, Empty, Unlocked } keyring = Keyring::None;
};

// A spawned helper process, killed and reaped with the object.
struct Child {
  GPid pid = 0;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::vector<gchar*> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
  gchar** env = g_get_environ();
  for (const auto& [name, value] : set)
    env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
  std::vector<gchar*> out;
  for (gchar** e = env; *e; ++e)
    out.push_back(g_strdup(*e));
  out.push_back(nullptr);
  g_strfreev(env);
  return out;
}

void free_environment(std::vector<gchar*>& env) {
  for (gchar* e : env)
    g_free(e);
}

// Starts a private session bus and returns its address.
std::string start_bus(const std::string& dir, bool activation, Child& bus) {
  const std::string config = dir + "/bus.conf";
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
      << dir << R"(/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy>
  )" << (activation ? "<standard_session_servicedirs/>" : "")
      << "\n</busconfig>\n";
  const std::string config_arg = "--config-file=" + config;
  const gchar* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", nullptr};
  GError* error = nullptr;
  EXPECT_TRUE(
      g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                             G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &bus.pid, &error))
      << (error ? error->message : "");
  for (int i = 0; i < 500 && !g_file_test((dir + "/bus").c_str(), G_FILE_TEST_EXISTS); ++i)
    std::this_thread::sleep_for(10ms);
  return "unix:path=" + dir + "/bus";
}

// Starts gnome-keyring's Secret Service on the bus, its keyrings in `dir`; an unlocked
// one makes (or opens) the login collection with a password on standard input.
void start_keyring(const std::string& address, const std::string& dir, bool unlocked,
                   Child& keyring) {
  std::vector<const gchar*> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (unlocked)
    argv.push_back("--unlock");
  argv.push_back(nullptr);
  auto env = environment_with({{"DBUS_SESSION_BUS_ADDRESS", address}, {"XDG_DATA_HOME", dir}});
  gint input = -1;
  GError* error = nullptr;
  EXPECT_TRUE(g_spawn_async_with_pipes(
      nullptr, const_cast<gchar**>(argv.data()), env.data(),
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, &keyring.pid, &input, nullptr, nullptr, &error))
      << (error ? error->message : "");
  free_environment(env);
  if (input >= 0) {
    if (unlocked)
      (void)!write(input, "reraduz-test", 12);
    close(input);
  }
}

// In the parent: sets up the bus and runs this case in a fresh copy of the program
// there; returns true. In the copy: returns false, and the case's body runs.
bool run_in_own_bus(Setup setup) {
  if (std::getenv(kInCopy))
    return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("reraduz-bus-" + new_uuid_v4())).string();
  std::filesystem::create_directories(dir + "/data");
  {
    Child bus, keyring;
    const std::string address = start_bus(dir, setup.activation, bus);
    if (setup.keyring != Setup::Keyring::None) {
      start_keyring(address, dir + "/data", setup.keyring == Setup::Keyring::Unlocked, keyring);
    }
    auto env = environment_with({{kInCopy, "1"}, {"DBUS_SESSION_BUS_ADDRESS", address}});
    const gchar* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
    gint status = 0;
    GError* error = nullptr;
    EXPECT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), env.data(), G_SPAWN_DEFAULT,
                             nullptr, nullptr, nullptr, nullptr, &status, &error))
        << (error ? error->message : "");
    free_environment(env);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy failed: " << status;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return true;
}

// In the copy: waits until the keyring owns its name on the bus.
void wait_for_service() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  for (int i = 0; i < 1000; ++i) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (owned)
      break;
    std::this_thread::sleep_for(10ms);
  }
  g_object_unref(bus);
}

// The login collection, through libsecret directly.
SecretCollection* login_collection() {
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
  EXPECT_NE(service, nullptr);
  if (!service)
    return nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  g_object_unref(service);
  EXPECT_NE(collection, nullptr);
  return collection;
}

void lock_login_collection() {
  SecretCollection* collection = login_collection();
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  GError* error = nullptr;
  secret_service_lock_sync(nullptr, objects, nullptr, nullptr, &error);
  EXPECT_EQ(error, nullptr) << error->message;
  g_list_free(objects);
  EXPECT_TRUE(secret_collection_get_locked(collection));
  g_object_unref(collection);
}

const std::filesystem::path kFolder = "/tmp/reraduz-unusable/Project";

// Every operation gives the no-store sentence; `starts` is what the description starts
// with. Each ends well within `bound`.
void expect_every_operation_unavailable(CredentialStore& store, const std::string& starts,
                                        std::chrono::seconds bound = 60s) {
  auto check = [&](const char* what, const auto& run) {
    const auto began = std::chrono::steady_clock::now();
    auto r = run();
    EXPECT_LT(std::chrono::steady_clock::now() - began, bound) << what << " took too long";
    ASSERT_FALSE(r) << what << " succeeded";
    EXPECT_EQ(r.error().kind(), CredentialError::Kind::Unavailable) << r.error().sentence();
    EXPECT_EQ(r.error().sentence().rfind(kUnavailable + starts, 0), 0u)
        << what << ": " << r.error().sentence();
  };
  check("save", [&] { return save_credential(store, kFolder, {"qtx_key", std::nullopt}); });
  check("load", [&] { return load_credential(store, kFolder); });
  check("remove", [&] { return remove_credential(store, kFolder); });
}

TEST(UnusableStore, NoServiceOnTheBus) {
  if (run_in_own_bus({.activation = false, .keyring = Setup::Keyring::None}))
    return;
  auto store = make_secret_service_store();
  expect_every_operation_unavailable(
      *store, "The name org.freedesktop.secrets was not provided by any .service files");
}

// A keyring that has never been unlocked has no login collection, the default. Nothing
// can be stored; nothing is there to load or remove either.
TEST(UnusableStore, KeyringWithoutADefaultCollection) {
  if (run_in_own_bus({.activation = false, .keyring = Setup::Keyring::Empty}))
    return;
  wait_for_service();
  auto store = make_secret_service_store();
  auto saved = save_credential(*store, kFolder, {"qtx_key", std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().sentence().rfind(
                kUnavailable + "the Secret Service has no default collection to keep keys in (", 0),
            0u)
      << saved.error().sentence();
  auto loaded = load_credential(*store, kFolder);
  ASSERT_TRUE(loaded) << loaded.error().sentence();
  EXPECT_EQ(loaded.value(), std::nullopt);
  auto removed = remove_credential(*store, kFolder);
  EXPECT_TRUE(removed) << removed.error().sentence();
}

TEST(UnusableStore, DefaultCollectionDeleted) {
  if (run_in_own_bus({.activation = false, .keyring = Setup::Keyring::Unlocked}))
    return;
  wait_for_service();
  SecretCollection* collection = login_collection();
  ASSERT_NE(collection, nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(secret_collection_delete_sync(collection, nullptr, &error)) << error->message;
  g_object_unref(collection);
  auto store = make_secret_service_store();
  auto saved = save_credential(*store, kFolder, {"qtx_key", std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().sentence().rfind(
                kUnavailable + "the Secret Service has no default collection to keep keys in (", 0),
            0u)
      << saved.error().sentence();
}

// Without a prompter on the bus gnome-keyring dismisses the unlock prompt at once, as a
// user pressing Cancel does.
TEST(UnusableStore, LockedCollectionWhosePromptIsDismissed) {
  if (run_in_own_bus({.activation = false, .keyring = Setup::Keyring::Unlocked}))
    return;
  wait_for_service();
  auto store = make_secret_service_store();
  ASSERT_TRUE(save_credential(*store, kFolder, {"qtx_key", std::nullopt}));
  lock_login_collection();
  expect_every_operation_unavailable(*store, "");
}

// With a display the prompter shows the unlock prompt, and nobody answers it.
TEST(UnusableStore, LockedCollectionWhosePromptIsNeverAnswered) {
  if (!std::getenv("DISPLAY"))
    GTEST_SKIP() << "the unlock prompt needs a display (run inside the desktop session)";
  if (run_in_own_bus({.activation = true, .keyring = Setup::Keyring::Unlocked}))
    return;
  wait_for_service();
  auto store = make_secret_service_store(2s);
  ASSERT_TRUE(save_credential(*store, kFolder, {"qtx_key", std::nullopt}));
  lock_login_collection();
  expect_every_operation_unavailable(
      *store, "the Secret Service (org.freedesktop.secrets) did not answer within 2 seconds", 30s);
}

// A peer owns the service's name and drops every call to it.
TEST(UnusableStore, ServiceThatNeverAnswers) {
  if (run_in_own_bus({.activation = false, .keyring = Setup::Keyring::None}))
    return;
  GError* error = nullptr;
  GDBusConnection* silent = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(silent, nullptr) << error->message;
  g_dbus_connection_add_filter(
      silent,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
        if (incoming &&
            g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          g_object_unref(message);
          return nullptr;
        }
        return message;
      },
      nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      silent, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(reply, nullptr) << error->message;
  g_variant_unref(reply);

  auto store = make_secret_service_store(1s);
  expect_every_operation_unavailable(
      *store, "the Secret Service (org.freedesktop.secrets) did not answer within 1 second", 20s);
  g_object_unref(silent);
}

}  // namespace
}  // namespace reraduz
