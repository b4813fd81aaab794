/*
 * Deletes old previews, scratch files, backups, deck snapshots and workspaces, and adds up what
 * was removed. One Sweep object runs the passes in a fixed order, sharing one report and one
 * reading of the clock. The journal pass must come before the blob pass, since it collects the
 * digests that are still in use. A dry run makes the same choices but deletes and rewrites
 * nothing. What cannot be listed or deleted is passed over without an error. The background entry
 * point starts a real sweep at most once per interval.
 */
#include "run_records/data_retention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/fs.h"
#include "common/runtime.h"
#include "common/settings.h"
#include "common/text.h"
#include "office_store/managed_workspace.h"
#include "office_store/project.h"
#include "office_store/store.h"
#include "run_records/workspace_backup.h"

namespace run_records::data_retention {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kRetentionMax = std::numeric_limits<uint64_t>::max();
// active.json of a deck session is small; a larger one is not read whole.
constexpr uint64_t kActiveStateMaxBytes = 16u << 20;
// A managed workspace is made before the session or project record that refers to it is written, so a
// sweep running meanwhile would take a fresh workspace for an orphan: one with anything in it touched
// within this window is left for a later sweep.
constexpr uint64_t kWorkspaceGraceSecs = 3600;

// Stops at the largest value instead of wrapping. The test subtracts from the maximum, so it
// cannot overflow itself: with b = 5, any a above the maximum less 5 gives the maximum.
uint64_t retention_add(uint64_t a, uint64_t b) { return a > kRetentionMax - b ? kRetentionMax : a + b; }

// Size and newest modification time of a path, links never followed. A link or an unreadable path has
// size 0 and no time, so it never expires.
struct PathAge {
  uint64_t size = 0;
  // Absent is not the same as 0: retention_expired keeps a path without a time, while 0 would make
  // it very old.
  std::optional<int64_t> mtime_ns;
};

int64_t retention_stat_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// An absent candidate changes nothing, so one unreadable entry does not wipe out the time found so
// far.
void retention_newer(std::optional<int64_t>& newest, std::optional<int64_t> candidate) {
  if (candidate && (!newest || *candidate > *newest)) newest = candidate;
}

// Walks a folder to its full depth. One fresh file deep inside makes the whole folder fresh, and
// the folder's own time counts too, so adding or removing an entry also renews it. Only regular
// files add to the size.
PathAge retention_age(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return {};
  if (S_ISREG(st.st_mode)) return {static_cast<uint64_t>(st.st_size), retention_stat_ns(st)};
  PathAge out{0, retention_stat_ns(st)};
  if (!S_ISDIR(st.st_mode)) return out;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const PathAge inner = retention_age(it->path());
    out.size = retention_add(out.size, inner.size);
    retention_newer(out.mtime_ns, inner.mtime_ns);
  }
  return out;
}

int64_t retention_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A time in the future never expires, which also keeps the difference from going negative before
// the cast. Seconds are rounded down: with a limit of 60, an age of 59.9 seconds stays and 60
// goes. A limit of 0 expires everything not dated in the future.
bool retention_expired(const PathAge& age, uint64_t ttl_secs, int64_t now_ns) {
  if (!age.mtime_ns || *age.mtime_ns > now_ns) return false;
  const uint64_t whole_secs = static_cast<uint64_t>(now_ns - *age.mtime_ns) / 1000000000u;
  return whole_secs >= ttl_secs;
}

// Uses lstat, so a link to a folder is not a folder here and the sweep does not walk out through
// it.
bool retention_is_dir(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool retention_is_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entries of a real folder (a link to a folder is not listed), in name order; none when it cannot
// be listed.
std::vector<fs::path> retention_list(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!retention_is_dir(dir)) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  // Folders list their entries in no fixed order; sorting makes repeated sweeps handle them alike.
  std::sort(out.begin(), out.end());
  return out;
}

// A stem of the given extension that is valid UTF-8, or none.
std::optional<std::string> retention_stem(const fs::path& path, std::string_view extension) {
  // Only the last extension counts: "s1.jsonl" asked for ".jsonl" gives "s1". Callers skip files
  // for which this returns nothing, so foreign files are left in place.
  if (path.extension().native() != extension) return std::nullopt;
  std::string stem = path.stem().native();
  if (!oxv::text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

// The id is checked before it becomes part of a path. An unsafe id counts as a session that does
// not exist, so its journal or artifact folder is handled as an orphan.
bool retention_session_exists(const fs::path& office_root, const std::string& id) {
  return office_store::is_safe_id(id) && retention_is_file(office_root / "session" / "info" / (id + ".json"));
}

// Counts a removable path: in a dry run always, otherwise only once it is really gone.
bool retention_take(const fs::path& path, bool dry_run) {
  if (dry_run) return true;
  auto removed = oxv::fs::remove_all(path);
  // Zero removed means the path had already gone, and that is not counted as this sweep's work.
  return removed && *removed > 0;
}

// The size is measured before the removal, as it cannot be known afterwards. count and bytes are
// fields of the caller's report and are added to, not reset.
void retention_sweep_aged(const std::vector<fs::path>& entries, uint64_t ttl_secs, bool dry_run, int64_t now_ns,
                          uint64_t& count, uint64_t& bytes) {
  for (const auto& entry : entries) {
    const PathAge age = retention_age(entry);
    if (!retention_expired(age, ttl_secs, now_ns)) continue;
    if (!retention_take(entry, dry_run)) continue;
    ++count;
    bytes = retention_add(bytes, age.size);
  }
}

// Searches the whole document at any depth, so the layout of the state file does not matter.
// {"deck":{"revision":" r7 "}} adds "r7"; blank texts and values that are not strings add nothing.
void retention_collect_revisions(const oxv::Json& value, std::set<std::string>& out) {
  if (value.is_array()) {
    for (const auto& item : value) retention_collect_revisions(item, out);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, item] : value.items()) {
    if ((key == "artifact_revision" || key == "revision" || key == "snapshot_revision") && item.is_string()) {
      const std::string_view revision = oxv::text::trim(item.get_ref<const std::string&>());
      if (!revision.empty()) out.emplace(revision);
    }
    retention_collect_revisions(item, out);
  }
}

// A state file that cannot be opened, read or parsed gives an empty set. The snapshots are then
// protected only by their rank and age.
std::set<std::string> retention_referenced_revisions(const fs::path& active) {
  std::set<std::string> out;
  auto fd = oxv::fs::open_regular_file(active, /*no_follow=*/true);
  if (!fd) return out;
  auto bytes = oxv::fs::read_open_file(*fd, kActiveStateMaxBytes);
  ::close(*fd);
  if (!bytes) return out;
  if (auto parsed = oxv::json::parse(*bytes)) retention_collect_revisions(*parsed, out);
  return out;
}

// A referenced blob that may have to go to get under the size cap. The digest is the file's stem
// and is compared with blob_sha256 in the journals.
struct Blob {
  fs::path path;
  std::string digest;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

// Meant for a single run: the counters and referenced_ only ever grow. The time is read once in
// the constructor, so a long sweep judges the files of each pass by the same moment.
class Sweep {
 public:
  Sweep(const fs::path& temp_dir, const fs::path& office_root, const DataRetentionPolicy& policy, bool dry_run)
      : temp_(temp_dir), root_(office_root), policy_(policy), dry_(dry_run), now_ns_(retention_now_ns()) {
    report_.dry_run = dry_run;
  }

  DataRetentionSweepReport run() {
    previews();
    scratch();
    // The backup folders do not come from root_, while sessions are looked up under it. For a root
    // that does not hold them, every journal would look like an orphan and be deleted, so both
    // passes are skipped.
    const bool backups_inside = oxv::fs::is_within(office_store::backup_journal::journals_dir(), root_) &&
                                oxv::fs::is_within(workspace_backup::blobs_dir(), root_);
    if (backups_inside) {
      journals();
      blobs();
    }
    snapshots();
    workspaces();
    return report_;
  }

 private:
  void count(uint64_t& counter, uint64_t size) {
    ++counter;
    report_.bytes_reclaimed = retention_add(report_.bytes_reclaimed, size);
  }

  void previews() {
    retention_sweep_aged(retention_list(temp_ / "oxvantis-office-preview"), policy_.preview_ttl_secs, dry_, now_ns_,
                         report_.preview_dirs_removed, report_.bytes_reclaimed);
  }

  void scratch() {
    std::vector<fs::path> entries;
    for (const auto& entry : retention_list(temp_)) {
      const std::string name = entry.filename().native();
      // The temp folder holds other things as well, so only these prefixes are considered. Plain
      // files that match are taken along with folders.
      if (name.starts_with("oxvantis-required-qa-") || name.starts_with("oxvantis-quillmark-inline-")) {
        entries.push_back(entry);
      }
    }
    retention_sweep_aged(entries, policy_.qa_temp_ttl_secs, dry_, now_ns_, report_.qa_temp_dirs_removed,
                         report_.bytes_reclaimed);
  }

  void journals() {
    // Multiplying a huge limit by 1000 would wrap to a small one and expire everything. Such a
    // limit becomes the maximum instead, which in practice means never.
    const uint64_t ttl_ms = policy_.backup_entry_ttl_secs > kRetentionMax / 1000 ? kRetentionMax
                                                                                  : policy_.backup_entry_ttl_secs * 1000;
    const uint64_t now_ms = oxv::clock::now_ms();
    for (const auto& file : retention_list(office_store::backup_journal::journals_dir())) {
      auto session = retention_stem(file, ".jsonl");
      if (!session) continue;
      // An orphan goes whatever its age. Its digests are not added to referenced_, so blobs used
      // by no other journal go in the same sweep.
      if (!retention_session_exists(root_, *session)) {
        const PathAge age = retention_age(file);
        // In a dry run the first operand decides and remove is not called. Otherwise only a file
        // that was really deleted is counted.
        if (dry_ || fs::remove(file, ignored_)) count(report_.orphan_journals_removed, age.size);
        continue;
      }
      std::vector<workspace_backup::BackupEntry> kept;
      uint64_t expired = 0;
      for (auto& entry : workspace_backup::read_session_journal(*session)) {
        // Entries without a time, or dated in the future, are kept, and the second test also stops
        // the subtraction from wrapping. With a limit of 60 seconds, an entry 60000 ms old expires
        // and one of 59999 ms stays.
        if (entry.timestamp_ms != 0 && entry.timestamp_ms <= now_ms && now_ms - entry.timestamp_ms >= ttl_ms) {
          ++expired;
          continue;
        }
        // Only entries that stay protect their blob. One shared by an expired and a kept entry
        // therefore survives.
        if (entry.blob_sha256) referenced_.insert(*entry.blob_sha256);
        kept.push_back(std::move(entry));
      }
      // A journal that loses nothing is not rewritten.
      if (expired == 0) continue;
      report_.expired_journal_entries_pruned = retention_add(report_.expired_journal_entries_pruned, expired);
      if (!dry_) (void)workspace_backup::write_session_journal(*session, kept);
    }
  }

  // Works in two steps: first blobs no kept journal entry refers to, then the oldest of the rest
  // until the store fits its cap. Relies on journals having filled referenced_; run before it,
  // this would delete every blob.
  void blobs() {
    std::vector<Blob> candidates;
    uint64_t total = 0;
    for (const auto& shard : retention_list(workspace_backup::blobs_dir())) {
      for (const auto& file : retention_list(shard)) {
        auto digest = retention_stem(file, ".blob");
        // Links and files of other kinds are neither deleted nor counted towards the cap.
        if (!digest || !retention_is_file(file)) continue;
        const PathAge age = retention_age(file);
        if (!referenced_.contains(*digest)) {
          if (dry_ || fs::remove(file, ignored_)) count(report_.cas_blobs_removed, age.size);
          continue;
        }
        // A blob without a known time gets 0 and so is first in line for eviction.
        candidates.push_back({file, *digest, age.size, age.mtime_ns.value_or(0)});
        total = retention_add(total, age.size);
      }
    }
    if (total <= policy_.blob_store_cap_bytes) return;
    // Oldest first; equal times by path, so a dry run picks the same blobs as the sweep.
    std::sort(candidates.begin(), candidates.end(), [](const Blob& a, const Blob& b) {
      return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.path < b.path;
    });
    std::set<std::string> evicted;
    for (const auto& blob : candidates) {
      // With a cap of 100 and blobs of 60, 50 and 40, oldest first, the total is 150. Removing the
      // 60 leaves 90, and the loop stops there.
      if (total <= policy_.blob_store_cap_bytes) break;
      // A blob that cannot be deleted still takes up space, so the total stays and the next oldest
      // is tried.
      if (!dry_ && !fs::remove(blob.path, ignored_)) continue;
      evicted.insert(blob.digest);
      count(report_.cas_blobs_removed, blob.size);
      total -= blob.size;
    }
    // The entries of evicted blobs must go too, or the journals would point at backups that are no
    // longer there.
    if (dry_ || evicted.empty()) return;
    for (const auto& file : retention_list(office_store::backup_journal::journals_dir())) {
      auto session = retention_stem(file, ".jsonl");
      if (!session) continue;
      auto entries = workspace_backup::read_session_journal(*session);
      const auto before = entries.size();
      // Entries that carry no digest do not depend on a blob and are kept.
      std::erase_if(entries, [&](const workspace_backup::BackupEntry& entry) {
        return entry.blob_sha256 && evicted.contains(*entry.blob_sha256);
      });
      if (entries.size() != before) (void)workspace_backup::write_session_journal(*session, entries);
    }
  }

  void snapshots() {
    for (const auto& dir : retention_list(root_ / "artifact")) {
      if (!retention_is_dir(dir)) continue;
      const std::string session = dir.filename().native();
      // Without its session the whole folder goes, active.json and all snapshots included,
      // whatever its age.
      if (!retention_session_exists(root_, session)) {
        const PathAge age = retention_age(dir);
        if (retention_take(dir, dry_)) count(report_.intermediate_snapshots_removed, age.size);
        continue;
      }
      const std::set<std::string> referenced = retention_referenced_revisions(dir / "active.json");
      struct Snapshot {
        fs::path path;
        std::string revision;
        PathAge age;
      };
      std::vector<Snapshot> files;
      for (const auto& file : retention_list(dir / "snapshots")) {
        auto revision = retention_stem(file, ".pptx");
        if (!revision || !retention_is_file(file)) continue;
        files.push_back({file, *revision, retention_age(file)});
      }
      std::sort(files.begin(), files.end(), [](const Snapshot& a, const Snapshot& b) {
        const int64_t ta = a.age.mtime_ns.value_or(0), tb = b.age.mtime_ns.value_or(0);
        // Newest first, the reverse of the order used for blobs, so the files to keep come at the
        // front.
        return ta != tb ? ta > tb : a.path < b.path;
      });
      // Starting past the newest ones keeps them whatever their age. If that number were 3, five
      // files would leave only indexes 3 and 4 to be judged; with three or fewer the loop does not
      // run.
      for (std::size_t i = kSnapshotsAlwaysKept; i < files.size(); ++i) {
        const Snapshot& snapshot = files[i];
        // A revision named in active.json is kept however old it is. The others must also have
        // reached the age limit.
        if (referenced.contains(snapshot.revision)) continue;
        if (!retention_expired(snapshot.age, policy_.snapshot_ttl_secs, now_ns_)) continue;
        if (dry_ || fs::remove(snapshot.path, ignored_)) count(report_.intermediate_snapshots_removed, snapshot.age.size);
      }
    }
  }

  // Goes through the project records first, so that a folder is offered for removal with the id of
  // its project, then through the folders no record led to, with an empty id.
  void workspaces() {
    const fs::path managed_root = office_store::managed_workspaces_root_for(root_);
    const std::string comparable_root = office_store::comparable_path(managed_root);
    std::set<std::string> seen;
    auto take_workspace = [&](std::string_view project_id, const fs::path& folder) {
      // Marked before the age test, so a folder held back by the grace period is not offered again
      // without its project id by the second loop.
      seen.insert(folder.filename().native());
      if (!retention_expired(retention_age(folder), kWorkspaceGraceSecs, now_ns_)) return;
      // This code tests only the age; whether the folder may go is decided by the call, and it is
      // counted only when a size comes back.
      if (auto bytes = office_store::remove_managed_workspace(root_, project_id, folder, dry_)) {
        count(report_.orphan_workspaces_removed, *bytes);
      }
    };
    for (const auto& file : retention_list(root_ / "project")) {
      if (file.extension() != ".json") continue;
      auto project = office_store::read_record<office_store::ProjectInfo>(file);
      if (!project) continue;
      const std::string_view worktree = oxv::text::trim(project->worktree);
      if (worktree.empty() || !office_store::is_managed_workspace_under(managed_root, fs::path(std::string(worktree)))) {
        continue;
      }
      // The managed workspace folder that holds the worktree: the first component below the root.
      const std::string comparable = office_store::comparable_path(fs::path(std::string(worktree)));
      // The added slash keeps a sibling out: "/data/ws-old" starts with "/data/ws" but does not
      // lie below it.
      if (!comparable.starts_with(comparable_root + "/")) continue;
      const std::string rest = comparable.substr(comparable_root.size() + 1);
      // With the root "/data/ws" and a worktree "/data/ws/w1/src", rest is "w1/src" and the folder
      // is w1. Without a further slash the whole rest is the name.
      const fs::path folder = managed_root / rest.substr(0, rest.find('/'));
      // Two projects may work inside one folder; it is handled once, for the first record in name
      // order.
      if (seen.contains(folder.filename().native())) continue;
      take_workspace(project->id, folder);
    }
    for (const auto& entry : retention_list(managed_root)) {
      const std::string name = entry.filename().native();
      // Folders whose names do not have the managed form are left alone, even directly under the
      // managed root.
      if (seen.contains(name) || !office_store::is_managed_workspace_name(name) || !retention_is_dir(entry)) continue;
      take_workspace("", entry);
    }
  }

  fs::path temp_;
  fs::path root_;
  DataRetentionPolicy policy_;
  bool dry_;
  int64_t now_ns_;
  // Digests of the blobs that kept journal entries still need, filled by journals and read by
  // blobs.
  std::set<std::string> referenced_;
  // Passed so that fs::remove does not throw. Its content is not looked at; the returned bool
  // tells whether the file went.
  std::error_code ignored_;
  DataRetentionSweepReport report_;
};

// Start time of the latest background sweep, 0 while there has been none in this process.
std::atomic<uint64_t> g_last_background_sweep_ms{0};

}  // namespace

DataRetentionPolicy DataRetentionPolicy::defaults() {
  DataRetentionPolicy policy;
  // The only limit read from the settings here, one day unless set; the others keep the defaults
  // of the struct.
  policy.preview_ttl_secs = oxv::settings::get_u64("OXVANTIS_PREVIEW_TTL_SECS", 86400, 0, kRetentionMax);
  return policy;
}

// Written out by hand, so a counter added to the report has to be added here as well to be seen.
oxv::Json DataRetentionSweepReport::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["dry_run"] = dry_run;
  out["preview_dirs_removed"] = preview_dirs_removed;
  out["qa_temp_dirs_removed"] = qa_temp_dirs_removed;
  out["orphan_journals_removed"] = orphan_journals_removed;
  out["expired_journal_entries_pruned"] = expired_journal_entries_pruned;
  out["cas_blobs_removed"] = cas_blobs_removed;
  out["intermediate_snapshots_removed"] = intermediate_snapshots_removed;
  out["orphan_workspaces_removed"] = orphan_workspaces_removed;
  out["bytes_reclaimed"] = bytes_reclaimed;
  return out;
}

// Has no failing path of its own: whatever could not be removed is simply missing from the counts.
oxv::Result<DataRetentionSweepReport> sweep_with_roots(const fs::path& temp_dir, const fs::path& office_root,
                                                       const DataRetentionPolicy& policy, bool dry_run) {
  return Sweep(temp_dir, office_root, policy, dry_run).run();
}

oxv::Result<DataRetentionSweepReport> sweep_local_caches(bool dry_run) {
  // The private folder, never the shared one: there another user could plant a link named like our
  // preview folder that points at one of this user's folders, whose old entries would then be deleted.
  auto temp = oxv::fs::private_temp_dir();
  return sweep_with_roots(temp ? *temp : fs::path(), office_store::office_root(), DataRetentionPolicy::defaults(),
                          dry_run);
}

void maybe_sweep_background() {
  const uint64_t now = oxv::clock::now_ms();
  uint64_t last = g_last_background_sweep_ms.load();
  // The first call always sweeps. If the clock was set back, the elapsed time counts as 0 instead
  // of wrapping to a huge one that would start a sweep on every call.
  if (last != 0 && (now > last ? now - last : 0) < kBackgroundSweepIntervalMs) return;
  // Of several threads that read the same last value only one succeeds in replacing it, and the
  // others return. The time is claimed before the work starts, so a sweep that goes wrong is not
  // tried again until the interval has passed.
  if (!g_last_background_sweep_ms.compare_exchange_strong(last, now)) return;
  (void)oxv::runtime::spawn_named("oxvantis-retention", [] { (void)sweep_local_caches(false); });
}

}  // namespace run_records::data_retention
