#pragma once
// An in-memory credential store for tests: entries in a map, any operation can be made
// to fail with a chosen failure class, and all of them (or those of one kind) can be held
// up as a store waiting for the user to unlock it would be.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "credentials/credentials.hpp"

namespace reraduz::fakes {

class FakeCredentialStore final : public CredentialStore {
 public:
  std::optional<StoreFailure> fail_open, fail_set, fail_get, fail_delete;

  enum class Op { Open, Set, Get, Delete };

  Result<CredentialEntry, StoreFailure> open_entry(std::string_view service,
                                                   std::string_view account) override {
    auto lock = enter(Op::Open);
    if (fail_open)
      return Err(*fail_open);
    return CredentialEntry{std::string(service), std::string(account)};
  }
  Status<StoreFailure> set_secret(const CredentialEntry& entry, std::string_view secret) override {
    auto lock = enter(Op::Set);
    if (fail_set)
      return Err(*fail_set);
    entries_[{entry.service, entry.account}] = std::string(secret);
    return Ok();
  }
  Result<std::string, StoreFailure> get_secret(const CredentialEntry& entry) override {
    auto lock = enter(Op::Get);
    if (fail_get)
      return Err(*fail_get);
    auto it = entries_.find({entry.service, entry.account});
    if (it == entries_.end())
      return Err(StoreFailure::no_entry());
    return it->second;
  }
  Status<StoreFailure> delete_entry(const CredentialEntry& entry) override {
    auto lock = enter(Op::Delete);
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

  // From hold() to let_go() every operation waits, from hold(op) those of one kind;
  // waiting() says how many do.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = {Op::Open, Op::Set, Op::Get, Op::Delete};
  }
  void hold(Op op) {
    std::lock_guard lock(mu_);
    held_.insert(op);
  }
  void let_go() {
    {
      std::lock_guard lock(mu_);
      held_.clear();
    }
    released_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::unique_lock<std::mutex> enter(Op op) {
    std::unique_lock lock(mu_);
    ++waiting_;
    released_.wait(lock, [this, op] { return !held_.contains(op); });
    --waiting_;
    ++calls_;
    return lock;
  }

  std::mutex mu_;
  std::condition_variable released_;
  std::set<Op> held_;
  int waiting_ = 0;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  int calls_ = 0;
};

}  // namespace reraduz::fakes
