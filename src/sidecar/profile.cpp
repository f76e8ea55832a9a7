#include "sidecar/profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/fd.hpp"
#include "util/oserror.hpp"

namespace reraduz {

namespace fs = std::filesystem;

namespace {

// Creates or truncates `path` with `create_mode` (before the umask) and writes `data`.
// When `force_mode` is set the open file is given exactly that mode before any byte
// is written, whatever mode an existing file had.
Status<std::string> write_file(const fs::path& path, std::string_view data, mode_t create_mode,
                               bool force_mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode));
  if (fd.get() < 0)
    return Err(os_error_text(errno));
  if (force_mode && ::fchmod(fd.get(), create_mode) != 0)
    return Err(os_error_text(errno));
  if (int err = write_all(fd.get(), data); err != 0)
    return Err(os_error_text(err));
  if (int err = fd.close(); err != 0)
    return Err(os_error_text(err));
  return Ok();
}

}  // namespace

fs::path profile_dir_path(const fs::path& data_dir, std::string_view folder_key) {
  return data_dir / "homes" / std::string(folder_key);
}

Status<std::string> prepare_workspace(const fs::path& profile_dir, std::string_view local_token) {
  std::error_code ec;
  fs::create_directories(profile_dir, ec);
  if (ec)
    return Err(os_error_text(ec));

  // The token file is never readable by anyone else, not even between open and chmod:
  // a new file is created 0600 and an existing one is set to 0600 before the new token
  // is written into it.
  std::string credentials = "INGROVE_PROXY_TOKEN: ";
  credentials += local_token;
  credentials += '\n';
  if (auto r = write_file(profile_dir / kCredentialsFileName, credentials, 0600, true); !r)
    return r;

  const fs::path settings = profile_dir / kSettingsFileName;
  struct stat st {};
  if (::stat(settings.c_str(), &st) != 0) {
    if (auto r = write_file(settings, kSettingsContent, 0666, false); !r)
      return r;
  }

  // The patch is opened up to its owner only, both a read-only one left by the last
  // start and a new one whatever the umask: were group and others let in, a rewrite that
  // stopped halfway would leave a layer anyone could fill with capabilities.
  const fs::path patch = profile_dir / kPatchFileName;
  if (::stat(patch.c_str(), &st) == 0) {
    if (::stat(patch.c_str(), &st) != 0)
      return Err(os_error_text(errno));
    if (::chmod(patch.c_str(), (st.st_mode & 07777) | 0200) != 0)
      return Err(os_error_text(errno));
  }
  if (auto r = write_file(patch, kPatchContent, 0644, false); !r)
    return r;
  if (::stat(patch.c_str(), &st) != 0)
    return Err(os_error_text(errno));
  if (::chmod(patch.c_str(), (st.st_mode & 07777) & ~mode_t{0222}) != 0)
    return Err(os_error_text(errno));
  return Ok();
}

}  // namespace reraduz
