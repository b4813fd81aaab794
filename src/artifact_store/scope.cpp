/*
 * Proves that a project and session exist on disk and yields the project's real working tree.
 * resolve_scope drives the rest: it checks both ids, finds each storage folder with
 * trusted_storage_dir, then reads a record there through read_json_file, which relies on
 * read_bounded_file. The ids must be checked first because they become file names. The project
 * comes before the session, since the session record has to name that project. Nothing is cached,
 * so each call reads the disk again.
 */
#include "artifact_store/scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/fs.h"
#include "common/text.h"

namespace artifact_store {

namespace {

namespace stdfs = std::filesystem;

std::string scope_errno_text(int err) { return std::system_category().message(err); }

// The first character may not be "-" or "_", so an id cannot look like a command-line option.
bool scope_is_id_char(char c, bool first) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return first ? alnum : (alnum || c == '-' || c == '_');
}

// Every part a plain name: no root, no "." and no "..".
bool scope_is_plain_component(const std::string& component) {
  if (component.empty()) return false;
  const stdfs::path path(component);
  if (path.has_root_path()) return false;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty()) continue;  // a trailing separator
    if (text == "." || text == "..") return false;
  }
  return true;
}

}  // namespace

const oxv::Record<StoredProject>& record_fields(oxv::Of<StoredProject>) {
  using P = StoredProject;
  static const oxv::Record<P> record("StoredProject", {}, oxv::required("id", &P::id),
                                     oxv::required("worktree", &P::worktree));
  return record;
}

const oxv::Record<StoredSession>& record_fields(oxv::Of<StoredSession>) {
  using S = StoredSession;
  static const oxv::Record<S> record("StoredSession", {}, oxv::required("id", &S::id),
                                     oxv::required("project_id", &S::project_id));
  return record;
}

// With dots and slashes excluded, an id plus ".json" is always a single file name inside its
// folder. The value is returned unchanged, never trimmed.
oxv::Result<std::string> validate_scope_id(std::string_view field, std::string_view value) {
  bool ok = !value.empty() && value.size() <= 128;
  for (std::size_t i = 0; ok && i < value.size(); ++i) ok = scope_is_id_char(value[i], i == 0);
  if (!ok) return oxv::fail("invalid " + std::string(field));
  return std::string(value);
}

oxv::Result<stdfs::path> trusted_storage_dir(const stdfs::path& office_root, const std::vector<std::string>& components,
                                             bool create) {
  std::error_code ec;
  // Links in the office root's own path are resolved here and accepted; the stricter rule applies
  // to the levels below it. The canonical form is also what the containment test further down
  // compares with.
  const stdfs::path root = stdfs::canonical(office_root, ec);
  if (ec) return oxv::fail("failed to resolve office root: " + ec.message());
  if (!stdfs::is_directory(root, ec)) return oxv::fail("office root is not a directory");

  stdfs::path current = root;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& component = components[i];
    if (!scope_is_plain_component(component)) return oxv::fail("invalid artifact storage component");
    const stdfs::path candidate = current / component;
    struct stat st {};
    // lstat reports a link as a link, so one that points to a directory still fails S_ISDIR; stat
    // would follow it and let it through.
    if (::lstat(candidate.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return oxv::fail("artifact storage path is not a trusted directory: " + candidate.string());
      }
    } else if (errno == ENOENT) {
      if (!create) {
        // With {"session", "info"} and no "session" folder this gives root/session/info.
        // resolve_scope relies on it: the read that follows finds no file and the caller gets
        // "session not found" instead of a storage error.
        stdfs::path rest = candidate;
        for (std::size_t j = i + 1; j < components.size(); ++j) rest /= components[j];
        return rest;
      }
      // EEXIST is accepted because another process may have created the level since the lstat
      // above. The second lstat then decides whether what is there now is a directory. The mode is
      // narrowed by the process umask.
      if (::mkdir(candidate.c_str(), 0777) != 0 && errno != EEXIST) {
        return oxv::fail("failed to create artifact storage directory: " + scope_errno_text(errno));
      }
      if (::lstat(candidate.c_str(), &st) != 0) {
        return oxv::fail("failed to verify artifact storage directory: " + scope_errno_text(errno));
      }
      if (!S_ISDIR(st.st_mode)) return oxv::fail("artifact storage directory became untrusted");
    } else {
      return oxv::fail("failed to inspect artifact storage directory: " + scope_errno_text(errno));
    }
    // Resolves the level once more and compares it with the root, which also covers a swap after
    // the lstat. Going on from the resolved path keeps the next level's starting point canonical.
    const stdfs::path resolved = stdfs::canonical(candidate, ec);
    if (ec) return oxv::fail("failed to resolve artifact storage directory: " + ec.message());
    if (!oxv::fs::is_within(resolved, root)) return oxv::fail("artifact storage directory escapes office root");
    current = resolved;
  }
  return current;
}

// Has three outcomes to keep apart: an error, success without a value for a missing file, and
// success with the bytes, which are an empty string for an empty file.
oxv::Result<std::optional<std::string>> read_bounded_file(const stdfs::path& path, uint64_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return oxv::fail("failed to inspect " + path.string() + ": " + scope_errno_text(errno));
  }
  // Tested before opening because opening a FIFO for reading would block until a writer appeared.
  if (!S_ISREG(st.st_mode)) return oxv::fail(path.string() + " is not a regular JSON file");
  if (static_cast<uint64_t>(st.st_size) > limit) return oxv::fail(path.string() + " exceeds JSON size limit");
  // O_NOFOLLOW: the entry may have been swapped for a link since the check above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return oxv::fail("failed to open " + path.string() + ": " + scope_errno_text(errno));
  std::string bytes;
  char buffer[65536];
  // One byte beyond the limit tells a file that grew after the check.
  const uint64_t cap = limit + 1;
  while (bytes.size() < cap) {
    // With a limit of 262144, cap is 262145: four full buffers of 65536 bytes bring the total to
    // the limit, and the fifth read asks for 1 byte. If that byte arrives, the size test after the
    // loop fails.
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(sizeof buffer, cap - bytes.size()));
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      return oxv::fail("failed to read " + path.string() + ": " + scope_errno_text(err));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > limit) return oxv::fail(path.string() + " exceeds JSON size limit");
  return std::optional<std::string>(std::move(bytes));
}

oxv::Result<ArtifactScope> resolve_scope(const stdfs::path& office_root, std::string_view project_id,
                                         std::string_view session_id) {
  OXV_TRY(std::string project, validate_scope_id("project_id", project_id));
  OXV_TRY(std::string session, validate_scope_id("session_id", session_id));

  OXV_TRY(const stdfs::path project_dir, trusted_storage_dir(office_root, {"project"}, false));
  // Gives an error for an unreadable or malformed record and an empty optional for a missing one,
  // so the two tests below must stay in this order before the record is used.
  auto stored_project = read_json_file<StoredProject>(project_dir / (project + ".json"), kMaxScopeRecordBytes);
  if (!stored_project) return oxv::fail("invalid project record: " + stored_project.error());
  if (!*stored_project) return oxv::fail("project not found");
  // The file name alone is not proof: a record copied or renamed to another id's file is refused
  // here.
  if ((*stored_project)->id != project) return oxv::fail("project record id does not match project_id");

  const std::string worktree_text(oxv::text::trim((*stored_project)->worktree));
  if (worktree_text.empty()) return oxv::fail("project record has no worktree");
  // canonical would resolve a relative path against the process's current directory, making the
  // result depend on where the program was started.
  if (worktree_text.front() != '/') return oxv::fail("project worktree must be absolute");
  std::error_code ec;
  stdfs::path worktree = stdfs::canonical(worktree_text, ec);
  if (ec) return oxv::fail("failed to resolve project worktree: " + ec.message());
  if (!stdfs::is_directory(worktree, ec)) return oxv::fail("project worktree is not a directory");

  OXV_TRY(const stdfs::path session_dir, trusted_storage_dir(office_root, {"session", "info"}, false));
  auto stored_session = read_json_file<StoredSession>(session_dir / (session + ".json"), kMaxScopeRecordBytes);
  if (!stored_session) return oxv::fail("invalid session record: " + stored_session.error());
  if (!*stored_session) return oxv::fail("session not found");
  if ((*stored_session)->id != session) return oxv::fail("session record id does not match session_id");
  // Both ids can be valid on their own and still not belong together; this refuses a session
  // paired with another project's id.
  if ((*stored_session)->project_id != project) return oxv::fail("session does not belong to project");

  return ArtifactScope{std::move(project), std::move(session), std::move(worktree)};
}

}  // namespace artifact_store
