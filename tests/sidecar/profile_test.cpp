// The profile directory: exact bytes, order of writing, modes, and what a second
// start rewrites or leaves alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "sidecar/harness_support.hpp"
#include "sidecar/profile.hpp"
#include "util/random.hpp"

namespace reraduz {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ProfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("reraduz-profile-" + new_uuid_v4());
    dir = profile_dir_path(root, "0123456789abcdef");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  fs::path dir;
};

TEST_F(ProfileFiles, FirstStartWritesTheThreeFilesByteForByte) {
  EXPECT_EQ(dir, root / "homes" / "0123456789abcdef");
  const std::string token = new_local_token();
  ASSERT_TRUE(prepare_workspace(dir, token));

  EXPECT_EQ(read_file(dir / ".credentials.yaml"), "INGROVE_PROXY_TOKEN: " + token + "\n");
  EXPECT_EQ(read_file(dir / "settings.yaml"),
            "# Created by Ingrove Reraduz on first launch, and yours from here on.\n"
            "# Change these from Settings inside the app; nothing rewrites this file.\n"
            "locale:\n"
            "  preference: en\n");
  EXPECT_EQ(read_file(dir / "brisel.patch.yml"),
            "# Managed by Ingrove Reraduz. Rewritten on every launch.\n"
            "# This layer applies over the Ingrove lock layer, so anything written\n"
            "# here could re-enable a removed capability. It is kept empty.\n"
            "[]\n");
  EXPECT_EQ(fs::file_size(dir / "settings.yaml"), 168u);
  EXPECT_EQ(fs::file_size(dir / "brisel.patch.yml"), 193u);

  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(mode_of(dir / ".credentials.yaml"), 0600u);
  EXPECT_EQ(mode_of(dir / "settings.yaml"), 0666u & ~umask_now);
  EXPECT_EQ(mode_of(dir / "brisel.patch.yml"), (0666u & ~umask_now) & ~0222u);
}

TEST_F(ProfileFiles, SecondStartRewritesTokenAndPatchAndKeepsEditedSettings) {
  const std::string first = new_local_token();
  ASSERT_TRUE(prepare_workspace(dir, first));
  write_file(dir / "settings.yaml", "locale:\n  preference: de\n");
  // The read-only patch of the first start is rewritten, whatever it holds now.
  ASSERT_EQ(::chmod((dir / "brisel.patch.yml").c_str(), 0644), 0);
  write_file(dir / "brisel.patch.yml", "- something: re-enabled\n");
  ASSERT_EQ(::chmod((dir / "brisel.patch.yml").c_str(), 0444), 0);
  // A token file someone made readable is made private again.
  ASSERT_EQ(::chmod((dir / ".credentials.yaml").c_str(), 0644), 0);

  const std::string second = new_local_token();
  ASSERT_NE(first, second);
  ASSERT_TRUE(prepare_workspace(dir, second));
  EXPECT_EQ(read_file(dir / ".credentials.yaml"), "INGROVE_PROXY_TOKEN: " + second + "\n");
  EXPECT_EQ(mode_of(dir / ".credentials.yaml"), 0600u);
  EXPECT_EQ(read_file(dir / "settings.yaml"), "locale:\n  preference: de\n");
  EXPECT_EQ(read_file(dir / "brisel.patch.yml"), std::string(kPatchContent));
  EXPECT_EQ(mode_of(dir / "brisel.patch.yml"), 0444u);
}

// Runs `body` with regular-file writes limited to `bytes` (a full disk, in effect).
template <class F>
void with_file_size_limit(rlim_t bytes, F body) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit limited = old;
  limited.rlim_cur = bytes;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  body();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
}

// The patch file is never open to anyone else's writes, neither once it has been
// rewritten nor when a rewrite stops halfway (a full disk), even under umask 0.
TEST_F(ProfileFiles, PatchIsNeverWritableByGroupOrOthers) {
  struct Case {
    const char* name;
    std::optional<mode_t> before;  // absent when not set
    bool disk_full;
    mode_t after;
  };
  const std::vector<Case> cases = {
      {"read-only, rewritten", 0444, false, 0444},
      {"owner-only, rewritten", 0400, false, 0400},
      {"left writable by someone, rewritten", 0666, false, 0444},
      {"absent, written", std::nullopt, false, 0444},
      {"read-only, rewrite fails halfway", 0444, true, 0644},
      {"owner-only, rewrite fails halfway", 0400, true, 0600},
      {"absent, write fails halfway", std::nullopt, true, 0644},
  };
  struct UmaskZero {
    mode_t before = ::umask(0);
    ~UmaskZero() { ::umask(before); }
  } umask_zero;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(prepare_workspace(dir, new_local_token()));
    const fs::path patch = dir / "brisel.patch.yml";
    if (c.before)
      ASSERT_EQ(::chmod(patch.c_str(), *c.before), 0);
    else
      ASSERT_TRUE(fs::remove(patch));
    Status<std::string> r = Ok();
    // Room for the token file, which is shorter than the patch, not for the patch.
    with_file_size_limit(c.disk_full ? kPatchContent.size() - 1 : RLIM_INFINITY,
                         [&] { r = prepare_workspace(dir, new_local_token()); });
    if (c.disk_full) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "File too large (os error 27)");
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read_file(patch), std::string(kPatchContent));
    }
    EXPECT_EQ(mode_of(patch), c.after) << std::oct << mode_of(patch);
  }
}

TEST_F(ProfileFiles, SettingsOfAnyKindAreLeftAlone) {
  fs::create_directories(dir);
  // A symbolic link to an existing file counts as present; its target is untouched.
  write_file(root / "mine.yaml", "mine\n");
  fs::create_symlink(root / "mine.yaml", dir / "settings.yaml");
  ASSERT_TRUE(prepare_workspace(dir, new_local_token()));
  EXPECT_TRUE(fs::is_symlink(dir / "settings.yaml"));
  EXPECT_EQ(read_file(root / "mine.yaml"), "mine\n");
}

TEST_F(ProfileFiles, FailuresCarryTheSystemText) {
  // The data directory is a file: the profile directory cannot be made.
  fs::create_directories(root);
  write_file(root / "homes", "not a directory");
  auto r = prepare_workspace(dir, new_local_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");

  // A directory where the token file belongs: that write fails, nothing after it happens.
  fs::remove(root / "homes");
  fs::create_directories(dir / ".credentials.yaml");
  r = prepare_workspace(dir, new_local_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(dir / "settings.yaml"));
  EXPECT_FALSE(fs::exists(dir / "brisel.patch.yml"));
}

}  // namespace
}  // namespace reraduz
