// The per-folder lock that keeps a folder's record and key changes together.
#include "commands/folder_lock.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

#include "credentials/credentials.hpp"

namespace reraduz::commands {
namespace {

// Process-wide table of held folder keys. A key is in keys exactly while some FolderLock owns it,
// and waiters counts the threads blocked in lock_folder.
struct Held {
  std::mutex mu;
  std::condition_variable released;
  std::set<std::string> keys;
  int waiters = 0;
};

Held& held() {
  static Held h;
  return h;
}

}  // namespace

FolderLock lock_folder(const std::filesystem::path& folder) {
  std::string key = folder_key(folder);
  Held& h = held();
  std::unique_lock lock(h.mu);
  ++h.waiters;
  // The predicate is rechecked on every wakeup. notify_all wakes every waiter, but only one of
  // them can take a released key.
  h.released.wait(lock, [&] { return !h.keys.contains(key); });
  --h.waiters;
  h.keys.insert(key);
  return FolderLock(std::move(key));
}

// Clearing the source's key stops its destructor from releasing a lock it no longer owns.
FolderLock::FolderLock(FolderLock&& other) noexcept : key_(std::move(other.key_)) {
  other.key_.clear();
}

FolderLock::~FolderLock() {
  if (key_.empty())
    return;
  Held& h = held();
  {
    std::lock_guard lock(h.mu);
    h.keys.erase(key_);
  }
  h.released.notify_all();
}

int folder_lock_waiters() {
  Held& h = held();
  std::lock_guard lock(h.mu);
  return h.waiters;
}

}  // namespace reraduz::commands
