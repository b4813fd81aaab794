#include "agent/tools/fs_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "agent/tool_paths.h"
#include "agent/tools/fs_text.h"
#include "agent/tools/tool_args.h"
#include "common/fs.h"
#include "common/text.h"

namespace agent::tools::fs_search {

namespace {

constexpr std::array<std::string_view, 5> kSearchSkippedFolders = {".git", "node_modules", "target", "dist", ".cache"};

struct SearchListedEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

bool search_is_folder(int dir_fd, const SearchListedEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  struct stat info {};
  if (::fstatat(dir_fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(info.st_mode);
}

void search_walk(const std::filesystem::path& folder, const std::string& relative, std::vector<std::string>& gathered,
                 uint64_t& examined) {
  if (examined > kMaxExaminedEntries || gathered.size() >= kMaxGatheredFiles) return;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  // The listing is taken first and the folder closed before descending, so a deep tree never holds one
  // descriptor per level; no more names are taken than the examined-entry budget can still reach.
  const uint64_t budget = kMaxExaminedEntries + 1 - examined;
  std::vector<SearchListedEntry> listed;
  std::vector<bool> folders;
  const int dir_fd = ::dirfd(dir);
  while (listed.size() < budget) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    listed.push_back({std::string(name), entry->d_type});
    folders.push_back(search_is_folder(dir_fd, listed.back()));
  }
  ::closedir(dir);

  for (size_t i = 0; i < listed.size(); ++i) {
    ++examined;
    if (examined > kMaxExaminedEntries || gathered.size() >= kMaxGatheredFiles) return;
    const std::string& name = listed[i].name;
    const std::string child_relative = relative.empty() ? name : relative + "/" + name;
    if (folders[i]) {
      if (std::find(kSearchSkippedFolders.begin(), kSearchSkippedFolders.end(), name) != kSearchSkippedFolders.end()) {
        continue;
      }
      search_walk(folder / name, child_relative, gathered, examined);
      continue;
    }
    std::string shown = oxv::text::to_valid_utf8(child_relative);
    std::replace(shown.begin(), shown.end(), '\\', '/');
    gathered.push_back(std::move(shown));
  }
}

std::vector<std::string_view> search_split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

oxv::Json search_schema(std::string_view tool) {
  oxv::Json properties = oxv::Json::object();
  properties["pattern"] = {{"type", "string"}};
  if (tool == "glob") {
    properties["path"] = {{"type", "string"}, {"description", "搜索起点，默认工作区根"}};
  } else {
    properties["path"] = {{"type", "string"}};
    properties["include"] = {{"type", "string"}, {"description", "只搜此扩展名，如 .rs / .ts"}};
  }
  oxv::Json limit = oxv::Json::object();
  limit["type"] = "integer";
  limit["default"] = kResultLimit;
  properties["limit"] = std::move(limit);
  oxv::Json schema = oxv::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = oxv::Json::array({"pattern"});
  return schema;
}

tool::ToolResult<std::filesystem::path> search_root(const std::optional<std::string>& path,
                                                    const tool::ToolContext& context) {
  if (!path) return context.workspace;
  return tool::resolve_in_read_roots(context.workspace, context.read_roots, *path);
}

uint64_t search_effective_limit(const std::optional<uint64_t>& limit) {
  return std::min(limit.value_or(kResultLimit), kResultLimit);
}

std::filesystem::path search_canonical_or_same(const std::filesystem::path& path) {
  auto canonical = oxv::fs::canonical(path);
  return canonical ? *canonical : path;
}

struct SearchFolderFd {
  explicit SearchFolderFd(const std::filesystem::path& path)
      : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY)) {}
  ~SearchFolderFd() {
    if (fd >= 0) ::close(fd);
  }
  SearchFolderFd(const SearchFolderFd&) = delete;
  SearchFolderFd& operator=(const SearchFolderFd&) = delete;
  int fd;
};

// A gathered path opened for reading only when the file really lies in the workspace or a read root.
// Plain files are reached below the search root without following any link, which no change of the tree
// can redirect; a gathered link is followed only when its real target lies in an allowed root.
std::optional<TextLines> search_open_candidate(int root_fd, const std::filesystem::path& root,
                                               const std::string& relative,
                                               const std::vector<std::filesystem::path>& allowed_roots) {
  if (root_fd >= 0) {
    if (auto below = TextLines::open_below(root_fd, relative)) return std::move(*below);
  }
  auto real = oxv::fs::canonical(root / relative);
  if (!real) return std::nullopt;
  if (std::none_of(allowed_roots.begin(), allowed_roots.end(),
                   [&](const std::filesystem::path& allowed) { return tool::path_within_root(*real, allowed); })) {
    return std::nullopt;
  }
  auto lines = TextLines::open(*real, /*no_follow=*/true);
  if (!lines) return std::nullopt;
  return std::move(*lines);
}

}  // namespace

const oxv::Record<GlobParams>& record_fields(oxv::Of<GlobParams>) {
  using P = GlobParams;
  static const oxv::Record<P> record("GlobParams", {}, oxv::required("pattern", &P::pattern),
                                     oxv::optional("path", &P::path), oxv::optional("limit", &P::limit));
  return record;
}

const oxv::Record<GrepParams>& record_fields(oxv::Of<GrepParams>) {
  using P = GrepParams;
  static const oxv::Record<P> record("GrepParams", {}, oxv::required("pattern", &P::pattern),
                                     oxv::optional("path", &P::path), oxv::optional("include", &P::include),
                                     oxv::optional("limit", &P::limit));
  return record;
}

void walk_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                std::vector<std::string>& gathered, uint64_t& examined) {
  std::string relative;
  if (folder != root) {
    relative = folder.lexically_relative(root).native();
    if (relative == ".") relative.clear();
  }
  search_walk(folder, relative, gathered, examined);
}

namespace {

struct SearchGathered {
  std::filesystem::path root;
  std::vector<std::string> files;
};

// The search root a call names and the files below it, in walk order.
tool::ToolResult<SearchGathered> search_gather(const std::optional<std::string>& path,
                                               const tool::ToolContext& context) {
  auto root = search_root(path, context);
  if (!root) return std::unexpected(std::move(root).error());
  SearchGathered out{std::move(*root), {}};
  uint64_t examined = 0;
  walk_files(out.root, out.root, out.files, examined);
  return out;
}

}  // namespace

bool glob_match_segment(std::u32string_view pattern, std::u32string_view name) {
  // Greedy matching that returns to the last "*" on a mismatch: at most pattern × name steps, however
  // many stars the pattern holds. Trying the shortest run first gives the same answer as any order.
  size_t p = 0, n = 0;
  size_t star = std::u32string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != std::u32string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool glob_match_segments(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path) {
  // matches[i][j]: pattern segments from i match path segments from j. Filled from the back, so each
  // "**" costs one look at two neighbours instead of a search over every split of the path.
  const size_t rows = pattern.size() + 1, cols = path.size() + 1;
  std::vector<char> matches(rows * cols, 0);
  const auto at = [&](size_t i, size_t j) -> char& { return matches[i * cols + j]; };
  at(pattern.size(), path.size()) = 1;
  std::vector<std::u32string> path_chars;
  path_chars.reserve(path.size());
  for (const auto segment : path) path_chars.push_back(oxv::text::to_chars32(segment));
  for (size_t i = pattern.size(); i-- > 0;) {
    if (pattern[i] == "**") {
      for (size_t j = path.size() + 1; j-- > 0;) at(i, j) = at(i + 1, j) || (j < path.size() && at(i, j + 1));
      continue;
    }
    const std::u32string segment = oxv::text::to_chars32(pattern[i]);
    for (size_t j = 0; j < path.size(); ++j) {
      at(i, j) = at(i + 1, j + 1) && glob_match_segment(segment, path_chars[j]);
    }
  }
  return at(0, 0) != 0;
}

bool glob_match(std::string_view pattern, std::string_view path) {
  return glob_match_segments(search_split_segments(pattern), search_split_segments(path));
}

std::string GlobTool::description() const {
  return "按通配模式查找文件（* ? **）。params: {pattern, path?, limit?}，如 pattern=\"src/**/*.rs\"";
}

oxv::Json GlobTool::params_schema() const { return search_schema("glob"); }

tool::ToolResult<tool::ToolOutput> GlobTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto params = decode_tool_args<GlobParams>(args);
  if (!params) return std::unexpected(std::move(params).error());
  auto found = search_gather(params->path, context);
  if (!found) return std::unexpected(std::move(found).error());
  const std::vector<std::string>& gathered = found->files;
  const uint64_t limit = search_effective_limit(params->limit);
  const auto pattern = search_split_segments(params->pattern);
  std::string text;
  uint64_t selected = 0;
  for (const std::string& path : gathered) {
    if (selected >= limit) break;
    if (!glob_match_segments(pattern, search_split_segments(path))) continue;
    if (selected++ > 0) text.push_back('\n');
    text.append(path);
  }
  if (selected == 0) text = "（无匹配文件）";
  return tool::ToolOutput::text(std::move(text));
}

std::string GrepTool::description() const {
  return "按关键词搜索文件内容（v1 为字面子串匹配）。params: {pattern, path?, include?（如 .rs）, limit?}";
}

oxv::Json GrepTool::params_schema() const { return search_schema("grep"); }

tool::ToolResult<tool::ToolOutput> GrepTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto params = decode_tool_args<GrepParams>(args);
  if (!params) return std::unexpected(std::move(params).error());
  if (params->pattern.empty()) return tool::tool_error("pattern 不能为空");
  auto found = search_gather(params->path, context);
  if (!found) return std::unexpected(std::move(found).error());
  const std::filesystem::path& root = found->root;
  const std::vector<std::string>& gathered = found->files;
  const uint64_t limit = search_effective_limit(params->limit);
  std::optional<std::string> suffix;
  if (params->include) {
    const size_t dots = params->include->find_first_not_of('.');
    suffix = "." + (dots == std::string::npos ? std::string() : params->include->substr(dots));
  }

  const SearchFolderFd root_fd(root);
  std::vector<std::filesystem::path> allowed_roots{search_canonical_or_same(context.workspace)};
  for (const auto& read_root : context.read_roots) allowed_roots.push_back(search_canonical_or_same(read_root));

  const std::string& pattern = params->pattern;
  // Invalid bytes become U+FFFD, which only a pattern holding U+FFFD can match; any other pattern is
  // found in the raw bytes exactly where it is found in the repaired text.
  const bool match_repaired = pattern.find(oxv::text::kReplacement) != std::string::npos;
  std::vector<std::string> results;
  for (const std::string& relative : gathered) {
    if (suffix && !relative.ends_with(*suffix)) continue;
    auto lines = search_open_candidate(root_fd.fd, root, relative, allowed_roots);
    if (!lines) continue;
    auto binary = lines->zero_byte_within(kGrepSniffBytes);
    if (!binary || *binary) continue;
    bool done = false;
    (void)lines->for_each([&](std::string_view line, uint64_t index) {
      bool hit = false;
      std::string repaired;
      if (match_repaired) {
        repaired = oxv::text::to_valid_utf8(line);
        hit = repaired.find(pattern) != std::string::npos;
      } else {
        hit = ::memmem(line.data(), line.size(), pattern.data(), pattern.size()) != nullptr;
        if (hit) repaired = oxv::text::to_valid_utf8(line);
      }
      if (!hit) return TextLines::Next::kMore;
      const std::string_view shown = oxv::text::first_chars(oxv::text::trim(repaired), kGrepLineChars);
      results.push_back(fmt::format("{}:{}: {}", relative, index, shown));
      // The limit is tested after adding, so a limit of 0 still yields the first hit.
      if (results.size() >= limit) {
        done = true;
        return TextLines::Next::kStop;
      }
      return TextLines::Next::kMore;
    });
    if (done) break;
  }
  if (results.empty()) return tool::ToolOutput::text("（无匹配内容）");
  std::string text;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(results[i]);
  }
  return tool::ToolOutput::text(std::move(text));
}

}  // namespace agent::tools::fs_search
