/*
 * Lays out and reads back real files for tests, mostly folding a failure into a plain return
 * value, so that a test can compare results directly.
 */
#include "support/test_files.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "common/fs.h"
#include "common/zip.h"

namespace oxv::testing {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  // Opening this way truncates, so nothing of a longer earlier file is left behind shorter new
  // bytes.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_file_or_missing(const std::filesystem::path& path) {
  auto bytes = oxv::fs::read_file(path);
  return bytes ? *bytes : "<missing>";
}

std::string zip_part(const std::filesystem::path& package, std::string_view part) {
  auto reader = oxv::zip::Reader::open(package);
  if (!reader) return {};
  auto index = reader->find(part);
  if (!index) return {};
  auto text = reader->read(*index);
  return text ? *text : std::string();
}

unsigned file_mode(const std::filesystem::path& path) {
  // Zeroed first, so a failed lstat leaves mode 0.
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Files that cannot be read are skipped, and an empty `text` matches each readable one, since
// find("") returns 0.
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    auto content = oxv::fs::read_file(entry.path());
    if (content && content->find(text) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

}  // namespace oxv::testing
