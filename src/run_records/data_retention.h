// Sweeps what the application leaves behind and nobody deletes on the way: preview renderings and QA
// scratch folders in the private temporary folder, backup journals of sessions that are gone and their
// expired entries, backup blobs nothing refers to or beyond the byte cap, old deck snapshots, and managed
// workspaces nothing uses any more. Start-up and the wake probe start a background sweep at most every
// 6 hours; "office_data_retention_sweep" sweeps on request or, as a dry run, reports what a sweep would
// remove. Links are never followed, and whatever cannot be listed, read or removed is skipped uncounted.
#pragma once
#include <cstdint>
#include <filesystem>

#include "common/json.h"
#include "common/result.h"

namespace run_records::data_retention {

struct DataRetentionPolicy {
  uint64_t preview_ttl_secs = 86400;      // OXVANTIS_PREVIEW_TTL_SECS
  uint64_t qa_temp_ttl_secs = 43200;
  uint64_t backup_entry_ttl_secs = 604800;
  uint64_t snapshot_ttl_secs = 604800;
  uint64_t blob_store_cap_bytes = 536870912;  // 512 MiB

  // The values above, the preview time-to-live from its setting.
  static DataRetentionPolicy defaults();
};

struct DataRetentionSweepReport {
  bool dry_run = false;
  uint64_t preview_dirs_removed = 0;
  uint64_t qa_temp_dirs_removed = 0;
  uint64_t orphan_journals_removed = 0;
  uint64_t expired_journal_entries_pruned = 0;
  uint64_t cas_blobs_removed = 0;
  uint64_t intermediate_snapshots_removed = 0;
  uint64_t orphan_workspaces_removed = 0;
  // Everything counted above except pruned journal entries; saturating.
  uint64_t bytes_reclaimed = 0;

  oxv::Json to_json() const;
  bool operator==(const DataRetentionSweepReport&) const = default;
};

// Deck snapshots kept per session whatever their age.
inline constexpr std::size_t kSnapshotsAlwaysKept = 5;
// The least time between two background sweeps.
inline constexpr uint64_t kBackgroundSweepIntervalMs = 21600000;

// One sweep over the given temporary folder and office root. Backup journals and blobs are swept only
// when the backup folders lie inside `office_root`.
oxv::Result<DataRetentionSweepReport> sweep_with_roots(const std::filesystem::path& temp_dir,
                                                       const std::filesystem::path& office_root,
                                                       const DataRetentionPolicy& policy, bool dry_run);

// The private temporary folder, the office root and the default policy.
oxv::Result<DataRetentionSweepReport> sweep_local_caches(bool dry_run);

// Starts a sweep on a thread of its own ("oxvantis-retention") when none was started in this process
// within the last 6 hours; returns at once. Of several simultaneous callers only one starts it.
void maybe_sweep_background();

}  // namespace run_records::data_retention
