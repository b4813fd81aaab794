/*
 * Writes a scanned file or folder into a new ZIP temporary, and inspects an existing ZIP to
 * produce a checked, ordered list of entries to extract. On the writing side, write_archive_file
 * creates the temporary and zipt_write_entries feeds it, reopening each file and comparing it with
 * the earlier scan before its bytes are copied. On the reading side, scan_zip_entries examines
 * names, types and sizes from the archive's directory and unpacks nothing; a single bad entry
 * refuses the whole archive. Files are opened relative to folder handles, and the source handle
 * stays open while a folder is packed.
 */
#include "agent/tools/fs_manage_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "agent/tools/fs_manage_transfer.h"
#include "common/text.h"
#include "common/zip.h"

namespace agent::tools::fs_manage {

namespace {

namespace stdfs = std::filesystem;

std::string zipt_errno_text(int err) { return std::system_category().message(err); }
// File names on disk may hold arbitrary bytes, so they are converted to valid UTF-8 before they go
// into a message.
std::string zipt_path_text(const stdfs::path& path) { return oxv::text::to_valid_utf8(path.string()); }

// Copies one open file into the writer's current entry in 64 KiB reads.
agent_records::tool::ToolResult<void> zipt_copy_into(oxv::zip::Writer& writer, int fd, const agent_records::CancelToken& cancel) {
  std::vector<char> chunk(kDigestChunkBytes);
  for (;;) {
    // Checked before each read, so a very large file can be cancelled between chunks and not just
    // between files.
    if (cancel.is_cancelled()) return agent_records::tool::tool_error("操作已取消");
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) return agent_records::tool::tool_error("读取归档源失败：" + zipt_errno_text(errno));
    if (n == 0) return {};
    if (auto wrote = writer.write(std::string_view(chunk.data(), static_cast<std::size_t>(n))); !wrote) {
      return agent_records::tool::tool_error("写入 ZIP 失败：" + wrote.error());
    }
  }
}

// An empty relative stands for the source itself, that is, the single file or the root folder of
// the archive.
agent_records::tool::ToolResult<std::string> zipt_entry_name(const ArchiveSource& source, const std::optional<stdfs::path>& relative) {
  auto path = archive_relative_path(source.path, relative, source.include_root);
  if (!path) return std::unexpected(path.error());
  return archive_entry_name(*path);
}

// The source file at `relative` below the open folder `dir`, still the regular file of the scan with the
// scanned size: checked on the descriptor that is then read, so what is checked is what is archived.
agent_records::tool::ToolResult<int> zipt_open_unchanged(const oxv::fs::BeneathDir& root, const oxv::fs::BeneathDir& dir,
                                          const stdfs::path& relative, const stdfs::path& shown, uint64_t size,
                                          const std::string& changed) {
  auto opened = dir.open_file(relative, O_RDONLY);
  if (!opened) {
    const auto& error = opened.error();
    // Gone, a folder or a FIFO now: the source changed since the scan.
    if (error.not_found() || error.code == EISDIR || !error.detail.empty()) return agent_records::tool::tool_error(changed);
    // Errors that do not point to a changed source, such as missing permission, are reported with
    // their own cause instead of the "changed" message.
    return beneath_failure(root, shown, error, "打开归档源失败 " + zipt_path_text(shown) + "：" + error.cause());
  }
  struct stat st {};
  // The size must still match because the limits and totals were worked out from the scan. A file
  // scanned at 100 bytes and now 150 bytes long is refused instead of being archived at its new
  // length.
  if (::fstat(*opened, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) {
    ::close(*opened);
    return agent_records::tool::tool_error(changed);
  }
  // The open descriptor passes to the caller, which must close it or hand it to zipt_add_file.
  return *opened;
}

// Takes over fd and closes it on success and on failure, so callers must not close it after this
// call.
agent_records::tool::ToolResult<void> zipt_add_file(oxv::zip::Writer& writer, const std::string& name, int fd,
                                     ArchiveCompression compression, const agent_records::CancelToken& cancel) {
  oxv::zip::EntryOptions options;
  options.method =
      compression == ArchiveCompression::deflate ? oxv::zip::Method::deflated : oxv::zip::Method::stored;
  if (auto begun = writer.begin_file(name, options); !begun) {
    ::close(fd);
    return agent_records::tool::tool_error("创建 ZIP 文件条目失败：" + begun.error());
  }
  auto copied = zipt_copy_into(writer, fd, cancel);
  ::close(fd);
  return copied;
}

agent_records::tool::ToolResult<void> zipt_write_entries(const oxv::fs::BeneathDir& root, oxv::zip::Writer& writer,
                                          const ArchiveSource& source, const agent_records::CancelToken& cancel) {
  auto relative = below_root(root, source.path);
  if (!relative) return std::unexpected(relative.error());
  if (!source.is_dir) {
    if (cancel.is_cancelled()) return agent_records::tool::tool_error("操作已取消");
    // For a single file the root is also the folder it is opened from, hence the same handle
    // twice.
    auto fd = zipt_open_unchanged(root, root, *relative, source.path, source.file_size, "归档源文件在扫描后发生变化");
    if (!fd) return std::unexpected(fd.error());
    auto name = zipt_entry_name(source, std::nullopt);
    if (!name) {
      ::close(*fd);
      return std::unexpected(name.error());
    }
    return zipt_add_file(writer, *name, *fd, source.compression, cancel);
  }
  // The source folder is held open for the whole archive: every file of it is named relative to it.
  auto folder = root.open_dir(*relative);
  if (!folder) {
    return beneath_failure(root, source.path, folder.error(),
                           "打开归档源失败 " + zipt_path_text(source.path) + "：" + folder.error().cause());
  }
  // The root folder gets an entry of its own, so an empty source folder still appears in the
  // archive when include_root is set.
  if (source.include_root) {
    auto name = zipt_entry_name(source, std::nullopt);
    if (!name) return std::unexpected(name.error());
    // The trailing slash is what marks a folder in a ZIP, and scan_zip_entries recognises folders
    // by it too.
    if (auto added = writer.add_directory(*name + "/"); !added) {
      return agent_records::tool::tool_error("创建 ZIP 目录条目失败：" + added.error());
    }
  }
  for (const ScannedEntry& entry : source.entries) {
    if (cancel.is_cancelled()) return agent_records::tool::tool_error("操作已取消");
    auto name = zipt_entry_name(source, entry.relative_path);
    if (!name) return std::unexpected(name.error());
    if (entry.is_dir) {
      if (auto added = writer.add_directory(*name + "/"); !added) {
        return agent_records::tool::tool_error("创建 ZIP 目录条目失败：" + added.error());
      }
      continue;
    }
    // The path is relative to the open source folder, so renaming that folder during the run does
    // not lead to files from another place.
    auto fd = zipt_open_unchanged(root, *folder, entry.relative_path, entry.source_path, entry.size,
                                  "归档源在扫描后发生变化：" + zipt_path_text(entry.source_path));
    if (!fd) return std::unexpected(fd.error());
    auto added = zipt_add_file(writer, *name, *fd, source.compression, cancel);
    if (!added) return added;
  }
  return {};
}

// Fewer components first, then component by component, each by its bytes.
bool zipt_extract_order(const ExtractEntry& a, const ExtractEntry& b) {
  // Ordering by depth puts a folder before everything inside it: "z" with one component comes
  // before "a/b" with two, so a parent's entry is reached before its children.
  const auto depth = [](const stdfs::path& p) { return std::distance(p.begin(), p.end()); };
  const auto da = depth(a.relative_path);
  const auto db = depth(b.relative_path);
  if (da != db) return da < db;
  return a.relative_path < b.relative_path;
}

}  // namespace

// Letter case is ignored, so "ZIP" passes as well; other formats are refused by name.
agent_records::tool::ToolResult<void> check_archive_format(std::string_view format) {
  if (oxv::text::equal_ignoring_ascii_case(format, "zip")) return {};
  return agent_records::tool::tool_error("归档格式 " + oxv::text::quoted(format) + " 尚未可靠实现；当前仅支持 zip");
}

// For the source "/w/docs" and the relative path "a/b.txt", the result is "docs/a/b.txt" with
// include_root and "a/b.txt" without. A single file has no relative path and keeps its own name
// either way, since an entry needs some name.
agent_records::tool::ToolResult<stdfs::path> archive_relative_path(const stdfs::path& source, const std::optional<stdfs::path>& relative,
                                                    bool include_root) {
  const stdfs::path name = source.filename();
  if (name.empty() || name == "." || name == "..") return agent_records::tool::tool_error("归档源没有可用文件名");
  if (include_root) return relative ? name / *relative : name;
  return relative ? *relative : name;
}

agent_records::tool::ToolResult<void> write_archive_file(const oxv::fs::BeneathDir& root, const stdfs::path& temporary,
                                          const ArchiveSource& source, const agent_records::CancelToken& cancel) {
  auto relative = below_root(root, temporary);
  if (!relative) return std::unexpected(relative.error());
  // The folder the temporary is made in stays open, so the temporary is removed from the same folder
  // it was created in, whatever happens to the path meanwhile.
  auto folder = root.open_dir(relative->parent_path());
  const stdfs::path name = relative->filename();
  // A failure to open the folder and a failure to create the file end up in the same variable, so
  // one check below handles both. O_EXCL makes creation fail if the name is taken, so an existing
  // file is not overwritten.
  auto created = folder ? folder->open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0666)
                        : oxv::fs::Beneath<int>(std::unexpected(folder.error()));
  if (!created) {
    return beneath_failure(root, temporary, created.error(), "创建 ZIP 临时文件失败：" + created.error().cause());
  }
  const int fd = *created;
  auto written = [&]() -> agent_records::tool::ToolResult<void> {
    // The writer lives inside the lambda and is therefore gone before the descriptor it writes to
    // is closed.
    oxv::zip::Writer writer = oxv::zip::Writer::to_fd(fd);
    if (auto entries = zipt_write_entries(root, writer, source, cancel); !entries) return entries;
    // Finishing writes the central directory, without which readers cannot open the archive. It
    // must come after the last entry and before the sync.
    if (auto finished = writer.finish(); !finished) return agent_records::tool::tool_error("完成 ZIP 失败：" + finished.error());
    if (::fsync(fd) != 0) return agent_records::tool::tool_error("同步 ZIP 失败：" + zipt_errno_text(errno));
    return {};
  }();
  const int closed = ::close(fd);
  // A close error can reveal a failed write, so it turns success into failure. If an earlier step
  // failed already, that first error is kept.
  if (written && closed != 0) written = agent_records::tool::tool_error("同步 ZIP 失败：" + zipt_errno_text(errno));
  // Only the temporary this call created exclusively is removed.
  if (!written) (void)folder->remove(name);
  return written;
}

// Entries under 1 MiB are not judged. From there on the integer ratio must exceed 1000: 2097152
// bytes from 2095 give 1001 and are flagged, while 2097152 from 2096 give 1000 and pass. A
// compressed size of 0 is flagged before the division, which would otherwise divide by zero.
bool is_zip_bomb(uint64_t uncompressed_size, uint64_t compressed_size) {
  if (uncompressed_size < 1048576) return false;
  return compressed_size == 0 || uncompressed_size / compressed_size > 1000;
}

// For callers without an open root: the archive's own parent folder takes that role.
agent_records::tool::ToolResult<ZipScan> scan_zip_entries(const stdfs::path& archive, uint64_t max_entries, const RecordEntry& record) {
  auto folder = oxv::fs::BeneathDir::open(archive.parent_path());
  if (!folder) return agent_records::tool::tool_error("打开 ZIP 失败 " + zipt_path_text(archive) + "：" + folder.error());
  return scan_zip_entries(*folder, archive, max_entries, record);
}

agent_records::tool::ToolResult<ZipScan> scan_zip_entries(const oxv::fs::BeneathDir& root, const stdfs::path& archive,
                                           uint64_t max_entries, const RecordEntry& record) {
  auto relative = below_root(root, archive);
  if (!relative) return std::unexpected(relative.error());
  auto opened = root.open_file(*relative, O_RDONLY);
  if (!opened) {
    return beneath_failure(root, archive, opened.error(),
                           "打开 ZIP 失败 " + zipt_path_text(archive) + "：" + opened.error().cause());
  }
  const int fd = *opened;
  oxv::zip::ReadOptions options;
  // The declared count is tested before a single central-directory entry is parsed.
  options.max_entries = max_entries;
  options.too_many_entries_text = "ZIP 条目数 {} 超过 max_entries=" + std::to_string(max_entries);
  auto reader = oxv::zip::Reader::from_fd_checked(fd, options);
  if (!reader) {
    // This text was supplied through the options and is already a complete message, so it is
    // passed on without the "invalid ZIP" prefix.
    if (reader.error().fault == oxv::zip::OpenFault::too_many_entries) return agent_records::tool::tool_error(reader.error().text);
    return agent_records::tool::tool_error("无效或不支持的 ZIP：" + reader.error().text);
  }

  ZipScan scan;
  scan.entries_total = reader->size();
  // Holds the lowercased paths of files and folders together, so "Docs/a" and "docs/A" collide, as
  // do the file "a" and the folder "a/". file_paths keeps the original case and holds files alone,
  // for the parent check at the end.
  std::set<std::string> name_keys;
  std::set<std::string> file_paths;
  for (const oxv::zip::Entry& entry : reader->entries()) {
    // Names that are not UTF-8 are read lossily: two such names that differ only in invalid bytes then
    // collide and are refused, rather than being written under bytes nobody can display.
    const std::string stored = oxv::text::to_valid_utf8(entry.name);
    if (stored.empty() || stored.find('\0') != std::string::npos) return agent_records::tool::tool_error("ZIP 包含空条目名或 NUL");
    std::string name = stored;
    // Backslashes become slashes before any check, so "dir\..\x" is split into pieces and refused
    // just like "dir/../x".
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.front() == '/') return agent_records::tool::tool_error("ZIP 条目使用绝对路径，已拒绝：" + stored);
    std::vector<std::string> pieces;
    // Empty pieces are dropped: "a//b/" yields "a", "", "b" and "", of which "a" and "b" remain.
    // The condition allows start to equal the length, which gives one last empty piece after a
    // trailing slash.
    for (std::size_t start = 0; start <= name.size();) {
      std::size_t end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      std::string piece = name.substr(start, end - start);
      start = end + 1;
      if (piece.empty()) continue;
      // A colon is refused anywhere in a piece, which covers both a drive such as "C:" and a
      // stream name such as "file:stream".
      if (piece == "." || piece == ".." || piece.find(':') != std::string::npos) {
        return agent_records::tool::tool_error("ZIP 条目含 traversal、盘符或 ADS，已拒绝：" + stored);
      }
      pieces.push_back(std::move(piece));
    }
    std::string joined;
    stdfs::path relative;
    for (const std::string& piece : pieces) {
      if (!joined.empty()) joined += '/';
      joined += piece;
      relative /= piece;
    }
    if (!name_keys.insert(oxv::text::ascii_lower(joined)).second) {
      return agent_records::tool::tool_error("ZIP 包含重复或大小写冲突路径：" + joined);
    }
    if (entry.unix_mode) {
      // The top four bits of a Unix mode give the file type: a link stored with mode 0120777 is
      // 0xA1FF and leaves 0xA000. A type of 0 means that none was recorded and is accepted along
      // with folders and regular files.
      const uint32_t type = *entry.unix_mode & 0xF000u;
      if (type == 0xA000u) return agent_records::tool::tool_error("ZIP 包含 symlink，已拒绝：" + joined);
      if (type != 0 && type != 0x4000u && type != 0x8000u) return agent_records::tool::tool_error("ZIP 包含特殊文件，已拒绝：" + joined);
    }
    // The name decides what is a folder, and either slash counts because stored still has its
    // original separators. A folder counts as size 0 whatever the archive declares.
    const bool is_dir = stored.back() == '/' || stored.back() == '\\';
    const uint64_t size = is_dir ? 0 : entry.uncompressed_size;
    if (!is_dir && is_zip_bomb(size, entry.compressed_size)) {
      return agent_records::tool::tool_error("ZIP 条目压缩比异常，可能是 zip bomb：" + joined);
    }
    // The callback sees each entry as it is accepted and can stop the scan by returning an error,
    // before the entry joins the list.
    if (auto counted = record(is_dir, size); !counted) return std::unexpected(counted.error());
    if (!is_dir) file_paths.insert(joined);
    // The archive index is kept because the sort below changes the order, and it is what still
    // ties an item to its entry in the ZIP.
    scan.entries.push_back(ExtractEntry{std::move(relative), entry.unix_mode, entry.index, size, is_dir});
  }
  if (!file_paths.empty()) {
    // This needs a second pass, as the file may come before or after the entries that use it as a
    // folder. With a file "a" and an entry "a/b/c.txt", the loop tests "a/b" and then "a", where
    // it refuses the archive.
    for (const ExtractEntry& entry : scan.entries) {
      for (stdfs::path ancestor = entry.relative_path.parent_path(); !ancestor.empty();
           ancestor = ancestor.parent_path()) {
        if (file_paths.contains(ancestor.generic_string())) {
          return agent_records::tool::tool_error("ZIP 中普通文件同时被用作父目录：" + ancestor.generic_string());
        }
      }
    }
  }
  std::sort(scan.entries.begin(), scan.entries.end(), zipt_extract_order);
  return scan;
}

}  // namespace agent::tools::fs_manage
