#include "agent/tools/fs_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <utility>
#include <vector>

#include "agent/tools/fs_text.h"
#include "agent/tools/tool_args.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_store/office_open_lock.h"
#include "path_guard/tool_paths.h"
#include "path_guard/workspace_door.h"
#include "platform/shell.h"
#include "run_records/workspace_backup.h"

namespace agent::tools::fs_write {

namespace {

constexpr size_t kCreatedPreviewLines = 40;
constexpr size_t kModifiedPreviewLines = 20;

std::string fs_write_display(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// The open-document check applies to files that exist; a new file cannot be open anywhere. The entry
// is looked at in its folder held open below the workspace, never through a link.
agent_records::tool::ToolResult<void> fs_write_check_open_lock(const oxv::fs::BeneathDir& folder, const std::filesystem::path& name,
                                                const std::filesystem::path& path) {
  // Nothing there, or no way to it: the act itself, through the same folder, says why.
  auto info = folder.stat(name);
  if (!info || !S_ISREG(info->st_mode)) return {};
  auto checked = office_open_lock::ensure_not_open_locked(path, false);
  if (!checked) return agent_records::tool::tool_error(std::move(checked).error());
  return {};
}

// The file to change, opened once below the workspace: the old bytes are read and the new ones written
// through this one descriptor, so the text compared, backed up and replaced is the text of the file
// written, whatever is swapped at its name meanwhile.
class FsWriteFile {
 public:
  explicit FsWriteFile(int fd = -1, bool writable = true) : fd_(fd), writable_(writable) {}
  ~FsWriteFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  FsWriteFile(FsWriteFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), writable_(other.writable_) {}
  FsWriteFile& operator=(FsWriteFile&& other) noexcept {
    std::swap(fd_, other.fd_);
    writable_ = other.writable_;
    return *this;
  }
  bool ok() const { return fd_ >= 0; }

  // Every byte from the start; an errno on failure.
  std::expected<std::string, int> read_all() const {
    std::string out;
    char buffer[1 << 16];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (n == 0) return out;
      out.append(buffer, static_cast<size_t>(n));
      at += n;
    }
  }

  // Truncated and written in place (no temporary, as the tool promises); 0 or an errno.
  int replace(std::string_view bytes) {
    if (!writable_) return EACCES;
    if (::ftruncate(fd_, 0) != 0) return errno;
    size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      written += static_cast<size_t>(n);
    }
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
  bool writable_;
};

// Opens `name` below `dir` for reading and writing; a file that may be read but not written is opened
// for reading only (its write then fails as a write). ENOENT when nothing is there.
oxv::fs::Beneath<FsWriteFile> fs_write_open(const oxv::fs::BeneathDir& dir, const std::filesystem::path& name) {
  auto fd = dir.open_file(name, O_RDWR);
  if (fd) return FsWriteFile(*fd);
  if (fd.error().code != EACCES) return std::unexpected(std::move(fd).error());
  auto read_only = dir.open_file(name, O_RDONLY);
  if (read_only) return FsWriteFile(*read_only, false);
  auto write_only = dir.open_file(name, O_WRONLY);
  if (write_only) return FsWriteFile(*write_only);
  return std::unexpected(std::move(fd).error());
}

// ENOTDIR is what a folder swapped for a link looks like, and also what a plain file on the way gives
// ("notes.txt/more.md"): a regular file at some folder's place, found below the workspace held open,
// makes it the plain failure it is.
std::string fs_write_refusal_text(const path_guard::WorkspaceTarget& target, const std::filesystem::path& path,
                                  const oxv::fs::BeneathError& error, std::string_view what) {
  if (error.code == ENOTDIR) {
    std::filesystem::path prefix;
    for (const auto& part : target.relative.parent_path()) {
      prefix /= part;
      auto info = target.root.stat(prefix);
      if (info && S_ISREG(info->st_mode)) {
        return fmt::format("{} {}: {}", what, fs_write_display(path), os_error_text(ENOTDIR));
      }
      if (!info || !S_ISDIR(info->st_mode)) break;
    }
  }
  return path_guard::beneath_refusal_text(target.canonical_root, path, error, what);
}

agent_records::tool::ToolError fs_write_failed(const path_guard::WorkspaceTarget& target, int error_number) {
  return agent_records::tool::ToolError(fmt::format("写入失败 {}: {}", fs_write_display(target.path), os_error_text(error_number)));
}

// The old bytes go to the journal as read through the descriptor that writes: an outside file's bytes
// can never land there. None: no file was there.
void fs_write_backup(const tool::ToolContext& context, std::string_view tool_name, const std::filesystem::path& path,
                     const std::string* bytes) {
  run_records::workspace_backup::record_pre_write_content(context.identity.session_id, context.identity.run_id, tool_name, path,
                                             bytes);
}

agent_records::tool::ToolOutput fs_write_output(oxv::Json report) {
  agent_records::tool::ToolOutput output;
  output.structured = std::move(report);
  return output;
}

void fs_write_preview_lines(std::string& preview, char sign, const std::vector<std::string_view>& lines, size_t from,
                            size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    if (!preview.empty()) preview.push_back('\n');
    preview.push_back(sign);
    preview.append(lines[i]);
  }
}

// Occurrences of `needle` that do not overlap, scanning from the start. An empty needle matches at every
// character boundary, the start and the end included.
uint64_t fs_write_count(std::string_view text, std::string_view needle) {
  if (needle.empty()) return oxv::text::char_count(text) + 1;
  uint64_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string fs_write_replace(std::string_view text, std::string_view needle, std::string_view replacement, bool all) {
  std::string out;
  if (needle.empty()) {
    if (!all) {
      out.append(replacement);
      out.append(text);
      return out;
    }
    out.reserve(text.size() + (oxv::text::char_count(text) + 1) * replacement.size());
    out.append(replacement);
    for (const char32_t c : oxv::text::to_chars32(text)) {
      oxv::text::append_utf8(out, c);
      out.append(replacement);
    }
    return out;
  }
  size_t from = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + needle.size();
    if (!all) break;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

const oxv::Record<WriteParams>& record_fields(oxv::Of<WriteParams>) {
  using P = WriteParams;
  static const oxv::Record<P> record("WriteParams", {}, oxv::required("path", &P::path),
                                     oxv::required("content", &P::content));
  return record;
}

const oxv::Record<EditParams>& record_fields(oxv::Of<EditParams>) {
  using P = EditParams;
  static const oxv::Record<P> record("EditParams", {}, oxv::required("path", &P::path),
                                     oxv::required("old_string", &P::old_string),
                                     oxv::required("new_string", &P::new_string),
                                     oxv::defaulted("replace_all", &P::replace_all, false));
  return record;
}

FileChangeSummary summarize_file_change(const std::optional<std::string>& previous, std::string_view next) {
  FileChangeSummary summary;
  const std::vector<std::string_view> added = split_text_lines(next);
  if (!previous) {
    summary.change = "created";
    summary.added_lines = added.size();
    fs_write_preview_lines(summary.preview, '+', added, 0, std::min(added.size(), kCreatedPreviewLines));
    return summary;
  }
  const std::vector<std::string_view> removed = split_text_lines(*previous);
  size_t prefix = 0;
  while (prefix < removed.size() && prefix < added.size() && removed[prefix] == added[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < removed.size() - prefix && suffix < added.size() - prefix &&
         removed[removed.size() - 1 - suffix] == added[added.size() - 1 - suffix]) {
    ++suffix;
  }
  summary.change = "modified";
  summary.removed_lines = removed.size() - prefix - suffix;
  summary.added_lines = added.size() - prefix - suffix;
  fs_write_preview_lines(summary.preview, '-', removed, prefix,
                         std::min<size_t>(summary.removed_lines, kModifiedPreviewLines));
  fs_write_preview_lines(summary.preview, '+', added, prefix, std::min<size_t>(summary.added_lines, kModifiedPreviewLines));
  return summary;
}

oxv::Json report_file_change(const tool::ToolContext& context, const std::filesystem::path& path,
                             const FileChangeSummary& summary) {
  oxv::Json report = oxv::Json::object();
  report["path"] = fs_write_display(path);
  report["change"] = summary.change;
  report["added_lines"] = summary.added_lines;
  report["removed_lines"] = summary.removed_lines;
  report["preview"] = summary.preview;
  if (context.app != nullptr && context.app->has_window("main")) {
    // A failed emission is the window's loss, not the write's.
    (void)context.app->emit_to("main", "agent://file_change", context.identity.stamp(report));
  }
  return report;
}

std::string WriteTool::description() const { return "覆盖写入整个文件（破坏性）。params: {path, content}"; }

oxv::Json WriteTool::params_schema() const {
  oxv::Json properties = oxv::Json::object();
  properties["path"] = {{"type", "string"}};
  properties["content"] = {{"type", "string"}};
  oxv::Json schema = oxv::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = oxv::Json::array({"path", "content"});
  return schema;
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> WriteTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto params = decode_tool_args<WriteParams>(args);
  if (!params) return std::unexpected(std::move(params).error());
  auto target = path_guard::workspace_target(context.workspace, params->path);
  if (!target) return std::unexpected(std::move(target).error());
  if (auto reserved = path_guard::refuse_reserved_sidecar(target->path); !reserved) {
    return std::unexpected(std::move(reserved).error());
  }
  if (target->relative.empty()) return std::unexpected(fs_write_failed(*target, EISDIR));

  // The folders on the way are made and entered below the workspace (a file that exists has them all,
  // so nothing is made before its open-document check); the file is then named relative to its own
  // folder's descriptor.
  const std::filesystem::path parent_relative = target->relative.parent_path();
  auto parent = target->root.make_dirs(parent_relative);
  if (!parent) {
    const std::filesystem::path parent_path = target->canonical_root / parent_relative;
    return std::unexpected(agent_records::tool::ToolError(fs_write_refusal_text(*target, parent_path, parent.error(), "建目录失败")));
  }
  const std::filesystem::path name = target->relative.filename();
  if (auto checked = fs_write_check_open_lock(*parent, name, target->path); !checked) {
    return std::unexpected(std::move(checked).error());
  }

  std::optional<std::string> previous;
  auto file = fs_write_open(*parent, name);
  if (file) {
    auto bytes = file->read_all();
    if (bytes) {
      fs_write_backup(context, "write", target->path, &*bytes);
      if (oxv::text::is_valid_utf8(*bytes)) previous = std::move(*bytes);
    }
  } else if (file.error().not_found()) {
    fs_write_backup(context, "write", target->path, nullptr);
    auto created = parent->open_file(name, O_WRONLY | O_CREAT, 0666);
    if (created) {
      file = FsWriteFile(*created);
    } else {
      file = std::unexpected(std::move(created).error());
    }
  }
  if (!file) return std::unexpected(agent_records::tool::ToolError(fs_write_refusal_text(*target, target->path, file.error(), "写入失败")));
  if (const int err = file->replace(params->content); err != 0) return std::unexpected(fs_write_failed(*target, err));

  oxv::Json report = report_file_change(context, target->path, summarize_file_change(previous, params->content));
  report["bytes"] = params->content.size();
  return fs_write_output(std::move(report));
}

std::string EditTool::description() const {
  return "对文件做精确文本替换（破坏性）。params: {path, old_string, new_string, replace_all?}";
}

oxv::Json EditTool::params_schema() const {
  oxv::Json properties = oxv::Json::object();
  properties["path"] = {{"type", "string"}};
  properties["old_string"] = {{"type", "string"}, {"description", "逐字符精确匹配的原文"}};
  properties["new_string"] = {{"type", "string"}};
  oxv::Json replace_all = oxv::Json::object();
  replace_all["type"] = "boolean";
  replace_all["default"] = false;
  properties["replace_all"] = std::move(replace_all);
  oxv::Json schema = oxv::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = oxv::Json::array({"path", "old_string", "new_string"});
  return schema;
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> EditTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto params = decode_tool_args<EditParams>(args);
  if (!params) return std::unexpected(std::move(params).error());
  if (params->old_string == params->new_string) return agent_records::tool::tool_error("old_string 与 new_string 相同，无需修改");
  auto target = path_guard::workspace_target(context.workspace, params->path);
  if (!target) return std::unexpected(std::move(target).error());
  if (auto reserved = path_guard::refuse_reserved_sidecar(target->path); !reserved) {
    return std::unexpected(std::move(reserved).error());
  }
  const auto unreadable = [&](const std::string& cause) {
    return agent_records::tool::tool_error(fmt::format("读取失败 {}: {}", fs_write_display(target->path), cause));
  };
  if (target->relative.empty()) return unreadable(os_error_text(EISDIR));
  const auto refused = [&](const oxv::fs::BeneathError& error) {
    return std::unexpected(agent_records::tool::ToolError(fs_write_refusal_text(*target, target->path, error, "读取失败")));
  };
  auto folder = target->root.open_dir(target->relative.parent_path());
  if (!folder) return refused(folder.error());
  const std::filesystem::path name = target->relative.filename();
  if (auto checked = fs_write_check_open_lock(*folder, name, target->path); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  auto file = fs_write_open(*folder, name);
  if (!file) return refused(file.error());
  auto bytes = file->read_all();
  if (!bytes) return unreadable(os_error_text(bytes.error()));
  if (!oxv::text::is_valid_utf8(*bytes)) return unreadable("stream did not contain valid UTF-8");
  const std::string& text = *bytes;

  const uint64_t count = fs_write_count(text, params->old_string);
  if (count == 0) {
    return agent_records::tool::tool_error("old_string 在文件中未找到（需逐字符精确匹配，含缩进空白）；请先 read 确认原文");
  }
  if (count > 1 && !params->replace_all) {
    return agent_records::tool::tool_error(
        fmt::format("old_string 匹配到 {} 处；请补足上下文使其唯一，或设 replace_all=true", count));
  }
  const std::string updated = fs_write_replace(text, params->old_string, params->new_string, params->replace_all);

  fs_write_backup(context, "edit", target->path, &text);
  if (const int err = file->replace(updated); err != 0) return std::unexpected(fs_write_failed(*target, err));

  oxv::Json report = report_file_change(context, target->path, summarize_file_change(std::move(*bytes), updated));
  report["replaced"] = params->replace_all ? count : uint64_t{1};
  return fs_write_output(std::move(report));
}

}  // namespace agent::tools::fs_write
