#include "agent/tools/fs_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "agent/tools/fs_text.h"
#include "agent/tools/tool_args.h"
#include "common/fs.h"
#include "common/runtime_helpers.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"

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

agent_records::tool::ToolResult<std::filesystem::path> search_root(const std::optional<std::string>& path,
                                                    const tool::ToolContext& context) {
  if (!path) return context.workspace;
  return path_guard::resolve_in_read_roots(context.workspace, context.read_roots, *path);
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
                   [&](const std::filesystem::path& allowed) { return path_guard::path_within_root(*real, allowed); })) {
    return std::nullopt;
  }
  auto lines = TextLines::open(*real, /*no_follow=*/true);
  if (!lines) return std::nullopt;
  return std::move(*lines);
}


// ---- grep over whole buffers ----

// Bytes read per step; a file of up to this size is searched as one buffer, a longer one block by block
// with its unfinished last line carried over, so no file has to fit in memory at once.
constexpr size_t kGrepBlockBytes = 1 << 20;
// Candidate files are read and searched by the calling thread and this many helpers at most; results
// keep the walk order.
constexpr size_t kGrepWorkers = 4;

// Adds the result for one matching line: the path, the 0-based line index and the trimmed line cut to
// its first characters.
void grep_add_result(std::vector<std::string>& results, const std::string& relative, uint64_t index,
                     std::string_view line) {
  const std::string repaired = oxv::text::to_valid_utf8(line);
  const std::string_view shown = oxv::text::first_chars(oxv::text::trim(repaired), kGrepLineChars);
  results.push_back(fmt::format("{}:{}: {}", relative, index, shown));
}

// Searches one open file for lines that hold `pattern` (no line feed or carriage return in it) and
// appends up to `cap` results. A file with a zero byte among its first bytes is binary and yields
// nothing; a read that fails ends the file after its last complete line, as a line-by-line reader would.
// A read buffer that grows without clearing: most files touch only the first pages of it, and a cleared
// block would cost a full write of memory per call and worker.
struct GrepBuffer {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  // Room for `needed` bytes, keeping the first `keep`.
  char* reserve(size_t needed, size_t keep) {
    if (needed > size) {
      std::unique_ptr<char[]> grown(new char[needed]);
      if (keep > 0) std::memcpy(grown.get(), bytes.get(), keep);
      bytes = std::move(grown);
      size = needed;
    }
    return bytes.get();
  }
};

// Line feeds in [p, end), sixteen bytes at a time where the processor allows.
uint64_t grep_count_line_feeds(const char* p, const char* end) {
  uint64_t n = 0;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    n += static_cast<uint64_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, feed)))));
    p += 16;
  }
#endif
  return n + static_cast<uint64_t>(std::count(p, end, '\n'));
}

void grep_search_fd(int fd, const std::string& relative, std::string_view pattern, size_t cap, GrepBuffer& buffer,
                    std::vector<std::string>& results) {
  size_t have = 0;
  bool eof = false, failed = false, sniffed = false;
  uint64_t line_index = 0;  // index of the line that starts at buffer[0]
  for (;;) {
    // A whole block is read before it is searched: a file that fits in one is then searched once, to
    // its end, and its lines are counted only up to its hits.
    char* const base = buffer.reserve(have + kGrepBlockBytes, have);
    for (size_t fresh = 0; fresh < kGrepBlockBytes;) {
      const ssize_t got = ::read(fd, base + have, kGrepBlockBytes - fresh);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed = true;
      if (got == 0) eof = true;
      if (got <= 0) break;
      have += static_cast<size_t>(got);
      fresh += static_cast<size_t>(got);
    }
    if (!sniffed) {
      if (have < kGrepSniffBytes && !eof) {
        if (failed) return;
        continue;
      }
      if (std::memchr(base, '\0', std::min(have, kGrepSniffBytes)) != nullptr) return;
      sniffed = true;
    }
    const char* data = base;
    size_t region = have;  // complete lines only, unless the file has ended
    if (!eof) {
      const void* last = ::memrchr(data, '\n', have);
      if (last == nullptr) {
        if (failed) return;
        continue;
      }
      region = static_cast<size_t>(static_cast<const char*>(last) - data) + 1;
    }
    size_t pos = 0;  // always the start of a line
    while (pos < region) {
      const void* found = ::memmem(data + pos, region - pos, pattern.data(), pattern.size());
      if (found == nullptr) break;
      const size_t hit = static_cast<size_t>(static_cast<const char*>(found) - data);
      const void* before = hit > pos ? ::memrchr(data + pos, '\n', hit - pos) : nullptr;
      const size_t line_start = before ? static_cast<size_t>(static_cast<const char*>(before) - data) + 1 : pos;
      line_index += grep_count_line_feeds(data + pos, data + line_start);
      const void* after = std::memchr(data + hit, '\n', region - hit);
      const size_t line_end = after ? static_cast<size_t>(static_cast<const char*>(after) - data) : region;
      size_t shown_end = line_end;
      if (after && shown_end > line_start && data[shown_end - 1] == '\r') --shown_end;
      grep_add_result(results, relative, line_index, std::string_view(data + line_start, shown_end - line_start));
      if (results.size() >= cap) return;
      pos = after ? line_end + 1 : region;
      if (after) ++line_index;
    }
    if (eof || failed) return;
    line_index += grep_count_line_feeds(data + pos, data + region);
    std::memmove(base, data + region, have - region);
    have -= region;
  }
}

// Opens a gathered path the way search_open_candidate does, as a bare descriptor.
int grep_open_candidate(int root_fd, const std::filesystem::path& root, const std::string& relative,
                        const std::vector<std::filesystem::path>& allowed_roots) {
  if (root_fd >= 0) {
    if (auto below = oxv::fs::open_regular_file_below(root_fd, relative)) return *below;
  }
  auto real = oxv::fs::canonical(root / relative);
  if (!real) return -1;
  if (std::none_of(allowed_roots.begin(), allowed_roots.end(),
                   [&](const std::filesystem::path& allowed) { return path_guard::path_within_root(*real, allowed); })) {
    return -1;
  }
  auto fd = oxv::fs::open_regular_file(*real, /*no_follow=*/true);
  return fd ? *fd : -1;
}


// The line-by-line search, for patterns whose matches a whole-buffer search could place differently.
void grep_by_lines(const std::vector<const std::string*>& candidates, int root_fd, const std::filesystem::path& root,
                   const std::vector<std::filesystem::path>& allowed_roots, const std::string& pattern, size_t cap,
                   std::vector<std::string>& results) {
  const bool match_repaired = pattern.find(oxv::text::kReplacement) != std::string::npos;
  for (const std::string* relative : candidates) {
    auto lines = search_open_candidate(root_fd, root, *relative, allowed_roots);
    if (!lines) continue;
    auto binary = lines->zero_byte_within(kGrepSniffBytes);
    if (!binary || *binary) continue;
    bool done = false;
    (void)lines->for_each([&](std::string_view line, uint64_t index) {
      bool hit = false;
      if (match_repaired) {
        hit = oxv::text::to_valid_utf8(line).find(pattern) != std::string::npos;
      } else {
        hit = ::memmem(line.data(), line.size(), pattern.data(), pattern.size()) != nullptr;
      }
      if (!hit) return TextLines::Next::kMore;
      grep_add_result(results, *relative, index, line);
      if (results.size() >= cap) {
        done = true;
        return TextLines::Next::kStop;
      }
      return TextLines::Next::kMore;
    });
    if (done) break;
  }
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
agent_records::tool::ToolResult<SearchGathered> search_gather(const std::optional<std::string>& path,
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

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> GlobTool::execute(oxv::Json args, const tool::ToolContext& context) const {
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
  return agent_records::tool::ToolOutput::text(std::move(text));
}

std::string GrepTool::description() const {
  return "按关键词搜索文件内容（v1 为字面子串匹配）。params: {pattern, path?, include?（如 .rs）, limit?}";
}

oxv::Json GrepTool::params_schema() const { return search_schema("grep"); }

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> GrepTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto params = decode_tool_args<GrepParams>(args);
  if (!params) return std::unexpected(std::move(params).error());
  if (params->pattern.empty()) return agent_records::tool::tool_error("pattern 不能为空");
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
  std::vector<const std::string*> candidates;
  for (const std::string& relative : gathered) {
    if (!suffix || relative.ends_with(*suffix)) candidates.push_back(&relative);
  }
  // The limit is tested after adding, so a limit of 0 still yields the first hit.
  const size_t cap = static_cast<size_t>(std::max<uint64_t>(limit, 1));
  std::vector<std::string> results;
  // A line never holds a line feed, and a carriage return counts only inside a line; invalid bytes become
  // U+FFFD, which only a pattern holding U+FFFD can match. Such patterns take the line-by-line reader;
  // any other pattern is found in the raw bytes exactly where it is found in the repaired lines.
  const bool line_by_line = pattern.find_first_of("\r\n") != std::string::npos ||
                            pattern.find(oxv::text::kReplacement) != std::string::npos;
  if (line_by_line) {
    grep_by_lines(candidates, root_fd.fd, root, allowed_roots, pattern, cap, results);
  } else {
    std::vector<std::vector<std::string>> per_file(candidates.size());
    std::atomic<size_t> next{0};
    const std::function<void()> work = [&] {
      GrepBuffer buffer;  // one read buffer per thread, reused for every file it takes
      for (size_t i = next.fetch_add(1); i < candidates.size(); i = next.fetch_add(1)) {
        const int fd = grep_open_candidate(root_fd.fd, root, *candidates[i], allowed_roots);
        if (fd >= 0) {
          grep_search_fd(fd, *candidates[i], pattern, cap, buffer, per_file[i]);
          ::close(fd);
        }
      }
    };
    // Pool threads rather than threads of this call: a model searching folder by folder makes many calls
    // in a row, and starting threads for each would cost more than a call's reading.
    const size_t helpers = std::min(kGrepWorkers, candidates.size() / 8);
    oxv::runtime::run_with_helpers(helpers > 1 ? helpers : 0, work);
    for (size_t i = 0; i < candidates.size() && results.size() < cap; ++i) {
      for (std::string& hit : per_file[i]) {
        results.push_back(std::move(hit));
        if (results.size() >= cap) break;
      }
    }
  }
  if (results.empty()) return agent_records::tool::ToolOutput::text("（无匹配内容）");
  std::string text;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(results[i]);
  }
  return agent_records::tool::ToolOutput::text(std::move(text));
}

}  // namespace agent::tools::fs_search
