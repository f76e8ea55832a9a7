// The credential logic without a platform store: folder keys, the stored JSON, and
// how store failures become the sentences the user sees.
#include <gtest/gtest.h>

#include <regex>

#include "credentials/credentials.hpp"
#include "credentials/fake_store.hpp"
#include "reraduz_build.hpp"

namespace reraduz {
namespace {

// folder_key lower-cases the path with full Unicode case mapping and turns the first eight digest
// bytes into sixteen hex digits, so paths that differ only in case map to one key.
TEST(FolderKey, IsTheFirstEightDigestBytesOfTheLowerCasedPath) {
  struct Case {
    std::string path;
    std::string key;
  };
  // Rows with the same expected key are two spellings that must collide; the hex values are fixed
  // expected outputs.
  const Case cases[] = {
      {"/home/user/project", "9dad1e4e08b0b11c"},
      {"/HOME/User/Project", "9dad1e4e08b0b11c"},
      // Full Unicode lower-casing: the final capital sigma becomes the final small sigma.
      {"/tmp/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "bde5dd5e2173e17b"},
      {"/tmp/\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "bde5dd5e2173e17b"},
      // Full (not simple) case mapping: capital I with dot above becomes i + combining dot.
      {"/tmp/\xC4\xB0x", "c1099ebf749df2e1"},
      // A byte that is not UTF-8 counts as U+FFFD.
      {"/tmp/\xFF", "6c8ee82500dc945c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(folder_key(c.path), c.key) << c.path;
}

// credential_account is project: plus the sixteen-digit folder key, 8 + 16 = 24 characters, for
// any path including the root and relative ones.
TEST(FolderKey, AccountIsProjectAndSixteenHexDigits) {
  const std::regex shape("^project:[0-9a-f]{16}$");
  for (const char* p : {"/", "/a", "/tmp/some folder/with \xE2\x80\x94 dash", "relative/path"}) {
    const std::string account = credential_account(p);
    EXPECT_EQ(account.size(), 24u);
    EXPECT_TRUE(std::regex_match(account, shape)) << account;
  }
}

// Compact JSON with quotes, backslashes and line breaks escaped, UTF-8 passed through unescaped,
// and project_identifier left out entirely rather than written as null when absent.
TEST(CredentialJson, WritesCompactJsonWithTheIdentifierOnlyWhenPresent) {
  EXPECT_EQ(serialize_credential({"qtx_abc", std::nullopt}).value(), R"({"api_key":"qtx_abc"})");
  EXPECT_EQ(serialize_credential({" k\"\\\n ", "proj-1"}).value(),
            R"({"api_key":" k\"\\\n ","project_identifier":"proj-1"})");
  EXPECT_EQ(serialize_credential({"caf\xC3\xA9", std::nullopt}).value(),
            "{\"api_key\":\"caf\xC3\xA9\"}");
}

// Only a whole JSON object whose api_key is a string is read; project_identifier may be missing or
// null, extra members and member order don't matter, and anything else, trailing text included,
// gives nothing rather than an error.
TEST(CredentialJson, ReadsOnlyAnObjectWithAStringKey) {
  struct Case {
    const char* text;
    std::optional<ProjectCredential> expected;
  };
  const Case cases[] = {
      {R"({"api_key":"k"})", ProjectCredential{"k", std::nullopt}},
      {R"({"api_key":"k","project_identifier":"p"})", ProjectCredential{"k", "p"}},
      {R"({"api_key":"k","project_identifier":null})", ProjectCredential{"k", std::nullopt}},
      {R"( { "project_identifier" : "p", "api_key" : "k", "other": 1 } )",
       ProjectCredential{"k", "p"}},
      {"qtx_0123", std::nullopt},
      {"", std::nullopt},
      {R"({"project_identifier":"p"})", std::nullopt},
      {R"({"api_key":null})", std::nullopt},
      {R"({"api_key":5})", std::nullopt},
      {R"({"api_key":"k","project_identifier":7})", std::nullopt},
      {R"(["k"])", std::nullopt},
      {R"({"api_key":"k"} trailing)", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_credential(c.text), c.expected) << c.text;
}

// The no_access class gets the no-store sentence, every other class gets credential store error
// followed by its own message, and a serialize failure has a third prefix.
TEST(CredentialError, SentencesForEachFailureClass) {
  struct Case {
    StoreFailure failure;
    std::string sentence;
  };
  const Case cases[] = {
      {StoreFailure::no_access("the keyring is locked"),
       "this system has no available credential store: the keyring is locked"},
      {StoreFailure::platform("boom"),
       "credential store error: Platform secure storage failure: boom"},
      {StoreFailure::no_entry(),
       "credential store error: No matching entry found in secure storage"},
      {StoreFailure::bad_encoding(), "credential store error: Data is not UTF-8 encoded"},
      {StoreFailure::too_long("account", 255),
       "credential store error: Attribute 'account' is longer than platform limit of 255 chars"},
      {StoreFailure::invalid("service", "it is empty"),
       "credential store error: Attribute service is invalid: it is empty"},
      {StoreFailure::ambiguous({"one", "two"}),
       "credential store error: Entry is matched by 2 credentials: one, two"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CredentialError::from_failure(c.failure).sentence(), c.sentence);
  EXPECT_EQ(CredentialError::serialize("bad bytes").sentence(),
            "could not serialize the credential: bad bytes");
}

// Each test gets a fresh fake store and the account its folder maps to.
class FakeStoreTest : public ::testing::Test {
 protected:
  fakes::FakeCredentialStore store;
  const std::filesystem::path folder = "/work/Some Project";
  const std::string account = credential_account(folder);
};

// The entry lives under the build's application id as service and the folder's account; loading
// through the same path in other case finds it, and removing it empties the store.
TEST_F(FakeStoreTest, SavesUnderTheApplicationIdAndProjectAccount) {
  ASSERT_TRUE(save_credential(store, folder, {"qtx_k", "p1"}));
  EXPECT_EQ(store.raw(std::string(build::kAppId), account),
            R"({"api_key":"qtx_k","project_identifier":"p1"})");
  auto loaded = load_credential(store, "/WORK/some project");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded.value(), (ProjectCredential{"qtx_k", "p1"}));
  ASSERT_TRUE(remove_credential(store, folder));
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(FakeStoreTest, MissingEntryLoadsAsNothing) {
  auto loaded = load_credential(store, folder);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded.value().has_value());
}

// For each store operation and for both a no-access and a platform failure, only the credential
// call using that operation fails, with the matching sentence; a failing open_entry is expected to
// break all three calls.
TEST_F(FakeStoreTest, EveryOperationConvertsItsFailure) {
  const StoreFailure locked = StoreFailure::no_access("Cannot get secret of a locked object");
  const StoreFailure broken = StoreFailure::platform("D-Bus said no");
  const std::string unavailable =
      "this system has no available credential store: Cannot get secret of a locked object";
  const std::string platform =
      "credential store error: Platform secure storage failure: D-Bus said no";

  for (auto* slot : {&store.fail_open, &store.fail_set, &store.fail_get, &store.fail_delete}) {
    for (const auto& [failure, sentence] :
         {std::pair{locked, unavailable}, std::pair{broken, platform}}) {
      // Every slot is cleared before one is armed so the previous round's failure cannot leak in.
      store.fail_open = store.fail_set = store.fail_get = store.fail_delete = std::nullopt;
      *slot = failure;
      auto saved = save_credential(store, folder, {"k", std::nullopt});
      auto loaded = load_credential(store, folder);
      auto removed = remove_credential(store, folder);
      const bool open = slot == &store.fail_open;
      if (open || slot == &store.fail_set) {
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().sentence(), sentence);
      }
      if (open || slot == &store.fail_get) {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().sentence(), sentence);
      }
      if (open || slot == &store.fail_delete) {
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().sentence(), sentence);
      }
    }
  }
}

// A missing entry means no credential when loading and nothing to do when removing, but a save
// that meets it must fail.
TEST_F(FakeStoreTest, NoEntryIsAnErrorOnlyWhenWriting) {
  store.fail_set = StoreFailure::no_entry();
  auto saved = save_credential(store, folder, {"k", std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().sentence(),
            "credential store error: No matching entry found in secure storage");
  store.fail_get = StoreFailure::no_entry();
  store.fail_delete = StoreFailure::no_entry();
  EXPECT_TRUE(load_credential(store, folder));
  EXPECT_TRUE(remove_credential(store, folder));
}

// A key holding a byte that is not UTF-8 cannot be written as JSON, so saving must fail with
// Kind::Serialize and calls() must stay 0.
TEST_F(FakeStoreTest, UnserializableKeyFailsBeforeTheStoreIsTouched) {
  auto saved = save_credential(store, folder, {"bad \xFF byte", std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CredentialError::Kind::Serialize);
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(saved.error().sentence().rfind("could not serialize the credential: ", 0), 0u);
  EXPECT_EQ(store.calls(), 0);
}

}  // namespace
}  // namespace reraduz
