// The credential operations against a real Secret Service (run inside a private
// D-Bus session with an unlocked gnome-keyring-daemon). Entries are written and read
// behind the store's back with libsecret directly, as another tool would.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "credentials/credentials.hpp"
#include "reraduz_build.hpp"
#include "util/random.hpp"

namespace reraduz {
namespace {

// A schema of another program: the same two attributes plus one of its own.
const SecretSchema* foreign_schema() {
  // SECRET_SCHEMA_DONT_MATCH_NAME makes lookups and clears ignore the schema name, so items stored
  // here and the store's own items are found by service and account alone; the nullptr entry ends
  // the attribute list and the trailing zero and nulls fill the reserved fields.
  static const SecretSchema s = {"org.example.Other",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"copy", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random folder per test gives a fresh account, so entries left by another run cannot clash.
    folder = "/tmp/reraduz-keyring-" + new_uuid_v4() + "/Project";
    account = credential_account(folder);
  }
  // Clears items with each copy value the tests use, then any item still under the address
  // whatever its copy, so no test leaves entries behind.
  void TearDown() override {
    for (const char* copy : {"", "1", "2"})
      clear_raw(copy);
    clear_raw(nullptr);
  }

  // Writes a value under our address directly.
  void put_raw(const std::string& value, const char* copy = "") {
    GError* error = nullptr;
    const std::string service(build::kAppId);
    // Items differing only in copy are separate items under the same service and account, which is
    // how two matching items are made.
    ASSERT_TRUE(secret_password_store_sync(
        foreign_schema(), SECRET_COLLECTION_DEFAULT, "test entry", value.c_str(), nullptr, &error,
        "service", service.c_str(), "account", account.c_str(), "copy", copy, nullptr))
        << (error ? error->message : "");
  }
  // A lookup error is dropped, so it reads as nothing, the same as a missing item.
  std::optional<std::string> get_raw() {
    GError* error = nullptr;
    const std::string service(build::kAppId);
    gchar* value =
        secret_password_lookup_sync(foreign_schema(), nullptr, &error, "service", service.c_str(),
                                    "account", account.c_str(), nullptr);
    if (error)
      g_error_free(error);
    if (!value)
      return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
  }
  // Deletes every item under our address (copy == nullptr: whatever its copy attribute).
  void clear_raw(const char* copy) {
    const std::string service(build::kAppId);
    // secret_password_clear_sync returns false once nothing matched, so the loop repeats until
    // every matching item is gone.
    while (true) {
      gboolean removed =
          copy ? secret_password_clear_sync(foreign_schema(), nullptr, nullptr, "service",
                                            service.c_str(), "account", account.c_str(), "copy",
                                            copy, nullptr)
               : secret_password_clear_sync(foreign_schema(), nullptr, nullptr, "service",
                                            service.c_str(), "account", account.c_str(), nullptr);
      if (!removed)
        break;
    }
  }

  std::shared_ptr<CredentialStore> store = make_secret_service_store();
  std::filesystem::path folder;
  std::string account;
};

// Each save replaces the stored JSON whole: the second has no project, so project_identifier
// disappears from the raw value, and the key's space and line break are stored and read back
// untouched.
TEST_F(KeyringTest, SaveLoadReplaceRemove) {
  auto first = save_credential(*store, folder, {"qtx_first", "proj-a"});
  ASSERT_TRUE(first) << first.error().sentence();
  EXPECT_EQ(get_raw(), R"({"api_key":"qtx_first","project_identifier":"proj-a"})");
  auto loaded = load_credential(*store, folder);
  ASSERT_TRUE(loaded) << loaded.error().sentence();
  EXPECT_EQ(loaded.value(), (ProjectCredential{"qtx_first", "proj-a"}));

  ASSERT_TRUE(save_credential(*store, folder, {" qtx_second\n", std::nullopt}));
  EXPECT_EQ(get_raw(), "{\"api_key\":\" qtx_second\\n\"}");
  loaded = load_credential(*store, folder);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded.value(), (ProjectCredential{" qtx_second\n", std::nullopt}));

  ASSERT_TRUE(remove_credential(*store, folder));
  EXPECT_EQ(get_raw(), std::nullopt);
  loaded = load_credential(*store, folder);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded.value(), std::nullopt);
}

// Values put by another writer load as they stand: JSON with a string api_key gives a credential,
// while plain text or a missing key loads as no credential rather than an error.
TEST_F(KeyringTest, ValuesWrittenByOthersReadAsStored) {
  struct Case {
    const char* raw;
    std::optional<ProjectCredential> expected;
  };
  const Case cases[] = {
      {R"({"api_key":"qtx_x","project_identifier":null})",
       ProjectCredential{"qtx_x", std::nullopt}},
      {R"({"api_key":"qtx_x","project_identifier":"p"})", ProjectCredential{"qtx_x", "p"}},
      {"qtx_not_json", std::nullopt},
      {R"({"project_identifier":"p"})", std::nullopt},
  };
  for (const auto& c : cases) {
    put_raw(c.raw);
    auto loaded = load_credential(*store, folder);
    ASSERT_TRUE(loaded) << loaded.error().sentence();
    EXPECT_EQ(loaded.value(), c.expected) << c.raw;
  }
}

// Removal succeeds when the item is already gone, and a second removal succeeds too.
TEST_F(KeyringTest, RemovingAnEntryDeletedByHandSucceeds) {
  ASSERT_TRUE(save_credential(*store, folder, {"qtx_k", std::nullopt}));
  clear_raw(nullptr);
  EXPECT_EQ(get_raw(), std::nullopt);
  EXPECT_TRUE(remove_credential(*store, folder));
  EXPECT_TRUE(remove_credential(*store, folder));
}

// The paths differ only in the case of their last component, so they share one account and the
// later save overwrites the first.
TEST_F(KeyringTest, PathsDifferingOnlyInCaseShareOneEntry) {
  const std::filesystem::path upper = folder.parent_path() / "PROJECT";
  ASSERT_EQ(credential_account(upper), account);
  ASSERT_EQ(account.size(), 24u);
  ASSERT_TRUE(save_credential(*store, folder, {"qtx_lower", std::nullopt}));
  ASSERT_TRUE(save_credential(*store, upper, {"qtx_upper", std::nullopt}));
  auto loaded = load_credential(*store, folder);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded.value(), (ProjectCredential{"qtx_upper", std::nullopt}));
  ASSERT_TRUE(remove_credential(*store, upper));
  loaded = load_credential(*store, folder);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded.value(), std::nullopt);
}

// Two items matching the same service and account make every operation fail as ambiguous; only the
// prefix is checked, leaving the order in which the two are listed open.
TEST_F(KeyringTest, TwoMatchingItemsAreAnAmbiguousEntry) {
  put_raw(R"({"api_key":"one"})", "1");
  put_raw(R"({"api_key":"two"})", "2");
  const std::string prefix = "credential store error: Entry is matched by 2 credentials: ";
  auto loaded = load_credential(*store, folder);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().sentence().rfind(prefix, 0), 0u) << loaded.error().sentence();
  auto saved = save_credential(*store, folder, {"three", std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().sentence().rfind(prefix, 0), 0u);
  auto removed = remove_credential(*store, folder);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().sentence().rfind(prefix, 0), 0u);
}

// Stores two bytes that are not UTF-8 with an octet-stream content type through the lower-level
// service API, under the same attributes put_raw uses.
TEST_F(KeyringTest, SecretThatIsNotUtf8IsReported) {
  GError* error = nullptr;
  const std::string service(build::kAppId);
  SecretValue* value = secret_value_new("\xFF\xFE", 2, "application/octet-stream");
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  // The table holds pointers to these strings, which stay alive until it is released below.
  g_hash_table_insert(attributes, (gpointer) "service", (gpointer)service.c_str());
  g_hash_table_insert(attributes, (gpointer) "account", (gpointer)account.c_str());
  g_hash_table_insert(attributes, (gpointer) "copy", (gpointer) "");
  // SECRET_SERVICE_OPEN_SESSION opens the session the service needs to transfer a secret value.
  SecretService* ss = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_NE(ss, nullptr);
  ASSERT_TRUE(secret_service_store_sync(ss, foreign_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                        "binary", value, nullptr, &error))
      << (error ? error->message : "");
  g_hash_table_unref(attributes);
  secret_value_unref(value);
  g_object_unref(ss);

  // Loading must report bad encoding rather than a missing or unparsable credential.
  auto loaded = load_credential(*store, folder);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().sentence(), "credential store error: Data is not UTF-8 encoded");
}

}  // namespace
}  // namespace reraduz
