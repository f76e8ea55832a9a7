#pragma once
// An in-memory credential store for tests: entries in a map, and any operation can
// be made to fail with a chosen failure class.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "credentials/credentials.hpp"

namespace reraduz::fakes {

class FakeCredentialStore final : public CredentialStore {
 public:
  std::optional<StoreFailure> fail_open, fail_set, fail_get, fail_delete;

  Result<CredentialEntry, StoreFailure> open_entry(std::string_view service,
                                                   std::string_view account) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (fail_open)
      return Err(*fail_open);
    return CredentialEntry{std::string(service), std::string(account)};
  }
  Status<StoreFailure> set_secret(const CredentialEntry& entry, std::string_view secret) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (fail_set)
      return Err(*fail_set);
    entries_[{entry.service, entry.account}] = std::string(secret);
    return Ok();
  }
  Result<std::string, StoreFailure> get_secret(const CredentialEntry& entry) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (fail_get)
      return Err(*fail_get);
    auto it = entries_.find({entry.service, entry.account});
    if (it == entries_.end())
      return Err(StoreFailure::no_entry());
    return it->second;
  }
  Status<StoreFailure> delete_entry(const CredentialEntry& entry) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (fail_delete)
      return Err(*fail_delete);
    if (entries_.erase({entry.service, entry.account}) == 0)
      return Err(StoreFailure::no_entry());
    return Ok();
  }

  // The raw value stored under (service, account), if any.
  std::optional<std::string> raw(const std::string& service, const std::string& account) {
    std::lock_guard lock(mu_);
    auto it = entries_.find({service, account});
    if (it == entries_.end())
      return std::nullopt;
    return it->second;
  }
  void put_raw(const std::string& service, const std::string& account, std::string value) {
    std::lock_guard lock(mu_);
    entries_[{service, account}] = std::move(value);
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  // How many store operations were made.
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  int calls_ = 0;
};

}  // namespace reraduz::fakes
