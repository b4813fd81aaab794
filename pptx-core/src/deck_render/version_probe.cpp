/*
 * Finds what a program prints for its version by looking in a map held by the process, then in a
 * file on disk, and starting the program only when both miss. One identity, built from stat data,
 * keys both stores, so a changed binary misses both. The map is shared between threads and used
 * only under its lock, which is released before a file is read or a program runs.
 */
#include "deck_render/version_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <tuple>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"

namespace deck_render {

namespace {

struct BinaryIdentity {
  std::string path;  // canonical
  std::string run_as;  // as found: a link keeps the name the program may read from its argv[0]
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  // One changed field is enough to make a different map key.
  auto tied() const { return std::tie(path, run_as, device, inode, size, mtime_ns, ctime_ns); }
  bool operator<(const BinaryIdentity& other) const { return tied() < other.tied(); }
};

// The answers outlive the process beside the instances' private areas (which no command of a run sees),
// one file per identity: the program's later starts ask a binary they know the same way again only
// when it changed.
std::optional<std::filesystem::path> vp_kept_file(const BinaryIdentity& id) {
  auto root = oxv::fs::instances_root();
  if (!root) return std::nullopt;
  const std::filesystem::path folder = *root / "program-versions";
  // EEXIST is the normal case after the first call. The lstat that follows decides whether what
  // stands there is usable: it does not follow a link, so a link fails S_ISDIR.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  const std::string key = fmt::format("{}\n{}\n{}:{}:{}:{}:{}", id.path, id.run_as, id.device, id.inode, id.size,
                                      id.mtime_ns, id.ctime_ns);
  return folder / oxv::crypto::sha256_hex(key).substr(0, 32);
}

std::optional<BinaryIdentity> identity_of(const std::string& command) {
  auto found = oxv::process::find_in_path(command);
  if (!found) return std::nullopt;
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(*found, ec);
  const std::string path = ec ? found->string() : canonical.string();
  struct stat st {};
  // When canonical fails, path may still be a link; stat follows it, so the numbers describe the
  // binary itself.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return BinaryIdentity{path, found->string(), st.st_dev, st.st_ino, st.st_size,
                        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                        static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
}

std::mutex& memo_lock() {
  static std::mutex lock;
  return lock;
}

// The returned reference may be used only while memo_lock is held. A stored nullopt means that the
// program ran and neither flag succeeded.
std::map<BinaryIdentity, std::optional<std::string>>& memo() {
  static std::map<BinaryIdentity, std::optional<std::string>> known;
  return known;
}

}  // namespace

std::optional<std::string> program_version_answer(const std::string& command, std::chrono::milliseconds timeout) {
  const auto identity = identity_of(command);
  if (!identity) return std::nullopt;
  {
    std::lock_guard guard(memo_lock());
    // A hit may itself be nullopt, so a program that refused both flags is not started again by
    // this process.
    if (auto it = memo().find(*identity); it != memo().end()) return it->second;
  }
  const std::optional<std::filesystem::path> kept = vp_kept_file(*identity);
  if (kept) {
    if (auto text = oxv::fs::read_regular_file(*kept, 64 * 1024)) {
      std::lock_guard guard(memo_lock());
      return memo().emplace(*identity, std::move(*text)).first->second;
    }
  }
  std::optional<std::string> answer;
  bool timed_out = false;
  // Each flag gets the full timeout, so a call can take about twice that long.
  for (const char* flag : {"--version", "-v"}) {
    oxv::process::RunOptions options;
    options.timeout = timeout;
    options.stdout_limit = 64 * 1024;
    options.stderr_limit = 64 * 1024;
    auto ran = oxv::process::run({identity->run_as, flag}, options);
    if (ran && ran->timed_out) timed_out = true;
    if (ran && ran->success()) {
      answer = std::move(ran->out);
      break;
    }
  }
  // A timeout without an answer leaves both stores untouched. If the first flag timed out but the
  // second succeeded, the answer is kept.
  if (!answer && timed_out) return std::nullopt;
  // A failed write is ignored, since the file only saves a later start. A refusal goes into the
  // map alone.
  if (answer && kept) (void)oxv::fs::write_file_atomic(*kept, *answer, {.sync = false});
  std::lock_guard guard(memo_lock());
  memo().emplace(*identity, answer);
  return answer;
}

}  // namespace deck_render
