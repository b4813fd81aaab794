/*
 * Works out where the converter keeps its temporary and lasting files and makes each folder
 * private to the current user. The paths come from the environment or the caller; each folder is
 * then created or, if it exists, checked for its owner and mode, parents before children.
 */
#include "converter/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/settings.h"

namespace converter::folders {

namespace fs = std::filesystem;

fs::path temp_folder() {
  // The value is taken untrimmed; unset or empty means /tmp.
  auto value = oxv::settings::get("TMPDIR");
  if (value && !value->empty()) return fs::path(*value);
  return fs::path("/tmp");
}

fs::path default_state_dir() {
  if (auto state = oxv::settings::get_trimmed("XDG_STATE_HOME")) return fs::path(*state) / "oxvantis-converter";
  const auto home = oxv::settings::get_trimmed("HOME");
  return fs::path(home ? *home : std::string("/")) / ".local" / "state" / "oxvantis-converter";
}

oxv::Status ensure_private_folder(const fs::path& dir, bool parents) {
  if (parents && dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return oxv::fail("cannot create " + dir.parent_path().string() + ": " + ec.message());
  }
  // An existing entry is accepted for now and judged below. The umask can only take bits away from
  // the mode given here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return oxv::fail("cannot create " + dir.string() + ": " + std::strerror(errno));
  // Checked on the opened folder itself, so a link swapped in after the check cannot be what we tighten.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link or a plain file at this path shows up as one of these two errors.
    if (errno == ELOOP || errno == ENOTDIR)
      return oxv::fail(dir.string() + " is not a folder of its own (a link or a file is there); remove it and start again");
    return oxv::fail("cannot open " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // Collecting the message lets every outcome pass the single close, and reads errno before close
  // can change it. Ownership is tested before the mode, so another user's folder is refused
  // unchanged. The mask includes the set-id and sticky bits, so a mode of 02700 is reset to 0700
  // too.
  std::string fault;
  if (::fstat(fd, &st) != 0) fault = "cannot inspect " + dir.string() + ": " + std::strerror(errno);
  else if (st.st_uid != ::geteuid())
    fault = dir.string() + " belongs to another user; the converter does not use it";
  else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    fault = "cannot restrict " + dir.string() + " to its owner: " + std::strerror(errno);
  ::close(fd);
  if (!fault.empty()) return oxv::fail(fault);
  return {};
}

oxv::Result<Folders> prepare(const std::optional<fs::path>& state_dir) {
  Folders out;
  out.root = temp_folder() / "talqconverter";
  out.socket = out.root / "agent.sock";
  out.lock = out.root / "agent.lock";
  out.pairing = out.root / "pairing";
  out.state = state_dir ? *state_dir : default_state_dir();
  // The order matters: the call creates missing parents only when asked, so the root must exist
  // before the pairing folder, and the state folder before its two subfolders. The socket and the
  // lock are only named here, not created.
  OXV_TRY_VOID(ensure_private_folder(out.root));
  OXV_TRY_VOID(ensure_private_folder(out.pairing));
  OXV_TRY_VOID(ensure_private_folder(out.state, true));
  OXV_TRY_VOID(ensure_private_folder(out.state / "sessions"));
  OXV_TRY_VOID(ensure_private_folder(out.state / "jobs"));
  return out;
}

}  // namespace converter::folders
