// The artifact store: the registry of files produced for a session (documents, archives, reports,
// downloads, finished decks), one record file per artifact under the office root, with digest,
// provenance and a quarantine state that decides whether the host may hand the content out. Tools,
// the agent worker, the MCP adapter and the artifact IPC commands reach the one process-wide store
// through shared_store().
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifact_store/record.h"
#include "artifact_store/scope.h"
#include "common/lock.h"
#include "common/result.h"

namespace artifact_store {

inline constexpr uint64_t kDefaultMaxArtifactBytes = 536870912;  // 512 MiB
inline constexpr uint64_t kDefaultMaxRecords = 4096;             // per session
inline constexpr uint64_t kDefaultMaxRecordBytes = 65536;

struct ResolvedContent {
  ArtifactRecord record;
  std::filesystem::path path;  // canonical
};

class ArtifactStore {
 public:
  // The office root (OXVANTIS_HOME/office, else <home>/.oxvantis/office) and the default limits.
  static std::unique_ptr<ArtifactStore> make_default();
  explicit ArtifactStore(std::filesystem::path root, uint64_t max_artifact_bytes = kDefaultMaxArtifactBytes,
                         uint64_t max_records = kDefaultMaxRecords, uint64_t max_record_bytes = kDefaultMaxRecordBytes);

  const std::filesystem::path& root() const { return root_; }
  uint64_t max_artifact_bytes() const { return max_artifact_bytes_; }
  uint64_t max_records() const { return max_records_; }
  uint64_t max_record_bytes() const { return max_record_bytes_; }

  // Measures the content and files a record for it; never replaces a record file.
  oxv::Result<ArtifactRecord> register_artifact(const ArtifactRegistration& registration);
  // All items of one scope, all or nothing; the records in input order.
  oxv::Result<std::vector<ArtifactRecord>> register_batch(const std::vector<ArtifactRegistration>& registrations);
  // Where quarantined downloads of the scope land; not created here.
  oxv::Result<std::filesystem::path> quarantine_dir(std::string_view project_id, std::string_view session_id);

  // Newest first (created_at_ms, then artifact id, both descending).
  oxv::Result<std::vector<ArtifactRecord>> list(std::string_view project_id, std::string_view session_id);
  oxv::Result<std::optional<ArtifactRecord>> get(std::string_view project_id, std::string_view session_id,
                                                 std::string_view artifact_id);
  // The content's canonical path, only while the record allows host access and the content is still
  // the registered one.
  oxv::Result<std::optional<ResolvedContent>> resolve_content(std::string_view project_id,
                                                              std::string_view session_id,
                                                              std::string_view artifact_id);
  // Deletes the record file only; false when there was none.
  oxv::Result<bool> remove(std::string_view project_id, std::string_view session_id, std::string_view artifact_id);
  oxv::Result<ArtifactRecord> approve_quarantine(std::string_view project_id, std::string_view session_id,
                                                 std::string_view artifact_id);
  oxv::Result<ArtifactRecord> reject_quarantine(std::string_view project_id, std::string_view session_id,
                                                std::string_view artifact_id);
  // Copies a session's quarantine files and records into another scope (one batch); project-relative
  // paths found in `path_map` are replaced by their new paths. Returns the records copied.
  oxv::Result<uint64_t> copy_session_records_into(std::string_view source_project_id,
                                                  std::string_view source_session_id,
                                                  std::string_view target_project_id,
                                                  std::string_view target_session_id,
                                                  const std::map<std::string, std::string>& path_map);

 private:
  RecordLimits limits() const { return {max_artifact_bytes_, max_record_bytes_}; }
  oxv::Result<std::filesystem::path> record_dir(const ArtifactScope& scope, bool create) const;
  oxv::Result<ArtifactRecord> build_record(const ArtifactScope& scope, const ArtifactRegistration& registration);
  struct FoundInScope;
  // The checked scope and the record file of one artifact id (none when it has no record).
  oxv::Result<FoundInScope> find_in_scope(std::string_view project_id, std::string_view session_id,
                                          std::string_view artifact_id) const;
  oxv::Result<ArtifactRecord> set_quarantine_status(std::string_view project_id, std::string_view session_id,
                                                    std::string_view artifact_id, QuarantineStatus target);

  std::filesystem::path root_;
  uint64_t max_artifact_bytes_;
  uint64_t max_records_;
  uint64_t max_record_bytes_;
  oxv::Mutex<> lock_{"artifact store"};
};

std::shared_ptr<ArtifactStore> shared_store();

// Helpers the store's operations share; public for the tests that pin their rules.

struct FoundRecord {
  ArtifactRecord record;
  std::filesystem::path path;
};

// The record files of a scope's record folder and its batch_ folders, sorted; more than `max_records`
// fails. A missing folder lists as empty.
oxv::Result<std::vector<std::filesystem::path>> collect_record_paths(const std::filesystem::path& record_dir,
                                                                     uint64_t max_records);
// Size and lower-case hex SHA-256 of a regular file of at most `limit` bytes, refused when it changes
// while it is read.
struct MeasuredContent {
  uint64_t size = 0;
  std::string sha256;
};
oxv::Result<MeasuredContent> hash_artifact_file(const std::filesystem::path& path, uint64_t limit);
// The canonical path of a location's content, which must lie inside its root.
oxv::Result<std::filesystem::path> content_path(const std::filesystem::path& office_root, const ArtifactScope& scope,
                                                const ArtifactLocation& location);
// Creates `path` from `bytes` through an exclusive temporary and a hard link: never replaces a file.
oxv::Status write_new_record_file(const std::filesystem::path& path, std::string_view bytes);
// Writes every (artifact id, bytes) into a staging folder and renames it into the record folder as
// batch_<batch_id> in one step.
oxv::Status commit_record_batch(const std::filesystem::path& record_dir, const std::filesystem::path& staging_dir,
                                std::string_view batch_id,
                                const std::vector<std::pair<std::string, std::string>>& items);
// Copies a quarantine tree; links and special files are skipped, existing files replaced.
oxv::Status copy_quarantine_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace artifact_store
