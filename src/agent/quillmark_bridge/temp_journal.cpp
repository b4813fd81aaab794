#include "agent/quillmark_bridge/temp_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.h"


namespace agent::quillmark_bridge {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kJournalLines = 10000;

// ".<target>.<process id>.<8 hex>.tmp", the name the engine gives the copy it writes before renaming
// it over its target.
bool journal_temp_name(std::string_view name) {
  constexpr std::string_view kTail = ".tmp";
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(kTail)) return false;
  std::string_view rest = name.substr(0, name.size() - kTail.size());
  if (rest.size() < 9 || rest[rest.size() - 9] != '.') return false;
  for (const char c : rest.substr(rest.size() - 8))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  rest.remove_suffix(9);
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == rest.size()) return false;
  return std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(dot) + 1, rest.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// `folder` is a root or lies below one, component by component; both are canonical.
bool journal_inside(const stdfs::path& folder, const std::vector<stdfs::path>& roots) {
  for (const auto& root : roots) {
    auto [end, inner] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
    if (end == root.end()) return true;
  }
  return false;
}

// The folder is opened first and where it really is read back from the descriptor, so no link swapped
// in along the path can lead the removal elsewhere.
void journal_remove_file(const stdfs::path& listed, const std::vector<stdfs::path>& roots) {
  const std::string name = listed.filename().string();
  if (!listed.is_absolute() || !journal_temp_name(name)) return;
  const int dir = ::open(listed.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  std::error_code ec;
  const stdfs::path real = stdfs::read_symlink(fmt::format("/proc/self/fd/{}", dir), ec);
  struct stat st {};
  if (!ec && journal_inside(real, roots) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    (void)::unlinkat(dir, name.c_str(), 0);
  }
  ::close(dir);
}

void journal_remove_scratch(const stdfs::path& listed) {
  std::error_code ec;
  const stdfs::path temp = stdfs::canonical(stdfs::temp_directory_path(ec), ec);
  if (ec || !listed.is_absolute() || !listed.filename().string().starts_with("quillmark-")) return;
  const stdfs::path parent = stdfs::canonical(listed.parent_path(), ec);
  struct stat st {};
  if (ec || parent != temp || ::lstat(listed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return;
  // Links inside are removed as links, never followed.
  stdfs::remove_all(temp / listed.filename(), ec);
}

}  // namespace

std::optional<TempJournal> TempJournal::create() {
  // In this instance's private area, where no command of a run can add entries of its own.
  auto area = oxv::fs::instance_private_dir();
  if (!area) return std::nullopt;
  std::string pattern = (*area / "quillmark-journal-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return TempJournal(stdfs::path(pattern));
}

TempJournal::TempJournal(TempJournal&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempJournal::~TempJournal() {
  if (path_.empty()) return;
  std::error_code ec;
  stdfs::remove(path_, ec);
}

void TempJournal::sweep(const std::vector<stdfs::path>& roots) const {
  std::ifstream in(path_);
  std::string line;
  for (size_t n = 0; n < kJournalLines && std::getline(in, line); ++n) {
    if (line.starts_with("file ")) journal_remove_file(stdfs::path(line.substr(5)), roots);
    else if (line.starts_with("dir ")) journal_remove_scratch(stdfs::path(line.substr(4)));
  }
}

}  // namespace agent::quillmark_bridge
