/*
 * Turns files and scanned folder trees into SHA-256 digests without loading them whole. Both
 * digest functions push content through hash_file_contents and compare the byte count it returns
 * with the size known beforehand, so a file that grew or shrank since then yields an error instead
 * of a digest. The tree digest also feeds names built by archive_entry_name and so fails on a name
 * that function refuses. Each digest owns its hash state and descriptors, and calls share nothing.
 */
#include "agent/tools/fs_manage_digest.h"
#include "agent/tools/fs_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text.h"

namespace agent::tools::fs_manage {

namespace {

// Closes the descriptor on every return path. A copy would close the same number twice, so keep it
// a local built in place.
struct DigestFd {
  int fd;
  ~DigestFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Least significant byte first on any machine, which keeps digests portable: 258 is fed as 02 01
// and six zero bytes.
void digest_feed_le64(oxv::crypto::Sha256& state, uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  state.update(std::string_view(bytes, 8));
}

}  // namespace

agent_records::tool::ToolResult<uint64_t> hash_file_contents(oxv::crypto::Sha256& state, int fd, uint64_t limit,
                                              const agent_records::CancelToken& cancel) {
  std::vector<char> buffer(kDigestChunkBytes);
  uint64_t total = 0;
  for (;;) {
    if (cancel.is_cancelled()) return agent_records::tool::tool_error("操作已取消");
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return agent_records::tool::tool_error("读取哈希输入失败：" + os_error_text(errno));
    if (n == 0) return total;
    if (total > UINT64_MAX - static_cast<uint64_t>(n)) return agent_records::tool::tool_error("哈希字节计数溢出");
    total += static_cast<uint64_t>(n);
    // Tested before the update, so the chunk that crosses the limit is not hashed; exactly `limit`
    // bytes still pass.
    if (total > limit) return agent_records::tool::tool_error("哈希输入超过 max_bytes=" + std::to_string(limit));
    state.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

agent_records::tool::ToolResult<std::string> archive_entry_name(const std::filesystem::path& relative) {
  std::string name;
  bool any = false;
  bool first = true;
  for (const auto& part : relative) {
    const std::string text = part.string();
    const bool leading = std::exchange(first, false);
    // Repeated separators and interior "." are not components; a leading "." is.
    if (text.empty() || (text == "." && !leading)) continue;
    // "a//b/./c/" gives "a/b/c", while "/a", "../a" and "./a" are refused.
    if (part.has_root_directory() || text == "/" || text == ".." || text == ".") {
      return agent_records::tool::tool_error("无法把路径写入 ZIP：" + oxv::text::to_valid_utf8(relative.string()));
    }
    if (!oxv::text::is_valid_utf8(text)) return agent_records::tool::tool_error("ZIP 当前不支持非 UTF-8 文件名");
    if (any) name += '/';
    name += text;
    any = true;
  }
  if (!any) return agent_records::tool::tool_error("ZIP 条目名不能为空");
  return name;
}

agent_records::tool::ToolResult<std::string> file_digest(const std::filesystem::path& file, uint64_t expected_size,
                                          uint64_t max_bytes, const agent_records::CancelToken& cancel) {
  // O_NOFOLLOW makes the open fail if the last component has become a symbolic link.
  DigestFd input{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (input.fd < 0) return agent_records::tool::tool_error("打开哈希文件失败：" + os_error_text(errno));
  oxv::crypto::Sha256 state;
  auto read = hash_file_contents(state, input.fd, max_bytes, cancel);
  if (!read) return std::unexpected(read.error());
  if (*read != expected_size) return agent_records::tool::tool_error("文件在哈希期间发生变化");
  return state.finish_hex();
}

agent_records::tool::ToolResult<std::string> directory_digest(const std::vector<ScannedEntry>& entries, const agent_records::CancelToken& cancel) {
  oxv::crypto::Sha256 state;
  // The format tag and its zero byte come first, so even an empty tree has a digest. Any change to
  // the tag, field order or separators changes every directory digest.
  state.update(kDirectoryDigestFormat);
  state.update(std::string_view("\0", 1));
  static constexpr std::string_view kZero("\0", 1);
  for (const ScannedEntry& entry : entries) {
    if (cancel.is_cancelled()) return agent_records::tool::tool_error("操作已取消");
    auto name = archive_entry_name(entry.relative_path);
    if (!name) return std::unexpected(name.error());
    if (entry.is_dir) {
      state.update("dir");
      state.update(kZero);
      state.update(*name);
      state.update(kZero);
      continue;
    }
    state.update("file");
    state.update(kZero);
    state.update(*name);
    state.update(kZero);
    // The size goes in before the content, marking where the content ends and the next record
    // begins; file bytes may themselves contain zeros or the word "file".
    digest_feed_le64(state, entry.size);
    state.update(kZero);
    DigestFd input{::open(entry.source_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (input.fd < 0) {
      return agent_records::tool::tool_error("打开目录哈希文件失败 " + oxv::text::to_valid_utf8(entry.source_path.string()) + "：" +
                              os_error_text(errno));
    }
    // With the scanned size as the limit, a grown file fails inside the read and a shrunken one at
    // the comparison below.
    auto read = hash_file_contents(state, input.fd, entry.size, cancel);
    if (!read) return std::unexpected(read.error());
    if (*read != entry.size) {
      return agent_records::tool::tool_error("文件在目录哈希期间发生变化：" + oxv::text::to_valid_utf8(entry.source_path.string()));
    }
  }
  return state.finish_hex();
}

}  // namespace agent::tools::fs_manage
