#pragma once
// One folder's record and its key change together. A command that writes or deletes a
// folder's key and its record holds the folder's lock across both, so a removal and a
// re-add of the same folder (or two adds) cannot interleave: whichever takes the lock
// last leaves both its record and its key. Folders are told apart by their folder key,
// the name of their credential entry, so paths that differ only in letter case share a
// lock as they share an entry.
//
// The lock blocks a thread (the blocking pool's: the key's store may wait for the user
// to unlock it) and is held only in this process; other folders are not held up.
#include <filesystem>
#include <string>

namespace reraduz::commands {

class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  friend FolderLock lock_folder(const std::filesystem::path& folder);
  explicit FolderLock(std::string key) : key_(std::move(key)) {}
  std::string key_;  // empty once moved from
};

// Waits until no other holder has `folder`'s lock, then takes it.
FolderLock lock_folder(const std::filesystem::path& folder);

// How many callers wait for a folder's lock now (for tests that need to see a command
// queued behind another).
int folder_lock_waiters();

}  // namespace reraduz::commands
