/*
 * Moves a standalone session from its managed workspace into a project folder by working on a
 * fork. Each workspace file is copied into the project, found there already, or set aside in a
 * quarantine folder when its place is taken; the resulting relocation map then drives the
 * rewriting of paths in the fork's record, artifact state, messages and artifact records.
 * AssignContext carries the open project folder and the list of what was created. If migration
 * fails, those entries are removed and the fork is deleted; the source is marked as assigned only
 * after migration has succeeded.
 */
#include "office_store/session_assign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "artifact_store/store.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_store/artifact_state.h"
#include "office_store/artifact_view.h"
#include "office_store/managed_workspace.h"
#include "office_store/message.h"
#include "office_store/project.h"
#include "office_store/services.h"
#include "office_store/session_fork.h"
#include "office_store/turn_receipt.h"

namespace office_store {

namespace {

namespace fsys = std::filesystem;

std::string assign_errno_text(int error) { return std::strerror(error); }

// A descriptor closed when it goes out of scope.
class AssignFd {
 public:
  explicit AssignFd(int fd = -1) : fd_(fd) {}
  ~AssignFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source of the move is left with -1, which the destructor ignores, so a descriptor has one
  // owner and is closed once.
  AssignFd(AssignFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AssignFd& operator=(AssignFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then go on holding its number.
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Never returns an empty list, which is what lets callers use parts.back(): "docs/a.txt" gives
// "docs" and "a.txt", and a name without a slash gives just itself.
std::vector<std::string> assign_split(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    parts.emplace_back(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Reads from the current offset to the end in blocks of 65536 bytes, so memory use does not grow
// with the file. A read interrupted by a signal is repeated.
oxv::Result<std::string> assign_hash_fd(int fd) {
  oxv::crypto::Sha256 hasher;
  std::string block(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return oxv::fail(assign_errno_text(errno));
    if (n == 0) break;
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finish_hex();
}

// What the project folder holds at a name, links never followed.
enum class AssignEntry { missing, same_file, other };

AssignEntry assign_probe(int dir_fd, const std::string& name, const std::string& digest) {
  struct stat st{};
  // Only ENOENT means the name is free. Any other failure counts as `other`, so the caller sets
  // its file aside instead of using a name that could not be inspected.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? AssignEntry::missing : AssignEntry::other;
  }
  if (!S_ISREG(st.st_mode)) return AssignEntry::other;
  // The entry can be swapped between the check above and this open. O_NOFOLLOW then refuses a
  // link, and O_NONBLOCK keeps the open from waiting on a FIFO.
  AssignFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return AssignEntry::other;
  auto hashed = assign_hash_fd(fd.get());
  // A file that cannot be read to its end counts as different: an extra copy is preferred to a
  // false match.
  return hashed && *hashed == digest ? AssignEntry::same_file : AssignEntry::other;
}

// Everything the assignment created in the project folder, removed again (newest first) when it fails.
struct AssignCreated {
  std::vector<fsys::path> files;
  std::vector<fsys::path> dirs;

  void undo() const {
    // Files go before folders and inner folders before outer ones, because rmdir removes only
    // empty folders. A folder that has meanwhile received something else therefore stays, and
    // errors are ignored.
    for (auto it = files.rbegin(); it != files.rend(); ++it) ::unlink(it->c_str());
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  }
};

// The folder `dirs` below `root_fd` (created where missing), opened one component at a time without
// following links. None when a component is a link or not a folder; an error when one cannot be made.
oxv::Result<std::optional<AssignFd>> assign_open_dirs(const AssignFd& root_fd, const fsys::path& root,
                                                      const std::vector<std::string>& dirs, AssignCreated& created) {
  // A duplicate, so that stepping to the next folder closes this one and leaves the caller's
  // root_fd open. With no components to walk, the duplicate itself is the result.
  AssignFd current(::dup(root_fd.get()));
  if (current.get() < 0) return oxv::fail(assign_errno_text(errno));
  fsys::path at = root;
  for (const std::string& name : dirs) {
    at /= name;
    // Creating first, rather than testing first, leaves no gap in which another process could make
    // the folder. Only folders made here are recorded, so undo does not touch those that existed
    // before.
    if (::mkdirat(current.get(), name.c_str(), 0777) == 0) {
      created.dirs.push_back(at);
    } else if (errno != EEXIST) {
      return oxv::fail(assign_errno_text(errno));
    }
    AssignFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // EEXIST above does not tell what kind of entry is there; the open does. Either error can
      // stand for a link, since O_NOFOLLOW and O_DIRECTORY both reject it.
      if (errno == ELOOP || errno == ENOTDIR) return std::optional<AssignFd>();
      return oxv::fail(assign_errno_text(errno));
    }
    // The next component is opened relative to this descriptor, so renaming or relinking a parent
    // folder cannot redirect the rest of the walk.
    current = std::move(next);
  }
  return std::optional<AssignFd>(std::move(current));
}

// Creates `name` in `dir_fd` exclusively and copies `source` into it. False when the name exists
// already (made meanwhile): nothing is ever overwritten.
oxv::Result<bool> assign_copy_new(int dir_fd, const std::string& name, const fsys::path& source,
                                  const fsys::path& target, AssignCreated& created) {
  AssignFd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    if (errno == EEXIST) return false;
    return oxv::fail(assign_errno_text(errno));
  }
  // Recorded before any byte is copied, so undo also removes a file whose copying broke off
  // halfway.
  created.files.push_back(target);
  auto in = oxv::fs::open_regular_file(source);
  if (!in) return oxv::fail(in.error().cause);
  AssignFd input(*in);
  // A copy keeps the file's permission bits, executable scripts included.
  struct stat st{};
  // The mode given at creation is narrowed by the umask, but fchmod is not: with umask 022 the new
  // file starts as 0644, and a 0755 source makes it 0755. The mask drops the set-user-ID,
  // set-group-ID and sticky bits. A failure here does not fail the copy.
  if (::fstat(input.get(), &st) == 0) (void)::fchmod(out.get(), st.st_mode & 0777);
  std::string block(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(input.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return oxv::fail(assign_errno_text(errno));
    if (n == 0) break;
    std::string_view rest(block.data(), static_cast<std::size_t>(n));
    // A write may take fewer bytes than offered. If 40000 of 65536 bytes are written, the loop
    // offers the remaining 25536.
    while (!rest.empty()) {
      const ssize_t w = ::write(out.get(), rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return oxv::fail(assign_errno_text(errno));
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
  }
  return true;
}

// State shared by the steps of one assignment. session_id is the source session's id, not the
// fork's, and names its quarantine subfolder. Entries are created relative to project_fd, while
// `project` gives the full paths that undo needs.
struct AssignContext {
  std::string session_id;
  fsys::path project;  // canonical
  AssignFd project_fd;
  AssignCreated created;
};

// Sets a conflicting file aside below the quarantine folder; the relative path it is stored under.
oxv::Result<std::string> assign_set_aside(AssignContext& ctx, const std::string& relative, const fsys::path& source,
                                          const std::string& digest) {
  // For "docs/a.txt" the path is the quarantine folder, then the session id, then docs/a.txt, so
  // files set aside for different sessions do not meet.
  const std::string quarantine = std::string(kImportQuarantineDir) + "/" + ctx.session_id + "/" + relative;
  std::vector<std::string> parts = assign_split(quarantine);
  const std::string name = parts.back();
  parts.pop_back();
  auto opened = assign_open_dirs(ctx.project_fd, ctx.project, parts, ctx.created);
  if (!opened) return oxv::fail("创建冲突隔离目录失败：" + opened.error());
  // A link on the quarantine path would carry the copy out of the project: the assignment stops.
  if (!*opened) return oxv::fail("创建冲突隔离目录失败：" + assign_errno_text(ELOOP));
  const AssignFd dir = std::move(**opened);
  // Keeps the trailing slash, so a candidate name can be appended directly.
  const std::string folder = quarantine.substr(0, quarantine.size() - name.size());

  const AssignEntry at_name = assign_probe(dir.get(), name, digest);
  // An identical file already set aside under this name is used again without a new copy.
  if (at_name == AssignEntry::same_file) return quarantine;
  std::string base = name;
  std::string suffix;
  // The number goes before the last extension: "report.tar.gz" becomes "report.tar_2.gz". A name
  // such as ".env" or "notes." has no extension to split off and takes the number at its end, as
  // in ".env_2".
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
    base = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  std::vector<std::string> candidates;
  if (at_name == AssignEntry::missing) candidates.push_back(name);
  // The original name is tried first if it was free, then the numbers from 2 to 9999, and last a
  // name carrying the current time in milliseconds.
  for (int n = 2; n <= 9999; ++n) candidates.push_back(fmt::format("{}_{}{}", base, n, suffix));
  candidates.push_back(fmt::format("{}_{}{}", base, now_ms(), suffix));
  for (const std::string& candidate : candidates) {
    struct stat st{};
    if (::fstatat(dir.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    const std::string chosen = folder + candidate;
    auto copied = assign_copy_new(dir.get(), candidate, source, ctx.project / chosen, ctx.created);
    if (!copied) return oxv::fail("写入冲突隔离文件失败 (" + chosen + ")：" + copied.error());
    // False means that the name was taken between the check and the exclusive creation, so the
    // next candidate is tried.
    if (*copied) return chosen;
  }
  return oxv::fail("写入冲突隔离文件失败 (" + quarantine + ")：" + assign_errno_text(EEXIST));
}

// Copies one managed file into the project folder, or finds it there, or sets it aside; the relative
// path it ends up under.
oxv::Result<std::string> assign_place_file(AssignContext& ctx, const std::string& relative, const fsys::path& source,
                                           std::vector<RelocatedWorkspaceFile>& relocated) {
  // Taken once from the source, then compared with whatever holds the name in the project folder
  // and in quarantine.
  OXV_TRY(const std::string digest, artifact_file_sha256(source));
  std::vector<std::string> parts = assign_split(relative);
  const std::string name = parts.back();
  parts.pop_back();
  auto opened = assign_open_dirs(ctx.project_fd, ctx.project, parts, ctx.created);
  if (!opened) return oxv::fail("创建目标子目录失败：" + opened.error());
  // No descriptor means that a component of the target path is a link or not a folder. The file is
  // then set aside, just as for a name held by different content.
  if (*opened) {
    const AssignFd dir = std::move(**opened);
    AssignEntry entry = assign_probe(dir.get(), name, digest);
    if (entry == AssignEntry::missing) {
      auto copied = assign_copy_new(dir.get(), name, source, ctx.project / relative, ctx.created);
      if (!copied) return oxv::fail("复制对话文件失败 (" + relative + ")：" + copied.error());
      if (*copied) return relative;
      // The name appeared after the first probe, so its content now decides whether it is used or
      // the source is set aside.
      entry = assign_probe(dir.get(), name, digest);
    }
    if (entry == AssignEntry::same_file) return relative;
  }
  OXV_TRY(std::string aside, assign_set_aside(ctx, relative, source, digest));
  relocated.push_back({relative, aside});
  return aside;
}

// The value must be a string; the lambda in assign_rewrite_display checks that before calling.
std::string assign_remap(const std::string& source_canonical, const std::string& source_stored,
                         const RelocationMap& relocation, const std::string& project_folder, const oxv::Json& value) {
  return remap_workspace_path(source_canonical, source_stored, relocation, project_folder, value.get<std::string>());
}

// Rewrites the paths of one message's display; whether anything changed.
bool assign_rewrite_display(oxv::Json& display, const std::string& source_canonical, const std::string& source_stored,
                            const RelocationMap& relocation, const std::string& project_folder) {
  bool changed = false;
  // `changed` is set only when the text really differs, which lets assign_migrate skip writing
  // messages that mention no moved path.
  auto remap_in_place = [&](oxv::Json& value) {
    if (!value.is_string()) return;
    std::string mapped = assign_remap(source_canonical, source_stored, relocation, project_folder, value);
    if (mapped != value.get_ref<const std::string&>()) {
      value = std::move(mapped);
      changed = true;
    }
  };
  if (auto paths = display.find("paths"); paths != display.end() && paths->is_array()) {
    for (oxv::Json& path : *paths) remap_in_place(path);
  }
  if (auto canvas = display.find("canvas"); canvas != display.end() && canvas->is_object()) {
    if (auto output = canvas->find("output_path"); output != canvas->end()) remap_in_place(*output);
  }
  auto meta = display.find("turn_meta");
  if (meta == display.end() || !meta->is_object()) return changed;
  auto deliverables = meta->find("deliverables");
  if (deliverables == meta->end() || !deliverables->is_array()) return changed;
  for (oxv::Json& item : *deliverables) {
    if (!item.is_object()) continue;
    if (auto abs_path = item.find("abs_path"); abs_path != item.end()) remap_in_place(*abs_path);
    // These members are looked up in the relocation map as workspace-relative names, not remapped
    // as full paths. A file that kept its relative place maps to itself and counts as no change.
    for (const char* key : {"rel_path", "path"}) {
      auto member = item.find(key);
      if (member == item.end() || !member->is_string()) continue;
      auto mapped = relocation.find(member->get<std::string>());
      if (mapped != relocation.end() && mapped->second != member->get_ref<const std::string&>()) {
        *member = mapped->second;
        changed = true;
      }
    }
  }
  return changed;
}

// Steps 11 to 16 of the assignment: everything that is undone when one of them fails.
oxv::Status assign_migrate(AssignContext& ctx, const SessionInfo& source, SessionInfo& fork, const std::string& project_id,
                           const std::string& source_canonical, const std::string& new_workspace,
                           SessionAssignProjectResult& result) {
  std::vector<std::pair<std::string, fsys::path>> files;
  OXV_TRY_VOID(collect_managed_workspace_files(source_canonical, source_canonical, files));
  // Directory iteration has no defined order. Sorting makes the order of copying, and so of the
  // reported relocations, the same for the same set of files.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Counts every collected file, whether it ends up copied, found in place or set aside.
  result.migrated_file_count = files.size();

  RelocationMap relocation;
  for (const auto& [relative, absolute] : files) {
    OXV_TRY(std::string placed, assign_place_file(ctx, relative, absolute, result.relocated_files));
    // Files that kept their relative path are entered too, so the finished map covers the whole
    // collected set. The path rewriting below depends on it being complete.
    relocation.emplace(relative, std::move(placed));
  }

  const std::string source_stored(oxv::text::trim(source.workspace));
  auto remap = [&](const std::string& path) {
    return remap_workspace_path(source_canonical, source_stored, relocation, new_workspace, path);
  };
  fork.project_id = project_id;
  fork.workspace = new_workspace;
  fork.workspace_managed = false;
  fork.workspace_shared_with.clear();  // the project folder holds copies of the files
  // An artifact outside the old workspace comes back from remap unchanged.
  for (std::string& artifact : fork.artifacts) artifact = remap(artifact);
  OXV_TRY_VOID(write_session_record(fork.id, fork));

  if (auto state = read_artifact_state_file(artifact_state_path(fork.id))) {
    const std::string mapped = remap(state->output_path);
    if (mapped != state->output_path) {
      state->output_path = mapped;
      OXV_TRY_VOID(write_record(artifact_state_path(fork.id), *state));
      std::error_code ec;
      const fsys::path copy = artifact_snapshot_state_path(fork.id, state->artifact_revision);
      // The state also has a copy named after its revision, which is rewritten only where one
      // already exists. The revision must be SHA-256 hex before the path built from it is looked
      // up.
      if (is_sha256_hex(state->artifact_revision) && fsys::is_regular_file(copy, ec)) {
        OXV_TRY_VOID(write_record(copy, *state));
      }
    }
  }

  OXV_TRY(std::vector<StoredMessage> messages, office_messages_raw(fork.id));
  for (StoredMessage& message : messages) {
    if (!message.display || !message.display->is_object()) continue;
    if (!assign_rewrite_display(*message.display, source_canonical, source_stored, relocation, new_workspace)) continue;
    OXV_TRY_VOID(write_record(message_dir(fork.id) / (message.id + ".json"), message));
  }

  artifact_store::ArtifactStore artifacts(office_root());
  OXV_TRY_VOID(artifacts.copy_session_records_into(source.project_id, source.id, project_id, fork.id, relocation));
  const fsys::path app_home = office_root().parent_path();
  // Called for its side effect: reading the policy writes a default one for a project that has
  // none. The result is dropped, so a failure here does not undo the migration.
  if (auto policy = store_services().project_policy_get; policy && !app_home.empty()) {
    (void)policy(app_home, project_id);
  }
  return {};
}

}  // namespace

oxv::Json SessionAssignProjectResult::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["session"] = session.to_json_value();
  out["source_session"] = source_session.to_json_value();
  out["migrated_file_count"] = migrated_file_count;
  oxv::Json relocated = oxv::Json::array();
  for (const auto& file : relocated_files) {
    // Names in a managed workspace are bytes; the front end gets them as text.
    relocated.push_back({{"from", oxv::text::to_valid_utf8(file.from)}, {"to", oxv::text::to_valid_utf8(file.to)}});
  }
  out["relocated_files"] = std::move(relocated);
  return out;
}

// Rebuilds a path from plain names joined by single slashes, so that one file has one spelling as
// a key of the relocation map. "docs//a.txt" gives "docs/a.txt", while "../a.txt", "./a.txt",
// "/a.txt" and an empty path give none.
std::optional<std::string> relative_plain_path(const fsys::path& relative) {
  std::string joined;
  for (const fsys::path& part : relative) {
    const std::string text = part.string();
    if (text.empty()) continue;  // a trailing separator
    if (part.has_root_name() || part.has_root_directory() || text == "." || text == "..") return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += text;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::string remap_workspace_path(const std::string& source_canonical, const std::string& source_stored,
                                 const RelocationMap& relocation, const std::string& project_folder,
                                 const std::string& path) {
  const std::string_view trimmed = oxv::text::trim(path);
  if (trimmed.empty()) return path;
  const fsys::path input{std::string(trimmed)};
  auto relative_to = [&](const fsys::path& candidate, const std::string& folder) -> std::optional<std::string> {
    if (folder.empty() || !oxv::fs::is_within(candidate, folder)) return std::nullopt;
    return relative_plain_path(candidate.lexically_relative(folder));
  };
  // Tried against the canonical folder, then against the folder as stored, and last with the
  // path's own links resolved. If the stored folder /w is a link to /data/w, both /w/a.txt and
  // /data/w/a.txt give "a.txt".
  std::optional<std::string> relative = relative_to(input, source_canonical);
  if (!relative) relative = relative_to(input, source_stored);
  if (!relative) {
    if (auto canonical = oxv::fs::canonical(input)) relative = relative_to(*canonical, source_canonical);
  }
  // A path outside the source workspace is returned exactly as it came in, surrounding blanks
  // included.
  if (!relative) return path;
  auto mapped = relocation.find(*relative);
  // A path without a map entry, such as that of a file deleted earlier, keeps its relative place:
  // "docs/a.txt" with project folder /p becomes /p/docs/a.txt.
  return (fsys::path(project_folder) / (mapped != relocation.end() ? mapped->second : *relative)).string();
}

oxv::Status collect_managed_workspace_files(const fsys::path& root, const fsys::path& folder,
                                            std::vector<std::pair<std::string, fsys::path>>& files) {
  std::error_code ec;
  fsys::directory_iterator it(folder, ec);
  if (ec) return oxv::fail("failed to scan managed workspace " + folder.string() + ": " + ec.message());
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) return oxv::fail("failed to read managed workspace entry: " + ec.message());
    const fsys::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    // The test is on the bare name, so these entries are skipped at every depth, whether file or
    // folder, and get no entry in the relocation map.
    if (name == ".DS_Store" || name == "Thumbs.db" || name == ".git" || name == ".oxvantis" ||
        name == kImportQuarantineDir) {
      continue;
    }
    // Links are not followed, so a link matches neither branch below and is left out, as are
    // sockets and FIFOs. This also keeps the recursion from leaving the workspace through a linked
    // folder.
    const fsys::file_status status = entry.symlink_status(ec);
    if (ec) return oxv::fail("failed to inspect managed workspace entry: " + ec.message());
    if (fsys::is_directory(status)) {
      OXV_TRY_VOID(collect_managed_workspace_files(root, entry.path(), files));
    } else if (fsys::is_regular_file(status)) {
      if (!oxv::fs::is_within(entry.path(), root)) return oxv::fail("managed file escaped workspace root");
      if (auto relative = relative_plain_path(entry.path().lexically_relative(root))) {
        files.emplace_back(std::move(*relative), entry.path());
      }
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check; this one reports the error instead of returning a partial list as complete.
  if (ec) return oxv::fail("failed to read managed workspace entry: " + ec.message());
  return {};
}

oxv::Result<SessionAssignProjectResult> office_session_assign_project(std::string_view session_id,
                                                                      std::string_view target_project_id) {
  if (!is_safe_id(session_id)) return oxv::fail("invalid session_id");
  const std::string project_id(oxv::text::trim(target_project_id));
  OXV_TRY_VOID(validate_project_id(project_id));
  const StoreServices services = store_services();
  // A run or process task could still change the files while they are copied. A service that is
  // not registered counts as nothing running.
  if ((services.is_session_running_anywhere && services.is_session_running_anywhere(session_id)) ||
      (services.has_active_process_task_for_session && services.has_active_process_task_for_session(session_id))) {
    return oxv::fail("请等待当前对话执行完成后再移入文件夹");
  }
  OXV_TRY(SessionInfo source, office_session_get(session_id));
  // The session already belongs to this project and works outside managed workspaces, so repeating
  // the request succeeds without making another fork.
  if (source.project_id == project_id && !source.workspace_managed) {
    return SessionAssignProjectResult{source, source, 0, {}};
  }
  const std::string source_stored(oxv::text::trim(source.workspace));
  if (!source.workspace_managed || source_stored.empty() || !is_managed_workspace(source_stored)) {
    return oxv::fail("仅无文件夹的独立对话支持移入项目文件夹");
  }
  OXV_TRY(ProjectInfo project, office_project_get(project_id));
  const std::string project_stored(oxv::text::trim(project.worktree));
  if (project_stored.empty() || is_managed_workspace(project_stored)) {
    return oxv::fail("目标项目文件夹无效或不可作为归并目标");
  }
  auto source_canonical = oxv::fs::canonical(source_stored);
  if (!source_canonical) return oxv::fail("无法访问源对话受管目录：" + source_canonical.error());
  std::error_code ec;
  if (!fsys::is_directory(*source_canonical, ec)) return oxv::fail("源对话受管目录不存在");
  auto project_canonical = oxv::fs::canonical(project_stored);
  if (!project_canonical) return oxv::fail("无法访问目标项目文件夹：" + project_canonical.error());
  if (!fsys::is_directory(*project_canonical, ec)) return oxv::fail("目标项目路径不是有效文件夹");
  // The fork keeps the project's own spelling of its folder while that names a folder, and the
  // canonical path otherwise. The file work itself uses the canonical path.
  const std::string new_workspace =
      fsys::is_directory(project_stored, ec) ? project_stored : project_canonical->string();

  // Settled first, so that the fork is not made from a session with a revert still pending. The
  // commit changes the stored session, so it is read again. A later failure does not bring the
  // staged revert back.
  if (source.revert) {
    OXV_TRY_VOID(office_session_revert_commit(session_id));
    OXV_TRY(source, office_session_get(session_id));
  }
  // Migration edits this fork, so the source's record stays as it is until the files and paths
  // have been dealt with.
  OXV_TRY(SessionInfo fork, office_session_fork_with_boundary(session_id, std::nullopt, "through", source.title));

  SessionAssignProjectResult result;
  AssignContext ctx;
  ctx.session_id = std::string(session_id);
  ctx.project = *project_canonical;
  // The links in this path are already resolved, so O_NOFOLLOW only refuses a link that has since
  // replaced the folder itself.
  ctx.project_fd = AssignFd(::open(project_canonical->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  oxv::Status migrated;
  if (ctx.project_fd.get() < 0) {
    migrated = oxv::fail("无法访问目标项目文件夹：" + assign_errno_text(errno));
  } else {
    migrated = assign_migrate(ctx, source, fork, project.id, source_canonical->string(), new_workspace, result);
  }
  if (!migrated) {
    // Undo runs while the list of created entries is still at hand, then the fork goes with its
    // stored data. The caller gets the migration's error, as the result of the deletion is
    // dropped.
    ctx.created.undo();
    (void)office_session_delete(fork.id);
    return oxv::fail(migrated.error());
  }

  {
    auto stripe = session_lock(session_id);
    // Read again under the stripe instead of reusing `source`, so changes made to the session
    // during the copying are kept; only the two assignment fields are set.
    OXV_TRY(SessionInfo marked, office_session_get(session_id));
    marked.assigned_to_project_id = project_id;
    marked.assigned_to_session_id = fork.id;
    OXV_TRY_VOID(write_session_record(session_id, marked));
    result.source_session = std::move(marked);
  }
  // The assignment is already complete, so failing to store the project's new update time is
  // ignored.
  project.time.updated = now_ms();
  (void)write_record(project_path(project.id), project);
  // Read back so that the result shows the fork as stored, with workspace_managed recomputed.
  OXV_TRY(result.session, office_session_get(fork.id));
  return result;
}

}  // namespace office_store
