/*
 * Answers the `list` and `read` tools with one page of plain text per call. Both `execute` methods
 * take the same path: decode the arguments, resolve the path against the workspace and read roots,
 * then cut the result to the window from `fs_read_page`. `list` loads and sorts a whole folder
 * before cutting, while `read` streams lines through `TextLines` and formats just those inside the
 * window. No state is kept between calls, so a caller continues by passing back the offset named
 * in the trailer. Failures come back as error results carrying the path and cause.
 */
#include "agent/tools/fs_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/tools/fs_text.h"
#include "agent/tools/tool_args.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"

namespace agent::tools::fs_read {

namespace {

// `name` is already repaired to valid UTF-8, so it is fit for display but may differ from the name
// on disk and must not be used to reopen the entry.
struct FsReadEntry {
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;
};

// The window [offset, end) of a paged answer; end saturates instead of wrapping on huge offsets.
struct FsReadPage {
  uint64_t offset = 0;
  uint64_t end = 0;
};

// A missing limit means kPageLimit and a larger one is cut to it: offset 4000 with limit 5000
// gives [4000, 6000). A limit of 0 gives an empty window.
FsReadPage fs_read_page(uint64_t offset, const std::optional<uint64_t>& limit) {
  const uint64_t effective = std::min(limit.value_or(kPageLimit), kPageLimit);
  // The test subtracts instead of adding because `offset + effective` could wrap to a small
  // number, which would put the end before the start.
  const uint64_t end = offset > UINT64_MAX - effective ? UINT64_MAX : offset + effective;
  return {offset, end};
}

std::string fs_read_display(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// `described` adds the parameter descriptions, which `read` asks for and `list` does not; names,
// types and defaults are the same for both.
oxv::Json fs_read_schema(bool described) {
  oxv::Json path = {{"type", "string"}};
  oxv::Json offset = {{"type", "integer"}};
  oxv::Json limit = {{"type", "integer"}};
  if (described) {
    path["description"] = "相对工作区根或绝对路径";
    offset["description"] = "起始行号，从 0 开始";
    limit["description"] = "最多读多少行";
  }
  offset["default"] = 0;
  limit["default"] = kPageLimit;
  oxv::Json properties = oxv::Json::object();
  properties["path"] = std::move(path);
  properties["offset"] = std::move(offset);
  properties["limit"] = std::move(limit);
  oxv::Json schema = oxv::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = oxv::Json::array({"path"});
  return schema;
}

// Every entry of the folder; entries that cannot be read are left out, entries whose own metadata
// cannot be read are plain entries of size 0.
oxv::Result<std::vector<FsReadEntry>> fs_read_folder(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return oxv::fail(os_error_text(errno));
  std::vector<FsReadEntry> entries;
  // This descriptor belongs to `dir` and is released by closedir, so it must not be closed
  // separately.
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    FsReadEntry out;
    out.name = oxv::text::to_valid_utf8(raw);
    struct stat info {};
    // The lookup uses the raw name, since the repaired one may not exist on disk. Links are not
    // followed: a link to a folder is listed as a plain entry with the link's own size.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      out.is_dir = S_ISDIR(info.st_mode);
      out.size = static_cast<uint64_t>(info.st_size);
    }
    entries.push_back(std::move(out));
  }
  ::closedir(dir);
  return entries;
}

}  // namespace

// The record is built on first use and lives until the program ends, so the returned reference
// stays valid. `limit` has no default here; `fs_read_page` supplies it.
const oxv::Record<ListParams>& record_fields(oxv::Of<ListParams>) {
  using P = ListParams;
  static const oxv::Record<P> record("ListParams", {}, oxv::required("path", &P::path),
                                     oxv::defaulted("offset", &P::offset, uint64_t{0}),
                                     oxv::optional("limit", &P::limit));
  return record;
}

const oxv::Record<ReadParams>& record_fields(oxv::Of<ReadParams>) {
  using P = ReadParams;
  static const oxv::Record<P> record("ReadParams", {}, oxv::required("path", &P::path),
                                     oxv::defaulted("offset", &P::offset, uint64_t{0}),
                                     oxv::optional("limit", &P::limit));
  return record;
}

std::string ListTool::description() const { return "列出目录内容（名称/类型/大小）。params: {path, offset=0, limit=2000}"; }

oxv::Json ListTool::params_schema() const { return fs_read_schema(false); }

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> ListTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto params = decode_tool_args<ListParams>(args);
  if (!params) return std::unexpected(std::move(params).error());
  auto folder = path_guard::resolve_in_read_roots(context.workspace, context.read_roots, params->path);
  if (!folder) return std::unexpected(std::move(folder).error());

  auto entries = fs_read_folder(*folder);
  if (!entries) return agent_records::tool::tool_error(fmt::format("列目录失败 {}: {}", fs_read_display(*folder), entries.error()));
  // readdir promises no order, so offsets mean the same entry across calls only because of this
  // sort: folders first, then names by byte value, which puts "B" before "a".
  std::sort(entries->begin(), entries->end(), [](const FsReadEntry& a, const FsReadEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });

  const FsReadPage page = fs_read_page(params->offset, params->limit);
  const uint64_t count = entries->size();
  std::string text;
  // Bounding by `count` keeps the index inside the vector; an offset at or past the end prints
  // nothing.
  for (uint64_t i = page.offset; i < std::min(page.end, count); ++i) {
    const FsReadEntry& entry = (*entries)[i];
    if (entry.is_dir) {
      fmt::format_to(std::back_inserter(text), "{}/\n", entry.name);
    } else {
      fmt::format_to(std::back_inserter(text), "{}\t{}B\n", entry.name, entry.size);
    }
  }
  // With 4500 entries and offset 2000, entries 2000 to 3999 are shown and the trailer names 4000;
  // the next call ends at 6000 and gets no trailer.
  if (page.end < count) fmt::format_to(std::back_inserter(text), "… （共 {} 项，用 offset={} 继续）\n", count, page.end);
  return agent_records::tool::ToolOutput::text(std::move(text));
}

std::string ReadTool::description() const { return "读取文件内容（按行分页，带行号）。params: {path, offset=0, limit=2000}"; }

oxv::Json ReadTool::params_schema() const { return fs_read_schema(true); }

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> ReadTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto params = decode_tool_args<ReadParams>(args);
  if (!params) return std::unexpected(std::move(params).error());
  auto file = path_guard::resolve_in_read_roots(context.workspace, context.read_roots, params->path);
  if (!file) return std::unexpected(std::move(file).error());
  // Captures `file` by reference and dereferences it, so it may be called only after the path has
  // resolved.
  const auto read_failed = [&](const std::string& cause) {
    return agent_records::tool::tool_error(fmt::format("读取失败 {}: {}", fs_read_display(*file), cause));
  };

  // The file is streamed: only the page and the line being read are held, whatever the file's size.
  auto lines = TextLines::open(*file);
  if (!lines) return read_failed(lines.error());
  // The check comes before any line is formatted, so a binary file yields an error and never a
  // partial page.
  auto binary = lines->zero_byte_within(kReadSniffBytes);
  if (!binary) return read_failed(binary.error());
  if (*binary) return agent_records::tool::tool_error("这是二进制文件，无法按文本读取");

  const FsReadPage page = fs_read_page(params->offset, params->limit);
  std::string text;
  auto walked = lines->for_each([&](std::string_view line, uint64_t index) {
    // Lines before the window still have to be walked, because line numbers are known only by
    // counting from the start of the file.
    if (index < page.offset) return TextLines::Next::kMore;
    // Past the window the walk goes on counting instead of stopping, since the trailer reports the
    // total number of lines.
    if (index >= page.end) return TextLines::Next::kCountRest;
    fmt::format_to(std::back_inserter(text), "{}\t{}\n", index, oxv::text::to_valid_utf8(line));
    return TextLines::Next::kMore;
  });
  if (!walked) return read_failed(walked.error());
  // Read after the walk, when the count covers the lines beyond the page too.
  const uint64_t count = lines->line_count();
  if (page.end < count) {
    fmt::format_to(std::back_inserter(text), "… （已截断，共 {} 行，用 offset={} 继续）\n", count, page.end);
  }
  return agent_records::tool::ToolOutput::text(std::move(text));
}

}  // namespace agent::tools::fs_read
