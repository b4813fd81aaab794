/*
 * Hashes files and folders, packs workspace content into a ZIP and unpacks a ZIP into a workspace
 * folder. Each tool's execute builds an FsOpContext and calls its run function, which decodes
 * arguments, checks limits and paths, does the work and builds the JSON result. Archiving scans
 * the source, writes a temporary file, commits it and then registers it if there is a session.
 * Unarchiving first plans against the disk without writing, then creates entries relative to open
 * folders. A dry run stops before the first write, and entries skipped late join the same plan so
 * that the counts agree.
 */
#include "agent/tools/fs_manage_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <system_error>

#include "agent/tools/fs_manage_digest.h"
#include "agent/tools/fs_manage_params.h"
#include "agent/tools/fs_manage_transfer.h"
#include "agent/tools/fs_manage_zip.h"
#include "agent/tools/fs_text.h"
#include "agent/tools/tool_args.h"
#include "agent_records/service_registry.h"
#include "common/text.h"
#include "common/zip.h"
#include "office_store/session.h"
#include "path_guard/fs_manage_guard.h"
#include "path_guard/tool_paths.h"

namespace agent::tools::artifact {

// A caller without a registry gets the shared store. With a registry the service has to be found
// in it: a failed lookup is an error and not a fallback, so an incomplete registry shows up at
// once instead of sending records to another store.
oxv::Result<std::shared_ptr<artifact_store::ArtifactStore>> artifacts_service(
    const std::shared_ptr<agent_records::ServiceRegistry>& services) {
  if (!services) return artifact_store::shared_store();
  if (auto store = services->resolve<artifact_store::ArtifactStore>("service.artifacts")) return store;
  return oxv::fail("service service.artifacts unavailable; the desktop host must compose the kernel");
}

}  // namespace agent::tools::artifact

namespace agent::tools::fs_manage {

namespace {

namespace stdfs = std::filesystem;
using agent_records::tool::tool_error;
using agent_records::tool::ToolResult;

// Best-effort cleanup for an error path: it reports nothing, so the caller's own error stays the
// one returned. A path outside root, or root itself (an empty relative path), is left alone.
void arch_remove_if_present(const oxv::fs::BeneathDir& root, const stdfs::path& path) {
  auto relative = oxv::fs::relative_below(path, root.path());
  if (!relative || relative->empty()) return;
  if (auto exists = root.exists(*relative); exists && *exists) (void)remove_below(root, path);
}

// ---- fs_archive ----------------------------------------------------------------------------------------

ToolResult<std::optional<std::string>> arch_register(const FsOpContext& context, const stdfs::path& committed) {
  // Without a session there is nothing to attach the record to. The empty optional is a success,
  // and run_fs_archive turns it into a null artifact_id.
  if (!context.session_id) return std::optional<std::string>();
  auto session = office_store::office_session_get(*context.session_id);
  if (!session) return tool_error("读取产物会话失败：" + session.error());
  auto store = artifact::artifacts_service(context.services);
  if (!store) return tool_error(store.error());
  artifact_store::ArtifactRegistration registration;
  registration.project_id = session->project_id;
  registration.session_id = *context.session_id;
  registration.run_id = context.run_id;
  registration.tool_id = "fs_archive";
  registration.provider_module_id = std::string(tool::kCoreDesktopProvider);
  registration.media_type = "application/zip";
  // The record carries the display path of the committed file, so the caller must pass the name
  // the commit settled on, which can differ from the one first chosen.
  registration.location = {artifact_store::LocationKind::project_relative, path_guard::display_path(context.workspace, committed)};
  registration.quarantine_status = artifact_store::QuarantineStatus::not_required;
  registration.provenance_status = artifact_store::ProvenanceStatus::verified;
  registration.provenance_summary = "Created from workspace content by fs_archive";
  auto record = (*store)->register_artifact(registration);
  if (!record) return tool_error("登记标准产物失败：" + record.error());
  return std::optional<std::string>(record->artifact_id);
}

// ---- fs_unarchive --------------------------------------------------------------------------------------

struct UnarchivePlan {
  // Holds ExtractEntry::index values, not positions in scan.entries. Being a set, it counts an
  // entry once however often it is inserted, and entries_skipped is simply its size.
  std::set<std::size_t> skipped;
};

// The canonical workspace root, resolved on first use and then kept for the call: every entry's paths
// are checked against it, and resolving it again per check cost more than the checks themselves.
class UnarchRoot {
 public:
  // Keeps a reference to the workspace path, which must therefore outlive this object.
  explicit UnarchRoot(const stdfs::path& workspace) : workspace_(workspace) {}
  ToolResult<void> check(const stdfs::path& resolved) {
    // canonical_ is filled only when resolving succeeds; a failure returns from here with it still
    // empty.
    if (!canonical_) {
      OXV_TRY(auto root, path_guard::canonical_workspace_root(workspace_));
      canonical_ = std::move(root);
    }
    return path_guard::check_resolved_path_below(*canonical_, resolved);
  }

 private:
  const stdfs::path& workspace_;
  std::optional<stdfs::path> canonical_;
};

// Decides which entries to leave out and whether extraction may start at all. Entries are taken in
// scan order, and the first refusal ends the plan with an error. Under the skip policy a collision
// marks the entry instead, but for an entry that gets that far a link, a reserved name or the
// archive's own path is an error whatever the policy. An unmarked entry will be created, merged
// into an existing folder or, with overwrite, put in place of a file.
ToolResult<UnarchivePlan> unarch_plan(const ZipScan& scan, const stdfs::path& workspace, const stdfs::path& archive,
                                      const stdfs::path& destination, ExtractCollisionPolicy policy) {
  UnarchivePlan plan;
  UnarchRoot root(workspace);
  std::vector<stdfs::path> skip_list;
  // The walk from a folder up to the destination gives the same answer for every entry below it (the
  // plan writes nothing): remembered per folder, as the bad parent found on the way or none.
  std::unordered_map<std::string, std::optional<stdfs::path>> walked;
  // Folders found missing: nothing below them needs looking at.
  std::unordered_set<std::string> missing;
  for (const ExtractEntry& entry : scan.entries) {
    // Once a folder entry is skipped, what lies below it goes too, without a look at the disk:
    // with "a/" skipped because a file stands there, "a/b.txt" is marked here.
    bool under_skipped = false;
    for (const auto& skipped : skip_list) under_skipped = under_skipped || path_guard::path_is_under(entry.relative_path, skipped);
    if (under_skipped) {
      plan.skipped.insert(entry.index);
      continue;
    }
    const stdfs::path target = destination / entry.relative_path;
    OXV_TRY_VOID(root.check(target));
    OXV_TRY_VOID(path_guard::refuse_reserved_sidecar(target));
    std::optional<stdfs::path> bad_parent;
    std::vector<std::string> visited;
    // Climbs from the entry's parent up to the destination. For destination "out" and entry
    // "a/b/c.txt" it looks at out/a/b, out/a and out, and the same_path test at the bottom ends it
    // there.
    for (stdfs::path ancestor = target.parent_path(); path_guard::path_is_under(ancestor, destination);
         ancestor = ancestor.parent_path()) {
      // A folder walked before ends the climb, because its stored answer also covers what is above
      // it. The link and root checks need no storing: had one failed, the plan would have ended
      // then.
      if (auto seen = walked.find(ancestor.native()); seen != walked.end()) {
        bad_parent = seen->second;
        break;
      }
      visited.push_back(ancestor.native());
      OXV_TRY(const bool exists, path_guard::path_exists(ancestor));
      if (!exists) missing.insert(ancestor.native());
      if (exists) {
        // lstat describes the link itself. stat would describe the folder behind it, and a linked
        // parent would pass the test below.
        struct stat st {};
        if (::lstat(ancestor.c_str(), &st) != 0) {
          return tool_error(fmt::format("检查解包父路径失败 {}：{}", path_guard::path_text(ancestor), os_error_text(errno)));
        }
        if (S_ISLNK(st.st_mode)) {
          return tool_error("解包父路径包含 symlink 或 junction，已拒绝：" + path_guard::path_text(ancestor));
        }
        if (!S_ISDIR(st.st_mode)) {
          bad_parent = ancestor;
          break;
        }
      }
      OXV_TRY_VOID(root.check(ancestor));
      if (path_guard::same_path(ancestor, destination)) break;
    }
    // Everything visited lies at or below the place where the climb ended, so one answer fits all
    // of it. If out/a is a file, "a/x" stores it as the bad parent of out/a, and "a/y" finds that
    // at its first lookup.
    for (auto& folder : visited) walked.emplace(std::move(folder), bad_parent);
    if (bad_parent) {
      // A file where a folder is needed is an error with both error and overwrite; only skip goes
      // on without the entry.
      if (policy != ExtractCollisionPolicy::skip) {
        return tool_error("解包目标的父路径不是目录；overwrite 不会替换父路径：" + path_guard::path_text(*bad_parent));
      }
      plan.skipped.insert(entry.index);
      continue;
    }
    // Tested before the target's own collision handling, so an entry that lands on the ZIP being
    // read is an error here even with skip or overwrite.
    if (path_guard::same_path(target, archive)) return tool_error("ZIP 条目会覆盖正在读取的归档文件，已拒绝");
    // The parent was visited in this climb or an earlier one. If it was found missing the target
    // cannot exist either, and the lstat is saved.
    if (missing.contains(target.parent_path().native())) continue;
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      // Nothing stands at the target, so there is no collision and the entry stays unmarked.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return tool_error(fmt::format("无法检查路径 {}：{}", path_guard::path_text(target), os_error_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) return tool_error("解包目标包含 symlink，已拒绝：" + path_guard::path_text(target));
    // A folder over a folder is a merge, not a collision, under any policy. Extraction leaves the
    // existing folder and its permissions as they are.
    if (entry.is_dir && S_ISDIR(st.st_mode)) continue;
    if (!entry.is_dir && S_ISREG(st.st_mode)) {
      // Overwrite passes both tests and leaves the entry unmarked; the replacing itself is done
      // later by unarch_commit.
      if (policy == ExtractCollisionPolicy::error) return tool_error("解包目标文件已存在：" + path_guard::path_text(target));
      if (policy == ExtractCollisionPolicy::skip) plan.skipped.insert(entry.index);
      continue;
    }
    // What is left is a mismatch, such as a file entry over a folder or a folder entry over a
    // file.
    if (policy != ExtractCollisionPolicy::skip) {
      return tool_error("解包目标类型冲突；overwrite 不会跨文件/目录类型替换：" + path_guard::path_text(target));
    }
    plan.skipped.insert(entry.index);
    // Entries below this folder would have no folder to go into, so the test at the top of the
    // loop drops them as well.
    if (entry.is_dir) skip_list.push_back(entry.relative_path);
  }
  return plan;
}

// Streams one entry into the open file `fd`, never writing beyond its declared size.
ToolResult<void> unarch_write_entry(oxv::zip::EntryStream& stream, const ExtractEntry& entry, int fd,
                                    const agent_records::CancelToken& cancel, std::vector<char>& buffer) {
  // Counts the bytes before they are written, which is what keeps the file within entry.size. With
  // 10 bytes declared and chunks of 8 and 4, the total reaches 12 and the second chunk is refused
  // unwritten.
  uint64_t total = 0;
  for (;;) {
    // Checked for each chunk and not just for each entry, so a large file can be cancelled midway.
    OXV_TRY_VOID(check_cancelled(cancel));
    auto n = stream.read(buffer);
    if (!n) {
      // The stream has size checks of its own. Its fault separates the two size mismatches from
      // other decoding errors, so that each gets a fitting message.
      if (stream.fault() == oxv::zip::StreamFault::longer_than_declared) {
        return tool_error("ZIP 条目实际解压大小超过中央目录声明，已拒绝");
      }
      if (stream.fault() == oxv::zip::StreamFault::shorter_than_declared) {
        return tool_error(fmt::format("ZIP 条目大小不一致（声明 {}B，实际 {}B）", entry.size, stream.bytes_read()));
      }
      return tool_error("解压 ZIP 条目失败：" + n.error());
    }
    if (*n == 0) break;
    // Compared by subtraction, because total + *n would already have wrapped around before it
    // could be tested.
    if (total > UINT64_MAX - *n) return tool_error("解包字节计数溢出");
    total += *n;
    if (total > entry.size) return tool_error("ZIP 条目实际解压大小超过中央目录声明，已拒绝");
    std::size_t done = 0;
    while (done < *n) {
      // write may take fewer bytes than asked: 60 out of 100 moves done to 60 and the loop sends
      // the other 40. EINTR means that a signal came before any byte was taken, so the same call
      // is made again.
      const ssize_t w = ::write(fd, buffer.data() + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return tool_error("写入解包文件失败：" + os_error_text(errno));
      }
      done += static_cast<std::size_t>(w);
    }
  }
  // Too many bytes were refused inside the loop, so a difference here means that too few arrived.
  if (total != entry.size) {
    return tool_error(fmt::format("ZIP 条目大小不一致（声明 {}B，实际 {}B）", entry.size, total));
  }
  return {};
}

// Wall-clock nanoseconds since 1970, used to vary temporary names: 2 s and 5 ns give 2000000005. A
// clock set before 1970 has negative seconds, which the unsigned cast would turn into a huge
// number, so it yields 0.
uint64_t unarch_now_nanos() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// A free hidden name ".oxvantis-<label>-<pid>-<nanos>-<attempt>" in the open folder `dir`. Only a name:
// the exclusive create or the no-replace rename that uses it is what makes it this call's.
ToolResult<std::string> unarch_temp_name(int dir, std::string_view label) {
  const auto pid = static_cast<long long>(::getpid());
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name = fmt::format(".oxvantis-{}-{}-{}-{}", label, pid, unarch_now_nanos(), attempt);
    struct stat st {};
    // ENOENT is the one answer that shows the name to be free. A hit, a dangling link included, or
    // any other failure moves on to the next attempt, whose number changes the name.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return name;
  }
  return tool_error("无法分配安全的临时路径");
}

// Moves the extracted temporary `temp` onto `name`, both in the open folder `dir` (the target's parent,
// reached from the destination without a link): true once it is there, false when the policy skips
// it. A file that another writer puts at the name after the plan is never replaced unless the policy
// is overwrite, and then only through a backup that is put back when the final rename fails.
ToolResult<bool> unarch_commit(int dir, const std::string& temp, const std::string& name, const stdfs::path& target,
                               ExtractCollisionPolicy policy) {
  // A round is repeated only when the name was taken at one step and gone at the next. The bound
  // keeps another writer that creates and removes the file over and over from holding this loop
  // forever.
  for (int round = 0; round < kRenameCandidates; ++round) {
    // RENAME_NOREPLACE makes the test and the move a single act in the kernel, so a file that
    // appears at the last moment is met as EEXIST instead of being replaced.
    if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) {
      return tool_error(fmt::format("提交临时内容失败 {} -> {}：{}", path_guard::path_text(target.parent_path() / temp),
                                    path_guard::path_text(target), os_error_text(errno)));
    }
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return tool_error(fmt::format("检查解包目标失败 {}：{}", path_guard::path_text(target), os_error_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) return tool_error("解包目标在提交前变为符号链接或 junction，已拒绝：" + path_guard::path_text(target));
    if (policy == ExtractCollisionPolicy::error) return tool_error("解包目标文件在提交前已存在：" + path_guard::path_text(target));
    // The caller removes the temporary and records the entry as skipped.
    if (policy == ExtractCollisionPolicy::skip) return false;
    // Overwrite replaces a file with a file only: a folder that appeared since the plan would be set
    // aside and discarded whole by the replacing commit.
    if (!S_ISREG(st.st_mode)) {
      return tool_error("解包目标类型冲突；overwrite 不会跨文件/目录类型替换：" + path_guard::path_text(target));
    }
    OXV_TRY(const std::string backup, unarch_temp_name(dir, "backup"));
    // The old file is set aside and not deleted, so that it can come back if the next rename
    // fails. RENAME_NOREPLACE keeps this move from landing on a file that took the backup name
    // after it was chosen.
    if (::renameat2(dir, name.c_str(), dir, backup.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == ENOENT) continue;
      return tool_error(fmt::format("无法暂存被覆盖目标 {}：{}", path_guard::path_text(target), os_error_text(errno)));
    }
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      // Saved at once, because the rollback rename may set errno again and the message must name
      // the first cause.
      const int err = errno;
      // The rollback does not replace a file that has taken the name in the meantime. In that case
      // restored is false and the old content stays under the backup name.
      const bool restored = ::renameat2(dir, backup.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0;
      return tool_error(
          fmt::format("提交替换失败 {}：{}；回滚{}", path_guard::path_text(target), os_error_text(err), restored ? "成功" : "失败"));
    }
    // The new content is already in place here, so this error is about the leftover backup and not
    // about a lost replacement.
    if (::unlinkat(dir, backup.c_str(), 0) != 0) {
      return tool_error(fmt::format("目标已替换，但旧内容备份清理失败 {}：{}", path_guard::path_text(target.parent_path() / backup),
                                    os_error_text(errno)));
    }
    return true;
  }
  return tool_error("解包目标文件在提交前已存在：" + path_guard::path_text(target));
}

// The folders of one extraction, each opened once, below the destination held open: every name is taken
// relative to its open parent without following a link, so a link put anywhere on the way, or a folder
// swapped in during the call, is met as a refusal instead of being followed.
class UnarchFolders {
 public:
  // All three arguments are kept as references and must outlive this object.
  UnarchFolders(const oxv::fs::BeneathDir& root, const oxv::fs::BeneathDir& destination,
                const stdfs::path& destination_path)
      : root_(root), destination_(destination), destination_path_(destination_path) {}
  ~UnarchFolders() { close_all(); }
  UnarchFolders(const UnarchFolders&) = delete;
  UnarchFolders& operator=(const UnarchFolders&) = delete;

  // The open folder `relative` below the destination ("" is the destination), creating what is missing
  // the way create_directories would. A failure reads "<what> <shown>：<cause>", a link met the refusal.
  ToolResult<int> folder(const stdfs::path& relative, std::string_view what, const stdfs::path& shown) {
    // Ends the recursion below. This descriptor belongs to destination_ and does not enter open_,
    // so close_all leaves it open.
    if (relative.empty()) return destination_.fd();
    const std::string key = relative.native();
    if (auto it = open_.find(key); it != open_.end()) return it->second;
    // Works one level at a time, parents first: "a/b/c" asks for "a/b", which asks for "a", which
    // asks for the destination. A parent still held in open_ ends the chain early.
    OXV_TRY(const int parent, folder(relative.parent_path(), what, shown));
    const stdfs::path leaf = relative.filename();
    // O_NOFOLLOW guards only the last component of a path, which is why a single name is opened
    // against its open parent instead of a longer path in one call.
    int opened = ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0 && errno == ENOENT) {
      // EEXIST means that another writer made the name after the first open failed. That is
      // accepted, and the second open decides whether it really is a folder.
      if (::mkdirat(parent, leaf.c_str(), 0777) != 0 && errno != EEXIST) return failure(errno, relative, what, shown);
      opened = ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (opened < 0) return failure(errno, relative, what, shown);
    // Emptied before the new descriptor goes in, so the one returned stays open. Descriptors
    // returned earlier may be closed here: a caller has to finish with one before asking for the
    // next.
    if (open_.size() >= kUnarchOpenFolders) close_all();
    open_.emplace(key, opened);
    return opened;
  }

 private:
  // Folders kept open at once; beyond it the set starts again, so a wide archive never runs out of
  // descriptors.
  static constexpr std::size_t kUnarchOpenFolders = 128;

  // Takes the error number as an argument, so errno is read at the failing call and not after
  // building the message may have changed it.
  std::unexpected<agent_records::tool::ToolError> failure(int err, const stdfs::path& relative, std::string_view what, const stdfs::path& shown) const {
    return beneath_failure(root_, destination_path_ / relative, oxv::fs::BeneathError{err, relative, {}},
                           fmt::format("{} {}：{}", what, path_guard::path_text(shown), os_error_text(err)));
  }
  void close_all() {
    for (auto& [name, fd] : open_) ::close(fd);
    open_.clear();
  }

  const oxv::fs::BeneathDir& root_;
  const oxv::fs::BeneathDir& destination_;
  const stdfs::path& destination_path_;
  // Keyed by the path below the destination. The descriptors in it are owned by this object and
  // closed by close_all.
  std::unordered_map<std::string, int> open_;
};

// Writes one file entry into the open folder `parent` under `name`: a new name is created in place
// exclusively; a file already standing there goes through a temporary beside it and the commit.
// Nothing half-written is left behind on failure. False when the policy skipped it at commit time.
ToolResult<bool> unarch_write_file(const oxv::zip::Reader& reader, const ExtractEntry& entry, int parent,
                                   const stdfs::path& target, ExtractCollisionPolicy policy, const agent_records::CancelToken& cancel,
                                   std::vector<char>& buffer) {
  const std::string name = entry.relative_path.filename().native();
  auto stream = reader.open_entry(entry.index);
  if (!stream) return tool_error("读取 ZIP 条目失败：" + stream.error());
  // Fills out and closes it on success and on failure alike. The inner lambda is called on the
  // spot, so an early return from OXV_TRY_VOID leaves just that lambda and the close still runs.
  const auto fill = [&](int out) -> ToolResult<void> {
    auto written = [&]() -> ToolResult<void> {
      OXV_TRY_VOID(unarch_write_entry(*stream, entry, out, cancel, buffer));
      // fchmod ignores the umask, so the stored bits apply as they are; the mask drops setuid,
      // setgid and sticky, turning 04755 into 0755. Without a stored mode the file keeps what 0666
      // and the umask gave it, 0644 under a umask of 022.
      if (entry.unix_mode && ::fchmod(out, static_cast<mode_t>(*entry.unix_mode & 0777u)) != 0) {
        return tool_error(fmt::format("设置解包权限失败 {}：{}", path_guard::path_text(target), os_error_text(errno)));
      }
      return {};
    }();
    // A delayed write error can first show up at close, so it fails an otherwise good entry. After
    // an earlier error that first one is kept.
    if (::close(out) != 0 && written) written = tool_error("刷新解包文件失败：" + os_error_text(errno));
    return written;
  };
  // With O_EXCL success means that this call made the file, so the unlink after a failed fill is
  // aimed at its own work and not at a file that was there before.
  const int out = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out >= 0) {
    auto written = fill(out);
    if (!written) {
      (void)::unlinkat(parent, name.c_str(), 0);
      return std::unexpected(std::move(written).error());
    }
    return true;
  }
  // EEXIST is the one failure that goes on, since the policy may allow a replacement. The new
  // content is completed in a temporary first, so the standing file is untouched until the commit.
  if (errno != EEXIST) return tool_error("创建解包临时文件失败：" + os_error_text(errno));

  OXV_TRY(const std::string temp, unarch_temp_name(parent, "unarchive"));
  const int temp_fd = ::openat(parent, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (temp_fd < 0) return tool_error("创建解包临时文件失败：" + os_error_text(errno));
  auto committed = [&]() -> ToolResult<bool> {
    OXV_TRY_VOID(fill(temp_fd));
    return unarch_commit(parent, temp, name, target, policy);
  }();
  // A commit has moved the temporary away. After a failed fill or a late skip it is still there
  // and has to go; the result of the unlink is ignored so that the first outcome is what the
  // caller sees.
  if (!committed || !*committed) (void)::unlinkat(parent, temp.c_str(), 0);
  return committed;
}

// Carries out the plan in three passes: folders, files, then folder permissions. The plan is
// changed on the way, because an entry skipped at commit time is added to it. There is no rollback
// across entries: an error midway leaves what was already extracted in place.
ToolResult<void> unarch_extract(const ZipScan& scan, UnarchivePlan& plan, const FsOpContext& context,
                                const oxv::fs::BeneathDir& root, const stdfs::path& archive,
                                const stdfs::path& destination, ExtractCollisionPolicy policy) {
  OXV_TRY_VOID(check_cancelled(context.cancel));
  // No second look at the paths: the destination is made and held open from the workspace without a
  // link, and every entry is created relative to it.
  OXV_TRY(const auto destination_rel, below_root(root, destination));
  // The plan accepts a destination that does not exist yet; this is where it comes into being. The
  // folder opened here is the base for the creates that follow.
  auto made = root.make_dirs(destination_rel);
  if (!made) {
    return beneath_failure(root, destination, made.error(),
                           fmt::format("创建解包目标目录失败 {}：{}", path_guard::path_text(destination), made.error().cause()));
  }
  const oxv::fs::BeneathDir& dest = *made;
  OXV_TRY(const auto archive_rel, below_root(root, archive));
  auto reopened = root.open_file(archive_rel, O_RDONLY);
  if (!reopened) {
    return beneath_failure(root, archive, reopened.error(),
                           fmt::format("重新打开 ZIP 失败 {}：{}", path_guard::path_text(archive), reopened.error().cause()));
  }
  auto reader = oxv::zip::Reader::from_fd(*reopened);
  if (!reader) return tool_error("重新读取 ZIP 失败：" + reader.error());

  UnarchFolders folders(root, dest, destination);
  // Holds just the folders made by the mkdirat below. One that already existed is not recorded and
  // so keeps its mode.
  std::vector<std::pair<const ExtractEntry*, stdfs::path>> created;
  // Folders come before files so that the entry "a/" makes its folder itself. If "a/b.txt" were
  // written first, folder() would create "a", the mkdirat here would meet EEXIST and the stored
  // mode of "a/" would not be applied.
  for (const ExtractEntry& entry : scan.entries) {
    if (!entry.is_dir || plan.skipped.contains(entry.index)) continue;
    OXV_TRY_VOID(check_cancelled(context.cancel));
    const stdfs::path target = destination / entry.relative_path;
    OXV_TRY(const int parent, folders.folder(entry.relative_path.parent_path(), "创建解包目录失败", target));
    const stdfs::path leaf = entry.relative_path.filename();
    if (::mkdirat(parent, leaf.c_str(), 0777) == 0) {
      created.emplace_back(&entry, target);
      continue;
    }
    // Saved before fstatat, which may change errno, because both the test and the final message
    // need the cause of the failed mkdirat.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        // ELOOP is what an open with O_NOFOLLOW reports for a link, so a link found by fstatat is
        // passed on as that same error.
        return beneath_failure(root, target, oxv::fs::BeneathError{ELOOP, entry.relative_path, {}}, {});
      }
      continue;  // left as it is, as an existing target always was
    }
    return tool_error(fmt::format("创建解包目录失败 {}：{}", path_guard::path_text(target), os_error_text(err)));
  }

  // One buffer is reused for all files, which saves an allocation per entry.
  std::vector<char> buffer(kDigestChunkBytes);
  for (const ExtractEntry& entry : scan.entries) {
    if (entry.is_dir || plan.skipped.contains(entry.index)) continue;
    OXV_TRY_VOID(check_cancelled(context.cancel));
    const stdfs::path target = destination / entry.relative_path;
    OXV_TRY(const int parent,
            folders.folder(entry.relative_path.parent_path(), "创建解包父目录失败", target.parent_path()));
    OXV_TRY(const bool placed, unarch_write_file(*reader, entry, parent, target, policy, context.cancel, buffer));
    // False means that a file appeared after the plan and the policy is skip. Recording it here
    // lets the final result count the entry as skipped and not as written.
    if (!placed) plan.skipped.insert(entry.index);
  }
  // Permissions come last because a folder stored as 0555 would refuse the files still to be put
  // into it. The reverse order does children before parents: with "a/" set to 0600 first, an
  // ordinary user could no longer reach "a/b/".
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    const auto& [entry, target] = *it;
    if (!entry->unix_mode) continue;
    if (auto set = dest.chmod(entry->relative_path, static_cast<mode_t>(*entry->unix_mode & 0777u)); !set) {
      return beneath_failure(root, target, set.error(),
                             fmt::format("设置解包权限失败 {}：{}", path_guard::path_text(target), set.error().cause()));
    }
  }
  return {};
}

}  // namespace

// A file is hashed by its content and a folder through its scanned tree, both under the same two
// limits, which are checked before the path is looked at.
ToolResult<oxv::Json> run_fs_hash(const oxv::Json& args, const FsOpContext& context) {
  OXV_TRY(const auto params, decode_tool_args<HashParams>(args));
  // Case does not matter on input, so "SHA256" is accepted, while the result gives the name in
  // lower case.
  if (!oxv::text::equal_ignoring_ascii_case(params.algorithm, "sha256")) {
    return tool_error("哈希算法 " + params.algorithm + " 不受支持；当前仅支持 sha256");
  }
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(const auto path, path_guard::guard_read_path(context.workspace, context.read_roots, params.path));
  OXV_TRY(const auto meta, path_guard::entry_metadata(path));
  OperationSummary summary;
  // The starting path is recorded first and counts as one entry. For a folder scan_tree then goes
  // on with the same summary, so the limits cover the root and its content together.
  OXV_TRY_VOID(summary.record(meta.is_dir(), meta.size, params.max_entries, params.max_bytes));
  std::string digest;
  if (meta.is_dir()) {
    OXV_TRY(const auto entries, scan_tree(path, context.cancel, summary, params.max_entries, params.max_bytes));
    OXV_TRY(digest, directory_digest(entries, context.cancel));
  } else {
    OXV_TRY(digest, file_digest(path, meta.size, params.max_bytes, context.cancel));
  }
  // tree_format names the folder digest format and is null for a file, which has no tree.
  return fs_object({{"operation", "fs_hash"},
                      {"path", path_guard::display_path(context.workspace, path)},
                      {"kind", meta.is_dir() ? "directory" : "file"},
                      {"algorithm", "sha256"},
                      {"tree_format", meta.is_dir() ? oxv::Json(std::string(kDirectoryDigestFormat)) : oxv::Json()},
                      {"digest", digest},
                      {"summary", summary.to_json()}});
}

// Runs its checks first, then writes to a temporary name, commits and registers, in that order.
// Nothing is written before the dry-run return, and the artifact is registered only once the ZIP
// has its final name.
ToolResult<oxv::Json> run_fs_archive(const oxv::Json& args, const FsOpContext& context) {
  OXV_TRY(const auto params, decode_tool_args<ArchiveParams>(args));
  OXV_TRY_VOID(check_archive_format(params.format));
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(const auto source, path_guard::guard_workspace_path(context.workspace, params.source, true));
  OXV_TRY(const auto destination, path_guard::guard_workspace_path(context.workspace, params.destination, false));
  OXV_TRY_VOID(path_guard::refuse_reserved_sidecar(destination));
  OXV_TRY(const auto source_meta, path_guard::entry_metadata(source));
  OXV_TRY_VOID(path_guard::check_target_parent(context.workspace, destination));
  OXV_TRY(const auto outcome, resolve_collision(destination, params.collision));
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(const auto root, open_workspace_dir(context.workspace));
  // The scan comes before the skip and dry-run returns because their results report plan.summary
  // too.
  OXV_TRY(const auto plan, scan_source(root, source, context.cancel, params.max_entries, params.max_bytes));

  const std::string word(collision_word(params.collision));
  const std::string compression = params.compression == ArchiveCompression::deflate ? "deflate" : "store";
  const auto skipped = [&] {
    return fs_object({{"operation", "fs_archive"},
                        {"status", "skipped"},
                        {"source", path_guard::display_path(context.workspace, source)},
                        {"destination", path_guard::display_path(context.workspace, destination)},
                        {"format", "zip"},
                        {"collision", word},
                        {"dry_run", params.dry_run},
                        {"summary", plan.summary.to_json()}});
  };
  // Has to come before the target is read: the next line dereferences it, and a skip does not
  // produce a name to write to.
  if (outcome.skip()) return skipped();
  const stdfs::path final_path = *outcome.target;
  // Three layouts are refused: the target is the source; it lies inside the source folder, as in
  // packing docs into docs/out.zip; or the source lies below it, as in packing a/b into a.
  if (path_guard::same_path(final_path, source) || (source_meta.is_dir() && path_guard::path_is_under(final_path, source)) ||
      path_guard::path_is_under(source, final_path)) {
    return tool_error("归档目标不能等于源、位于源目录内部或作为源的祖先；否则会自包含或破坏源");
  }
  uint64_t archive_entries = plan.summary.entries;
  // Leaving out the root folder makes the archive one entry smaller than the scan: 5 scanned
  // entries give 4. The test for zero keeps the unsigned count from wrapping around.
  if (source_meta.is_dir() && !params.include_root && archive_entries > 0) --archive_entries;
  const auto full = [&](bool dry_run, const stdfs::path& committed, bool renamed, oxv::Json artifact_id) {
    return fs_object({{"operation", "fs_archive"},
                        {"status", dry_run ? "planned" : "archived"},
                        {"source", path_guard::display_path(context.workspace, source)},
                        {"destination", path_guard::display_path(context.workspace, committed)},
                        {"format", "zip"},
                        {"compression", compression},
                        {"include_root", params.include_root},
                        {"archive_entries", archive_entries},
                        {"renamed_on_collision", renamed},
                        {"collision", word},
                        {"dry_run", dry_run},
                        {"artifact_id", std::move(artifact_id)},
                        {"summary", plan.summary.to_json()}});
  };
  // Placed after the checks and before the first write, so a dry run reports the collisions and
  // layout errors a real run would meet at this moment.
  if (params.dry_run) return full(true, final_path, outcome.renamed_on_collision, nullptr);

  // No second look at the paths: the source is read and the archive written and committed through the
  // open workspace, which refuses a link or a swapped folder in the act itself.
  OXV_TRY_VOID(check_cancelled(context.cancel));
  OXV_TRY(const auto temporary, allocate_temp_path(final_path, "archive"));
  ArchiveSource archive{source, plan.source_is_dir, params.include_root, params.compression, plan.summary.bytes,
                        plan.entries};
  OXV_TRY_VOID(write_archive_file(root, temporary, archive, context.cancel));

  // The collision policy is applied again here, since a file can appear at the target after
  // resolve_collision looked. If the commit fails the temporary is removed and the commit's error
  // is returned.
  auto settled = commit_settled_below(root, temporary, final_path, params.collision);
  if (!settled) {
    arch_remove_if_present(root, temporary);
    return std::unexpected(settled.error());
  }
  if (settled->skip()) return skipped();
  const stdfs::path committed = *settled->target;
  // The name can change twice, in resolve_collision and in the commit, and either change sets the
  // flag. Comparing the paths catches the second.
  const bool renamed = outcome.renamed_on_collision || !path_guard::same_path(committed, final_path);
  // Runs after the commit because the record needs the committed path. A failure here is returned
  // as an error with the ZIP already in place.
  OXV_TRY(const auto artifact_id, arch_register(context, committed));
  return full(false, committed, renamed, artifact_id ? oxv::Json(*artifact_id) : oxv::Json());
}

// Scans the ZIP, plans against the disk, then extracts. Format, limits and both paths are checked
// before the archive is opened.
ToolResult<oxv::Json> run_fs_unarchive(const oxv::Json& args, const FsOpContext& context) {
  OXV_TRY(const auto params, decode_tool_args<UnarchiveParams>(args));
  OXV_TRY_VOID(check_archive_format(params.format));
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(const auto archive, path_guard::guard_workspace_path(context.workspace, params.archive, false));
  OXV_TRY(const auto archive_meta, path_guard::entry_metadata(archive));
  if (archive_meta.is_dir()) return tool_error("archive 必须是普通文件");
  OXV_TRY(const auto destination, path_guard::guard_workspace_path(context.workspace, params.destination, false));

  OXV_TRY(const auto root, open_workspace_dir(context.workspace));
  OperationSummary summary;
  // The callback adds the entries it is given to the summary with their declared sizes, so the
  // limits can stop the scan before anything is unpacked.
  OXV_TRY(const auto scan, scan_zip_entries(root, archive, params.max_entries, [&](bool is_dir, uint64_t size) {
            return summary.record(is_dir, size, params.max_entries, params.max_bytes);
          }));
  // A missing destination is fine, since unarch_extract creates it; an existing one must be a
  // folder.
  OXV_TRY(const bool exists, path_guard::path_exists(destination));
  if (exists) {
    OXV_TRY(const auto meta, path_guard::entry_metadata(destination));
    if (!meta.is_dir()) return tool_error("解包目标已存在且不是目录");
  }
  // Planned before the dry-run return, so a dry run shows the same refusals and skips. It is not
  // const because extraction may still add to it.
  OXV_TRY(auto plan, unarch_plan(scan, context.workspace, archive, destination, params.collision));

  const std::string word = oxv::encode(params.collision).get<std::string>();
  // Captures the plan by reference, so a call after extraction also counts the entries skipped at
  // commit time. With 10 entries and 3 skipped it reports 7 written; the comparison keeps the
  // unsigned subtraction from going below zero. summary still covers what was scanned, skipped
  // entries included.
  const auto result = [&](bool dry_run) {
    const uint64_t skipped = plan.skipped.size();
    const uint64_t total = scan.entries_total;
    return fs_object({{"operation", "fs_unarchive"},
                        {"status", dry_run ? "planned" : "unarchived"},
                        {"archive", path_guard::display_path(context.workspace, archive)},
                        {"destination", path_guard::display_path(context.workspace, destination)},
                        {"format", "zip"},
                        {"collision", word},
                        {"dry_run", dry_run},
                        {"entries_total", total},
                        {"entries_skipped", skipped},
                        {"entries_written", total > skipped ? total - skipped : 0},
                        {"summary", summary.to_json()}});
  };
  if (params.dry_run) return result(true);
  OXV_TRY_VOID(unarch_extract(scan, plan, context, root, archive, destination, params.collision));
  return result(false);
}

// ---- the tools -------------------------------------------------------------------------------------

std::string FsHashTool::description() const {
  return "计算工作区普通文件 SHA-256，或按相对路径和内容计算确定性目录 SHA-256；有条目/字节上限。";
}

// The enum lists just the lower-case name and is narrower than run_fs_hash, which compares without
// regard to case.
oxv::Json FsHashTool::params_schema() const {
  return fs_object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties",
        fs_object({{"path", path_property_schema()},
                     {"algorithm", fs_object({{"type", "string"}, {"enum", oxv::Json::array({"sha256"})}, {"default", "sha256"}})},
                     {"max_entries", max_entries_property_schema()},
                     {"max_bytes", max_bytes_property_schema()}})},
       {"required", oxv::Json::array({"path"})}});
}

// Mirrors the object run_fs_hash builds. As additionalProperties is false, a key added there needs
// a property here. The digest pattern asks for 64 lower-case hex digits, which is 256 bits at 4
// bits a digit.
oxv::Json FsHashTool::output_schema() const {
  return fs_object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties",
        fs_object({{"operation", string_const_schema("fs_hash")},
                     {"path", {{"type", "string"}}},
                     {"kind", fs_object({{"type", "string"}, {"enum", oxv::Json::array({"file", "directory"})}})},
                     {"algorithm", fs_object({{"type", "string"}, {"const", "sha256"}})},
                     {"tree_format", fs_object({{"type", oxv::Json::array({"string", "null"})}})},
                     {"digest", fs_object({{"type", "string"}, {"pattern", "^[0-9a-f]{64}$"}})},
                     {"summary", summary_schema()}})},
       {"required", oxv::Json::array({"operation", "path", "kind", "algorithm", "digest", "summary"})}});
}

// The result goes to structured_output, while the archive and unarchive tools, which can write,
// end in finish_with_change.
ToolResult<agent_records::tool::ToolOutput> FsHashTool::execute(oxv::Json args, const tool::ToolContext& tool_context) const {
  OXV_TRY(auto result, run_fs_hash(args, FsOpContext::from_tool_context(tool_context)));
  return structured_output(std::move(result));
}

std::string FsArchiveTool::description() const {
  return "把工作区文件/目录原子写为 ZIP；支持 deflate/store、碰撞策略、上限和 dry_run。仅可靠支持 zip。";
}

// run_fs_archive tests the format again through check_archive_format, so another format would have
// to be admitted both here and there.
oxv::Json FsArchiveTool::params_schema() const {
  return fs_object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties",
        fs_object({{"source", path_property_schema()},
                     {"destination", path_property_schema()},
                     {"format", fs_object({{"type", "string"}, {"enum", oxv::Json::array({"zip"})}, {"default", "zip"}})},
                     {"compression", fs_object({{"type", "string"},
                                                  {"enum", oxv::Json::array({"deflate", "store"})},
                                                  {"default", "deflate"}})},
                     {"include_root", fs_object({{"type", "boolean"}, {"default", true}})},
                     {"collision", collision_property_schema()},
                     {"dry_run", dry_run_property_schema()},
                     {"max_entries", max_entries_property_schema()},
                     {"max_bytes", max_bytes_property_schema()}})},
       {"required", oxv::Json::array({"source", "destination"})}});
}

// planned is the status of a dry run. artifact_id allows null because a dry run, or a call without
// a session, registers nothing.
oxv::Json FsArchiveTool::output_schema() const {
  const oxv::Json text = {{"type", "string"}};
  return fs_object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties",
        fs_object({{"operation", string_const_schema("fs_archive")},
                     {"status", string_enum_schema({"planned", "archived", "skipped"})},
                     {"source", text},
                     {"destination", text},
                     {"format", fs_object({{"type", "string"}, {"const", "zip"}})},
                     {"compression", fs_object({{"type", "string"}, {"enum", oxv::Json::array({"deflate", "store"})}})},
                     {"include_root", {{"type", "boolean"}}},
                     {"archive_entries", {{"type", "integer"}}},
                     {"renamed_on_collision", {{"type", "boolean"}}},
                     {"collision", collision_schema()},
                     {"dry_run", {{"type", "boolean"}}},
                     {"artifact_id", fs_object({{"type", oxv::Json::array({"string", "null"})}})},
                     {"summary", summary_schema()}})},
       {"required", oxv::Json::array({"operation", "status", "source", "destination", "format", "compression",
                                      "include_root", "archive_entries", "collision", "dry_run", "summary"})}});
}

// An error returns early, but planned and skipped results are passed to finish_with_change just
// like archived ones.
ToolResult<agent_records::tool::ToolOutput> FsArchiveTool::execute(oxv::Json args, const tool::ToolContext& tool_context) const {
  OXV_TRY(auto result, run_fs_archive(args, FsOpContext::from_tool_context(tool_context)));
  return finish_with_change(tool_context, "fs_archive", std::move(result));
}

std::string FsUnarchiveTool::description() const {
  return "安全解包 ZIP 到工作区目录；预检 traversal/symlink/重复路径/zip bomb，支持 error/skip/overwrite 和 dry_run。";
}

// The collision values are spelled out here and not taken from collision_property_schema, because
// extraction has its own policy type with error, skip and overwrite.
oxv::Json FsUnarchiveTool::params_schema() const {
  return fs_object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties",
        fs_object({{"archive", path_property_schema()},
                     {"destination", path_property_schema()},
                     {"format", fs_object({{"type", "string"}, {"enum", oxv::Json::array({"zip"})}, {"default", "zip"}})},
                     {"collision", fs_object({{"type", "string"},
                                                {"enum", oxv::Json::array({"error", "skip", "overwrite"})},
                                                {"default", "error"}})},
                     {"dry_run", dry_run_property_schema()},
                     {"max_entries", max_entries_property_schema()},
                     {"max_bytes", max_bytes_property_schema()}})},
       {"required", oxv::Json::array({"archive", "destination"})}});
}

// There is no skipped status as in fs_archive: here skipping concerns single entries, and
// entries_skipped tells how many. A run that skipped all of them still says unarchived.
oxv::Json FsUnarchiveTool::output_schema() const {
  const oxv::Json text = {{"type", "string"}};
  const oxv::Json integer = {{"type", "integer"}};
  return fs_object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties",
        fs_object({{"operation", string_const_schema("fs_unarchive")},
                     {"status", string_enum_schema({"planned", "unarchived"})},
                     {"archive", text},
                     {"destination", text},
                     {"format", fs_object({{"type", "string"}, {"const", "zip"}})},
                     {"collision",
                      fs_object({{"type", "string"}, {"enum", oxv::Json::array({"error", "skip", "overwrite"})}})},
                     {"dry_run", {{"type", "boolean"}}},
                     {"entries_total", integer},
                     {"entries_skipped", integer},
                     {"entries_written", integer},
                     {"summary", summary_schema()}})},
       {"required", oxv::Json::array({"operation", "status", "archive", "destination", "format", "collision",
                                      "dry_run", "entries_total", "entries_skipped", "entries_written",
                                      "summary"})}});
}

// As with archiving, a dry run's planned result also goes through finish_with_change; only an
// error leaves before it.
ToolResult<agent_records::tool::ToolOutput> FsUnarchiveTool::execute(oxv::Json args, const tool::ToolContext& tool_context) const {
  OXV_TRY(auto result, run_fs_unarchive(args, FsOpContext::from_tool_context(tool_context)));
  return finish_with_change(tool_context, "fs_unarchive", std::move(result));
}

}  // namespace agent::tools::fs_manage
