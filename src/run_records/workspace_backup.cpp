/*
 * Records what files held before a tool changes them: the bytes go into a blob store keyed by
 * SHA-256, and one JSON line per file goes into the session's journal. A recording call screens
 * the session id, builds the fields shared by the whole call, stores the blob and only then
 * appends the entry. The public recording calls drop their errors, so a failed record does not
 * reach the tool. For moves and renames, the set returned by the call made before the change must
 * be handed to the call made after it, which uses it to tell replaced files from created ones. A
 * later pass adds the state in which each file was left. One mutex covers the journal's reads,
 * appends and replacements, another the commit of blobs.
 */
#include "run_records/workspace_backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "common/beneath.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_store/session.h"
#include "office_store/store.h"
#include "path_guard/fs_manage_guard.h"

namespace run_records::workspace_backup {

namespace {

// Two calls of this process saving the same content would share the blob's temporary name.
std::mutex& backup_blob_mutex() {
  // Allocated once and never freed, so the mutex is still usable while other static objects are
  // destroyed at exit.
  static auto* const mutex = new std::mutex();
  return *mutex;
}

std::atomic<uint64_t>& backup_entry_counter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

std::string backup_os_error(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

// The trimmed id when it may name a journal.
std::optional<std::string> backup_session(const std::optional<std::string>& session_id) {
  if (!session_id) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(*session_id);
  // An id that fails here switches recording off for the call: the public recorders return before
  // they look at any file.
  if (trimmed.empty() || !office_store::is_safe_id(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

// The counter keeps ids apart within one millisecond: two entries made at 1700 can be bkp_1700_4
// and bkp_1700_5. It starts again from zero with each process, so the time is what separates ids
// across restarts. record_run_results relies on ids being distinct when it merges states.
std::string new_entry_id() {
  return fmt::format("bkp_{}_{}", oxv::clock::now_ms(), backup_entry_counter().fetch_add(1));
}

// A session that cannot be loaded counts as zero messages. Its entries then match the "at or after
// n" tests below only for n = 0.
uint32_t session_message_count(const std::string& session_id) {
  auto session = office_store::office_session_get(session_id);
  return session ? session->message_count : 0;
}

// What all entries of one tool call share. It is filled once per call, so every file of a folder
// move carries the same message count.
struct BackupCall {
  std::string session_id;
  std::string run_id;
  uint32_t message_count = 0;
  std::string tool_name;
};

// As returned, the entry says that the path did not exist, which is what callers append for a
// missing or newly created file. A caller that found a file must set existed_before, and then
// either the blob digest or the skipped reason together with the size.
BackupEntry backup_entry(const BackupCall& call, const std::filesystem::path& path) {
  BackupEntry entry;
  entry.entry_id = new_entry_id();
  entry.session_id = call.session_id;
  entry.run_id = call.run_id;
  entry.message_count_before = call.message_count;
  entry.timestamp_ms = oxv::clock::now_ms();
  entry.tool_name = call.tool_name;
  // JSON text must be valid UTF-8, while a POSIX file name may hold almost any bytes.
  entry.target_path = oxv::text::to_valid_utf8(path.native());
  return entry;
}

// Adds one line to the session's journal. A session without a journal path is a success with
// nothing written.
oxv::Status append_entry(const BackupEntry& entry) {
  const auto journal = office_store::backup_journal::session_journal_path(entry.session_id);
  if (!journal) return {};
  std::error_code ec;
  std::filesystem::create_directories(journal->parent_path(), ec);
  if (ec) return oxv::fail("create journal dir failed: " + ec.message());
  std::string line = oxv::json::compact(oxv::encode(entry));
  line.push_back('\n');
  // Without this lock an append could fall between the reading and the replacing of the journal in
  // record_run_results, and the rename there would drop the new line.
  std::lock_guard<std::mutex> guard(office_store::backup_journal::backup_journal_mutex());
  std::ofstream out(*journal, std::ios::binary | std::ios::app);
  if (!out) return oxv::fail("open backup journal failed: " + backup_os_error(errno));
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Closing flushes the stream's buffer, so a full disk may show only now; the stream is tested
  // after the close for that reason.
  out.close();
  if (!out) return oxv::fail("append backup journal failed: " + backup_os_error(errno));
  return {};
}

// Equal bytes have the same digest and so share one blob: saving unchanged content again returns
// at the first check without writing.
oxv::Status store_blob(const std::string& digest, std::string_view bytes) {
  const std::filesystem::path blob = blob_path(digest);
  std::error_code ec;
  // The link itself is examined, so a symbolic link at the blob's name does not pass for a stored
  // blob.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(blob, ec))) return {};
  std::filesystem::create_directories(blob.parent_path(), ec);
  if (ec) return oxv::fail("create cas dir failed: " + ec.message());
  std::filesystem::path temporary = blob;
  // The process id keeps two processes that save the same content out of each other's temporary
  // file: digest ab12 in process 42 gives ab12.tmp.42. It sits in the blob's own folder, so the
  // rename stays within one file system.
  temporary.replace_extension(fmt::format("tmp.{}", ::getpid()));
  std::lock_guard<std::mutex> guard(backup_blob_mutex());
  // Another thread may have stored the same content while this one waited for the lock.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(blob, ec))) return {};
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (out) out.close();
    if (!out) {
      // Taken before the removal, which may change errno.
      const std::string cause = backup_os_error(errno);
      std::filesystem::remove(temporary, ec);
      return oxv::fail("write cas blob failed: " + cause);
    }
  }
  // The blob appears under its final name only once it is completely written, which is why the
  // checks above may treat an existing file as a finished one.
  std::filesystem::rename(temporary, blob, ec);
  if (ec) {
    const std::string cause = ec.message();
    std::filesystem::remove(temporary, ec);
    return oxv::fail("commit cas blob failed: " + cause);
  }
  return {};
}

// The file's bytes, read only when the file opened is the one `info` describes: a name swapped for a
// link (or anything else) since it was inspected is never followed out of the checked path.
std::expected<std::string, oxv::fs::ReadError> read_inspected_file(const std::filesystem::path& path,
                                                                   const struct stat& info) {
  auto opened = oxv::fs::open_regular_file(path, /*no_follow=*/true);
  if (!opened) return std::unexpected(std::move(opened).error());
  const int fd = *opened;
  struct stat now {};
  // Device and inode together identify a file. One renamed over the path since the lstat has
  // another inode and is refused, while the same file edited in place still passes.
  if (::fstat(fd, &now) != 0 || now.st_dev != info.st_dev || now.st_ino != info.st_ino) {
    ::close(fd);
    return std::unexpected(oxv::fs::ReadError{oxv::fs::ReadErrorKind::io, "changed since it was inspected"});
  }
  // The limit is applied again while reading, because the file may have grown since its size was
  // taken.
  auto bytes = oxv::fs::read_open_file(fd, kMaxBackupBytes);
  ::close(fd);
  return bytes;
}

// The state of one file before a change; errors are the recorder's to drop. Callers pass paths that
// have passed the calling tool's path guard.
oxv::Status record_pre_change(const BackupCall& call, const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Only ENOENT shows that there was no file. Any other failure, such as a folder that may not
    // be searched, records nothing, since an entry would claim that the file was absent.
    if (errno == ENOENT) return append_entry(backup_entry(call, path));
    return {};
  }
  // Folders, links and devices get no entry; the journal holds the contents of regular files only.
  if (!S_ISREG(info.st_mode)) return {};
  const auto size = static_cast<uint64_t>(info.st_size);
  BackupEntry entry = backup_entry(call, path);
  entry.existed_before = true;
  // A file exactly at the limit is still saved. A larger one is never read: its entry has a size
  // and a reason but no digest.
  if (size > kMaxBackupBytes) {
    entry.size_bytes = size;
    entry.skipped_reason = std::string(kSkippedTooLarge);
    return append_entry(entry);
  }
  auto bytes = read_inspected_file(path, info);
  if (!bytes) {
    // The file grew past the limit since it was measured.
    if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large) {
      // Reading stopped at the limit, so the true size is unknown; one byte over is the least it
      // can be.
      entry.size_bytes = kMaxBackupBytes + 1;
      entry.skipped_reason = std::string(kSkippedTooLarge);
      return append_entry(entry);
    }
    return oxv::fail("read target failed: " + bytes.error().cause);
  }
  const std::string digest = oxv::crypto::sha256_hex(*bytes);
  // A failure here returns before the append, so no entry names a blob that was not stored. If the
  // append fails instead, all that remains is a blob no new entry refers to.
  OXV_TRY_VOID(store_blob(digest, *bytes));
  entry.blob_sha256 = digest;
  entry.size_bytes = bytes->size();
  return append_entry(entry);
}

// The pointer refers into `args` and is valid only while that value lives unchanged. Null stands
// for a missing key, a value that is not a string, or arguments that are not an object.
const std::string* backup_text(const oxv::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(std::string(key));
  if (found == args.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// Regular files at or below `path` in sorted path order, links never followed, until `out` holds 16.
void collect_regular_files(const std::filesystem::path& path, std::vector<std::filesystem::path>& out) {
  // `out` is shared by the whole recursion, so the limit counts files over the entire tree and not
  // per folder.
  if (out.size() >= kMaxFilesPerPath) return;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (S_ISREG(info.st_mode)) {
    out.push_back(path);
    return;
  }
  if (!S_ISDIR(info.st_mode)) return;
  std::vector<std::filesystem::path> children;
  std::error_code ec;
  // The error-code forms are used so that a folder that vanishes or cannot be read ends the
  // listing instead of throwing.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    children.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes it repeatable which files fall within the limit.
  // Of twenty files a00 to a19 in one folder, a00 to a15 are taken.
  std::sort(children.begin(), children.end());
  for (const auto& child : children) {
    if (out.size() >= kMaxFilesPerPath) return;
    collect_regular_files(child, out);
  }
}

// A path argument as the file-management tools resolve it, with their guard: a path the tool would
// refuse (outside the workspace, through a link, the workspace root) is never read or recorded.
std::optional<std::filesystem::path> backup_resolve(const std::filesystem::path& workspace, const oxv::Json& args,
                                                    std::string_view key) {
  const std::string* raw = backup_text(args, key);
  if (raw == nullptr) return std::nullopt;
  auto resolved = path_guard::guard_workspace_path(workspace, *raw, false);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

// The file fs_rename would replace, checked as fs_rename checks it: a new name that is not one plain
// file name ("../x", "/etc/passwd") names nothing.
std::optional<std::filesystem::path> backup_rename_destination(const std::filesystem::path& workspace,
                                                               const std::filesystem::path& source,
                                                               const oxv::Json& args) {
  const std::string* name = backup_text(args, "new_name");
  if (name == nullptr || !path_guard::check_new_name(*name)) return std::nullopt;
  auto destination = path_guard::rename_destination(workspace, source, *name);
  if (!destination) return std::nullopt;
  return std::move(*destination);
}

// The workspace held open for the journal's reads of a file-management call: every file saved is found
// and read relative to it, so a folder swapped for a link meanwhile is never followed out of the workspace
// and no outside file's bytes land in the blob store.
struct BackupRoot {
  oxv::fs::BeneathDir dir;
  std::filesystem::path canonical;

  std::optional<std::filesystem::path> below(const std::filesystem::path& path) const {
    return oxv::fs::relative_below(path, canonical);
  }
};

// None when the workspace cannot be resolved or opened, in which case the caller records nothing.
// The canonical path is the one opened, so joining `canonical` with a relative path names the same
// file that `dir` reaches.
std::optional<BackupRoot> backup_root(const std::filesystem::path& workspace) {
  auto canonical = oxv::fs::canonical(workspace);
  if (!canonical) return std::nullopt;
  auto dir = oxv::fs::BeneathDir::open(*canonical);
  if (!dir) return std::nullopt;
  return BackupRoot{std::move(*dir), std::move(*canonical)};
}

// Regular files at or below `relative` in sorted path order, links never followed, until `out` holds 16.
void collect_regular_files_below(const BackupRoot& root, const std::filesystem::path& relative,
                                 std::vector<std::filesystem::path>& out) {
  if (out.size() >= kMaxFilesPerPath) return;
  // A name that vanished or cannot be examined is passed over, and the walk goes on with its
  // siblings.
  auto info = root.dir.stat(relative);
  if (!info) return;
  if (S_ISREG(info->st_mode)) {
    out.push_back(relative);
    return;
  }
  if (!S_ISDIR(info->st_mode)) return;
  auto folder = root.dir.open_dir(relative);
  if (!folder) return;
  // closedir also closes the descriptor given to fdopendir, while `folder` still owns its own. The
  // duplicate gives each of them one to close.
  const int listing = ::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0);
  DIR* stream = listing < 0 ? nullptr : ::fdopendir(listing);
  if (stream == nullptr) {
    // When fdopendir fails it does not take over the descriptor, so it has to be closed here.
    if (listing >= 0) ::close(listing);
    return;
  }
  std::vector<std::filesystem::path> children;
  while (const dirent* item = ::readdir(stream)) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    // The name belongs to the stream and may be overwritten by the next readdir; the joined path
    // holds its own copy.
    children.push_back(relative / name);
  }
  ::closedir(stream);
  std::sort(children.begin(), children.end());
  for (const auto& child : children) {
    if (out.size() >= kMaxFilesPerPath) return;
    collect_regular_files_below(root, child, out);
  }
}

// record_pre_change of the file at `relative`, read through the held workspace.
oxv::Status record_pre_change_below(const BackupCall& call, const BackupRoot& root,
                                    const std::filesystem::path& relative) {
  // Reading goes by the relative path, but the journal stores the absolute one, as the other
  // recorders do.
  const std::filesystem::path path = root.canonical / relative;
  auto info = root.dir.stat(relative);
  if (!info) {
    if (info.error().not_found()) return append_entry(backup_entry(call, path));
    return {};
  }
  if (!S_ISREG(info->st_mode)) return {};
  BackupEntry entry = backup_entry(call, path);
  entry.existed_before = true;
  // The size limit is left to this read, so there is no separate size test beforehand as in
  // record_pre_change.
  auto bytes = root.dir.read_file(relative, kMaxBackupBytes);
  if (!bytes) {
    if (bytes.error().code == EFBIG) {
      // The size measured earlier may be from before the file grew. With a limit L, a measured L -
      // 10 is recorded as L + 1, while a measured L + 500 is kept, so a skipped entry always shows
      // a size over the limit.
      entry.size_bytes = std::max<uint64_t>(static_cast<uint64_t>(info->st_size), kMaxBackupBytes + 1);
      entry.skipped_reason = std::string(kSkippedTooLarge);
      return append_entry(entry);
    }
    return oxv::fail("read target failed: " + bytes.error().cause());
  }
  const std::string digest = oxv::crypto::sha256_hex(*bytes);
  OXV_TRY_VOID(store_blob(digest, *bytes));
  entry.blob_sha256 = digest;
  entry.size_bytes = bytes->size();
  return append_entry(entry);
}

BackupCall backup_call(std::string session_id, std::string_view run_id, std::string_view tool_name) {
  BackupCall call;
  // Must come before the id is moved into the call, which leaves the parameter with unspecified
  // contents.
  call.message_count = session_message_count(session_id);
  call.session_id = std::move(session_id);
  call.run_id = std::string(oxv::text::trim(run_id));
  call.tool_name = std::string(tool_name);
  return call;
}

}  // namespace

// The mapping between an entry and its journal line, used for both encoding and decoding. A line
// that lacks a required key does not decode and is skipped by parse_journal, so a field added
// later has to be optional for journals already on disk to stay readable.
const oxv::Record<BackupEntry>& record_fields(oxv::Of<BackupEntry>) {
  using E = BackupEntry;
  static const oxv::Record<E> record(
      "BackupEntry", {}, oxv::required("entry_id", &E::entry_id), oxv::required("session_id", &E::session_id),
      oxv::required("run_id", &E::run_id), oxv::required("message_count_before", &E::message_count_before),
      oxv::required("timestamp_ms", &E::timestamp_ms), oxv::required("tool_name", &E::tool_name),
      oxv::required("target_path", &E::target_path), oxv::required("existed_before", &E::existed_before),
      oxv::optional("blob_sha256", &E::blob_sha256).omit_when_absent(), oxv::required("size_bytes", &E::size_bytes),
      oxv::optional("skipped_reason", &E::skipped_reason).omit_when_absent(),
      oxv::optional("left_sha256", &E::left_sha256).omit_when_absent(),
      oxv::optional("left_missing", &E::left_missing).omit_when_absent());
  return record;
}

// Reads the file from disk, so it has to run before the tool writes.
void record_pre_write_snapshot(const std::optional<std::string>& session_id, std::string_view run_id,
                               std::string_view tool_name, const std::filesystem::path& target) {
  auto session = backup_session(session_id);
  if (!session) return;
  (void)record_pre_change(backup_call(std::move(*session), run_id, tool_name), target);
}

// For a caller that already holds the earlier content; the file itself is not read. A null `bytes`
// means that there was no file, while an empty string means that an empty file existed, and the
// two are recorded differently.
void record_pre_write_content(const std::optional<std::string>& session_id, std::string_view run_id,
                              std::string_view tool_name, const std::filesystem::path& target,
                              const std::string* bytes) {
  auto session = backup_session(session_id);
  if (!session) return;
  const BackupCall call = backup_call(std::move(*session), run_id, tool_name);
  BackupEntry entry = backup_entry(call, target);
  if (bytes == nullptr) {
    (void)append_entry(entry);
    return;
  }
  entry.existed_before = true;
  if (bytes->size() > kMaxBackupBytes) {
    entry.size_bytes = bytes->size();
    entry.skipped_reason = std::string(kSkippedTooLarge);
    (void)append_entry(entry);
    return;
  }
  const std::string digest = oxv::crypto::sha256_hex(*bytes);
  // With no stored blob there is no entry: its digest would promise content that cannot be
  // fetched.
  if (!store_blob(digest, *bytes)) return;
  entry.blob_sha256 = digest;
  entry.size_bytes = bytes->size();
  (void)append_entry(entry);
}

// The entry says that nothing was at `path` before, so this is only for files the tool created.
// For a replaced file it would record an absence that never was.
void record_created_file_post(const std::optional<std::string>& session_id, std::string_view run_id,
                              std::string_view tool_name, const std::filesystem::path& path) {
  auto session = backup_session(session_id);
  if (!session) return;
  (void)append_entry(backup_entry(backup_call(std::move(*session), run_id, tool_name), path));
}

// The returned set holds at most one path, the destination, when a regular file stood there before
// the call. An empty set also covers the cases where nothing was recorded.
PathSet record_pre_fs_manage(const std::optional<std::string>& session_id, std::string_view run_id,
                             const std::filesystem::path& workspace, std::string_view tool_name,
                             const oxv::Json& args) {
  PathSet existed;
  auto session = backup_session(session_id);
  if (!session) return existed;
  if (args.is_object()) {
    // Only a boolean true counts as a dry run; the string "true" is treated as a real call and
    // recorded.
    const auto dry_run = args.find("dry_run");
    if (dry_run != args.end() && dry_run->is_boolean() && dry_run->get<bool>()) return existed;
  }
  std::string_view source_key;
  if (tool_name == "fs_move") {
    source_key = "source";
  } else if (tool_name == "fs_rename" || tool_name == "fs_trash" || tool_name == "fs_delete") {
    source_key = "path";
  } else {
    // Any other tool name records nothing here.
    return existed;
  }
  // Every path argument passes the tool's own guard before anything is read: a call the guard refuses
  // fails without touching a file, so it records nothing at all.
  const auto source = backup_resolve(workspace, args, source_key);
  if (!source) return existed;
  std::optional<std::filesystem::path> destination;
  if (tool_name == "fs_move") {
    destination = backup_resolve(workspace, args, "destination");
    if (!destination) return existed;
  } else if (tool_name == "fs_rename") {
    destination = backup_rename_destination(workspace, *source, args);
    if (!destination) return existed;
  }

  const auto root = backup_root(workspace);
  if (!root) return existed;
  const auto source_relative = root->below(*source);
  if (!source_relative) return existed;
  const BackupCall call = backup_call(std::move(*session), run_id, tool_name);
  std::vector<std::filesystem::path> files;
  // A source folder contributes its first 16 files. The destination is recorded separately and
  // does not count towards that limit.
  collect_regular_files_below(*root, *source_relative, files);
  for (const auto& file : files) (void)record_pre_change_below(call, *root, file);
  if (destination) {
    const auto destination_relative = root->below(*destination);
    if (!destination_relative) return existed;
    auto info = root->dir.stat(*destination_relative);
    if (info && S_ISREG(info->st_mode)) {
      (void)record_pre_change_below(call, *root, *destination_relative);
      // Added even if saving the bytes failed: what counts is that a file was there, since
      // otherwise the later call would record the replaced file as a created one.
      existed.insert(*destination);
    }
  }
  return existed;
}

// Runs after the change and gives the files now at the destination entries that say they did not
// exist before. Moving a folder with a.txt and b.txt to out adds entries for out/a.txt and
// out/b.txt, within the same limit of 16 files.
void record_post_fs_move_or_rename(const std::optional<std::string>& session_id, std::string_view run_id,
                                   const std::filesystem::path& workspace, std::string_view tool_name,
                                   const oxv::Json& result, const PathSet& existed) {
  auto session = backup_session(session_id);
  if (!session || !result.is_object()) return;
  const auto status = result.find("status");
  if (status == result.end() || !status->is_string()) return;
  const std::string& word = status->get_ref<const std::string&>();
  // Only these two words lead to entries; any other status, or none, leaves the journal as it is.
  if (word != "moved" && word != "renamed") return;
  // The destination comes from the tool's result and not from its arguments, and passes the path
  // guard again before anything is listed.
  const auto destination = backup_resolve(workspace, result, "destination");
  if (!destination) return;
  std::vector<std::filesystem::path> files;
  collect_regular_files(*destination, files);
  const BackupCall call = backup_call(std::move(*session), run_id, tool_name);
  for (const auto& file : files) {
    // The entry made before the change already describes this path's earlier file, and a second
    // one claiming absence would contradict it.
    if (existed.contains(file)) continue;
    (void)append_entry(backup_entry(call, file));
  }
}

// With counts 2, 5 and 5 the answer is true for n = 5 and false for n = 6.
bool has_entries_at_or_after(std::string_view session_id, uint32_t n) {
  const auto entries = read_session_journal(session_id);
  return std::any_of(entries.begin(), entries.end(),
                     [n](const BackupEntry& entry) { return entry.message_count_before >= n; });
}

// Keeps the entries below n: with counts 2, 5 and 5 and n = 5, only the first remains. When none
// remain, the journal file itself is removed. Blobs are not touched.
oxv::Status prune_session_journal_at_or_after(std::string_view session_id, uint32_t n) {
  if (!office_store::backup_journal::session_journal_path(session_id)) return {};
  auto entries = read_session_journal(session_id);
  std::erase_if(entries, [n](const BackupEntry& entry) { return entry.message_count_before >= n; });
  return write_session_journal(session_id, entries);
}

std::filesystem::path blobs_dir() { return office_store::office_root() / "backups" / "blobs"; }

std::filesystem::path blob_path(std::string_view sha256_hex) {
  // The first two digits of the digest choose the folder: ab12 is stored as ab/ab12.blob.
  const std::string shard = sha256_hex.size() >= 2 ? std::string(sha256_hex.substr(0, 2)) : std::string("00");
  return blobs_dir() / shard / (std::string(sha256_hex) + ".blob");
}

namespace {

// Lines that are blank, are not JSON or do not decode are skipped one by one, so a damaged line
// does not hide the entries after it. The result keeps the order of the file, which is the order
// of appending.
std::vector<BackupEntry> parse_journal(const std::string& text) {
  std::vector<BackupEntry> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; `start` then passes the end and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (oxv::text::trim(line).empty()) continue;
    auto parsed = oxv::json::parse(line);
    if (!parsed) continue;
    auto entry = oxv::decode<BackupEntry>(*parsed);
    if (entry) entries.push_back(std::move(*entry));
  }
  return entries;
}

// The journal's entries; the caller holds the journal lock.
std::vector<BackupEntry> read_journal_locked(const std::filesystem::path& journal) {
  auto bytes = oxv::fs::read_regular_file(journal);
  if (!bytes) return {};
  return parse_journal(*bytes);
}

// Replaces the journal; the caller holds the journal lock.
oxv::Status write_journal_locked(const std::filesystem::path& journal, const std::vector<BackupEntry>& entries) {
  std::error_code ec;
  // An empty journal is represented by no file. Removing one that is already gone is not an error,
  // so clearing twice succeeds.
  if (entries.empty()) {
    std::filesystem::remove(journal, ec);
    if (ec) return oxv::fail("remove empty backup journal failed: " + ec.message());
    return {};
  }
  std::filesystem::create_directories(journal.parent_path(), ec);
  if (ec) return oxv::fail("create journal dir failed: " + ec.message());
  std::string text;
  for (const auto& entry : entries) {
    text.append(oxv::json::compact(oxv::encode(entry)));
    text.push_back('\n');
  }
  std::filesystem::path temporary = journal;
  // The name is the same for every rewrite, so it depends on the journal lock to keep two writers
  // in this process from sharing it.
  temporary.replace_extension("jsonl.tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (out) out.close();
    if (!out) {
      const std::string cause = backup_os_error(errno);
      std::filesystem::remove(temporary, ec);
      return oxv::fail("write journal tmp failed: " + cause);
    }
  }
  // The old journal stays whole until this rename, so a failure while writing loses none of its
  // entries.
  std::filesystem::rename(temporary, journal, ec);
  if (ec) {
    const std::string cause = ec.message();
    std::filesystem::remove(temporary, ec);
    return oxv::fail("rename journal tmp failed: " + cause);
  }
  return {};
}

// What is at `path` now, not following a link: a regular file's digest, or that nothing is there;
// none for anything else or a file that cannot be read.
std::optional<BackupEntry> left_state_of(const std::string& path) {
  // The entry serves only to carry the two left_ fields; the caller copies nothing else from it.
  BackupEntry state;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Only a missing file counts as gone. On any other error the state is unknown and is not
    // recorded.
    if (errno != ENOENT) return std::nullopt;
    state.left_missing = true;
    return state;
  }
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  oxv::crypto::FileHashOptions options;
  options.no_follow = true;  // a link swapped in since the look is not followed
  auto digest = oxv::crypto::sha256_regular_file_hex(path, options);
  if (!digest) return std::nullopt;
  state.left_sha256 = std::move(*digest);
  return state;
}

}  // namespace

// Takes the journal mutex, which is not recursive: code that already holds it must call
// read_journal_locked instead.
std::vector<BackupEntry> read_session_journal(std::string_view session_id) {
  const auto journal = office_store::backup_journal::session_journal_path(session_id);
  if (!journal) return {};
  std::lock_guard<std::mutex> guard(office_store::backup_journal::backup_journal_mutex());
  return read_journal_locked(*journal);
}

// Replaces the whole journal with `entries`; an empty list deletes the file. The caller must not
// hold the journal mutex.
oxv::Status write_session_journal(std::string_view session_id, const std::vector<BackupEntry>& entries) {
  const auto journal = office_store::backup_journal::session_journal_path(session_id);
  if (!journal) return {};
  std::lock_guard<std::mutex> guard(office_store::backup_journal::backup_journal_mutex());
  return write_journal_locked(*journal, entries);
}

// Works in three steps: choose the entries under the lock, hash the files without it, then lock
// again and merge. For entries e1 and e2 of path A and e3 of path B, the states go to e2 and e3;
// e1 gets none, because what A holds now is the result of the later change.
void record_run_results(const std::optional<std::string>& session_id, uint64_t since_ms) {
  auto session = backup_session(session_id);
  if (!session) return;
  const auto journal = office_store::backup_journal::session_journal_path(*session);
  if (!journal) return;
  // The newest entry of each path the run made, by entry id; the files are hashed outside the lock.
  std::map<std::string, std::string> newest;
  {
    std::lock_guard<std::mutex> guard(office_store::backup_journal::backup_journal_mutex());
    for (const BackupEntry& entry : read_journal_locked(*journal)) {
      // `since_ms` itself is included. Entries that already have a state are passed over, so a
      // later pass does not overwrite what an earlier one found.
      if (entry.timestamp_ms < since_ms || entry.left_sha256 || entry.left_missing) continue;
      // Entries come in the order they were appended, so the last assignment for a path is its
      // newest entry.
      newest[entry.target_path] = entry.entry_id;
    }
  }
  if (newest.empty()) return;
  std::map<std::string, BackupEntry> states;
  for (const auto& [path, entry_id] : newest) {
    // A path that is now a folder or a link, or cannot be read, gets no state, and its entry stays
    // without one.
    if (auto state = left_state_of(path)) states.emplace(entry_id, std::move(*state));
  }
  if (states.empty()) return;
  std::lock_guard<std::mutex> guard(office_store::backup_journal::backup_journal_mutex());
  // The journal may have changed while the files were hashed, so it is read afresh. Matching by id
  // and not by position keeps entries added meanwhile and does not bring back removed ones.
  std::vector<BackupEntry> entries = read_journal_locked(*journal);
  for (BackupEntry& entry : entries) {
    auto state = states.find(entry.entry_id);
    if (state == states.end()) continue;
    entry.left_sha256 = state->second.left_sha256;
    entry.left_missing = state->second.left_missing;
  }
  (void)write_journal_locked(*journal, entries);
}

}  // namespace run_records::workspace_backup
