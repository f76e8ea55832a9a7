#pragma once
// The list of project folders and its file, projects.json in the data directory.
// There is no registry object between commands: each command takes lock_registry(file),
// loads the file, changes its copy, saves the whole document and lets the lock go. The
// lock keeps out other threads and other processes (a second copy of the program).
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace reraduz {

// One registered project folder. Members in the order they are written.
struct ProjectRecord {
  std::string id;              // random version-4 UUID, compared byte for byte
  std::filesystem::path path;  // canonical absolute folder path; the registry's key
  std::string display_name;
  std::optional<std::string> project_identifier;
  std::optional<std::string> project_name;
  std::string key_prefix;  // first 12 characters of the trimmed key
  std::optional<std::string> environment;
  int64_t last_opened_at = 0;  // Unix milliseconds of the last add or open

  bool operator==(const ProjectRecord&) const = default;
};

// The whole projects.json document.
struct Registry {
  uint32_t schema_version = 1;
  std::vector<ProjectRecord> projects;

  bool operator==(const Registry&) const = default;
};

// What the launcher page receives for a project; derived at the moment it is sent.
struct ProjectSummary {
  std::string id;
  std::string path;  // the record's path as text, ill-formed bytes replaced by U+FFFD
  std::string display_name;
  std::optional<std::string> project_name;
  std::string key_prefix;
  std::optional<std::string> environment;
  int64_t last_opened_at = 0;
  bool missing = false;  // the path is not, at this moment, a directory (links followed)

  bool operator==(const ProjectSummary&) const = default;
};

// The newest document version this program reads and writes.
inline constexpr uint32_t kRegistrySchemaVersion = 1;

// Reads the document strictly: a duplicate key, a missing required record member,
// a member of the wrong type, trailing content or ill-formed UTF-8 is an error,
// as is a schema_version above 1. Members not listed above are skipped.
Result<Registry, std::string> parse_registry(std::string_view text);

// The document's exact bytes: two-space indentation, members in declaration order,
// nulls written, minimal escapes, no final newline. Nothing when a record's path is
// not UTF-8 (which cannot be written; save_registry reports
// "path contains invalid UTF-8 characters").
std::optional<std::string> render_registry(const Registry& registry);

// Never fails: a missing, unreadable, ill-formed or newer-version file gives a fresh
// registry (version 1, no projects), and so does anything that is not a regular file
// (links followed), which is never opened for reading. The file is not touched.
Registry load_registry(const std::filesystem::path& file);

// Writes the whole document atomically: a temporary file of this save's own next to
// the file ("<file>.tmp-<pid>-<random>", created exclusively) is written, flushed to
// stable storage and renamed over the file; then the directory is flushed. The temporary
// file is removed when any step before the rename, or the rename, fails.
// Whatever is in place that does not load (an ill-formed, unreadable or newer-version
// document, or a FIFO, socket or device) is first moved aside to
// "<file>.unreadable-<unix millis>" and logged under "app", so no list is destroyed
// silently; a directory in the way is reported by the rename. The error is the system's
// description of the failure ("<message> (os error N)") or the invalid-UTF-8 sentence.
// Callers hold lock_registry(file) from their load to this save.
Status<std::string> save_registry(const Registry& registry, const std::filesystem::path& file);

// Held by a load-change-save sequence from the load to the save: the process-wide mutex,
// then an advisory lock (flock) on "<file>.lock" (mode 0600, never removed) that keeps
// the sequences of other processes out. The kernel drops the file lock when the process
// ends, however it ends, so a crash never leaves the list locked.
class RegistryLock {
 public:
  // False when the file lock could not be taken: the sequence must not save.
  explicit operator bool() const { return error_.empty(); }
  // The system's description of the failure ("<message> (os error N)").
  const std::string& error() const { return error_; }

 private:
  friend RegistryLock lock_registry(const std::filesystem::path& file);
  // Declared in this order so the file lock goes before the mutex is let go.
  std::unique_lock<std::mutex> local_;
  UniqueFd file_;
  std::string error_;
};

// Takes the registry lock for `file` (creating its directory when needed), waiting while
// another thread or process holds it; once held, removes the temporary files that ended
// saves left behind (a save killed midway). Hold it only on plain threads: never across
// a co_await.
RegistryLock lock_registry(const std::filesystem::path& file);

// The process-wide mutex alone, for a sequence that only reads the file: the rename
// makes every save visible whole, so a reader needs no lock of other processes.
std::unique_lock<std::mutex> lock_registry();

// Position of the first record whose id equals `id` byte for byte.
std::optional<size_t> find_by_id(const Registry& registry, std::string_view id);

// Removes and returns the record at `index`; the others keep their order.
// An index out of range removes nothing and returns an empty record.
ProjectRecord remove_at(Registry& registry, size_t index);

// True when the paths' bytes are equal or they are equal component by component
// (a doubled or trailing separator or a "." component makes no difference).
bool same_project_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Replaces, whole and in place, the record with the same path; otherwise appends.
void upsert(Registry& registry, ProjectRecord record);

// The record as sent to the page, with `missing` examined now.
ProjectSummary summarize(const ProjectRecord& record);

// Most recently opened first; equal times keep their order.
std::vector<ProjectRecord> sorted_for_display(std::vector<ProjectRecord> records);

// The summary as a JSON object, its members in the order id, path, display_name,
// project_name, key_prefix, environment, last_opened_at, missing.
nlohmann::ordered_json to_ordered_json(const ProjectSummary& summary);

}  // namespace reraduz
