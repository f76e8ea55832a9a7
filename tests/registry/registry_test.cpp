/*
 * Tests for the project registry: the exact bytes a save writes, how loading turns any missing,
 * empty, malformed, newer, non-UTF-8 or non-regular file into a fresh list, and how saving writes
 * through a temporary file and moves an unloadable file aside with one log line. Further tests
 * cover the in-memory edits (upsert by path, find, remove, display order), per-project summaries
 * and the lock that serializes load-change-save sequences. Most cases work in a TempDir, save or
 * write a file, load it back and compare both the Registry values and the file's bytes. Cases that
 * log point the log at their own directory first and at a path outside it afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "lib/log.hpp"
#include "registry/registry.hpp"
#include "support/files.hpp"
#include "util/oserror.hpp"

namespace reraduz {
namespace {

namespace fs = std::filesystem;

using test_files::read_file;
using test_files::write_file;

// A uniquely named directory under the system temp folder that is removed with everything in it
// when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "reraduz-registry-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX of the buffer in place and returns that buffer, so
    // templ.data() must be writable and the template must end in the six X's.
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Builds a record with only the three required fields plus an optional key prefix and time; the
// other optional fields keep whatever a default-constructed ProjectRecord holds.
ProjectRecord make_record(std::string id, fs::path path, std::string name,
                          std::string key_prefix = "", int64_t last_opened_at = 0) {
  ProjectRecord r;
  r.id = std::move(id);
  r.path = std::move(path);
  r.display_name = std::move(name);
  r.key_prefix = std::move(key_prefix);
  r.last_opened_at = last_opened_at;
  return r;
}

// The record that kOneProject and the first entry of kTwoProjects spell out by hand.
ProjectRecord record_a() {
  return ProjectRecord{
      .id = "0b7c1f2e-4a3d-4e5f-8a9b-1c2d3e4f5a6b",
      .path = "/home/ana/code/web app",
      .display_name = "web app",
      .project_identifier = std::nullopt,
      .project_name = std::nullopt,
      .key_prefix = "qtx_01234567",
      .environment = "production",
      .last_opened_at = 1700000000123,
  };
}

// Strings that test escaping: quotes, backslash, control characters, DEL, multibyte UTF-8 and an
// embedded NUL, which is appended as std::string(1, '\0') because a NUL inside the literal would
// end it for the const char* concatenation.
ProjectRecord record_b() {
  return ProjectRecord{
      .id = "9f8e7d6c-5b4a-4c3d-9e2f-0a1b2c3d4e5f",
      .path = "/srv/caf\xC3\xA9/d\xC3\xA9j\xC3\xA0 \xE2\x80\x94 vu",
      .display_name = "tab\there \"q\" back\\slash bell\x07 nl\nff\fcr\rbs\b us\x1f nul" +
                      std::string(1, '\0') + " del\x7f slash/ \xF0\x9F\x8C\xB2",
      .project_identifier = "proj_42",
      .project_name = "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
      .key_prefix = "qtx_dev_0123",
      .environment = std::nullopt,
      .last_opened_at = 0,
  };
}

// Written by hand from the format's description.
const std::string kOneProject = R"({
  "schema_version": 1,
  "projects": [
    {
      "id": "0b7c1f2e-4a3d-4e5f-8a9b-1c2d3e4f5a6b",
      "path": "/home/ana/code/web app",
      "display_name": "web app",
      "project_identifier": null,
      "project_name": null,
      "key_prefix": "qtx_01234567",
      "environment": "production",
      "last_opened_at": 1700000000123
    }
  ]
})";

const std::string kTwoProjects = R"({
  "schema_version": 1,
  "projects": [
    {
      "id": "0b7c1f2e-4a3d-4e5f-8a9b-1c2d3e4f5a6b",
      "path": "/home/ana/code/web app",
      "display_name": "web app",
      "project_identifier": null,
      "project_name": null,
      "key_prefix": "qtx_01234567",
      "environment": "production",
      "last_opened_at": 1700000000123
    },
    {
      "id": "9f8e7d6c-5b4a-4c3d-9e2f-0a1b2c3d4e5f",
      "path": "/srv/café/déjà — vu",
      "display_name": "tab\there \"q\" back\\slash bell\u0007 nl\nff\fcr\rbs\b us\u001f nul\u0000 del)"
                                 "\x7f"
                                 R"( slash/ 🌲",
      "project_identifier": "proj_42",
      "project_name": "Café 日本",
      "key_prefix": "qtx_dev_0123",
      "environment": null,
      "last_opened_at": 0
    }
  ]
})";

// The temporary files of saves left in `dir`.
std::vector<std::string> temporaries(const fs::path& dir) {
  // Only names that start with "projects.json.tmp" are collected; rfind(prefix, 0) == 0 is a
  // starts-with test.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("projects.json.tmp", 0) == 0)
      names.push_back(e.path().filename().string());
  }
  return names;
}

// Like the other fixtures it ends at the closing brace, with no newline after it.
const std::string kEmpty = "{\n  \"schema_version\": 1,\n  \"projects\": []\n}";

// Each case is saved, compared with its fixture byte for byte, then loaded and saved again to show
// that the format round-trips to identical records and identical bytes.
TEST(RegistryFormat, MatchesHandWrittenFixturesByteForByte) {
  struct Case {
    const char* what;
    Registry registry;
    const std::string& text;
  };
  const Case cases[] = {
      {"empty list", Registry{}, kEmpty},
      {"one project", Registry{1, {record_a()}}, kOneProject},
      {"two projects", Registry{1, {record_a(), record_b()}}, kTwoProjects},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The data folder does not exist before the first case, so the first save must also create it.
    const fs::path file = dir.path() / "data" / "projects.json";
    ASSERT_TRUE(save_registry(c.registry, file).ok());
    const std::string saved = read_file(file);
    EXPECT_EQ(saved, c.text);
    // A save that succeeded leaves no temporary file next to the target.
    EXPECT_TRUE(temporaries(dir.path() / "data").empty());
    // Load-save-load: the same records and the same bytes.
    Registry loaded = load_registry(file);
    EXPECT_EQ(loaded, c.registry);
    ASSERT_TRUE(save_registry(loaded, file).ok());
    EXPECT_EQ(read_file(file), c.text);
    EXPECT_EQ(load_registry(file), c.registry);
  }
}

// A version 0 document is rendered with version 0, not raised to 1.
TEST(RegistryFormat, SchemaVersionZeroIsWrittenBackUnchanged) {
  auto reg = parse_registry(R"({"schema_version": 0, "projects": []})");
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(*render_registry(*reg), "{\n  \"schema_version\": 0,\n  \"projects\": []\n}");
}

// Any rejected check throws away the whole document, not one record: each such case loads as the
// same fresh Registry{} as a missing file, while unknown keys are ignored and a record may omit
// key_prefix and last_opened_at.
TEST(RegistryLoad, CasesTable) {
  Registry partial{1, {make_record("i", "/p", "n")}};
  Registry extra{1, {make_record("i", "/p", "n", "k")}};
  Registry v0{0, {}};
  Registry negative_time{1, {make_record("i", "/p", "n", "", -5)}};
  // What loading returns for a missing, empty or rejected file.
  const Registry fresh{};
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nothing: no file at all
    Registry expected;
  };
  // The three keys every record needs; cases add to it or leave parts out.
  const std::string rec = R"("id":"i","path":"/p","display_name":"n")";
  const Case cases[] = {
      {"no file", std::nullopt, fresh},
      {"empty file", "", fresh},
      {"{}", "{}", fresh},
      {"schema_version 0", R"({"schema_version":0})", v0},
      {"schema_version 2 with projects", R"({"schema_version":2,"projects":[{)" + rec + "}]}",
       fresh},
      {"record without key_prefix and last_opened_at", R"({"projects":[{)" + rec + "}]}", partial},
      {"record without display_name", R"({"projects":[{"id":"i","path":"/p"}]})", fresh},
      {"record without id", R"({"projects":[{"path":"/p","display_name":"n"}]})", fresh},
      {"duplicate key in a record", R"({"projects":[{)" + rec + R"(,"id":"j"}]})", fresh},
      {"duplicate top-level key", R"({"projects":[],"projects":[]})", fresh},
      {"trailing content", "{} x", fresh},
      {"second document", "{}{}", fresh},
      {"trailing white space is fine", "{}\n\t \r\n", fresh},
      {"invalid UTF-8 in a string", "{\"projects\":[{" + rec + ",\"environment\":\"\xC3\x28\"}]}",
       fresh},
      {"extra keys at every level",
       R"({"x":{"y":[1]},"schema_version":1,"projects":[{)" + rec +
           R"(,"missing":true,"key_prefix":"k","z":null}]})",
       extra},
      {"wrong type: schema_version string", R"({"schema_version":"1"})", fresh},
      {"wrong type: schema_version negative", R"({"schema_version":-1})", fresh},
      {"wrong type: schema_version beyond 32 bits", R"({"schema_version":4294967296})", fresh},
      {"wrong type: schema_version null", R"({"schema_version":null})", fresh},
      {"wrong type: projects object", R"({"projects":{}})", fresh},
      {"wrong type: projects null", R"({"projects":null})", fresh},
      {"wrong type: record is a string", R"({"projects":["x"]})", fresh},
      {"wrong type: path number", R"({"projects":[{"id":"i","path":1,"display_name":"n"}]})",
       fresh},
      {"wrong type: key_prefix null", R"({"projects":[{)" + rec + R"(,"key_prefix":null}]})",
       fresh},
      {"wrong type: project_name number", R"({"projects":[{)" + rec + R"(,"project_name":5}]})",
       fresh},
      {"wrong type: last_opened_at fraction",
       R"({"projects":[{)" + rec + R"(,"last_opened_at":1.5}]})", fresh},
      {"wrong type: last_opened_at beyond 64 bits",
       R"({"projects":[{)" + rec + R"(,"last_opened_at":9223372036854775808}]})", fresh},
      {"negative last_opened_at", R"({"projects":[{)" + rec + R"(,"last_opened_at":-5}]})",
       negative_time},
      {"top level is an array", "[]", fresh},
      {"not JSON", "projects", fresh},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder so one case's save cannot become the next case's input.
    const fs::path sub = dir.path() / std::to_string(n++);
    fs::create_directories(sub);
    const fs::path file = sub / "projects.json";
    if (c.file)
      write_file(file, *c.file);
    EXPECT_EQ(load_registry(file), c.expected);
    if (c.file) {
      EXPECT_EQ(read_file(file), *c.file) << "loading must leave the file alone";
    }
    // The next save writes exactly the loaded records: extra keys are gone.
    ASSERT_TRUE(save_registry(load_registry(file), file).ok());
    // For a rejected file this is the empty document, so the save replaces the bad content rather
    // than keeping it.
    EXPECT_EQ(read_file(file), *render_registry(c.expected));
  }
}

// Loading a file under missing folders returns a fresh list, and the first save creates the whole
// chain a/b.
TEST(RegistrySave, FirstSaveCreatesTheDirectories) {
  TempDir dir;
  const fs::path file = dir.path() / "a" / "b" / "projects.json";
  EXPECT_EQ(load_registry(file), Registry{});
  ASSERT_TRUE(save_registry(Registry{}, file).ok());
  EXPECT_EQ(read_file(file), kEmpty);
  // Only the owner bits are masked and compared, so the test demands owner read, write and search
  // on the new folder and says nothing of group or others.
  EXPECT_EQ(fs::status(dir.path() / "a").permissions() & fs::perms::owner_all,
            fs::perms::owner_all);
}

// Paths are checked before anything is written: the earlier file keeps its bytes and no temporary
// file is left.
TEST(RegistrySave, PathThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  TempDir dir;
  const fs::path file = dir.path() / "projects.json";
  ASSERT_TRUE(save_registry(Registry{1, {record_a()}}, file).ok());
  ProjectRecord bad = record_a();
  // The byte 0xFF never occurs in valid UTF-8.
  bad.path = "/home/ana/\xFF";
  auto saved = save_registry(Registry{1, {bad}}, file);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(file), kOneProject);
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

// Errors from the system come back as text: one case fails while making the folder, the other at
// the rename.
TEST(RegistrySave, OperatingSystemErrorsAreDescribed) {
  TempDir dir;
  write_file(dir.path() / "plain", "x");
  // The directory to hold the file is a plain file.
  auto saved = save_registry(Registry{}, dir.path() / "plain" / "projects.json");
  ASSERT_FALSE(saved.ok());
  // Either error text is accepted, so the test does not depend on which of the two the folder
  // creation reports.
  EXPECT_TRUE(saved.error() == os_error_text(EEXIST) || saved.error() == os_error_text(ENOTDIR))
      << saved.error();
  // The file's own name is taken by a directory that holds something: the rename fails,
  // and the temporary file goes with the failure.
  fs::create_directories(dir.path() / "d" / "projects.json" / "inside");
  saved = save_registry(Registry{}, dir.path() / "d" / "projects.json");
  ASSERT_FALSE(saved.ok());
  // The message carries the marker " (os error " from the error formatting.
  EXPECT_NE(saved.error().find(" (os error "), std::string::npos) << saved.error();
  EXPECT_EQ(temporaries(dir.path() / "d"), std::vector<std::string>{});
}

// Content that does not load is copied nowhere: it is renamed to
// projects.json.unreadable-<something> before the new document takes its name, and one log line
// tagged [app] names the kept file.
TEST(RegistrySave, UnloadableFileIsMovedAsideBeforeItIsReplaced) {
  struct Case {
    const char* what;
    std::string content;
    bool moved;
  };
  const Case cases[] = {
      {"damaged", "{\"projects\": [", true},
      {"newer version", R"({"schema_version":7,"projects":[]})", true},
      {"not UTF-8", "{\"x\":\"\xFF\"}", true},
      {"readable", kOneProject, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path file = dir.path() / "projects.json";
    const fs::path log = dir.path() / "reraduz.log";
    // Each case logs to a file in its own TempDir so the line count below starts from nothing.
    set_log_file_path(log);
    write_file(file, c.content);
    Registry reg = load_registry(file);
    reg.projects.push_back(record_a());
    ASSERT_TRUE(save_registry(reg, file).ok());
    EXPECT_EQ(load_registry(file), reg);

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().rfind("projects.json.unreadable-", 0) == 0) {
        aside.push_back(e.path());
      }
    }
    if (!c.moved) {
      EXPECT_TRUE(aside.empty());
      // Replacing a readable file logs nothing, so the log file is never created.
      EXPECT_FALSE(fs::exists(log));
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), c.content);
    const std::string logged = read_file(log);
    EXPECT_NE(logged.find(" [app] "), std::string::npos) << logged;
    EXPECT_NE(logged.find(aside[0].filename().string()), std::string::npos) << logged;
    // One newline means exactly one log line for the move.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
    // The next save replaces a readable file: nothing more is moved aside.
    ASSERT_TRUE(save_registry(Registry{}, file).ok());
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      count += e.path().filename().string().rfind("projects.json.unreadable-", 0) == 0;
    }
    EXPECT_EQ(count, 1u);
  }
  // Points logging outside the removed temp folders so later tests do not write into them.
  set_log_file_path("/nonexistent/reraduz.log");
}

// A projects.json that is not a regular file holds no list: it loads as a fresh list at
// once (a FIFO must not be opened for reading, which would wait for a writer forever),
// and the next save keeps it aside like an unreadable file, or reports what is in the way.
TEST(RegistryLoad, NotARegularFileLoadsAtOnceAsAFreshList) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    // The existing note applies: false means the save fails with the system's error and leaves the
    // entry in place.
    bool saves;  // false: the save reports the system's error and changes nothing
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"link to a FIFO",
       [](const fs::path& p) {
         // The link points at a FIFO created beside it under the name with ".fifo" appended.
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(p.string() + ".fifo", p);
       },
       true},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path file = dir.path() / "projects.json";
    const fs::path log = dir.path() / "reraduz.log";
    set_log_file_path(log);
    c.make(file);
    // Loading runs on another thread so an open that blocks on the FIFO becomes a failure after
    // two seconds instead of a test that never ends.
    auto loaded = std::async(std::launch::async, [&] { return load_registry(file); });
    if (loaded.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      // Let the blocked reader go (a writer appears and leaves) before failing.
      ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "loading waited on the file";
    }
    // get() would still block on a waiting reader; the non-blocking writer opened above is what
    // releases it.
    EXPECT_EQ(loaded.get(), Registry{});

    // Saving must not open the FIFO either, so it gets the same two-second guard.
    auto saved = std::async(std::launch::async, [&] {
      return save_registry(Registry{1, {record_a()}}, file);
    });
    if (saved.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "saving waited on the file";
    }
    const auto result = saved.get();
    if (!c.saves) {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().find(" (os error "), std::string::npos) << result.error();
      // A directory in the way is reported and left as it is; it is not moved aside.
      EXPECT_TRUE(fs::is_directory(file));
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(file), kOneProject);
    size_t kept = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().rfind("projects.json.unreadable-", 0) == 0) {
        ++kept;
        // symlink_status does not follow links, so this checks that the FIFO or the link itself
        // was moved aside, not a regular file copied from it.
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(e.path())));
      }
    }
    EXPECT_EQ(kept, 1u);
    // Moving the special file aside is logged like moving an unloadable file.
    EXPECT_NE(read_file(log).find(" [app] "), std::string::npos);
  }
  set_log_file_path("/nonexistent/reraduz.log");
}

// A raw NUL byte anywhere in the file, or an escaped NUL inside the path, makes the whole document
// unloadable both from disk and through parse_registry.
TEST(RegistryLoad, NulBytesMakeTheDocumentUnloadable) {
  using namespace std::string_literals;
  const std::string doc = R"({"projects":[{"id":"i","path":"/p","display_name":"n"}]})";
  const std::string cases[] = {
      doc + "\0garbage"s,
      R"({"projects":[{"id":"i","path":"/p\u0000/q","display_name":"n"}]})",
  };
  TempDir dir;
  const fs::path file = dir.path() / "projects.json";
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    write_file(file, text);
    EXPECT_EQ(load_registry(file), Registry{});
    EXPECT_FALSE(parse_registry(text).ok());
  }
  // A NUL in any other string is kept as it is.
  auto named = parse_registry(R"({"projects":[{"id":"i","path":"/p","display_name":"a\u0000b"}]})");
  ASSERT_TRUE(named.ok());
  // The expected value is built with an explicit length of 3 so the NUL and the b after it are
  // compared.
  EXPECT_EQ(named->projects.at(0).display_name, std::string("a\0b", 3));
}

// upsert matches on the path after doubled separators, a trailing separator and dot components are
// ignored; case and relative form still count as different paths.
TEST(RegistryEdit, UpsertReplacesInPlaceForTheSamePath) {
  struct Case {
    const char* what;
    fs::path added;
    bool replaces;
  };
  const Case cases[] = {
      {"same bytes", "/home/ana/code/web app", true},
      {"doubled separator", "/home//ana/code/web app", true},
      {"trailing separator", "/home/ana/code/web app/", true},
      {"dot component", "/home/ana/./code/web app", true},
      {"other folder", "/home/ana/code/web", false},
      {"different case", "/home/ana/code/Web app", false},
      {"relative", "home/ana/code/web app", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProjectRecord other = record_b();
    Registry reg{1, {record_a(), other}};
    ProjectRecord fresh = record_a();
    fresh.id = "new-id";
    fresh.path = c.added;
    fresh.display_name = "renamed";
    fresh.environment = std::nullopt;
    upsert(reg, fresh);
    if (c.replaces) {
      ASSERT_EQ(reg.projects.size(), 2u);
      // The match keeps index 0, so the replaced record stays in its place in the list.
      EXPECT_EQ(reg.projects[0], fresh);  // whole: old id, names and times are gone
      EXPECT_EQ(reg.projects[1], other);
    } else {
      ASSERT_EQ(reg.projects.size(), 3u);
      EXPECT_EQ(reg.projects[0], record_a());
      // A new path is appended at the end, after the untouched existing records.
      EXPECT_EQ(reg.projects[2], fresh);
    }
  }
}

// find_by_id returns the index of an exact, case-sensitive match; remove_at returns the removed
// record and shifts the rest down.
TEST(RegistryEdit, FindAndRemove) {
  Registry reg{1, {record_a(), record_b(), record_a()}};
  reg.projects[2].id = "third";
  EXPECT_EQ(find_by_id(reg, record_b().id), 1u);
  // The same id in upper case is not found, so ids are compared byte for byte.
  EXPECT_EQ(find_by_id(reg, "0B7C1F2E-4A3D-4E5F-8A9B-1C2D3E4F5A6B"), std::nullopt);
  EXPECT_EQ(find_by_id(reg, ""), std::nullopt);
  EXPECT_EQ(remove_at(reg, 1), record_b());
  ASSERT_EQ(reg.projects.size(), 2u);
  EXPECT_EQ(reg.projects[0].id, record_a().id);
  EXPECT_EQ(reg.projects[1].id, "third");
  // An index past the end returns a default record and leaves the list unchanged.
  EXPECT_EQ(remove_at(reg, 5), ProjectRecord{});
  EXPECT_EQ(reg.projects.size(), 2u);
}

// Traced example: times 9 are b and e, times 5 are a, c and f, time 0 is d, each group kept in
// list order, giving "beacfd"; the display order is a stable descending sort on last_opened_at.
TEST(RegistryEdit, SortedMostRecentFirstEqualTimesInFileOrder) {
  std::vector<ProjectRecord> list;
  const std::pair<const char*, int64_t> items[] = {{"a", 5}, {"b", 9}, {"c", 5},
                                                   {"d", 0}, {"e", 9}, {"f", 5}};
  for (auto [id, t] : items)
    list.push_back(make_record(id, "/p", "n", "", t));
  std::string order;
  for (const auto& r : sorted_for_display(list))
    order += r.id;
  EXPECT_EQ(order, "beacfd");
}

// missing is decided by what the path is at the moment of the call: a link to a folder counts as
// present, while a dangling link, a removed folder or a folder replaced by a file counts as
// missing.
TEST(RegistrySummary, MissingWhenNotADirectoryNow) {
  TempDir dir;
  fs::create_directories(dir.path() / "present");
  fs::create_directories(dir.path() / "deleted");
  fs::create_directories(dir.path() / "replaced");
  fs::create_directories(dir.path() / "target");
  fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  fs::remove(dir.path() / "deleted");
  fs::remove(dir.path() / "replaced");
  write_file(dir.path() / "replaced", "now a plain file");
  struct Case {
    const char* name;
    bool missing;
  };
  const Case cases[] = {{"present", false},
                        {"deleted", true},
                        {"replaced", true},
                        {"link", false},
                        {"dangling", true}};
  for (const auto& c : cases) {
    ProjectRecord r = record_a();
    r.path = dir.path() / c.name;
    EXPECT_EQ(summarize(r).missing, c.missing) << c.name;
  }
}

// A summary replaces invalid UTF-8 in the path with the replacement character U+FFFD, drops
// project_identifier, adds missing, and serializes its eight keys in a fixed order.
TEST(RegistrySummary, FieldsAndJsonOrder) {
  ProjectRecord r = record_b();
  r.path =
      "/nowhere/\xFF"
      "x";
  r.project_identifier = "secret-ish";
  ProjectSummary s = summarize(r);
  EXPECT_EQ(s.path, "/nowhere/\xEF\xBF\xBDx");
  EXPECT_TRUE(s.missing);
  EXPECT_EQ(to_ordered_json(s).dump(),
            R"({"id":"9f8e7d6c-5b4a-4c3d-9e2f-0a1b2c3d4e5f","path":"/nowhere/�x",)"
            R"("display_name":)" +
                nlohmann::json(r.display_name).dump() +
                R"(,"project_name":"Café 日本","key_prefix":"qtx_dev_0123",)"
                R"("environment":null,"last_opened_at":0,"missing":true})");
  const nlohmann::ordered_json j = to_ordered_json(s);
  EXPECT_EQ(j.size(), 8u);
  EXPECT_FALSE(j.contains("project_identifier"));
}

// Two threads each do 40 lock-load-upsert-save rounds on distinct paths; 80 records at the end
// means no round saved over another's change.
TEST(RegistryLock, OverlappingLoadChangeSaveSequencesKeepEveryChange) {
  TempDir dir;
  const fs::path file = dir.path() / "projects.json";
  auto worker = [&](char tag) {
    for (int i = 0; i < 40; ++i) {
      // The lock lives to the end of the loop body, so it covers the load, the change and the
      // save.
      auto lock = lock_registry(file);
      ASSERT_TRUE(lock) << lock.error();
      Registry reg = load_registry(file);
      const std::string name = std::string(1, tag) + std::to_string(i);
      upsert(reg, make_record(name, "/p/" + name, "n"));
      ASSERT_TRUE(save_registry(reg, file).ok());
    }
  };
  std::thread a(worker, 'a'), b(worker, 'b');
  a.join();
  b.join();
  EXPECT_EQ(load_registry(file).projects.size(), 80u);
}

// The lock's file is private to the user; taking the lock makes the data directory on a
// first start, and clears the temporary files of saves that were killed midway (no save
// can be under way while it is held).
TEST(RegistryLock, LockFileIsPrivateAndLeftoversOfKilledSavesGo) {
  TempDir dir;
  const fs::path file = dir.path() / "data" / "projects.json";
  {
    auto lock = lock_registry(file);
    ASSERT_TRUE(lock) << lock.error();
  }
  struct stat st;
  // lstat does not follow links, so a symlink at the lock file's name would fail the S_ISREG
  // check.
  ASSERT_EQ(::lstat((file.string() + ".lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A name in the form of a temporary file from a save that was killed halfway, holding a cut-off
  // document.
  write_file(file.string() + ".tmp-4242-00112233aabbccdd", "{\"projects\": [");
  // A temporary file of a different name prefix, which taking the lock must leave alone.
  write_file(dir.path() / "data" / "other.json.tmp-1-2", "x");
  {
    auto lock = lock_registry(file);
    ASSERT_TRUE(lock) << lock.error();
    // The cleanup happens while the lock is being taken, so it is already gone inside this block.
    EXPECT_TRUE(temporaries(dir.path() / "data").empty());
  }
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "other.json.tmp-1-2"));
}

}  // namespace
}  // namespace reraduz
