// Turn snapshots: the files of a session's workspace recorded before and after each conversation turn,
// so that the turn's changes can be listed, diffed and rolled back file by file. A workspace inside a git
// repository of the user is kept as trees of a shadow bare repository (office and media files also in a
// supplementary manifest); any other workspace, or any failure of git, goes to the content-addressed
// store (blobs named by their SHA-256 plus one manifest per snapshot). The agent-run worker captures
// before the run loop and finalizes after it; the office store diffs, restores and purges.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "office_store/turn_change.h"

namespace run_records::turn_snapshot {

// ---- Snapshot references and ids ----------------------------------------------------------------------

struct TurnSnapshotRef {
  std::string id;
  std::string engine;  // "shadow_git" or "cas_manifest"
  std::string workspace_hash;
  uint64_t created_at = 0;

  bool operator==(const TurnSnapshotRef&) const = default;
};
const oxv::Record<TurnSnapshotRef>& record_fields(oxv::Of<TurnSnapshotRef>);
// {"id","engine","workspace_hash","created_at"}, or null for none.
oxv::Json to_json_value(const std::optional<TurnSnapshotRef>& ref);

// "git:<hash>:<tree>[:<manifest>]" or "cas:<manifest>".
struct SnapshotId {
  enum class Kind { git, cas };
  Kind kind = Kind::cas;
  std::string workspace_hash;              // git only
  std::string tree_id;                     // git only
  std::optional<std::string> manifest_id;  // cas: always; git: the supplementary manifest
};
oxv::Result<SnapshotId> parse_snapshot_id(std::string_view text);

// ---- The content-addressed store ----------------------------------------------------------------------

struct ManifestFileEntry {
  std::string sha256;
  uint64_t size = 0;
  uint64_t mtime_ns = 0;  // nanoseconds since the epoch; 0 when unknown or before it
  bool executable = false;

  bool operator==(const ManifestFileEntry&) const = default;
};
const oxv::Record<ManifestFileEntry>& record_fields(oxv::Of<ManifestFileEntry>);

// A file the walk reached but the snapshot left out for its size alone: its size and time then, so that
// a later snapshot can tell whether it changed and nobody reads its absence as "not there".
struct UnheldFile {
  uint64_t size = 0;
  uint64_t mtime_ns = 0;

  bool operator==(const UnheldFile&) const = default;
};
const oxv::Record<UnheldFile>& record_fields(oxv::Of<UnheldFile>);

struct StoredManifest {
  std::string id;
  std::string workspace_hash;
  uint64_t created_at = 0;
  std::optional<std::string> git_object_dir;  // supplementary manifests only
  std::map<std::string, ManifestFileEntry> files;
  // Written only when not empty, so a workspace without such files keeps its manifests as they were;
  // manifests written before it read as holding none.
  std::map<std::string, UnheldFile> unheld;
};
const oxv::Record<StoredManifest>& record_fields(oxv::Of<StoredManifest>);

// What a walker hands to the manifest writer; metadata taken without following links.
struct CandidateFile {
  std::string relative;
  std::filesystem::path absolute;
  uint64_t size = 0;
  uint32_t mode = 0;
  uint64_t mtime_ns = 0;
};

// The first 16 hex digits of the SHA-256 of the path's text.
std::string workspace_hash(const std::filesystem::path& path);

std::filesystem::path snapshots_root();
std::filesystem::path cas_blob_path(std::string_view digest);
std::filesystem::path manifest_path(std::string_view manifest_id);
// "<prefix>_<now ms>_<process counter>".
std::string make_manifest_id(std::string_view prefix);
oxv::Result<StoredManifest> load_manifest(std::string_view manifest_id);
oxv::Result<std::string> read_cas_blob(std::string_view digest);
// Stores the candidates and writes the manifest. `oversize` are files the walk found too large to hand
// over; with every candidate that turns out over its limit they go to "unheld", except those the
// manifest holds after all (at most kMaxSnapshotFiles entries).
oxv::Result<StoredManifest> write_cas_manifest(const std::string& manifest_id, const std::string& workspace_hash,
                                               const std::optional<std::string>& git_object_dir,
                                               const std::vector<CandidateFile>& candidates,
                                               const std::vector<CandidateFile>& oversize = {});
// The content-addressed walk; regular files over their size limit go to `oversize` when it is given.
void collect_cas_files(const std::filesystem::path& root, const std::filesystem::path& dir, uint32_t depth,
                       std::vector<CandidateFile>& out, std::vector<CandidateFile>* oversize = nullptr);

// The selection rules every walker applies.
inline constexpr uint32_t kMaxWalkDepth = 10;
inline constexpr std::size_t kMaxSnapshotFiles = 4000;
inline constexpr uint64_t kLargeFileBytes = 8388608;     // 8 MiB
inline constexpr uint64_t kOfficeFileBytes = 33554432;   // 32 MiB
bool is_binary_content(std::string_view bytes);
uint64_t size_limit_for(std::string_view relative_path);
bool is_snapshot_media_ext(std::string_view lower_ext);
bool is_excluded_dir_name(std::string_view name);
bool is_ignored_file_name(std::string_view name);

// ---- The shadow git engine and capture ----------------------------------------------------------------

// Captures the workspace: shadow git when the workspace lies in a usable repository, else (or on any git
// failure) content-addressed. Errors: "工作区目录不可访问 <path>: <cause>" or the store's write errors.
oxv::Result<TurnSnapshotRef> capture_workspace_snapshot(const std::filesystem::path& workspace);

// The objects folder of the user's repository holding the workspace, or none (OXVANTIS_FORCE_CAS_SNAPSHOT
// "1", no repository, no git, a workspace below a repository whose top level is the home folder).
std::optional<std::filesystem::path> detect_git_object_dir(const std::filesystem::path& workspace);
std::filesystem::path shadow_repo_path(std::string_view workspace_hash);

struct GitBlob {
  std::string mode;  // "100644", "100755", ...
  std::string bytes;
};
// The file at `relative` in `tree_id`, or none (also when git cannot run).
std::optional<GitBlob> read_git_blob(const std::filesystem::path& repo, const std::filesystem::path& workspace,
                                     const std::optional<std::filesystem::path>& object_dir,
                                     const std::string& tree_id, const std::string& relative);
std::optional<std::filesystem::path> resolve_git_object_dir(const std::filesystem::path& workspace,
                                                            const std::optional<std::string>& manifest_id);

// ---- Diffs ----------------------------------------------------------------------------------------------

struct TurnFileDiffDetail {
  office_store::TurnFileChangeSummary summary;
  std::string patch;
  std::optional<std::string> before_text;
  std::optional<std::string> after_text;
};
// The detail's keys in their order, the optional ones left out when absent.
oxv::Json to_json_value(const TurnFileDiffDetail& detail);

struct TurnDeliverableSummary {
  std::string path;
  std::string abs_path;
  std::string ext;
  uint64_t size_bytes = 0;
  std::string status;
};
oxv::Json to_json_value(const TurnDeliverableSummary& deliverable);

struct TurnChanges {
  std::optional<TurnSnapshotRef> start_snapshot;
  std::optional<TurnSnapshotRef> end_snapshot;
  std::vector<office_store::TurnFileChangeSummary> changed_files;
  std::vector<TurnDeliverableSummary> deliverables;
  uint32_t total_added = 0;
  uint32_t total_deleted = 0;
};

struct LineDiff {
  uint32_t added = 0;
  uint32_t deleted = 0;
  std::string patch;
};

inline constexpr std::size_t kMaxPreviewBytes = 131072;

// One-hunk unified diff of two texts; the middle past the common prefix and suffix is compared exactly
// up to 400,000 table cells, else as delete-all then insert-all.
LineDiff line_diff(std::string_view path, std::string_view before, std::string_view after, bool with_patch);
// The text when present, not binary and at most 128 KiB.
std::optional<std::string> text_preview(const std::optional<std::string>& bytes);
// A change of a file either side left out for its size (made, deleted, changed in size or time, or
// moved across the limit) is listed as binary without counts.
std::vector<office_store::TurnFileChangeSummary> diff_manifests(const StoredManifest& start, const StoredManifest& end);

oxv::Result<std::vector<office_store::TurnFileChangeSummary>> diff_snapshot_summaries(const std::filesystem::path& workspace,
                                                                        std::string_view start_id,
                                                                        std::string_view end_id);
oxv::Result<std::vector<TurnFileDiffDetail>> diff_snapshot_details(const std::filesystem::path& workspace,
                                                                   std::string_view start_id,
                                                                   std::string_view end_id,
                                                                   const std::optional<std::string>& path);
// Captures the end snapshot and lists what changed since `start`; no start captures nothing.
oxv::Result<TurnChanges> finalize_turn_changes(const std::filesystem::path& workspace,
                                               const std::optional<TurnSnapshotRef>& start);

// ---- Restore and purge ------------------------------------------------------------------------------

struct RestoreOutcome {
  std::vector<std::string> restored;
  std::vector<std::string> deleted;
};

// Puts each key (relative path) back to its content in the snapshot named by its id; a path the
// snapshot does not hold is deleted, unless the snapshot records it as too large or the capture could
// not have held it: such a file is left as it is and is neither restored nor deleted. Every check and
// read happens before the first write.
oxv::Result<RestoreOutcome> restore_paths_from_map(const std::filesystem::path& workspace,
                                                   const std::map<std::string, std::string>& paths);

// The bytes `relative` (a cleaned "/" path) had in the snapshot named by `snapshot_id`; none when the
// snapshot does not hold it. A git that fails is an error, never an absent file.
oxv::Result<std::optional<std::string>> snapshot_file_bytes(const std::filesystem::path& workspace,
                                                            std::string_view snapshot_id, const std::string& relative);

// What a snapshot says of one path: the bytes it held, that the file was not there, that the file was
// there but too large to hold (its size and time then), or nothing (the capture could not have held it:
// in a folder it leaves out, past its bounds, or too large by a snapshot that kept no record of it).
struct SnapshotFileState {
  enum class Kind { held, absent, unknown, too_large };
  Kind kind = Kind::unknown;
  std::string bytes;       // held only
  uint64_t size = 0;       // too_large only
  uint64_t mtime_ns = 0;   // too_large only
};
oxv::Result<SnapshotFileState> snapshot_file_state(const std::filesystem::path& workspace, std::string_view snapshot_id,
                                                   const std::string& relative);

// Removes the workspace's shadow repository and manifests below `office_root`; blobs stay. Bytes freed.
uint64_t purge_workspace_snapshots_in_root(const std::filesystem::path& office_root,
                                           const std::filesystem::path& workspace);

}  // namespace run_records::turn_snapshot
