// Digests of workspace content for the file-management tools: the chunked, cancellable feed of one file
// into a running SHA-256, the entry-name rule shared with the ZIP archives (plain UTF-8 names joined with
// "/"), and the directory digest "oxvantis-directory-sha256-v1" over a scanned tree. fs_hash and
// fs_archive call these.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.h"
#include "agent/tools/fs_manage_transfer.h"
#include "agent_records/cancel.h"
#include "common/crypto.h"

namespace agent::tools::fs_manage {

inline constexpr std::string_view kDirectoryDigestFormat = "oxvantis-directory-sha256-v1";
inline constexpr std::size_t kDigestChunkBytes = 65536;

// One entry of the tree scan (source path, path below the folder, scanned size, folder or not).
using ScannedEntry = TreeEntry;

// Feeds every byte of the open file into `state` in 64 KiB reads, polling `cancel` before each; more
// than `limit` bytes fail ("哈希输入超过 max_bytes=<limit>"). Returns the bytes read.
agent_records::tool::ToolResult<uint64_t> hash_file_contents(oxv::crypto::Sha256& state, int fd, uint64_t limit,
                                              const agent_records::CancelToken& cancel);

// The "/"-joined entry name of a relative path: every component a plain UTF-8 name.
agent_records::tool::ToolResult<std::string> archive_entry_name(const std::filesystem::path& relative);

// The plain SHA-256 of a regular file that the caller sized at `expected_size` (at most `max_bytes`).
agent_records::tool::ToolResult<std::string> file_digest(const std::filesystem::path& file, uint64_t expected_size,
                                          uint64_t max_bytes, const agent_records::CancelToken& cancel);

// The directory digest over entries sorted by relative path, component by component.
agent_records::tool::ToolResult<std::string> directory_digest(const std::vector<ScannedEntry>& entries, const agent_records::CancelToken& cancel);

}  // namespace agent::tools::fs_manage
