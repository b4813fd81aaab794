// A PPTD project on disk: one ".pptd" main file at the root of a folder listing ".page" files in slide
// order. This module fixes the path rules every PPTD operation shares, the bounded read of project
// files, the pages manifest, and the loading of a whole project with the revision that guards saves.
// The project check, the workbench read and save and the PPTD tools build on it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/result.h"
#include "pptd/issues.h"
#include "pptd/yaml.h"

namespace pptd {

inline constexpr uint64_t kMaxTextBytes = 20971520;     // one main or page file
inline constexpr uint64_t kMaxProjectBytes = 134217728;  // the main file and every page of one load
inline constexpr size_t kMaxPages = 500;
inline constexpr std::string_view kDefaultMainName = "presentation.pptd";

struct PptdPage {
  std::string path;  // the manifest entry as written
  std::string content;
};

struct PptdDeck {
  std::string pptd_content;
  std::vector<PptdPage> pages;
  std::string base_path;
  std::string pptd_path;
  std::string revision;

  // {"ok":true,"pptdContent","pages":[{"path","content"}],"basePath","pptdPath","revision"}.
  oxv::Json to_json() const;
};

bool is_safe_relative_path(std::string_view text);
// Safe, and ends in ".page" ignoring ASCII case.
bool is_usable_page_path(std::string_view text);

oxv::Result<std::filesystem::path> resolve_project_path(const std::filesystem::path& root, std::string_view rel);
oxv::Result<std::filesystem::path> resolve_main_file(const std::filesystem::path& entry);
// The parent of a resolved main file: "PPTD 主文件缺少项目目录" when it has none.
oxv::Result<std::filesystem::path> project_root_of(const std::filesystem::path& main_file);

// The normalised https URL with a host, or none.
std::optional<std::string> parse_https_url(std::string_view text);

// A regular file of at most 20 MiB holding valid UTF-8. The file is opened without blocking and checked
// by its open descriptor, so a FIFO or a file that grows after the check cannot stall or overrun it.
oxv::Result<std::string> read_text_bounded(const std::filesystem::path& path);

void hash_field(oxv::crypto::Sha256& hasher, std::string_view field);

// The main file's name as UTF-8, else "presentation.pptd".
std::string main_file_name(const std::filesystem::path& main_file);
// A path as text, bytes that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

struct Manifest {
  std::vector<std::string> entries;   // kept items, as written
  std::vector<size_t> positions;      // each entry's index in the `pages` sequence
};

// The pages manifest of a loaded main file; "missing_pages" / "invalid_pages" issues go to `issues`.
Manifest read_manifest(const YamlValue& root, std::string_view file, const LineIndex& lines, IssueList& issues);

oxv::Result<PptdDeck> load_deck(const std::filesystem::path& entry);

}  // namespace pptd
