// The strict argument records of the file-management tools (fs_stat, fs_hash, fs_mkdir, fs_copy, fs_move,
// fs_rename, fs_delete, fs_trash, fs_untrash, fs_archive, fs_unarchive) and their three enumerations.
// Each tool decodes its record first: unknown keys are refused, every value must have exactly its JSON
// type, absent keys take fixed defaults; bounds are the tools' own business afterwards. Tools decode with
// agent::tools::decode_tool_args (tool_args.h), which adds the "参数无效：" prefix.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/record.h"

namespace agent::tools::fs_manage {

// What a tool does when its target exists; the first word is the default.
enum class CollisionPolicy { error, skip, overwrite, rename };
// The same for extracted entries, without "rename".
enum class ExtractCollisionPolicy { error, skip, overwrite };
enum class ArchiveCompression { deflate, store };

const oxv::EnumWords<CollisionPolicy>& enum_words(oxv::Of<CollisionPolicy>);
const oxv::EnumWords<ExtractCollisionPolicy>& enum_words(oxv::Of<ExtractCollisionPolicy>);
const oxv::EnumWords<ArchiveCompression>& enum_words(oxv::Of<ArchiveCompression>);

// "sha256" and "zip": the defaults of the algorithm and format keys.
std::string default_hash_algorithm();
std::string default_zip_format();

inline constexpr uint64_t kDefaultMaxEntries = 20000;
inline constexpr uint64_t kDefaultMaxBytes = 107374182400ULL;  // 100 GiB

struct StatParams {
  std::string path;
  bool summarize = false;
  uint64_t max_depth = 8;
  uint64_t max_entries = 10000;
  static oxv::Result<StatParams> deserialize(const oxv::Json& args);
};

struct HashParams {
  std::string path;
  std::string algorithm;
  uint64_t max_entries = kDefaultMaxEntries;
  uint64_t max_bytes = kDefaultMaxBytes;
  static oxv::Result<HashParams> deserialize(const oxv::Json& args);
};

struct MkdirParams {
  std::string path;
  bool recursive = true;
  CollisionPolicy collision = CollisionPolicy::error;
  bool dry_run = false;
  static oxv::Result<MkdirParams> deserialize(const oxv::Json& args);
};

// fs_copy and fs_move.
struct CopyMoveParams {
  std::string source;
  std::string destination;
  CollisionPolicy collision = CollisionPolicy::error;
  bool dry_run = false;
  uint64_t max_entries = kDefaultMaxEntries;
  uint64_t max_bytes = kDefaultMaxBytes;
  static oxv::Result<CopyMoveParams> deserialize(const oxv::Json& args);
};

struct RenameParams {
  std::string path;
  std::string new_name;
  CollisionPolicy collision = CollisionPolicy::error;
  bool dry_run = false;
  uint64_t max_entries = kDefaultMaxEntries;
  uint64_t max_bytes = kDefaultMaxBytes;
  static oxv::Result<RenameParams> deserialize(const oxv::Json& args);
};

struct DeleteParams {
  std::string path;
  bool recursive = false;
  // Required without default: a permanent delete is never implied.
  bool confirm_irreversible = false;
  bool dry_run = false;
  uint64_t max_entries = kDefaultMaxEntries;
  uint64_t max_bytes = kDefaultMaxBytes;
  static oxv::Result<DeleteParams> deserialize(const oxv::Json& args);
};

struct TrashParams {
  std::string path;
  bool dry_run = false;
  uint64_t max_entries = kDefaultMaxEntries;
  uint64_t max_bytes = kDefaultMaxBytes;
  static oxv::Result<TrashParams> deserialize(const oxv::Json& args);
};

struct UntrashParams {
  std::string path;
  std::optional<std::string> trash_id;
  CollisionPolicy collision = CollisionPolicy::error;
  bool dry_run = false;
  uint64_t max_entries = kDefaultMaxEntries;
  uint64_t max_bytes = kDefaultMaxBytes;
  static oxv::Result<UntrashParams> deserialize(const oxv::Json& args);
};

struct ArchiveParams {
  std::string source;
  std::string destination;
  std::string format;
  ArchiveCompression compression = ArchiveCompression::deflate;
  bool include_root = true;
  CollisionPolicy collision = CollisionPolicy::error;
  bool dry_run = false;
  uint64_t max_entries = kDefaultMaxEntries;
  uint64_t max_bytes = kDefaultMaxBytes;
  static oxv::Result<ArchiveParams> deserialize(const oxv::Json& args);
};

struct UnarchiveParams {
  std::string archive;
  std::string destination;
  std::string format;
  ExtractCollisionPolicy collision = ExtractCollisionPolicy::error;
  bool dry_run = false;
  uint64_t max_entries = kDefaultMaxEntries;
  uint64_t max_bytes = kDefaultMaxBytes;
  static oxv::Result<UnarchiveParams> deserialize(const oxv::Json& args);
};

const oxv::Record<StatParams>& record_fields(oxv::Of<StatParams>);
const oxv::Record<HashParams>& record_fields(oxv::Of<HashParams>);
const oxv::Record<MkdirParams>& record_fields(oxv::Of<MkdirParams>);
const oxv::Record<CopyMoveParams>& record_fields(oxv::Of<CopyMoveParams>);
const oxv::Record<RenameParams>& record_fields(oxv::Of<RenameParams>);
const oxv::Record<DeleteParams>& record_fields(oxv::Of<DeleteParams>);
const oxv::Record<TrashParams>& record_fields(oxv::Of<TrashParams>);
const oxv::Record<UntrashParams>& record_fields(oxv::Of<UntrashParams>);
const oxv::Record<ArchiveParams>& record_fields(oxv::Of<ArchiveParams>);
const oxv::Record<UnarchiveParams>& record_fields(oxv::Of<UnarchiveParams>);

}  // namespace agent::tools::fs_manage
