#include "run_records/undo_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "run_records/turn_snapshot.h"

namespace agent::undo_guard {

namespace {

// The present file's digest, none when nothing is there; a link or anything but a regular file is an
// error: an undo never reads, writes or removes through one.
oxv::Result<std::optional<std::string>> present_digest(const std::filesystem::path& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return oxv::fail(std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) return oxv::fail("not_a_regular_file");
  oxv::crypto::FileHashOptions options;
  options.no_follow = true;
  auto digest = oxv::crypto::sha256_regular_file_hex(target, options);
  if (!digest) return oxv::fail(digest.error().cause());
  return std::optional<std::string>(std::move(*digest));
}

}  // namespace

oxv::Json to_json_value(std::vector<KeptFile> files) {
  std::stable_sort(files.begin(), files.end(), [](const KeptFile& a, const KeptFile& b) { return a.path < b.path; });
  // One file kept for two reasons (a deck that is also a changed file) is named once.
  files.erase(std::unique(files.begin(), files.end(),
                          [](const KeptFile& a, const KeptFile& b) { return a.path == b.path; }),
              files.end());
  oxv::Json out = oxv::Json::array();
  for (const KeptFile& file : files) {
    out.push_back({{"path", file.path}, {"reason", file.reason}, {"kept_at", file.kept_at}});
  }
  return out;
}

TurnLeft turn_left(const std::filesystem::path& root, const std::string& relative,
                                const std::vector<const workspace_backup::BackupEntry*>& entries,
                                const std::vector<SnapshotMark>& snapshots) {
  TurnLeft left;
  uint64_t newest_change = 0;
  for (const workspace_backup::BackupEntry* entry : entries) {
    newest_change = std::max(newest_change, entry->timestamp_ms);
    if (entry->left_sha256) left.digests.emplace_back(*entry->left_sha256);
    else if (entry->left_missing.value_or(false)) left.digests.emplace_back(std::nullopt);
  }
  if (!entries.empty()) {
    const workspace_backup::BackupEntry& newest = *entries.back();
    left.newest_known = newest.left_sha256.has_value() || newest.left_missing.value_or(false);
  }
  for (const SnapshotMark& mark : snapshots) {
    if (mark.id.empty() || (mark.only && !mark.only->contains(relative))) continue;
    const auto state = agent::turn_snapshot::snapshot_file_state(root, mark.id, relative);
    using Kind = agent::turn_snapshot::SnapshotFileState::Kind;
    if (!state || state->kind == Kind::unknown) continue;
    left.digests.emplace_back(state->kind == Kind::held ? std::optional<std::string>(oxv::crypto::sha256_hex(state->bytes))
                                                       : std::optional<std::string>());
    // A snapshot taken before the newest journalled change says nothing of what that change left.
    if (mark.taken_at_ms >= newest_change) left.newest_known = true;
  }
  return left;
}

Verdict judge(const std::filesystem::path& target, const TurnLeft& left, std::vector<KeptFile>& kept) {
  auto now = present_digest(target);
  if (now && (!*now || std::find(left.digests.begin(), left.digests.end(), *now) != left.digests.end())) {
    return Verdict::undo;
  }
  if (now && !left.newest_known) return Verdict::undo_keeping_copy;
  kept.push_back({target.string(), now ? std::string(kChangedAfterTurn) : now.error(), target.string()});
  return Verdict::keep;
}

namespace {

oxv::Result<std::filesystem::path> copy_beside(const std::filesystem::path& target) {
  auto opened = oxv::fs::open_regular_file(target, /*no_follow=*/true);
  if (!opened) return oxv::fail(fmt::format("保留撤销前内容失败 {}：{}", target.string(), opened.error().cause));
  auto bytes = oxv::fs::read_open_file(*opened);
  ::close(*opened);
  if (!bytes) return oxv::fail(fmt::format("保留撤销前内容失败 {}：{}", target.string(), bytes.error().cause));
  const std::string stem = target.stem().string();
  const std::string ext = target.extension().string();
  const uint64_t now = oxv::clock::now_ms();
  for (int n = 0; n < 100; ++n) {
    const std::filesystem::path copy =
        target.parent_path() / fmt::format("{}-撤销前保留-{}{}{}", stem, now, n == 0 ? "" : fmt::format("-{}", n), ext);
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return oxv::fail(fmt::format("保留撤销前内容失败 {}：{}", copy.string(), std::strerror(errno)));
    }
    std::string_view rest(*bytes);
    while (!rest.empty()) {
      const ssize_t wrote = ::write(fd, rest.data(), rest.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        const std::string cause = std::strerror(errno);
        ::close(fd);
        ::unlink(copy.c_str());
        return oxv::fail(fmt::format("保留撤销前内容失败 {}：{}", copy.string(), cause));
      }
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    std::string cause = ::fsync(fd) == 0 ? std::string() : std::strerror(errno);
    if (::close(fd) != 0 && cause.empty()) cause = std::strerror(errno);
    if (!cause.empty()) {
      ::unlink(copy.c_str());
      return oxv::fail(fmt::format("保留撤销前内容失败 {}：{}", copy.string(), cause));
    }
    return copy;
  }
  return oxv::fail("保留撤销前内容失败 " + target.string() + "：could not allocate a unique file name");
}

}  // namespace

oxv::Status keep_copy_beside(const std::filesystem::path& target, std::vector<KeptFile>& kept) {
  OXV_TRY(const std::filesystem::path copy, copy_beside(target));
  kept.push_back({target.string(), std::string(kTurnResultUnknown), copy.string()});
  return {};
}

}  // namespace agent::undo_guard
