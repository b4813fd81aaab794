// The guarded ground every artifact-store path stands on: storage folders walked one level at a time
// below the office root (never through a link, never outside it), bounded reads of one JSON file, the
// identifier rule for names that become files, and the proof that a project and session exist in the
// office store's own records. The artifact store (store.h) is the only caller.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"
#include "common/result.h"

namespace artifact_store {

// A project and session proven against the office store's records, with the project's canonical
// working tree.
struct ArtifactScope {
  std::string project_id;
  std::string session_id;
  std::filesystem::path worktree;
};

// Read views of the office store's project and session records; every other key is ignored.
struct StoredProject {
  std::string id;
  std::string worktree;
};
const oxv::Record<StoredProject>& record_fields(oxv::Of<StoredProject>);

struct StoredSession {
  std::string id;
  std::string project_id;
};
const oxv::Record<StoredSession>& record_fields(oxv::Of<StoredSession>);

inline constexpr uint64_t kMaxScopeRecordBytes = 262144;

// 1 to 128 bytes: an ASCII letter or digit, then ASCII letters, digits, "-" or "_". Error:
// "invalid <field>".
oxv::Result<std::string> validate_scope_id(std::string_view field, std::string_view value);

// Walks `components` below the canonical office root, creating missing levels one at a time when
// `create` is set. Returns the canonical last level; with `create` off, the first missing level ends
// the walk and the path where it and the remaining components would lie is returned unchecked.
oxv::Result<std::filesystem::path> trusted_storage_dir(const std::filesystem::path& office_root,
                                                       const std::vector<std::string>& components, bool create);

// The bytes of one regular file of at most `limit` bytes (a link is refused, not followed).
// std::nullopt: the file does not exist.
oxv::Result<std::optional<std::string>> read_bounded_file(const std::filesystem::path& path, uint64_t limit);

// read_bounded_file parsed as T (a key repeated in one object is refused).
template <class T>
oxv::Result<std::optional<T>> read_json_file(const std::filesystem::path& path, uint64_t limit) {
  OXV_TRY(std::optional<std::string> bytes, read_bounded_file(path, limit));
  if (!bytes) return std::optional<T>();
  auto decoded = oxv::decode_text<T>(*bytes);
  if (!decoded) return oxv::fail("failed to parse " + path.string() + ": " + decoded.error());
  return std::optional<T>(std::move(*decoded));
}

oxv::Result<ArtifactScope> resolve_scope(const std::filesystem::path& office_root, std::string_view project_id,
                                         std::string_view session_id);

}  // namespace artifact_store
