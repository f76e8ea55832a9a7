#include "registry/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "lib/log.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"
#include "util/oserror.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace reraduz {
namespace {

using nlohmann::json;

constexpr std::string_view kInvalidPathSentence = "path contains invalid UTF-8 characters";

// ---- reading ----

// An integer member, accepting both of the library's integer representations.
template <class Int>
bool read_integer(const json& v, Int& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
      return false;
    out = static_cast<Int>(u);
    return true;
  }
  if (v.is_number_integer()) {
    auto s = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (s < 0 || static_cast<uint64_t>(s) > std::numeric_limits<Int>::max())
        return false;
    }
    out = static_cast<Int>(s);
    return true;
  }
  return false;
}

bool read_string(const json& v, std::string& out) {
  if (!v.is_string())
    return false;
  out = v.get<std::string>();
  return true;
}

bool read_optional_string(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string())
    return false;
  out = v.get<std::string>();
  return true;
}

Result<ProjectRecord, std::string> read_record(const json& obj) {
  if (!obj.is_object())
    return Err(std::string("a project is not an object"));
  ProjectRecord r;
  bool has_id = false, has_path = false, has_name = false;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    bool ok = true;
    if (k == "id") {
      ok = read_string(v, r.id);
      has_id = true;
    } else if (k == "path") {
      std::string p;
      ok = read_string(v, p);
      // Every system call would see the path only up to a NUL: it names no folder.
      if (ok && p.find('\0') != std::string::npos)
        return Err(std::string("a project's path contains a NUL character"));
      r.path = std::filesystem::path(std::move(p));
      has_path = true;
    } else if (k == "display_name") {
      ok = read_string(v, r.display_name);
      has_name = true;
    } else if (k == "project_identifier") {
      ok = read_optional_string(v, r.project_identifier);
    } else if (k == "project_name") {
      ok = read_optional_string(v, r.project_name);
    } else if (k == "key_prefix") {
      ok = read_string(v, r.key_prefix);
    } else if (k == "environment") {
      ok = read_optional_string(v, r.environment);
    } else if (k == "last_opened_at") {
      ok = read_integer(v, r.last_opened_at);
    }
    if (!ok)
      return Err("the project member \"" + k + "\" has the wrong type");
  }
  if (!has_id)
    return Err(std::string("a project has no \"id\""));
  if (!has_path)
    return Err(std::string("a project has no \"path\""));
  if (!has_name)
    return Err(std::string("a project has no \"display_name\""));
  return r;
}

// ---- writing ----

void render_string_member(std::string& out, std::string_view key, std::string_view value,
                          bool comma) {
  out += "      ";
  out += json_quote(key);
  out += ": ";
  // Our strings are UTF-8 by construction; should one not be, the file must still be
  // readable, so ill-formed bytes are written as U+FFFD.
  out += is_valid_utf8(value) ? json_quote(value) : json_quote(utf8_lossy(value));
  if (comma)
    out += ',';
  out += '\n';
}

void render_optional_member(std::string& out, std::string_view key,
                            const std::optional<std::string>& value) {
  if (value) {
    render_string_member(out, key, *value, true);
    return;
  }
  out += "      ";
  out += json_quote(key);
  out += ": null,\n";
}

// ---- files ----

// Reads the whole file, which must be a regular file (links followed). Anything else is
// refused before it is opened for reading: a FIFO would wait for a writer forever. The
// open does not wait and its descriptor is checked again, so a file swapped in between
// is refused too. Error: the errno of the failing call; EISDIR or EINVAL for a
// directory or another kind of file.
Result<std::string, int> read_file(const std::filesystem::path& file) {
  auto not_regular = [](const struct stat& st) { return S_ISDIR(st.st_mode) ? EISDIR : EINVAL; };
  struct stat st;
  if (::stat(file.c_str(), &st) != 0)
    return Err(errno);
  if (!S_ISREG(st.st_mode))
    return Err(not_regular(st));
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return Err(errno);
  if (::fstat(fd.get(), &st) != 0)
    return Err(errno);
  if (!S_ISREG(st.st_mode))
    return Err(not_regular(st));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Err(errno);
    }
    if (n == 0)
      break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Flushes a directory's entries (a rename in it) to stable storage. File systems
// that cannot flush a directory report EINVAL; that is not a failure of the save.
Status<int> sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return Err(errno);
  int rc;
  do {
    rc = ::fsync(fd.get());
  } while (rc != 0 && errno == EINTR);
  const int e = errno;
  fd.close();
  if (rc != 0 && e != EINVAL && e != EROFS)
    return Err(e);
  return Ok();
}

// True when something is in place at `file` that would not load: replacing it would
// destroy what this program cannot read (a damaged file, one from a newer version, or a
// FIFO, socket or device that holds no list). A directory is left for the rename to
// report; nothing at all (or a dangling link) needs no keeping.
bool holds_unloadable_document(const std::filesystem::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return false;
  if (!S_ISREG(st.st_mode))
    return true;
  auto data = read_file(file);
  if (!data)
    return data.error() != ENOENT && data.error() != ENOTDIR;
  return !parse_registry(data.value()).ok();
}

// Keeps the unloadable document under a new name. A hard link keeps a projects.json in
// place until the rename replaces it; where links are not possible the file is renamed.
Status<std::string> move_aside(const std::filesystem::path& file) {
  std::string base = file.native() + ".unreadable-" + std::to_string(unix_millis());
  std::string aside = base;
  for (int n = 1; ::access(aside.c_str(), F_OK) == 0; ++n) {
    if (n > 100)
      return Err(os_error_text(EEXIST));
    aside = base + "-" + std::to_string(n);
  }
  if (::link(file.c_str(), aside.c_str()) != 0) {
    if (::rename(file.c_str(), aside.c_str()) != 0)
      return Err(os_error_text(errno));
  }
  append_log("app", "projects.json could not be read as a project list; kept it as " +
                        path_to_text(std::filesystem::path(aside).filename()) +
                        " before writing a new one");
  return Ok();
}

constexpr std::string_view kTemporaryInfix = ".tmp-";

// Creates this save's own temporary file next to `file`: "<file>.tmp-<pid>-<random>",
// exclusively, so no other save, in this process or another, writes through it.
Result<std::pair<std::filesystem::path, UniqueFd>, int> create_temporary(
    const std::filesystem::path& file) {
  const std::string prefix =
      file.native() + std::string(kTemporaryInfix) + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path tmp = prefix + to_hex(secure_random_bytes(8));
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd)
      return std::pair{std::move(tmp), std::move(fd)};
    if (errno != EEXIST)
      return Err(errno);
  }
  return Err(EEXIST);
}

// Writes the text to the open temporary file and flushes it to stable storage.
// 0, or the errno of the failing call.
int write_durably(UniqueFd fd, std::string_view text) {
  int e = write_all(fd.get(), text);
  if (e == 0) {
    // The bytes must be on stable storage before the rename can make them the list:
    // otherwise a crash could leave an empty projects.json behind.
    int sync_rc;
    do {
      sync_rc = ::fsync(fd.get());
    } while (sync_rc != 0 && errno == EINTR);
    if (sync_rc != 0)
      e = errno;
  }
  if (const int close_errno = fd.close(); e == 0)
    e = close_errno;
  return e;
}

// Removes the temporary files of saves that ended before their rename (killed midway).
// Only called with the file lock held, when no other save can be under way.
void remove_stale_temporaries(const std::filesystem::path& file) {
  const std::string prefix = file.filename().native() + std::string(kTemporaryInfix);
  std::error_code ec;
  const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().rfind(prefix, 0) == 0)
      ::unlink(it->path().c_str());
  }
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<Registry, std::string> parse_registry(std::string_view text) {
  if (!is_valid_utf8(text))
    return Err(std::string("the document is not valid UTF-8"));
  auto parsed = parse_json_strict(text);
  if (!parsed)
    return Err(std::move(parsed).error());
  const json& doc = parsed.value();
  if (!doc.is_object())
    return Err(std::string("the document is not an object"));
  Registry reg;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "schema_version") {
      if (!read_integer(it.value(), reg.schema_version)) {
        return Err(std::string("\"schema_version\" has the wrong type"));
      }
    } else if (it.key() == "projects") {
      if (!it.value().is_array())
        return Err(std::string("\"projects\" is not an array"));
      for (const auto& item : it.value()) {
        auto rec = read_record(item);
        if (!rec)
          return Err(std::move(rec).error());
        reg.projects.push_back(std::move(rec).value());
      }
    }
  }
  if (reg.schema_version > kRegistrySchemaVersion) {
    return Err("the document's version " + std::to_string(reg.schema_version) +
               " is newer than this program reads");
  }
  return reg;
}

std::optional<std::string> render_registry(const Registry& registry) {
  std::string out;
  out.reserve(256 + registry.projects.size() * 400);
  out += "{\n  \"schema_version\": ";
  out += std::to_string(registry.schema_version);
  out += ",\n  \"projects\": [";
  if (registry.projects.empty()) {
    out += "]\n}";
    return out;
  }
  out += '\n';
  for (size_t i = 0; i < registry.projects.size(); ++i) {
    const ProjectRecord& r = registry.projects[i];
    if (!is_valid_utf8(r.path.native()))
      return std::nullopt;
    out += "    {\n";
    render_string_member(out, "id", r.id, true);
    render_string_member(out, "path", r.path.native(), true);
    render_string_member(out, "display_name", r.display_name, true);
    render_optional_member(out, "project_identifier", r.project_identifier);
    render_optional_member(out, "project_name", r.project_name);
    render_string_member(out, "key_prefix", r.key_prefix, true);
    render_optional_member(out, "environment", r.environment);
    out += "      \"last_opened_at\": ";
    out += std::to_string(r.last_opened_at);
    out += "\n    }";
    if (i + 1 < registry.projects.size())
      out += ',';
    out += '\n';
  }
  out += "  ]\n}";
  return out;
}

Registry load_registry(const std::filesystem::path& file) {
  auto data = read_file(file);
  if (!data)
    return Registry{};
  auto reg = parse_registry(data.value());
  if (!reg)
    return Registry{};
  return std::move(reg).value();
}

Status<std::string> save_registry(const Registry& registry, const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path dir = file.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec)
      return Err(os_error_text(ec));
  }
  auto text = render_registry(registry);
  if (!text)
    return Err(std::string(kInvalidPathSentence));

  auto created = create_temporary(file);
  if (!created)
    return Err(os_error_text(created.error()));
  auto [tmp, fd] = std::move(created).value();
  if (const int e = write_durably(std::move(fd), *text); e != 0) {
    ::unlink(tmp.c_str());
    return Err(os_error_text(e));
  }

  if (holds_unloadable_document(file)) {
    auto kept = move_aside(file);
    if (!kept) {
      ::unlink(tmp.c_str());
      return kept;
    }
  }

  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Err(os_error_text(e));
  }
  auto synced = sync_directory(dir);
  if (!synced)
    return Err(os_error_text(synced.error()));
  return Ok();
}

RegistryLock lock_registry(const std::filesystem::path& file) {
  RegistryLock lock;
  lock.local_ = std::unique_lock<std::mutex>(registry_mutex());
  std::error_code ec;
  if (!file.parent_path().empty())
    std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    lock.error_ = os_error_text(ec);
    return lock;
  }
  const std::filesystem::path lock_file = file.native() + ".lock";
  lock.file_ = UniqueFd(
      ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!lock.file_) {
    lock.error_ = os_error_text(errno);
    return lock;
  }
  // Waited for in the kernel's queue: the holder keeps it for one load and save only.
  int rc;
  do {
    rc = ::flock(lock.file_.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    lock.error_ = os_error_text(errno);
    return lock;
  }
  remove_stale_temporaries(file);
  return lock;
}

std::unique_lock<std::mutex> lock_registry() {
  return std::unique_lock<std::mutex>(registry_mutex());
}

std::optional<size_t> find_by_id(const Registry& registry, std::string_view id) {
  for (size_t i = 0; i < registry.projects.size(); ++i) {
    if (registry.projects[i].id == id)
      return i;
  }
  return std::nullopt;
}

ProjectRecord remove_at(Registry& registry, size_t index) {
  if (index >= registry.projects.size())
    return ProjectRecord{};
  ProjectRecord r = std::move(registry.projects[index]);
  registry.projects.erase(registry.projects.begin() + static_cast<std::ptrdiff_t>(index));
  return r;
}

namespace {

// The components of a path as the comparison sees them: whether it starts at the
// root, then its non-empty components, without "." except a leading one.
std::pair<bool, std::vector<std::string_view>> components(const std::string& p) {
  std::vector<std::string_view> parts;
  std::string_view s(p);
  bool rooted = !s.empty() && s.front() == '/';
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos)
      j = s.size();
    std::string_view part = s.substr(i, j - i);
    if (!part.empty() && !(part == "." && (rooted || !parts.empty())))
      parts.push_back(part);
    i = j + 1;
  }
  return {rooted, std::move(parts)};
}

}  // namespace

bool same_project_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native())
    return true;
  return components(a.native()) == components(b.native());
}

void upsert(Registry& registry, ProjectRecord record) {
  for (auto& existing : registry.projects) {
    if (same_project_path(existing.path, record.path)) {
      existing = std::move(record);
      return;
    }
  }
  registry.projects.push_back(std::move(record));
}

ProjectSummary summarize(const ProjectRecord& record) {
  std::error_code ec;
  bool is_dir = std::filesystem::is_directory(record.path, ec);
  return ProjectSummary{
      .id = record.id,
      .path = path_to_text(record.path),
      .display_name = record.display_name,
      .project_name = record.project_name,
      .key_prefix = record.key_prefix,
      .environment = record.environment,
      .last_opened_at = record.last_opened_at,
      .missing = ec || !is_dir,
  };
}

std::vector<ProjectRecord> sorted_for_display(std::vector<ProjectRecord> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const ProjectRecord& a, const ProjectRecord& b) {
                     return a.last_opened_at > b.last_opened_at;
                   });
  return records;
}

nlohmann::ordered_json to_ordered_json(const ProjectSummary& s) {
  using Json = nlohmann::ordered_json;
  Json j = Json::object();
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  j["id"] = s.id;
  j["path"] = s.path;
  j["display_name"] = s.display_name;
  j["project_name"] = opt(s.project_name);
  j["key_prefix"] = s.key_prefix;
  j["environment"] = opt(s.environment);
  j["last_opened_at"] = s.last_opened_at;
  j["missing"] = s.missing;
  return j;
}

}  // namespace reraduz
