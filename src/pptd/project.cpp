/*
 * Finds a project's main file, reads its page list and loads the listed pages into one deck with a
 * content hash as its revision. Control runs through load_deck: the entry is resolved to a main
 * file, its folder becomes the root, and each manifest entry is checked as text, resolved on disk
 * and read within limits. Any failure ends the load with an error, so a partial deck is never
 * returned. The path and reading helpers keep no state between calls.
 */
#include "pptd/project.h"

#include <sys/stat.h>

#include <cstring>
#include <set>
#include <system_error>

#include "common/fs.h"
#include "common/text.h"
#include "common/url.h"

namespace pptd {

namespace fs = std::filesystem;

oxv::Json PptdDeck::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["ok"] = true;
  out["pptdContent"] = pptd_content;
  oxv::Json list = oxv::Json::array();
  for (const auto& page : pages) {
    oxv::Json item = oxv::Json::object();
    item["path"] = page.path;
    item["content"] = page.content;
    list.push_back(std::move(item));
  }
  out["pages"] = std::move(list);
  out["basePath"] = base_path;
  out["pptdPath"] = pptd_path;
  out["revision"] = revision;
  return out;
}

// Judges the text alone and never touches the disk, so links are left to resolve_project_path.
// Backslashes count as separators, which makes "a\..\b" fail just as "a/../b" does, and a drive
// prefix such as "C:" is refused. Empty text passes.
bool is_safe_relative_path(std::string_view text) {
  std::string copy(text);
  for (char& c : copy) {
    if (c == '\\') c = '/';
  }
  if (copy.size() >= 2 && copy[1] == ':' &&
      ((copy[0] >= 'a' && copy[0] <= 'z') || (copy[0] >= 'A' && copy[0] <= 'Z'))) {
    return false;
  }
  if (!copy.empty() && copy[0] == '/') return false;
  size_t start = 0;
  while (start <= copy.size()) {
    size_t end = copy.find('/', start);
    if (end == std::string::npos) end = copy.size();
    // Whole segments are compared, so "a..b" passes while "a/.." fails.
    if (std::string_view(copy).substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return text.empty() || text[0] != '/';
}

bool is_usable_page_path(std::string_view text) {
  return is_safe_relative_path(text) && oxv::text::ascii_lower(text).ends_with(".page");
}

// The text check comes first, then both paths are made canonical, because a path without ".." can
// still leave the root through a symbolic link. The root is made canonical as well so that the two
// compare in the same form.
oxv::Result<fs::path> resolve_project_path(const fs::path& root, std::string_view rel) {
  if (!is_safe_relative_path(rel)) return oxv::fail("引用路径必须是项目目录内的相对路径，不能包含 .. 或绝对路径");
  auto file = oxv::fs::canonical(root / fs::path(std::string(rel)));
  if (!file) return oxv::fail("文件不存在或无法访问：" + std::string(rel) + " (" + file.error() + ")");
  auto canonical_root = oxv::fs::canonical(root);
  if (!canonical_root) return oxv::fail("项目目录无法规范化：" + canonical_root.error());
  if (!oxv::fs::is_within(*file, *canonical_root)) return oxv::fail("引用路径经符号链接逃逸出项目目录");
  return *file;
}

namespace {

bool has_pptd_extension(const fs::path& path) {
  return oxv::text::equal_ignoring_ascii_case(path.extension().native(), ".pptd");
}

}  // namespace

// A file entry is taken after its links are followed, so the project root is the folder of the
// real file. A folder entry is searched at its top level only and must yield exactly one main
// file.
oxv::Result<fs::path> resolve_main_file(const fs::path& entry) {
  auto canonical = oxv::fs::canonical(entry);
  if (!canonical) return oxv::fail("PPTD 项目无法访问：" + canonical.error());
  std::error_code ec;
  const auto status = fs::status(*canonical, ec);
  if (fs::is_regular_file(status)) {
    if (!has_pptd_extension(*canonical)) return oxv::fail("PPTD 主文件必须使用 .pptd 扩展名");
    return *canonical;
  }
  if (!fs::is_directory(status)) return oxv::fail("PPTD 项目入口既不是文件也不是目录");
  fs::directory_iterator it(*canonical, ec);
  if (ec) return oxv::fail("读取 PPTD 项目目录失败：" + ec.message());
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return oxv::fail("读取 PPTD 项目目录项失败：" + ec.message());
    const fs::path candidate = it->path();
    if (!has_pptd_extension(candidate)) continue;
    auto resolved = oxv::fs::canonical(candidate);
    if (!resolved) return oxv::fail("PPTD 主文件无法访问：" + resolved.error());
    // The resolved parent must be this very folder, so a link into a subfolder is refused too. A
    // link to a main file beside it resolves to the same path twice and is refused below as two
    // main files.
    if (resolved->parent_path() != *canonical) return oxv::fail("PPTD 主文件不能通过符号链接逃逸出项目目录");
    found.push_back(*resolved);
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop before the
  // check inside it runs, so the error has to be tested again here.
  if (ec) return oxv::fail("读取 PPTD 项目目录项失败：" + ec.message());
  if (found.empty()) return oxv::fail("PPTD 项目目录根部缺少 .pptd 主文件");
  if (found.size() > 1) return oxv::fail("PPTD 项目目录根部只能有一个 .pptd 主文件");
  return found.front();
}

oxv::Result<fs::path> project_root_of(const fs::path& main_file) {
  fs::path root = main_file.parent_path();
  // The parent of "/" is "/" itself, which the second test catches.
  if (root.empty() || root == main_file) return oxv::fail("PPTD 主文件缺少项目目录");
  return root;
}

std::optional<std::string> parse_https_url(std::string_view text) {
  auto url = oxv::url::Url::parse(oxv::text::trim(text));
  if (!url || url->scheme() != "https" || !url->has_host()) return std::nullopt;
  return url->href();
}

oxv::Result<std::string> read_text_bounded(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    return oxv::fail("读取文件元数据失败：" + std::error_code(errno, std::generic_category()).message());
  }
  if (!S_ISREG(info.st_mode)) return oxv::fail("目标不是文件");
  const std::string too_large = "文件超过 20 MB 限制";
  // A file of exactly 20971520 bytes is accepted.
  if (static_cast<uint64_t>(info.st_size) > kMaxTextBytes) return oxv::fail(too_large);
  // The file may have been swapped or grown since the look above: the read checks the open descriptor
  // again and stops after the cap.
  auto bytes = oxv::fs::read_regular_file(path, kMaxTextBytes);
  if (!bytes) {
    // Size and file type problems get the same wording as in the first look, whichever of the two
    // checks meets them.
    const auto& error = bytes.error();
    if (error.kind == oxv::fs::ReadErrorKind::too_large) return oxv::fail(too_large);
    if (error.cause == oxv::fs::kNotRegularFile) return oxv::fail("目标不是文件");
    return oxv::fail("读取文件失败：" + error.cause);
  }
  if (!oxv::text::is_valid_utf8(*bytes)) return oxv::fail("文件不是有效 UTF-8 文本");
  return std::move(*bytes);
}

// Writes the length as eight bytes, lowest first, before the field, so that field borders count:
// "ab" then "c" hashes differently from "a" then "bc". A length of 258 gives the bytes 2, 1 and
// six zeros. Changing this layout changes every revision.
void hash_field(oxv::crypto::Sha256& hasher, std::string_view field) {
  uint64_t length = field.size();
  unsigned char prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<unsigned char>(length >> (8 * i));
  hasher.update(std::string_view(reinterpret_cast<const char*>(prefix), 8));
  hasher.update(field);
}

std::string main_file_name(const fs::path& main_file) {
  const std::string name = main_file.filename().native();
  if (name.empty() || !oxv::text::is_valid_utf8(name)) return std::string(kDefaultMainName);
  return name;
}

std::string path_text(const fs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// Keeps going after a bad item so that each one is reported. For "a.page", "" and "b.page" the
// entries are the first and last, with positions 0 and 2, which keeps the link to the original
// sequence.
Manifest read_manifest(const YamlValue& root, std::string_view file, const LineIndex& lines, IssueList& issues) {
  Manifest manifest;
  const YamlValue* pages = root.get("pages");
  if (pages == nullptr || !pages->is_sequence()) {
    push_issue(issues, pages == nullptr ? "missing_pages" : "invalid_pages", std::string(file),
               line_of(lines, "/pages"), "主文件需要 pages 数组");
    return manifest;
  }
  for (size_t i = 0; i < pages->items.size(); ++i) {
    const YamlValue& item = pages->items[i];
    if (!item.is_string() || oxv::text::trim(item.text).empty()) {
      push_issue(issues, "invalid_pages", std::string(file), line_of(lines, "/pages/" + std::to_string(i)),
                 "pages 清单只能包含非空字符串路径");
      continue;
    }
    // Trimming serves only the emptiness test; the entry keeps its surrounding spaces.
    manifest.entries.push_back(item.text);
    manifest.positions.push_back(i);
  }
  return manifest;
}

oxv::Result<PptdDeck> load_deck(const fs::path& entry) {
  OXV_TRY(const fs::path main, resolve_main_file(entry));
  OXV_TRY(const fs::path root, project_root_of(main));
  OXV_TRY(std::string text, read_text_bounded(main));
  const std::string name = main_file_name(main);
  IssueList issues;
  Manifest manifest;
  if (auto loaded = yaml::load_safe(text, name, issues)) {
    manifest = read_manifest(loaded->root, name, loaded->lines, issues);
  }
  // One issue of either kind stops the load, and only the first message is passed on.
  if (!issues.empty()) return oxv::fail("PPTD 主文件无法读取页面清单：" + issues.front().message);
  if (manifest.entries.size() > kMaxPages) return oxv::fail("PPTD 页面数超过 500 页限制");

  // The revision covers the main file's name and text, then each page's written path and content
  // in manifest order. The folder is not hashed, so moving a project keeps its revision while
  // reordering its pages changes it.
  oxv::crypto::Sha256 hasher;
  hash_field(hasher, name);
  hash_field(hasher, text);
  uint64_t total = text.size();
  std::set<fs::path> seen;
  PptdDeck deck;
  for (const auto& page_path : manifest.entries) {
    if (!is_usable_page_path(page_path)) return oxv::fail("PPTD 页面路径无效：" + page_path);
    OXV_TRY(const fs::path file, resolve_project_path(root, page_path));
    // Resolved paths are compared, so "a.page" and "./a.page" count as the same file.
    if (!seen.insert(file).second) return oxv::fail("PPTD 页面清单包含重复文件：" + page_path);
    OXV_TRY(std::string page, read_text_bounded(file));
    total += page.size();
    // The total starts with the main file and is tested after each read, so at most one page
    // beyond the limit is held in memory.
    if (total > kMaxProjectBytes) return oxv::fail("PPTD 项目原文总量超过 128 MB 限制");
    hash_field(hasher, page_path);
    hash_field(hasher, page);
    deck.pages.push_back(PptdPage{page_path, std::move(page)});
  }
  deck.pptd_content = std::move(text);
  deck.base_path = path_text(root);
  deck.pptd_path = path_text(main);
  deck.revision = hasher.finish_hex();
  return deck;
}

}  // namespace pptd
