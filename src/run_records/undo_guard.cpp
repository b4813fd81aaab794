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
#include "run_records/undo_writes.h"

namespace agent::undo_guard {

namespace {

// The present file's digest, none when nothing is there; a link or anything but a regular file is an
// error: an undo never reads, writes or removes through one. Read through the workspace's descriptor.
oxv::Result<std::optional<std::string>> present_digest(const oxv::fs::BeneathDir& root,
                                                       const std::filesystem::path& relative) {
  auto fd = root.open_file(relative, O_RDONLY);
  if (!fd) {
    const oxv::fs::BeneathError& error = fd.error();
    if (error.not_found()) return std::optional<std::string>();
    if (error.link_met()) return oxv::fail("path_through_link");
    if (!error.detail.empty() || error.code == EISDIR) return oxv::fail("not_a_regular_file");
    return oxv::fail(error.cause());
  }
  oxv::crypto::Sha256 hasher;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(*fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string cause = std::strerror(errno);
      ::close(*fd);
      return oxv::fail(cause);
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  ::close(*fd);
  return std::optional<std::string>(hasher.finish_hex());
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

Verdict judge(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative,
              const std::filesystem::path& target, const TurnLeft& left, std::vector<KeptFile>& kept) {
  auto now = present_digest(root, relative);
  if (now && (!*now || std::find(left.digests.begin(), left.digests.end(), *now) != left.digests.end())) {
    return Verdict::undo;
  }
  if (now && !left.newest_known) return Verdict::undo_keeping_copy;
  kept.push_back({target.string(), now ? std::string(kChangedAfterTurn) : now.error(), target.string()});
  return Verdict::keep;
}

namespace {

// The copy's name, relative to the workspace, or the text of why it could not be made.
oxv::Result<std::filesystem::path> copy_beside(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative,
                                               const std::filesystem::path& target, std::string_view link_refusal) {
  auto refused = [&](const std::filesystem::path& shown, const oxv::fs::BeneathError& error) {
    if (error.link_met()) {
      return oxv::fail(std::string(link_refusal) + agent::undo_writes::link_named(root, relative).string());
    }
    return oxv::fail(fmt::format("保留撤销前内容失败 {}：{}", shown.string(), error.cause()));
  };
  // The file and its copy are named in the one folder held open: the copy lands beside the file read.
  auto folder = root.open_dir(relative.parent_path());
  if (!folder) return refused(target, folder.error());
  const std::filesystem::path name = relative.filename();
  auto source = folder->open_file(name, O_RDONLY);
  if (!source) return refused(target, source.error());
  auto bytes = oxv::fs::read_open_file(*source);
  ::close(*source);
  if (!bytes) return oxv::fail(fmt::format("保留撤销前内容失败 {}：{}", target.string(), bytes.error().cause));
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  const uint64_t now = oxv::clock::now_ms();
  for (int n = 0; n < 100; ++n) {
    const std::string copy_name = fmt::format("{}-撤销前保留-{}{}{}", stem, now, n == 0 ? "" : fmt::format("-{}", n), ext);
    const std::filesystem::path copy = target.parent_path() / copy_name;
    auto made = folder->open_file(copy_name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!made) {
      if (made.error().code == EEXIST) continue;
      return refused(copy, made.error());
    }
    const int fd = *made;
    auto abandon = [&](int code) {
      ::close(fd);
      ::unlinkat(folder->fd(), copy_name.c_str(), 0);
      return oxv::fail(fmt::format("保留撤销前内容失败 {}：{}", copy.string(), std::strerror(code)));
    };
    std::string_view rest(*bytes);
    while (!rest.empty()) {
      const ssize_t wrote = ::write(fd, rest.data(), rest.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return abandon(wrote < 0 ? errno : EIO);
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
      const int code = errno;
      ::unlinkat(folder->fd(), copy_name.c_str(), 0);
      return oxv::fail(fmt::format("保留撤销前内容失败 {}：{}", copy.string(), std::strerror(code)));
    }
    return copy;
  }
  return oxv::fail("保留撤销前内容失败 " + target.string() + "：could not allocate a unique file name");
}

}  // namespace

oxv::Status keep_copy_beside(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative,
                             const std::filesystem::path& target, std::string_view link_refusal,
                             std::vector<KeptFile>& kept) {
  OXV_TRY(const std::filesystem::path copy, copy_beside(root, relative, target, link_refusal));
  kept.push_back({target.string(), std::string(kTurnResultUnknown), copy.string()});
  return {};
}

}  // namespace agent::undo_guard
