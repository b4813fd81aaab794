// The snapshot store and its content-addressed engine: ids, manifests, blobs, the walk and the writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_store/store.h"
#include "run_records/turn_snapshot.h"
#include "run_records/turn_snapshot_engine.h"
#include "run_records/worktree_task.h"

namespace run_records::turn_snapshot {

namespace {

// Ends each id that make_manifest_id builds, so two manifests made in the same millisecond under
// one prefix still get different file names. It starts again from zero with the process.
std::atomic<uint64_t> g_manifest_counter{0};

// The extension in lower case without its dot: "Deck.PPTX" gives "pptx". A name with no extension,
// or a dotfile such as ".env", gives an empty string.
std::string lower_extension(std::string_view relative) {
  const std::filesystem::path p{std::string(relative)};
  std::string ext = p.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return oxv::text::ascii_lower(ext);
}

// Upper-case digits are refused as well, so a given digest has a single accepted spelling and a
// single blob path.
bool is_hex_digest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A missing blob, a folder at its name and a failed stat all read as false; write_cas_manifest
// then reads the file and tries to store its content.
bool blob_is_regular(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Nanoseconds since the epoch: 2 s and 5 ns give 2000000005. A time before the epoch becomes 0,
// because casting a negative count to unsigned would turn it into a huge one.
uint64_t mtime_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

// The whole file, never through a link planted at its name since the walk saw it. A file that grew past
// its limit since the walk sets `grown` to its size and time as read now.
std::optional<std::string> read_candidate(const CandidateFile& file, uint64_t limit,
                                          std::optional<UnheldFile>& grown) {
  auto fd = oxv::fs::open_regular_file(file.absolute, /*no_follow=*/true);
  if (!fd) return std::nullopt;
  auto bytes = oxv::fs::read_open_file(*fd, limit);
  if (!bytes && bytes.error().kind == oxv::fs::ReadErrorKind::too_large) {
    struct stat st{};
    // Asks the descriptor that was just read, not the name, so the numbers belong to the file that
    // proved too large even if the name has been replaced. If that fails, the walk's own numbers
    // are used.
    grown = ::fstat(*fd, &st) == 0 ? UnheldFile{static_cast<uint64_t>(st.st_size), mtime_ns_of(st)}
                                   : UnheldFile{file.size, file.mtime_ns};
  }
  ::close(*fd);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

const oxv::Record<TurnSnapshotRef>& record_fields(oxv::Of<TurnSnapshotRef>) {
  using R = TurnSnapshotRef;
  // The strings are the JSON keys of a stored reference, so renaming one breaks the match with
  // records already written. The static is built once, on the first call.
  static const oxv::Record<R> record("TurnSnapshotRef", {}, oxv::required("id", &R::id),
                                     oxv::required("engine", &R::engine),
                                     oxv::required("workspace_hash", &R::workspace_hash),
                                     oxv::required("created_at", &R::created_at));
  return record;
}

oxv::Json to_json_value(const std::optional<TurnSnapshotRef>& ref) {
  // No snapshot is written as an explicit JSON null.
  if (!ref) return oxv::Json(nullptr);
  return oxv::encode(*ref);
}

const oxv::Record<ManifestFileEntry>& record_fields(oxv::Of<ManifestFileEntry>) {
  using E = ManifestFileEntry;
  // `executable` is declared with a default of false, where the other three fields are required.
  static const oxv::Record<E> record("ManifestFileEntry", {}, oxv::required("sha256", &E::sha256),
                                     oxv::required("size", &E::size), oxv::required("mtime_ns", &E::mtime_ns),
                                     oxv::defaulted("executable", &E::executable, false));
  return record;
}

const oxv::Record<UnheldFile>& record_fields(oxv::Of<UnheldFile>) {
  using U = UnheldFile;
  static const oxv::Record<U> record("UnheldFile", {}, oxv::required("size", &U::size),
                                     oxv::required("mtime_ns", &U::mtime_ns));
  return record;
}

const oxv::Record<StoredManifest>& record_fields(oxv::Of<StoredManifest>) {
  using M = StoredManifest;
  static const oxv::Record<M> record("StoredManifest", {}, oxv::required("id", &M::id),
                                     oxv::required("workspace_hash", &M::workspace_hash),
                                     oxv::required("created_at", &M::created_at),
                                     oxv::optional("git_object_dir", &M::git_object_dir),
                                     oxv::required("files", &M::files),
                                     oxv::defaulted("unheld", &M::unheld).omit_when_empty());
  return record;
}

// Accepts "git:<workspace hash>:<tree>[:<manifest>]" and "cas:<manifest>". It splits the text and
// checks for empty parts, no more: whether a manifest id is fit to name a file is decided in
// load_manifest.
oxv::Result<SnapshotId> parse_snapshot_id(std::string_view text) {
  const std::string_view id = oxv::text::trim(text);
  if (id.starts_with("git:")) {
    std::vector<std::string_view> pieces;
    std::string_view rest = id.substr(4);
    for (;;) {
      const auto colon = rest.find(':');
      // With no colon left, `colon` is npos and substr takes all of the rest, so the last piece is
      // stored before the loop ends. "ab:cd" gives "ab" and "cd"; "ab:" gives "ab" and an empty
      // piece, which the check below refuses.
      pieces.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
    if (pieces.size() < 2 || pieces[0].empty() || pieces[1].empty())
      return oxv::fail("invalid git snapshot id: " + std::string(id));
    SnapshotId out;
    out.kind = SnapshotId::Kind::git;
    out.workspace_hash = pieces[0];
    out.tree_id = pieces[1];
    // The manifest part is optional: "git:ab:cd" and "git:ab:cd:" both parse, and both leave
    // manifest_id unset.
    if (pieces.size() > 2 && !pieces[2].empty()) out.manifest_id = std::string(pieces[2]);
    return out;
  }
  if (id.starts_with("cas:")) {
    // The rest is not split at colons here; all of it is the manifest id.
    const std::string_view manifest = oxv::text::trim(id.substr(4));
    if (manifest.empty()) return oxv::fail("empty cas manifest id");
    SnapshotId out;
    out.kind = SnapshotId::Kind::cas;
    out.manifest_id = std::string(manifest);
    return out;
  }
  return oxv::fail("unsupported snapshot id: " + std::string(id));
}

// The first 16 hex digits, 64 bits, of the SHA-256 of the path's text. The path is not resolved
// here, so two spellings of one folder give two hashes; engine::canonical_workspace yields the
// resolved form. The text is made valid UTF-8 first because a path may hold arbitrary bytes.
std::string workspace_hash(const std::filesystem::path& path) {
  const std::string text = oxv::text::to_valid_utf8(run_records::worktree_task::strip_verbatim_prefix(path).native());
  return oxv::crypto::sha256_hex(text).substr(0, 16);
}

std::filesystem::path snapshots_root() { return office_store::office_root() / "snapshots"; }

// Blobs are spread over folders named by the first two digits, so a digest beginning "3fa9" lands
// in cas/3f. The digest is not checked here, which is why read_cas_blob does so before it calls
// this.
std::filesystem::path cas_blob_path(std::string_view digest) {
  const std::string folder = digest.size() < 2 ? std::string("00") : std::string(digest.substr(0, 2));
  return snapshots_root() / "cas" / folder / (std::string(digest) + ".blob");
}

// Joins the id into the path unchecked. An id that comes from outside must pass the tests in
// load_manifest first.
std::filesystem::path manifest_path(std::string_view manifest_id) {
  return snapshots_root() / "manifests" / (std::string(manifest_id) + ".json");
}

// Builds names such as "cas_5000_3": prefix, milliseconds, counter. Relaxed ordering is enough
// because the number just has to be unique; no other data is published through it.
std::string make_manifest_id(std::string_view prefix) {
  return fmt::format("{}_{}_{}", prefix, office_store::now_ms(),
                     g_manifest_counter.fetch_add(1, std::memory_order_relaxed));
}

// A manifest that cannot be read and one that cannot be decoded fail with different messages, both
// carrying the trimmed id.
oxv::Result<StoredManifest> load_manifest(std::string_view manifest_id) {
  const std::string id(oxv::text::trim(manifest_id));
  // The id names a file: nothing in it may leave the manifests folder.
  if (id.empty() || id.find('/') != std::string::npos || id.find('\\') != std::string::npos ||
      id.find("..") != std::string::npos || id.find('\0') != std::string::npos)
    return oxv::fail("invalid manifest id");
  auto text = oxv::fs::read_regular_file(manifest_path(id));
  if (!text) return oxv::fail(fmt::format("读取轮次快照清单失败 ({}): {}", id, text.error().cause));
  auto manifest = oxv::decode_text<StoredManifest>(*text);
  if (!manifest) return oxv::fail(fmt::format("解析轮次快照清单失败 ({}): {}", id, manifest.error()));
  return manifest;
}

oxv::Result<std::string> read_cas_blob(std::string_view digest) {
  // A digest is the blob's file name; anything but 64 hex digits could name a file outside the store.
  if (!is_hex_digest(digest)) return oxv::fail(fmt::format("读取快照数据块失败 ({}): invalid digest", digest));
  auto bytes = oxv::fs::read_regular_file(cas_blob_path(digest));
  if (!bytes) return oxv::fail(fmt::format("读取快照数据块失败 ({}): {}", digest, bytes.error().cause));
  return std::move(*bytes);
}

// The search for a NUL in the first 8192 bytes settles most binaries without a full scan;
// otherwise the whole content must be valid UTF-8. A NUL at byte 9000 of otherwise valid text
// therefore still counts as text.
bool is_binary_content(std::string_view bytes) {
  if (bytes.substr(0, 8192).find('\0') != std::string_view::npos) return true;
  return !oxv::text::is_valid_utf8(bytes);
}

// The limit follows from the extension alone, whatever its case. The walk and the writer both ask
// here, so they agree on which files are too large.
uint64_t size_limit_for(std::string_view relative_path) {
  const std::string ext = lower_extension(relative_path);
  if (ext == "pptx" || ext == "docx" || ext == "xlsx" || ext == "pdf" || ext == "potx") return kOfficeFileBytes;
  return kLargeFileBytes;
}

// Expects the form lower_extension returns: "png" matches, "PNG" and ".png" do not.
bool is_snapshot_media_ext(std::string_view ext) {
  static constexpr std::string_view kMedia[] = {"pptx", "docx", "xlsx", "pdf", "potx", "png",
                                                "jpg",  "jpeg", "svg",  "webp", "csv"};
  return std::find(std::begin(kMedia), std::end(kMedia), ext) != std::end(kMedia);
}

// Compares one path component, exactly and with case. The walk asks this for folders at any depth,
// so a/b/build is skipped whole while a regular file named "build" is still captured.
bool is_excluded_dir_name(std::string_view name) {
  static constexpr std::string_view kExcluded[] = {".git",  "node_modules", "target",      ".venv",
                                                   "venv",  "dist",         "build",       ".next",
                                                   ".nuxt", ".turbo",       ".cache",      "__pycache__",
                                                   ".pytest_cache", ".oxvantis"};
  return std::find(std::begin(kExcluded), std::end(kExcluded), name) != std::end(kExcluded);
}

// Names that start with "~$" are the lock files Office keeps beside an open document; the other
// two are folder metadata of macOS and Windows.
bool is_ignored_file_name(std::string_view name) {
  return name == ".DS_Store" || name == "Thumbs.db" || name.starts_with("~$");
}

// Depth-first walk that appends regular files to `out` and those over their limit to `oversize`,
// which may be null. `root` stays the same through the recursion because the stored paths are
// relative to it, while `dir` moves down.
void collect_cas_files(const std::filesystem::path& root, const std::filesystem::path& dir, uint32_t depth,
                       std::vector<CandidateFile>& out, std::vector<CandidateFile>* oversize) {
  // Both bounds end the walk without an error. The count is shared by the whole recursion, since
  // every level appends to the same `out`.
  if (depth > kMaxWalkDepth || out.size() >= kMaxSnapshotFiles) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A folder that cannot be opened is passed over, and the walk goes on with its siblings.
  if (ec) return;
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  // Directory order is unspecified. Sorting makes the walk repeatable, so an unchanged tree that
  // exceeds the file bound gives the same selection each time.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (out.size() >= kMaxSnapshotFiles) return;
    // Relative paths become keys in the JSON manifest, which must be valid UTF-8, so a name in
    // another encoding cannot be recorded.
    if (!oxv::text::is_valid_utf8(name) || is_ignored_file_name(name)) continue;
    const std::filesystem::path path = dir / name;
    struct stat st{};
    // lstat sees the link itself. Following links could lead out of the workspace or round in a
    // circle.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!is_excluded_dir_name(name)) collect_cas_files(root, path, depth + 1, out, oversize);
      continue;
    }
    // Leaves out pipes, sockets and devices, which have no stored content to capture; opening a
    // pipe could also block.
    if (!S_ISREG(st.st_mode)) continue;
    const std::string relative = path.lexically_relative(root).generic_string();
    if (relative.empty() || relative == ".") continue;
    // Size, mode and time come from the one lstat above. The writer later compares them with its
    // cached entry to decide whether the file has to be read at all.
    CandidateFile file{relative, path, static_cast<uint64_t>(st.st_size), st.st_mode, mtime_ns_of(st)};
    if (file.size > size_limit_for(relative)) {
      // Not a candidate, so the bound on candidates stays as it is; the record of it is bounded alike.
      if (oversize && oversize->size() < kMaxSnapshotFiles) oversize->push_back(std::move(file));
      continue;
    }
    out.push_back(std::move(file));
  }
}

// Stores the content of each candidate and then one manifest naming it. Blobs go first, so a blob
// that cannot be written ends the call before a manifest exists that would refer to it.
oxv::Result<StoredManifest> write_cas_manifest(const std::string& manifest_id, const std::string& hash,
                                               const std::optional<std::string>& git_object_dir,
                                               const std::vector<CandidateFile>& candidates,
                                               const std::vector<CandidateFile>& oversize) {
  // Held until the manifest is written, so the cache never runs ahead of what is on disk.
  auto cache = engine::entry_cache().lock_ignoring_poison();
  // Entries are kept per workspace hash, and the first capture of a workspace creates its empty
  // map here. The reference may be used just as long as the lock above is held.
  auto& known = (*cache)[hash];
  StoredManifest manifest;
  manifest.id = manifest_id;
  manifest.workspace_hash = hash;
  manifest.git_object_dir = git_object_dir;
  // What the snapshot leaves out for its size is recorded, so that its absence is never taken for a file
  // that was not there.
  std::map<std::string, UnheldFile> unheld;
  for (const CandidateFile& file : oversize) unheld[file.relative] = UnheldFile{file.size, file.mtime_ns};
  for (const CandidateFile& file : candidates) {
    const uint64_t limit = size_limit_for(file.relative);
    // Candidates from collect_cas_files have already passed this test; repeating it holds the
    // limit for a list built in another way.
    if (file.size > limit) {
      unheld[file.relative] = UnheldFile{file.size, file.mtime_ns};
      continue;
    }
    // Any one of the three execute bits counts: 0744 is executable, 0644 is not.
    const bool executable = (file.mode & 0111) != 0;
    // A hit skips reading and hashing, so it needs the same size, time and execute bit, and a blob
    // still on disk. The bit is compared by itself because chmod leaves the modification time
    // alone. A file merely touched misses here, is read again, and then finds its blob already
    // stored.
    if (auto hit = known.find(file.relative); hit != known.end() && hit->second.size == file.size &&
                                              hit->second.mtime_ns == file.mtime_ns &&
                                              hit->second.executable == executable &&
                                              blob_is_regular(cas_blob_path(hit->second.sha256))) {
      manifest.files[file.relative] = hit->second;
      continue;
    }
    std::optional<UnheldFile> grown;
    auto bytes = read_candidate(file, limit, grown);
    if (!bytes) {
      if (grown) unheld[file.relative] = *grown;
      continue;
    }
    const std::string digest = oxv::crypto::sha256_hex(*bytes);
    const std::filesystem::path blob = cas_blob_path(digest);
    // Files with equal content share one blob, so the second of two identical files writes
    // nothing.
    if (!blob_is_regular(blob)) {
      std::error_code ec;
      std::filesystem::create_directories(blob.parent_path(), ec);
      if (ec) return oxv::fail("create snapshot cas dir: " + ec.message());
      // Blobs are named by their content and never rewritten, so losing one to a crash only costs a
      // re-read; not syncing each keeps a first capture of thousands of files quick.
      auto written = oxv::fs::write_atomic(blob, *bytes, {.sync = false});
      if (!written) {
        const bool committing = written.error().stage == oxv::fs::WriteStage::rename;
        return oxv::fail((committing ? "commit snapshot cas blob: " : "write snapshot cas blob: ") +
                         written.error().cause);
      }
    }
    // The size is that of the bytes stored, but the time is the one the walk saw. A file edited
    // between walk and read then normally shows a newer time at the next capture, misses the cache
    // and is read again.
    ManifestFileEntry entry{digest, static_cast<uint64_t>(bytes->size()), file.mtime_ns, executable};
    // Cached after its blob is in place, so the entry stays usable even if a later file makes this
    // call fail.
    known[file.relative] = entry;
    manifest.files[file.relative] = std::move(entry);
  }
  for (auto& [relative, file] : unheld) {
    if (manifest.unheld.size() >= kMaxSnapshotFiles) break;
    // Content that was stored wins over a note that it was left out, so a path appears in one of
    // the two maps and not in both.
    if (!manifest.files.contains(relative)) manifest.unheld.emplace(relative, file);
  }
  // Taken after the files were read, so the stamp marks the end of the capture and not its start.
  manifest.created_at = office_store::now_ms();

  const std::filesystem::path path = manifest_path(manifest_id);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return oxv::fail("create manifest dir: " + ec.message());
  std::string text;
  // Encoding may throw, while callers expect failures as a Result.
  try {
    text = oxv::json::compact(oxv::encode(manifest));
  } catch (const std::exception& e) {
    return oxv::fail(std::string("encode snapshot manifest: ") + e.what());
  }
  // Like its blobs, a manifest is written once under a fresh name and never rewritten: the rename keeps
  // readers from ever seeing part of it, and a process that dies leaves the finished file to the system.
  // It is not synced: the blobs it names are not either, so a synced manifest would not make the
  // snapshot outlive a power loss.
  auto written = oxv::fs::write_atomic(path, text, {.sync = false});
  if (!written) {
    const bool committing = written.error().stage == oxv::fs::WriteStage::rename;
    return oxv::fail((committing ? "commit snapshot manifest: " : "write snapshot manifest: ") + written.error().cause);
  }
  return manifest;
}

namespace engine {

// One lock for the process, built on the first call. capture_cas and write_cas_manifest do not
// take it; the writer locks entry_cache instead.
oxv::Mutex<>& snapshot_lock() {
  static oxv::Mutex<> lock("turn snapshot");
  return lock;
}

// Maps a workspace hash to its relative paths and their last stored entries. It lives in memory,
// so the first capture after a start has to read the files again.
oxv::Mutex<EntryCache>& entry_cache() {
  static oxv::Mutex<EntryCache> cache("snapshot entry cache");
  return cache;
}

// `hash` must belong to `workspace`: it selects the cached entries, and those of another workspace
// could match by path, size and time and put the wrong content into the manifest.
oxv::Result<TurnSnapshotRef> capture_cas(const std::filesystem::path& workspace, const std::string& hash) {
  std::vector<CandidateFile> candidates, oversize;
  collect_cas_files(workspace, workspace, 0, candidates, &oversize);
  OXV_TRY(StoredManifest manifest,
          write_cas_manifest(make_manifest_id("cas"), hash, std::nullopt, candidates, oversize));
  // The "cas:" in front is what parse_snapshot_id strips again: "cas:cas_5000_3" leads back to
  // manifest "cas_5000_3".
  return TurnSnapshotRef{"cas:" + manifest.id, "cas_manifest", hash, manifest.created_at};
}

// Resolves links and dots so that one folder yields one workspace_hash. The error names the path
// as the caller gave it.
oxv::Result<std::filesystem::path> canonical_workspace(const std::filesystem::path& workspace) {
  auto canonical = oxv::fs::canonical(workspace);
  if (!canonical) return oxv::fail(fmt::format("工作区目录不可访问 {}: {}", workspace.string(), canonical.error()));
  return run_records::worktree_task::strip_verbatim_prefix(*canonical);
}

}  // namespace engine

}  // namespace run_records::turn_snapshot
