// ZIP archives of the file-management tools: the archive writer behind fs_archive (deterministic
// entries streamed from a scanned source into a hidden temporary that is synced before anyone commits
// it) and the entry scan behind fs_unarchive, which reads the whole central directory and refuses a
// hostile archive (escaping names, links, special files, case collisions, a file used as a folder,
// bombs, too many entries) before anything is written.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.h"
#include "agent/tools/fs_manage_digest.h"
#include "agent/tools/fs_manage_params.h"
#include "agent_records/cancel.h"
#include "common/beneath.h"

namespace agent::tools::fs_manage {

// "zip" in any ASCII case; anything else: "归档格式 "<format>" 尚未可靠实现；当前仅支持 zip".
agent_records::tool::ToolResult<void> check_archive_format(std::string_view format);

// Where one item of the source is stored, relative to the top of the archive: the source's own name
// first with `include_root` (or for the source itself), then the entry's path below it.
agent_records::tool::ToolResult<std::filesystem::path> archive_relative_path(const std::filesystem::path& source,
                                                              const std::optional<std::filesystem::path>& relative,
                                                              bool include_root);

struct ArchiveSource {
  std::filesystem::path path;
  bool is_dir = false;
  bool include_root = true;
  ArchiveCompression compression = ArchiveCompression::deflate;
  // A file source: the byte length the scan saw.
  uint64_t file_size = 0;
  // A folder source: every entry below it, sorted by relative path.
  std::vector<ScannedEntry> entries;
};

// Creates `temporary` exclusively and writes the whole archive into it: entries in order, fixed 1980
// times, modes 0644/0755, each file streamed in 64 KiB reads with cancellation polled before each and
// its size compared with the scan; then finished, synced and closed. On failure the temporary is gone.
// `temporary` and the source lie below the open folder `root` (the workspace) and are reached from it
// without a link, so no outside file's bytes get into the archive through a swapped folder.
agent_records::tool::ToolResult<void> write_archive_file(const oxv::fs::BeneathDir& root, const std::filesystem::path& temporary,
                                          const ArchiveSource& source, const agent_records::CancelToken& cancel);

// One entry of an archive to extract.
struct ExtractEntry {
  std::filesystem::path relative_path;  // plain names only
  std::optional<uint32_t> unix_mode;
  std::size_t index = 0;  // position in the central directory
  uint64_t size = 0;      // declared uncompressed size; 0 for a folder
  bool is_dir = false;
};

struct ZipScan {
  std::size_t entries_total = 0;
  // Sorted by depth, then by relative path component by component: every folder before its content.
  std::vector<ExtractEntry> entries;
};

// Counts one entry (folder or file with its declared size) against the call's limits.
using RecordEntry = std::function<agent_records::tool::ToolResult<void>(bool is_dir, uint64_t size)>;

// Reads the central directory of `archive` and checks every entry; the first hostile entry refuses the
// whole archive. `max_entries` is tested on the declared count before any entry is read.
agent_records::tool::ToolResult<ZipScan> scan_zip_entries(const std::filesystem::path& archive, uint64_t max_entries,
                                           const RecordEntry& record);
// The same for an archive below the open workspace `root`, opened from it without a link and without
// waiting on a FIFO.
agent_records::tool::ToolResult<ZipScan> scan_zip_entries(const oxv::fs::BeneathDir& root, const std::filesystem::path& archive,
                                           uint64_t max_entries, const RecordEntry& record);

// The decompression-bomb rule: a file of at least 1 MiB whose declared compressed size is 0 or more than
// 1000 times smaller.
bool is_zip_bomb(uint64_t uncompressed_size, uint64_t compressed_size);

}  // namespace agent::tools::fs_manage
