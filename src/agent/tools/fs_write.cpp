#include "agent/tools/fs_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "agent/tools/fs_text.h"
#include "agent/tools/tool_args.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_store/office_open_lock.h"
#include "path_guard/tool_paths.h"
#include "platform/shell.h"
#include "run_records/workspace_backup.h"

namespace agent::tools::fs_write {

namespace {

constexpr size_t kCreatedPreviewLines = 40;
constexpr size_t kModifiedPreviewLines = 20;

std::string fs_write_display(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

bool fs_write_is_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The open-document check applies to files that exist; a new file cannot be open anywhere.
tool::ToolResult<void> fs_write_check_open_lock(const std::filesystem::path& path) {
  if (!fs_write_is_regular_file(path)) return {};
  auto checked = office_open_lock::ensure_not_open_locked(path, false);
  if (!checked) return tool::tool_error(std::move(checked).error());
  return {};
}

// The file's text when it is a readable regular file holding valid UTF-8; the error text otherwise.
oxv::Result<std::string> fs_write_read_text(const std::filesystem::path& path) {
  auto bytes = oxv::fs::read_regular_file(path);
  if (!bytes) return oxv::fail(std::move(bytes).error().cause);
  if (!oxv::text::is_valid_utf8(*bytes)) return oxv::fail("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

// Truncates and writes the file in place (no temporary, as the tool promises). A FIFO, socket or device
// at the path is refused without blocking.
oxv::Status fs_write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    return oxv::fail(std::string(oxv::fs::kNotRegularFile));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return oxv::fail(os_error_text(errno));
  const auto fail_closed = [fd](std::string cause) {
    ::close(fd);
    return oxv::fail(std::move(cause));
  };
  if (::fstat(fd, &info) != 0) return fail_closed(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail_closed(std::string(oxv::fs::kNotRegularFile));
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  if (::ftruncate(fd, 0) != 0) return fail_closed(os_error_text(errno));
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_closed(os_error_text(errno));
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return oxv::fail(os_error_text(errno));
  return {};
}

tool::ToolResult<void> fs_write_commit(const std::filesystem::path& path, std::string_view bytes) {
  auto written = fs_write_in_place(path, bytes);
  if (!written) return tool::tool_error(fmt::format("写入失败 {}: {}", fs_write_display(path), written.error()));
  return {};
}

void fs_write_backup(const tool::ToolContext& context, std::string_view tool_name, const std::filesystem::path& path) {
  workspace_backup::record_pre_write_snapshot(context.identity.session_id,
                                              context.identity.run_id, tool_name, path);
}

tool::ToolOutput fs_write_output(oxv::Json report) {
  tool::ToolOutput output;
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

tool::ToolResult<tool::ToolOutput> WriteTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto params = decode_tool_args<WriteParams>(args);
  if (!params) return std::unexpected(std::move(params).error());
  auto path = tool::resolve_in_workspace(context.workspace, params->path);
  if (!path) return std::unexpected(std::move(path).error());
  if (auto reserved = tool::refuse_reserved_sidecar(*path); !reserved) return std::unexpected(std::move(reserved).error());
  if (auto checked = fs_write_check_open_lock(*path); !checked) return std::unexpected(std::move(checked).error());

  std::optional<std::string> previous;
  if (auto text = fs_write_read_text(*path)) previous = std::move(*text);

  const std::filesystem::path parent = path->parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return tool::tool_error(fmt::format("建目录失败 {}: {}", fs_write_display(parent), ec.message()));
  }
  fs_write_backup(context, "write", *path);
  if (auto written = fs_write_commit(*path, params->content); !written) {
    return std::unexpected(std::move(written).error());
  }

  oxv::Json report = report_file_change(context, *path, summarize_file_change(previous, params->content));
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

tool::ToolResult<tool::ToolOutput> EditTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto params = decode_tool_args<EditParams>(args);
  if (!params) return std::unexpected(std::move(params).error());
  if (params->old_string == params->new_string) return tool::tool_error("old_string 与 new_string 相同，无需修改");
  auto path = tool::resolve_in_workspace(context.workspace, params->path);
  if (!path) return std::unexpected(std::move(path).error());
  if (auto reserved = tool::refuse_reserved_sidecar(*path); !reserved) return std::unexpected(std::move(reserved).error());
  if (auto checked = fs_write_check_open_lock(*path); !checked) return std::unexpected(std::move(checked).error());

  auto text = fs_write_read_text(*path);
  if (!text) return tool::tool_error(fmt::format("读取失败 {}: {}", fs_write_display(*path), text.error()));

  const uint64_t count = fs_write_count(*text, params->old_string);
  if (count == 0) {
    return tool::tool_error("old_string 在文件中未找到（需逐字符精确匹配，含缩进空白）；请先 read 确认原文");
  }
  if (count > 1 && !params->replace_all) {
    return tool::tool_error(
        fmt::format("old_string 匹配到 {} 处；请补足上下文使其唯一，或设 replace_all=true", count));
  }
  const std::string updated = fs_write_replace(*text, params->old_string, params->new_string, params->replace_all);

  fs_write_backup(context, "edit", *path);
  if (auto written = fs_write_commit(*path, updated); !written) return std::unexpected(std::move(written).error());

  oxv::Json report = report_file_change(context, *path, summarize_file_change(std::move(*text), updated));
  report["replaced"] = params->replace_all ? count : uint64_t{1};
  return fs_write_output(std::move(report));
}

}  // namespace agent::tools::fs_write
