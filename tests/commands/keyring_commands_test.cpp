// add_project and remove_project through the real Secret Service (inside a private
// D-Bus session with an unlocked keyring) and the scripted gateway.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace reraduz {
namespace {

using fakes::add_args;
using fakes::kOpenKey;
using fakes::kRequiredKey;

class KeyringCommands : public fakes::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    keyring = make_secret_service_store();
    state->credentials = keyring;
    start_gateway();
  }
  std::shared_ptr<CredentialStore> keyring;
};

TEST_F(KeyringCommands, AddReplaceAndRemoveKeepTheKeyInTheKeyringOnly) {
  const auto folder = make_folder("Keyring Project");
  auto added = call("add_project", add_args(folder, kOpenKey));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(load_credential(*keyring, folder).value(), (ProjectCredential{kOpenKey, std::nullopt}));

  // Adding the folder again with another key and a project overwrites the entry.
  auto again = call("add_project", add_args(folder, kRequiredKey, "p1"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(load_credential(*keyring, folder).value(), (ProjectCredential{kRequiredKey, "p1"}));

  for (const auto& key : {kOpenKey, kRequiredKey}) {
    EXPECT_EQ(files_containing(key.substr(4)), std::vector<std::filesystem::path>{});
  }

  auto removed = call("remove_project", nlohmann::json{{"id", again.value()["id"]}}.dump());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(load_credential(*keyring, folder).value(), std::nullopt);
  EXPECT_TRUE(load_registry(state->projects_file).projects.empty());
}

}  // namespace
}  // namespace reraduz
