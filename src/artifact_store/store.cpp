/*
 * Keeps artifact records as JSON files, one per artifact, in a folder per project and session, and
 * ties each record to its content by size and SHA-256. Registration checks the input, measures the
 * content, then commits a single record through a hard link, or a batch by moving a finished
 * folder into place. Lookups scan the record folder, match by file name and check each record
 * against its scope before returning it. Calls that change records take lock_ before they look at
 * the folder; list, get and resolve_content do not, so changes must appear under their final name
 * in one step. Quarantined content starts pending and must be approved before resolve_content
 * hands out its path.
 */
#include "artifact_store/store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/beneath.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "platform/app_home.h"

namespace artifact_store {

namespace {

namespace stdfs = std::filesystem;

// Process-wide and starting from zero in each process, so a counter value alone is not unique; the
// id builders add the time and the process id.
std::atomic<uint64_t> g_artifact_counter{0};
// Batch ids, temporary record names and session-copy batches share this one.
std::atomic<uint64_t> g_batch_counter{0};

// Takes the error number as an argument because a later system call may overwrite errno before the
// text is built.
std::string store_errno_text(int err) { return std::system_category().message(err); }

// At time 1700000000000 in process 42, the first id is "art_1700000000000_42_0" and the next ends
// in "_1". The counter keeps ids apart within one millisecond, the process id keeps apart
// processes that run at the same time.
std::string store_new_artifact_id() {
  return "art_" + std::to_string(oxv::clock::now_ms()) + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(g_artifact_counter.fetch_add(1));
}

// The result becomes part of a folder name and has to pass validate_scope_id in
// commit_record_batch, so keep to characters that check accepts.
std::string store_new_batch_id() {
  return std::to_string(oxv::clock::now_ms()) + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(g_batch_counter.fetch_add(1));
}

// The file name is empty for a path that ends in a separator; the fallback then keeps the
// temporary name readable.
std::string store_file_name_or(const stdfs::path& path, std::string_view fallback) {
  const std::string name = path.filename().string();
  return name.empty() ? std::string(fallback) : name;
}

// Writes all bytes and syncs; the error is the system's text with the failing step's prefix.
oxv::Status store_write_and_sync(int fd, std::string_view bytes) {
  // write may take fewer bytes than asked. With 10 bytes and a first call that takes 4, the next
  // call starts at offset 4 with 6 left. Empty input skips the loop and is still synced.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // Interrupted before a byte was taken, so `done` is unchanged and the same range is tried
      // again.
      if (errno == EINTR) continue;
      return oxv::fail("failed to write artifact record: " + store_errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Callers give the file its final name only after this succeeds, so the name does not point at
  // bytes that were never synced.
  if (::fsync(fd) != 0) return oxv::fail("failed to sync artifact record: " + store_errno_text(errno));
  return {};
}

// Uses lstat, so a symbolic link in place of the parent folder is refused even when it leads to a
// real folder.
oxv::Status store_check_record_parent(const stdfs::path& path) {
  // A bare name such as "a.json" has no parent, and there would be no folder to put the temporary
  // in.
  if (!path.has_parent_path()) return oxv::fail("artifact record path has no parent");
  struct stat st {};
  if (::lstat(path.parent_path().c_str(), &st) != 0) {
    return oxv::fail("failed to inspect artifact record directory: " + store_errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return oxv::fail("artifact record parent is not a trusted directory");
  return {};
}

// The same link-refusing check as for a record's parent, but on the folder itself; `label` only
// shapes the error text.
oxv::Status store_check_trusted_dir(const stdfs::path& dir, std::string_view label) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return oxv::fail("failed to inspect " + std::string(label) + " directory: " + store_errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return oxv::fail(std::string(label) + " path is not a trusted directory");
  return {};
}

// Replaces an existing record file through a temporary and a rename.
oxv::Status store_replace_record_file(const stdfs::path& path, std::string_view bytes) {
  OXV_TRY_VOID(store_check_record_parent(path));
  // The temporary sits beside the record so that the rename stays on one filesystem. For
  // "art_1.json", process 42 and counter 7 it is ".art_1.json.42.7.replace.tmp"; its extension is
  // ".tmp", so collect_record_paths does not take it for a record.
  const stdfs::path temp = path.parent_path() / ("." + store_file_name_or(path, "artifact") + "." +
                                                 std::to_string(::getpid()) + "." +
                                                 std::to_string(g_batch_counter.fetch_add(1)) + ".replace.tmp");
  // O_EXCL refuses a name that already exists, a symbolic link included, so the bytes go only to a
  // file created here.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return oxv::fail("failed to create artifact record temp file: " + store_errno_text(errno));
  // The steps run in a lambda so that each failure leads to the one cleanup below. The descriptor
  // is closed whether or not the write succeeded.
  auto done = [&]() -> oxv::Status {
    auto written = store_write_and_sync(fd, bytes);
    ::close(fd);
    if (!written) return written;
    // The rename swaps the name in one step: a reader that holds no lock sees either the whole old
    // record or the whole new one.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      return oxv::fail("failed to replace artifact record: " + store_errno_text(errno));
    }
    // This check comes after the swap, so an error from here on does not mean that the old record
    // is still in place.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return oxv::fail("failed to re-validate artifact record: " + store_errno_text(errno));
    }
    if (!S_ISREG(st.st_mode)) return oxv::fail("artifact record is not a regular file after replace");
    return {};
  }();
  // Once the rename has succeeded the temporary name no longer exists, and this unlink has nothing
  // to remove.
  if (!done) ::unlink(temp.c_str());
  return done;
}

// Copies in blocks of up to 64 KiB and keeps the first error number, so that every failure after
// both files are open goes through one cleanup.
oxv::Status store_copy_file_replacing(const stdfs::path& source, const stdfs::path& target) {
  const auto failed = [](int err) { return oxv::fail("failed to copy quarantined file: " + store_errno_text(err)); };
  // O_NOFOLLOW refuses a link as the last part of the path, even if it replaced the file after
  // copy_quarantine_tree looked at it.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return failed(errno);
  // A temporary and a rename: a link that sits at the target is replaced, never written through.
  const stdfs::path temp = target.parent_path() / ("." + store_file_name_or(target, "artifact") + "." +
                                                   std::to_string(::getpid()) + "." +
                                                   std::to_string(g_batch_counter.fetch_add(1)) + ".copy.tmp");
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(in);
    return failed(err);
  }
  // Zero means no failure so far; it decides below whether the temporary is renamed or removed.
  int err = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    // Writes out the whole block before the next read, since one write may take only part of it:
    // of 100 bytes read, a write that takes 60 is followed by one for the other 40.
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += w;
    }
    // The break after a failed write leaves only the inner loop; this one stops the reading.
    if (err != 0) break;
  }
  ::close(in);
  // close can report a write error that was held back until now. An earlier error is kept because
  // it is the cause.
  if (::close(out) != 0 && err == 0) err = errno;
  // Renamed only when every step so far succeeded, so a half-copied file never takes the target's
  // name.
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return failed(err);
  }
  return {};
}

}  // namespace

// Takes the constructor's default limits; only the root folder is chosen here.
std::unique_ptr<ArtifactStore> ArtifactStore::make_default() {
  return std::make_unique<ArtifactStore>(platform::office_root());
}

// The record count limit holds for one project and session, with batch records counted in. The two
// byte limits are separate: one is for the artifact's content, the other for its JSON record.
ArtifactStore::ArtifactStore(stdfs::path root, uint64_t max_artifact_bytes, uint64_t max_records,
                             uint64_t max_record_bytes)
    : root_(std::move(root)),
      max_artifact_bytes_(max_artifact_bytes),
      max_records_(max_records),
      max_record_bytes_(max_record_bytes) {}

// The static is built once, on the first call, even when several threads arrive together. Callers
// that go through here share one store and with it one lock_.
std::shared_ptr<ArtifactStore> shared_store() {
  static const std::shared_ptr<ArtifactStore> store(ArtifactStore::make_default());
  return store;
}

// Scope ids become folder names, so callers pass a scope that came from resolve_scope. Code that
// reads passes false for `create`, code about to write to the folder passes true.
oxv::Result<stdfs::path> ArtifactStore::record_dir(const ArtifactScope& scope, bool create) const {
  return trusted_storage_dir(root_, {"artifact_registry", "records", scope.project_id, scope.session_id}, create);
}

// ---------------------------------------------------------------------------------------------------
// Shared helpers

oxv::Result<std::vector<stdfs::path>> collect_record_paths(const stdfs::path& record_dir, uint64_t max_records) {
  std::vector<stdfs::path> paths;
  const auto take = [&](stdfs::path path) -> oxv::Status {
    // With a limit of 3, three records pass and the fourth fails. A folder that is exactly full
    // therefore still lists, and callers that add records must check for room themselves.
    if (paths.size() >= max_records) return oxv::fail("artifact record count limit exceeded");
    paths.push_back(std::move(path));
    return {};
  };
  std::error_code ec;
  stdfs::directory_iterator it(record_dir, ec);
  if (ec) {
    // A session that has not stored a record yet may have no folder.
    if (ec == std::errc::no_such_file_or_directory) return paths;
    return oxv::fail("failed to read artifact records: " + ec.message());
  }
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return oxv::fail("failed to read artifact record entry: " + ec.message());
    const stdfs::path& path = it->path();
    if (path.extension() == ".json") {
      OXV_TRY_VOID(take(path));
      continue;
    }
    const std::string name = path.filename().string();
    // This applies to every entry without the ".json" extension, before its prefix is looked at,
    // so a stray file with an undecodable name fails the whole listing.
    if (!oxv::text::is_valid_utf8(name)) return oxv::fail("artifact batch directory name is not UTF-8");
    // Temporaries left in the folder, such as ".art_1.json.42.7.tmp", are passed over here.
    if (!name.starts_with("batch_")) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return oxv::fail("failed to inspect artifact batch entry: " + store_errno_text(errno));
    }
    // The lstat above does not follow links, so a link named "batch_x" is an error and records
    // outside the folder are not pulled in.
    if (!S_ISDIR(st.st_mode)) return oxv::fail("artifact batch path is not a trusted directory");
    stdfs::directory_iterator inner(path, ec);
    if (ec) return oxv::fail("failed to read artifact batch records: " + ec.message());
    for (; inner != stdfs::directory_iterator(); inner.increment(ec)) {
      if (ec) return oxv::fail("failed to read artifact batch record: " + ec.message());
      if (inner->path().extension() == ".json") OXV_TRY_VOID(take(inner->path()));
    }
    // An increment that fails turns the iterator into the end iterator. The loop then stops as if
    // it were done, and only this check tells the two apart.
    if (ec) return oxv::fail("failed to read artifact batch record: " + ec.message());
  }
  // As in the inner loop, a failed step ends the iteration early and must be caught after it.
  if (ec) return oxv::fail("failed to read artifact record entry: " + ec.message());
  // Directory order is unspecified; sorting gives callers the same order for the same files.
  std::sort(paths.begin(), paths.end());
  return paths;
}

namespace {

// Size and digest of the open file `fd` (see hash_artifact_file).
oxv::Result<MeasuredContent> store_hash_open_file(int fd, uint64_t limit) {
  // Size and modification time are noted before reading and compared afterwards. Both come from
  // the descriptor, so replacing the file at its path in the meantime does not mix two files.
  struct stat before {};
  if (::fstat(fd, &before) != 0) return oxv::fail("failed to inspect artifact: " + store_errno_text(errno));
  // Must come before the first read: this is where a FIFO that was opened without blocking is
  // turned away.
  if (!S_ISREG(before.st_mode)) return oxv::fail("artifact path is not a regular file");
  // Refuses a file that is already too large without reading it. A size equal to the limit passes.
  if (static_cast<uint64_t>(before.st_size) > limit) return oxv::fail("artifact exceeds size limit");

  oxv::crypto::Sha256 hasher;
  uint64_t total = 0;
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return oxv::fail("failed to read artifact: " + store_errno_text(errno));
    }
    if (n == 0) break;
    // Checked before adding, because an unsigned sum would wrap to a small number and slip under
    // the limit.
    if (total > UINT64_MAX - static_cast<uint64_t>(n)) return oxv::fail("artifact size overflow");
    total += static_cast<uint64_t>(n);
    // The file may grow after the first size check; this bounds how much is read and hashed.
    if (total > limit) return oxv::fail("artifact exceeds size limit");
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0) return oxv::fail("failed to re-inspect artifact: " + store_errno_text(errno));
  const bool same_time =
      before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
  // If a file of 100 bytes gets 30 more during the read, `total` is 130 and differs from the first
  // size. A rewrite that keeps the size is caught by the modification time, compared down to
  // nanoseconds.
  if (total != static_cast<uint64_t>(before.st_size) || total != static_cast<uint64_t>(after.st_size) ||
      !same_time) {
    return oxv::fail("artifact changed while being registered");
  }
  return MeasuredContent{total, hasher.finish_hex()};
}

// `canonical` has its links resolved, so containment can be checked against it; `label` names the
// root in error messages.
struct StoreContentRoot {
  stdfs::path canonical;
  std::string label;
};

// The canonical folder a location's path is relative to, the scope's worktree or its quarantine folder;
// the path's own rule is checked once the folder is known.
oxv::Result<StoreContentRoot> store_content_root(const stdfs::path& office_root, const ArtifactScope& scope,
                                                 const ArtifactLocation& location) {
  stdfs::path root;
  std::string label;
  if (location.kind == LocationKind::project_relative) {
    root = scope.worktree;
    label = "project";
  } else {
    // Passes false for `create`: looking content up is no reason to make a quarantine folder.
    OXV_TRY(root, trusted_storage_dir(office_root,
                                      {"artifact_registry", "quarantine", scope.project_id, scope.session_id}, false));
    label = "quarantine";
  }
  // Must pass before callers join the path to the root or walk it from there.
  OXV_TRY_VOID(validate_relative_path(location.path));
  std::error_code ec;
  // Fails when the root does not exist, so later steps can rely on a real, resolved folder.
  stdfs::path canonical_root = stdfs::canonical(root, ec);
  if (ec) return oxv::fail("failed to resolve " + label + " root: " + ec.message());
  if (!stdfs::is_directory(canonical_root, ec)) return oxv::fail(label + " root is not a directory");
  return StoreContentRoot{std::move(canonical_root), std::move(label)};
}

// The content measured through one open below its root that follows no link: a link on the way or at
// the file, or a folder swapped for one, fails and names the location's path; a FIFO or a socket is
// refused without blocking.
oxv::Result<MeasuredContent> store_measure_without_links(const stdfs::path& office_root, const ArtifactScope& scope,
                                                         const ArtifactLocation& location, uint64_t limit) {
  // Links in the root's own path are resolved at this point; the ban on links covers the part
  // below the root.
  OXV_TRY(const StoreContentRoot root, store_content_root(office_root, scope, location));
  // The root is opened once and the relative path is walked from that handle.
  auto top = oxv::fs::BeneathDir::open(root.canonical);
  if (!top) return oxv::fail("failed to resolve " + root.label + " root: " + top.error());
  auto fd = top->open_file(location.path, O_RDONLY);
  if (!fd) {
    const oxv::fs::BeneathError& error = fd.error();
    // Tested before the other cases so that a link is reported as such and not as a general open
    // failure.
    if (error.link_met()) return oxv::fail("artifact path meets a symbolic link or a swapped folder: " + location.path);
    if (error.code == EISDIR || error.detail == oxv::fs::kNotRegularFile)
      return oxv::fail("artifact path is not a regular file");
    if (error.not_found()) return oxv::fail("failed to resolve artifact path: " + error.cause());
    return oxv::fail("failed to open artifact: " + error.cause());
  }
  // Closes the descriptor on every way out, including the failures inside store_hash_open_file.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  return store_hash_open_file(*fd, limit);
}

// The content at its canonical path, opened by a walk that follows no link: the path was checked to lie
// inside its root with every link resolved, so a link met now was swapped in since, and the content is
// not measured through it.
oxv::Result<MeasuredContent> hash_checked_content(const stdfs::path& canonical, uint64_t limit) {
  // Starts at the filesystem root so that every part is checked, not just the last. "/srv/p/a.txt"
  // is split into "/" and "srv/p/a.txt".
  OXV_TRY(const oxv::fs::BeneathDir top, oxv::fs::BeneathDir::open(canonical.root_path()));
  auto fd = top.open_file(canonical.relative_path(), O_RDONLY);
  if (!fd) {
    if (fd.error().link_met()) return oxv::fail("artifact path changed while being registered");
    return oxv::fail("failed to open artifact: " + fd.error().cause());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  return store_hash_open_file(*fd, limit);
}

}  // namespace

oxv::Result<MeasuredContent> hash_artifact_file(const stdfs::path& path, uint64_t limit) {
  // Non-blocking: a FIFO put at the path since it was looked at is refused below, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return oxv::fail("failed to open artifact: " + store_errno_text(errno));
  // Created only after the open succeeded, so close never gets a negative descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return store_hash_open_file(fd, limit);
}

// Links are allowed as long as they end inside the root. With root "/w" and path "out/a.txt", a
// link from "out" to "/w/build" gives "/w/build/a.txt" and passes; a link to "/tmp" gives
// "/tmp/a.txt" and is refused.
oxv::Result<stdfs::path> content_path(const stdfs::path& office_root, const ArtifactScope& scope,
                                      const ArtifactLocation& location) {
  OXV_TRY(const StoreContentRoot root, store_content_root(office_root, scope, location));
  std::error_code ec;
  const stdfs::path file = stdfs::canonical(root.canonical / location.path, ec);
  if (ec) return oxv::fail("failed to resolve artifact path: " + ec.message());
  // Has to run on the resolved path, since the joined path looks contained even when a link leads
  // out.
  if (!oxv::fs::is_within(file, root.canonical)) return oxv::fail("artifact path escapes its allowed root");
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return oxv::fail("failed to inspect artifact path: " + store_errno_text(errno));
  if (!S_ISREG(st.st_mode)) return oxv::fail("artifact path is not a regular file");
  return file;
}

// Writes and syncs a temporary, links it to the final name, then drops the temporary name. Readers
// never find a partly written record under the final name.
oxv::Status write_new_record_file(const stdfs::path& path, std::string_view bytes) {
  OXV_TRY_VOID(store_check_record_parent(path));
  // Placed in the record's own folder because a hard link cannot cross filesystems.
  const stdfs::path temp = path.parent_path() / ("." + store_file_name_or(path, "artifact") + "." +
                                                 std::to_string(::getpid()) + "." +
                                                 std::to_string(g_batch_counter.fetch_add(1)) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return oxv::fail("failed to create artifact record temp file: " + store_errno_text(errno));
  auto written = store_write_and_sync(fd, bytes);
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // A hard link fails when the final name exists, so a record placed first is never replaced.
  if (::link(temp.c_str(), path.c_str()) != 0) {
    // Saved before the unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return oxv::fail("failed to commit new artifact record: " + store_errno_text(err));
  }
  // The file now has two names; removing this one leaves the record under its final name.
  if (::unlink(temp.c_str()) != 0) return oxv::fail("failed to finalize artifact record: " + store_errno_text(errno));
  return {};
}

// Publishes a set of records all at once: the files are written to a staging folder, which is then
// moved into the record folder as "batch_<id>". Each item pairs an artifact id with its encoded
// bytes.
oxv::Status commit_record_batch(const stdfs::path& record_dir, const stdfs::path& staging_dir,
                                std::string_view batch_id,
                                const std::vector<std::pair<std::string, std::string>>& items) {
  // The batch id and the artifact ids become path parts below, so they are all checked before
  // anything is created.
  OXV_TRY_VOID(validate_scope_id("batch_id", batch_id));
  for (const auto& item : items) OXV_TRY_VOID(validate_scope_id("artifact_id", item.first));
  OXV_TRY_VOID(store_check_trusted_dir(record_dir, "artifact record"));
  OXV_TRY_VOID(store_check_trusted_dir(staging_dir, "artifact staging"));

  const stdfs::path destination = record_dir / ("batch_" + std::string(batch_id));
  struct stat st {};
  // Gives an early, clear error before files are written. The move at the end still has to refuse
  // an existing destination, since one may appear in between.
  if (::lstat(destination.c_str(), &st) == 0) return oxv::fail("artifact batch destination already exists");
  if (errno != ENOENT) return oxv::fail("failed to inspect artifact batch destination: " + store_errno_text(errno));

  const stdfs::path staging = staging_dir / (".batch_" + std::string(batch_id) + ".staging");
  // mkdir fails on an existing name, so files left in an older staging folder cannot end up in
  // this batch.
  if (::mkdir(staging.c_str(), 0777) != 0) {
    return oxv::fail("failed to create artifact batch staging directory: " + store_errno_text(errno));
  }
  for (const auto& [artifact_id, bytes] : items) {
    // Two items with the same id fail at the second one, because its final name is taken. The
    // whole staging folder is then removed and no record of the batch appears.
    auto written = write_new_record_file(staging / (artifact_id + ".json"), bytes);
    if (!written) {
      (void)oxv::fs::remove_all(staging);
      return written;
    }
  }
  // No replacing: an empty folder that appeared at the destination is not silently replaced.
  if (const int err = oxv::fs::rename_no_replace(staging, destination); err != 0) {
    (void)oxv::fs::remove_all(staging);
    return oxv::fail("failed to commit artifact record batch: " + store_errno_text(err));
  }
  return {};
}

// Merges the source into the target, going down into subfolders: existing folders are reused and
// files with the same name are replaced. A failure stops the copy and leaves in place what was
// copied before it.
oxv::Status copy_quarantine_tree(const stdfs::path& source, const stdfs::path& target) {
  std::error_code ec;
  stdfs::directory_iterator it(source, ec);
  if (ec) return oxv::fail("failed to read quarantine directory " + source.string() + ": " + ec.message());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return oxv::fail("failed to inspect quarantine entry: " + ec.message());
    const stdfs::path& path = it->path();
    // lstat reports a link as a link, so links match neither branch below and are left out without
    // an error, as are FIFOs and sockets.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return oxv::fail("failed to read quarantine file type: " + store_errno_text(errno));
    }
    const stdfs::path destination = target / path.filename();
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(destination.c_str(), 0777) != 0) {
        // The lstat in the next condition may change errno, while the message should give the
        // reason mkdir failed.
        const int err = errno;
        struct stat existing {};
        // Only a real folder may be reused: a link there would carry the copy outside the target.
        if (err != EEXIST || ::lstat(destination.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
          return oxv::fail("failed to create quarantine subdir: " + store_errno_text(err));
        }
      }
      OXV_TRY_VOID(copy_quarantine_tree(path, destination));
    } else if (S_ISREG(st.st_mode)) {
      OXV_TRY_VOID(store_copy_file_replacing(path, destination));
    }
  }
  // Catches a failed step of the iterator, which ends the loop just as the last entry does.
  if (ec) return oxv::fail("failed to inspect quarantine entry: " + ec.message());
  return {};
}

namespace {

// Finds a record by file name across loose files and batch folders alike. An empty result means
// that no record was found; a record that is there but breaks a rule is an error.
oxv::Result<std::optional<FoundRecord>> store_find_record(const stdfs::path& record_dir, const ArtifactScope& scope,
                                                          std::string_view artifact_id, uint64_t max_records,
                                                          const RecordLimits& limits) {
  OXV_TRY(const std::vector<stdfs::path> paths, collect_record_paths(record_dir, max_records));
  std::optional<stdfs::path> match;
  for (const stdfs::path& path : paths) {
    // "batch_7/art_1.json" and "art_1.json" both have the stem "art_1", so the folder plays no
    // part in the match.
    if (path.stem().string() != artifact_id) continue;
    // The scan goes on after a match to notice a second file with the same id, since choosing one
    // of them could return the wrong record.
    if (match) return oxv::fail("duplicate artifact record id");
    match = path;
  }
  if (!match) return std::optional<FoundRecord>();
  OXV_TRY(std::optional<ArtifactRecord> record, read_json_file<ArtifactRecord>(*match, limits.max_record_bytes));
  if (!record) return std::optional<FoundRecord>();
  OXV_TRY_VOID(validate_record(*record, scope.project_id, scope.session_id, limits));
  // The name led here, but the id inside the file must agree, or a renamed file would answer for
  // another artifact.
  if (record->artifact_id != artifact_id) return oxv::fail("artifact record id does not match request");
  return std::optional<FoundRecord>(FoundRecord{std::move(*record), *match});
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Registration

oxv::Result<ArtifactRecord> ArtifactStore::build_record(const ArtifactScope& scope,
                                                        const ArtifactRegistration& registration) {
  // The text fields, the status and the path are checked first, so bad input fails before a
  // possibly large file is read and hashed.
  OXV_TRY(std::string run_id, validate_reference_id("run_id", registration.run_id));
  OXV_TRY(std::string tool_id, validate_reference_id("tool_id", registration.tool_id));
  OXV_TRY(std::string provider_module_id, validate_reference_id("provider_module_id", registration.provider_module_id));
  std::optional<std::string> provider_digest;
  if (registration.provider_digest) {
    OXV_TRY(provider_digest, validate_provider_digest(*registration.provider_digest));
  }
  OXV_TRY(std::string media_type, validate_media_type(registration.media_type));
  OXV_TRY(std::string summary, validate_provenance_summary(registration.provenance_summary));
  OXV_TRY_VOID(check_location_status(registration.location.kind, registration.quarantine_status));
  OXV_TRY_VOID(validate_relative_path(registration.location.path));

  MeasuredContent measured;
  // With `refuse_links`, a link anywhere below the root fails. Otherwise links that end inside the
  // root are resolved first, and the resolved path is then opened without following any.
  if (registration.refuse_links) {
    OXV_TRY(measured, store_measure_without_links(root_, scope, registration.location, max_artifact_bytes_));
  } else {
    OXV_TRY(const stdfs::path content, content_path(root_, scope, registration.location));
    OXV_TRY(measured, hash_checked_content(content, max_artifact_bytes_));
  }

  ArtifactRecord record;
  record.artifact_id = store_new_artifact_id();
  record.project_id = scope.project_id;
  record.session_id = scope.session_id;
  record.run_id = std::move(run_id);
  record.tool_id = std::move(tool_id);
  record.provider_module_id = std::move(provider_module_id);
  record.provider_digest = std::move(provider_digest);
  // Digest and size come from the same read. resolve_content later compares both with the content
  // it finds.
  record.sha256 = measured.sha256;
  record.media_type = std::move(media_type);
  record.size_bytes = measured.size;
  // Stored in its relative form, not as the resolved path, so each later access resolves it again
  // and repeats the containment check.
  record.location = registration.location;
  record.quarantine_status = registration.quarantine_status;
  record.provenance = ArtifactProvenance{registration.provenance_status, std::move(summary)};
  record.created_at_ms = oxv::clock::now_ms();
  // The finished record must pass the same check that readers apply, or it would be written and
  // then fail every lookup.
  OXV_TRY_VOID(validate_record(record, scope.project_id, scope.session_id, limits()));
  return record;
}

oxv::Result<ArtifactRecord> ArtifactStore::register_artifact(const ArtifactRegistration& registration) {
  // `guard` is held until return, so the count below still holds when the record is written.
  // Without it, two calls could both take the last free place.
  OXV_TRY(auto guard, lock_.lock());
  OXV_TRY(const ArtifactScope scope, resolve_scope(root_, registration.project_id, registration.session_id));
  OXV_TRY(const stdfs::path dir, record_dir(scope, true));
  OXV_TRY(const std::vector<stdfs::path> existing, collect_record_paths(dir, max_records_));
  // collect_record_paths accepts a folder that is exactly full, so the room for one more is
  // checked here, before the content is hashed.
  if (existing.size() >= max_records_) return oxv::fail("artifact record count limit exceeded");
  OXV_TRY(ArtifactRecord record, build_record(scope, registration));
  OXV_TRY(const std::string bytes, encode_record(record, limits()));
  OXV_TRY_VOID(write_new_record_file(dir / (record.artifact_id + ".json"), bytes));
  return record;
}

oxv::Result<std::vector<ArtifactRecord>> ArtifactStore::register_batch(
    const std::vector<ArtifactRegistration>& registrations) {
  // Returns before locking; the code below reads the first element and needs at least one.
  if (registrations.empty()) return std::vector<ArtifactRecord>();
  OXV_TRY(auto guard, lock_.lock());
  OXV_TRY(const ArtifactScope scope,
          resolve_scope(root_, registrations.front().project_id, registrations.front().session_id));
  OXV_TRY(const stdfs::path dir, record_dir(scope, true));
  OXV_TRY(const std::vector<stdfs::path> existing, collect_record_paths(dir, max_records_));
  // Avoids an unsigned wrap below zero. With a limit of 5 and 3 records present, the room is 2,
  // and a batch of 3 is refused as a whole.
  const uint64_t room = existing.size() >= max_records_ ? 0 : max_records_ - existing.size();
  if (room < registrations.size()) return oxv::fail("artifact record count limit exceeded");

  std::vector<ArtifactRecord> records;
  std::vector<std::pair<std::string, std::string>> items;
  // All items are checked, measured and encoded before anything is staged, so one bad registration
  // leaves no records behind.
  for (const ArtifactRegistration& registration : registrations) {
    // The scope was resolved from the first registration alone, and the batch goes into that one
    // folder.
    if (registration.project_id != scope.project_id || registration.session_id != scope.session_id) {
      return oxv::fail("artifact registration batch spans multiple project/session scopes");
    }
    OXV_TRY(ArtifactRecord record, build_record(scope, registration));
    OXV_TRY(std::string bytes, encode_record(record, limits()));
    // The id is copied here, before the record is moved away on the next line.
    items.emplace_back(record.artifact_id, std::move(bytes));
    records.push_back(std::move(record));
  }
  OXV_TRY(const stdfs::path staging,
          trusted_storage_dir(root_, {"artifact_registry", "staging", scope.project_id, scope.session_id}, true));
  OXV_TRY_VOID(commit_record_batch(dir, staging, store_new_batch_id(), items));
  return records;
}

oxv::Result<stdfs::path> ArtifactStore::quarantine_dir(std::string_view project_id, std::string_view session_id) {
  OXV_TRY(const ArtifactScope scope, resolve_scope(root_, project_id, session_id));
  // Passes false for `create`, so asking for the folder is not a request to make it.
  return trusted_storage_dir(root_, {"artifact_registry", "quarantine", scope.project_id, scope.session_id}, false);
}

// ---------------------------------------------------------------------------------------------------
// Queries and changes

oxv::Result<std::vector<ArtifactRecord>> ArtifactStore::list(std::string_view project_id,
                                                             std::string_view session_id) {
  // Takes no lock and is strict: one record that cannot be read or is invalid fails the whole
  // list, so callers never get a silently shortened one.
  OXV_TRY(const ArtifactScope scope, resolve_scope(root_, project_id, session_id));
  OXV_TRY(const stdfs::path dir, record_dir(scope, false));
  OXV_TRY(const std::vector<stdfs::path> paths, collect_record_paths(dir, max_records_));
  std::vector<ArtifactRecord> records;
  records.reserve(paths.size());
  for (const stdfs::path& path : paths) {
    OXV_TRY(std::optional<ArtifactRecord> record, read_json_file<ArtifactRecord>(path, max_record_bytes_));
    // An empty read is an error here, whereas store_find_record reports it as no record.
    if (!record) return oxv::fail("not_found");
    OXV_TRY_VOID(validate_record(*record, scope.project_id, scope.session_id, limits()));
    const std::string stem = path.stem().string();
    if (!oxv::text::is_valid_utf8(stem)) return oxv::fail("invalid artifact record filename");
    if (stem != record->artifact_id) return oxv::fail("artifact record filename does not match artifact_id");
    records.push_back(std::move(*record));
  }
  // Newest first; equal times are ordered by id, descending as text. At the same time,
  // "art_5_42_9" comes before "art_5_42_10", because "9" sorts above "1".
  std::stable_sort(records.begin(), records.end(), [](const ArtifactRecord& a, const ArtifactRecord& b) {
    if (a.created_at_ms != b.created_at_ms) return a.created_at_ms > b.created_at_ms;
    return a.artifact_id > b.artifact_id;
  });
  return records;
}

// Carries the resolved scope along with the result, so callers need not resolve it again to find
// content or check a changed record.
struct ArtifactStore::FoundInScope {
  ArtifactScope scope;
  std::optional<FoundRecord> found;
};

// The shared lookup behind get, resolve_content, remove and set_quarantine_status. It takes no
// lock itself; the callers that change records hold lock_ around it.
oxv::Result<ArtifactStore::FoundInScope> ArtifactStore::find_in_scope(std::string_view project_id,
                                                                      std::string_view session_id,
                                                                      std::string_view artifact_id) const {
  OXV_TRY(ArtifactScope scope, resolve_scope(root_, project_id, session_id));
  OXV_TRY_VOID(validate_scope_id("artifact_id", artifact_id));
  OXV_TRY(const stdfs::path dir, record_dir(scope, false));
  OXV_TRY(std::optional<FoundRecord> found, store_find_record(dir, scope, artifact_id, max_records_, limits()));
  return FoundInScope{std::move(scope), std::move(found)};
}

// Returns the record alone and does not look at the content, which may be gone or changed by now.
oxv::Result<std::optional<ArtifactRecord>> ArtifactStore::get(std::string_view project_id,
                                                              std::string_view session_id,
                                                              std::string_view artifact_id) {
  OXV_TRY(FoundInScope lookup, find_in_scope(project_id, session_id, artifact_id));
  std::optional<FoundRecord>& found = lookup.found;
  if (!found) return std::optional<ArtifactRecord>();
  return std::optional<ArtifactRecord>(std::move(found->record));
}

oxv::Result<std::optional<ResolvedContent>> ArtifactStore::resolve_content(std::string_view project_id,
                                                                           std::string_view session_id,
                                                                           std::string_view artifact_id) {
  OXV_TRY(FoundInScope lookup, find_in_scope(project_id, session_id, artifact_id));
  const ArtifactScope& scope = lookup.scope;
  std::optional<FoundRecord>& found = lookup.found;
  if (!found) return std::optional<ResolvedContent>();
  // The status is tested before the content is touched, so a pending or rejected artifact fails
  // even when its file is intact.
  const QuarantineStatus status = found->record.quarantine_status;
  if (status == QuarantineStatus::pending || status == QuarantineStatus::rejected) {
    return oxv::fail("artifact is not approved for host access");
  }
  OXV_TRY(stdfs::path content, content_path(root_, scope, found->record.location));
  // Reads the whole content on every call, so the cost grows with the file size. The path is
  // returned only if digest and size still match the record.
  OXV_TRY(const MeasuredContent measured, hash_artifact_file(content, max_artifact_bytes_));
  if (measured.sha256 != found->record.sha256 || measured.size != found->record.size_bytes) {
    return oxv::fail("artifact content changed after registration");
  }
  return std::optional<ResolvedContent>(ResolvedContent{std::move(found->record), std::move(content)});
}

// Deletes only the record; the content file stays where it is. False means there was no record to
// remove.
oxv::Result<bool> ArtifactStore::remove(std::string_view project_id, std::string_view session_id,
                                        std::string_view artifact_id) {
  OXV_TRY(auto guard, lock_.lock());
  OXV_TRY(FoundInScope lookup, find_in_scope(project_id, session_id, artifact_id));
  std::optional<FoundRecord>& found = lookup.found;
  if (!found) return false;
  if (::unlink(found->path.c_str()) != 0) {
    // The file went away between the lookup and the unlink, which counts as not found.
    if (errno == ENOENT) return false;
    return oxv::fail("failed to remove artifact record: " + store_errno_text(errno));
  }
  return true;
}

oxv::Result<ArtifactRecord> ArtifactStore::set_quarantine_status(std::string_view project_id,
                                                                 std::string_view session_id,
                                                                 std::string_view artifact_id,
                                                                 QuarantineStatus target) {
  OXV_TRY(auto guard, lock_.lock());
  OXV_TRY(FoundInScope lookup, find_in_scope(project_id, session_id, artifact_id));
  const ArtifactScope& scope = lookup.scope;
  std::optional<FoundRecord>& found = lookup.found;
  if (!found) return oxv::fail("artifact not found");
  // Project-relative artifacts have no approval step, so their status cannot be changed here.
  if (found->record.location.kind != LocationKind::quarantine) return oxv::fail("artifact is not quarantined");
  // Only pending may change, which makes the decision final: approving twice fails the second
  // time, and an approved artifact cannot be rejected later.
  if (found->record.quarantine_status != QuarantineStatus::pending) {
    return oxv::fail("artifact quarantine status is not pending");
  }
  ArtifactRecord updated = found->record;
  updated.quarantine_status = target;
  OXV_TRY_VOID(validate_record(updated, scope.project_id, scope.session_id, limits()));
  OXV_TRY(const std::string bytes, encode_record(updated, limits()));
  // Writes to the path where the record was found, so one that belongs to a batch stays in its
  // batch folder.
  OXV_TRY_VOID(store_replace_record_file(found->path, bytes));
  return updated;
}

oxv::Result<ArtifactRecord> ArtifactStore::approve_quarantine(std::string_view project_id,
                                                              std::string_view session_id,
                                                              std::string_view artifact_id) {
  return set_quarantine_status(project_id, session_id, artifact_id, QuarantineStatus::approved);
}

oxv::Result<ArtifactRecord> ArtifactStore::reject_quarantine(std::string_view project_id,
                                                             std::string_view session_id,
                                                             std::string_view artifact_id) {
  return set_quarantine_status(project_id, session_id, artifact_id, QuarantineStatus::rejected);
}

// Copies quarantined files first and records second, so a quarantine record appears in the target
// only after its content was copied. Returns the number of records copied.
oxv::Result<uint64_t> ArtifactStore::copy_session_records_into(std::string_view source_project_id,
                                                               std::string_view source_session_id,
                                                               std::string_view target_project_id,
                                                               std::string_view target_session_id,
                                                               const std::map<std::string, std::string>& path_map) {
  OXV_TRY(auto guard, lock_.lock());
  OXV_TRY(const ArtifactScope source, resolve_scope(root_, source_project_id, source_session_id));
  OXV_TRY(const ArtifactScope target, resolve_scope(root_, target_project_id, target_session_id));
  // Copying a session onto itself would add a second file for every id, which lookups treat as an
  // error.
  if (source.project_id == target.project_id && source.session_id == target.session_id) return uint64_t{0};

  OXV_TRY(const stdfs::path source_quarantine,
          trusted_storage_dir(root_, {"artifact_registry", "quarantine", source.project_id, source.session_id}, false));
  struct stat st {};
  // A session without a quarantine folder is normal and skips this step. The files are copied even
  // when the session turns out to have no records.
  if (::lstat(source_quarantine.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    OXV_TRY(const stdfs::path target_quarantine,
            trusted_storage_dir(root_, {"artifact_registry", "quarantine", target.project_id, target.session_id}, true));
    OXV_TRY_VOID(copy_quarantine_tree(source_quarantine, target_quarantine));
  }

  OXV_TRY(const stdfs::path source_dir, record_dir(source, false));
  OXV_TRY(const std::vector<stdfs::path> paths, collect_record_paths(source_dir, max_records_));
  // Returns before the target's record folder is requested with `create` set.
  if (paths.empty()) return uint64_t{0};
  OXV_TRY(const stdfs::path target_dir, record_dir(target, true));
  OXV_TRY(const std::vector<stdfs::path> existing, collect_record_paths(target_dir, max_records_));
  const uint64_t room = existing.size() >= max_records_ ? 0 : max_records_ - existing.size();
  if (room < paths.size()) return oxv::fail("artifact record count limit exceeded");

  std::vector<std::pair<std::string, std::string>> items;
  for (const stdfs::path& path : paths) {
    OXV_TRY(std::optional<ArtifactRecord> record, read_json_file<ArtifactRecord>(path, max_record_bytes_));
    if (!record) return oxv::fail("not_found");
    // Checked against the source scope before the ids are changed; after that, a record that
    // belonged to some other session could no longer be told apart.
    OXV_TRY_VOID(validate_record(*record, source.project_id, source.session_id, limits()));
    record->project_id = target.project_id;
    record->session_id = target.session_id;
    // Only project paths are mapped: with "a.txt" mapped to "b/a.txt", a record for "a.txt" points
    // to "b/a.txt", and paths not in the map stay as they are. Quarantine paths need no mapping
    // because the tree was copied with its layout unchanged.
    if (record->location.kind == LocationKind::project_relative) {
      if (const auto mapped = path_map.find(record->location.path); mapped != path_map.end()) {
        record->location.path = mapped->second;
      }
    }
    // Checked again because the scope and perhaps the path have changed.
    OXV_TRY_VOID(validate_record(*record, target.project_id, target.session_id, limits()));
    OXV_TRY(std::string bytes, encode_record(*record, limits()));
    // The artifact keeps its id, digest and status in the target; the content is not measured
    // again here.
    items.emplace_back(record->artifact_id, std::move(bytes));
  }
  OXV_TRY(const stdfs::path staging,
          trusted_storage_dir(root_, {"artifact_registry", "staging", target.project_id, target.session_id}, true));
  // The folder becomes "batch_copy_..." and still starts with "batch_", which collect_record_paths
  // needs to find it.
  OXV_TRY_VOID(commit_record_batch(target_dir, staging, "copy_" + store_new_batch_id(), items));
  return static_cast<uint64_t>(items.size());
}

}  // namespace artifact_store
