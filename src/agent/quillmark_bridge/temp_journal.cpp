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

#include "common/beneath.h"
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

// Each removal acts below the root (or temporary folder) it belongs to, held open, through calls that
// refuse any link on the way: a folder a command swapped for a link meanwhile stops the removal there
// instead of leading it elsewhere.
void journal_remove_file(const stdfs::path& listed, const std::vector<stdfs::path>& roots) {
  const std::string name = listed.filename().string();
  if (!listed.is_absolute() || !journal_temp_name(name)) return;
  for (const auto& root : roots) {
    const auto folder = oxv::fs::relative_below(listed.parent_path(), root);
    if (!folder) continue;
    auto top = oxv::fs::BeneathDir::open(root);
    if (!top) return;
    auto dir = top->open_dir(*folder);
    if (!dir) return;
    auto st = dir->stat(name);
    if (st && S_ISREG(st->st_mode) && st->st_uid == ::geteuid()) (void)dir->remove(name);
    return;
  }
}

void journal_remove_scratch(const stdfs::path& listed, const stdfs::path& temp) {
  const std::string name = listed.filename().string();
  if (!listed.is_absolute() || !name.starts_with("quillmark-")) return;
  const auto below = oxv::fs::relative_below(listed.parent_path(), temp);
  if (!below || !below->empty()) return;
  auto top = oxv::fs::BeneathDir::open(temp);
  if (!top) return;
  auto st = top->stat(name);
  if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) return;
  // Links inside are removed as links, never followed.
  (void)top->remove_all(name);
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

void TempJournal::sweep(const std::vector<stdfs::path>& roots, const stdfs::path& temp) const {
  std::ifstream in(path_);
  std::string line;
  for (size_t n = 0; n < kJournalLines && std::getline(in, line); ++n) {
    if (line.starts_with("file ")) journal_remove_file(stdfs::path(line.substr(5)), roots);
    else if (line.starts_with("dir ")) journal_remove_scratch(stdfs::path(line.substr(4)), temp);
  }
}

}  // namespace agent::quillmark_bridge
