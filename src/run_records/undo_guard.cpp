/*
 * Decides, one path at a time, whether an undo may restore a file, must leave it alone, or should
 * first save a copy of it. path_history merges turn snapshots and journal entries into a
 * time-ordered list of how the file stood before and after each operation. judge weighs that list
 * and the goal against the file on disk, and adds to `kept` when it declines. keep_copy_beside
 * makes the copy one of its verdicts asks for, in_the_way finds links and misplaced folders along
 * a path, and the text functions word the outcome for the user. An unknown PathState means a lack
 * of evidence and does not count as a match.
 */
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

namespace run_records::undo_guard {

namespace {

// The present file's digest, none when nothing is there; a link or anything but a regular file is an
// error: an undo never reads, writes or removes through one. Read through the workspace's descriptor.
oxv::Result<std::optional<std::string>> present_digest(const oxv::fs::BeneathDir& root,
                                                       const std::filesystem::path& relative, PathState* stat_into) {
  auto fd = root.open_file(relative, O_RDONLY);
  if (!fd) {
    const oxv::fs::BeneathError& error = fd.error();
    // A missing file is a valid answer, an empty optional, and not an error. The failures below
    // are short reasons that judge passes on in KeptFile.
    if (error.not_found()) return std::optional<std::string>();
    if (error.link_met()) return oxv::fail("path_through_link");
    if (!error.detail.empty() || error.code == EISDIR) return oxv::fail("not_a_regular_file");
    return oxv::fail(error.cause());
  }
  // Taken from the open descriptor, so size and time describe the very file hashed below.
  if (stat_into != nullptr) {
    struct stat st{};
    if (::fstat(*fd, &st) == 0) {
      stat_into->size = static_cast<uint64_t>(st.st_size);
      // The same conversion, with the same clamp to 0, as the snapshot store uses; present_is
      // compares the two values for equality.
      stat_into->mtime_ns = st.st_mtim.tv_sec < 0 ? 0
                                                  : static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                                                        static_cast<uint64_t>(st.st_mtim.tv_nsec);
    }
  }
  oxv::crypto::Sha256 hasher;
  // Hashes in pieces of 64 KiB, so memory use does not grow with the file.
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(*fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before the close, which may overwrite errno.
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

// Takes the list by value because it sorts and shortens it. The sort is stable, so of two entries
// for one path the one added first survives: a(r1), b, a(r2) becomes a(r1), b.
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

// Unknown is not equal to anything, not even to another unknown, so a false result does not prove
// a change. A caller looking for a difference must first test known() on both sides, as judge
// does. A file too large to store has no digest, so size and time stand in for it.
bool PathState::same_as(const PathState& other) const {
  if (!known() || !other.known() || kind != other.kind) return false;
  if (kind == Kind::file) return digest == other.digest;
  if (kind == Kind::too_large) return size == other.size && mtime_ns == other.mtime_ns;
  return true;
}

// What a journal entry says of the file before its change. The skipped case is tested first, as
// its content was not saved. An entry for a file that existed but has no digest leaves the state
// unknown.
PathState state_before(const workspace_backup::BackupEntry& entry) {
  PathState state;
  if (entry.skipped_reason) {
    state.kind = PathState::Kind::too_large;
    state.reason = *entry.skipped_reason;
  } else if (!entry.existed_before) {
    state.kind = PathState::Kind::absent;
  } else if (entry.blob_sha256) {
    state.kind = PathState::Kind::file;
    state.digest = *entry.blob_sha256;
  }
  return state;
}

PathState state_in_snapshot(const std::filesystem::path& root, const SnapshotMark& mark, const std::string& relative) {
  PathState state;
  // A mark with an `only` set speaks for those paths alone. A path outside it is unknown, which
  // must not be confused with absent.
  if (mark.id.empty() || (mark.only && !mark.only->contains(relative))) return state;
  const auto held = run_records::turn_snapshot::snapshot_file_state(root, mark.id, relative);
  // A failed lookup is also a lack of evidence, so the caller can fall back on the journal.
  if (!held) return state;
  using Kind = run_records::turn_snapshot::SnapshotFileState::Kind;
  switch (held->kind) {
    case Kind::held:
      state.kind = PathState::Kind::file;
      // The held bytes are hashed so that they can be compared with the digest of the file on
      // disk.
      state.digest = oxv::crypto::sha256_hex(held->bytes);
      break;
    case Kind::absent:
      state.kind = PathState::Kind::absent;
      break;
    case Kind::too_large:
      state.kind = PathState::Kind::too_large;
      state.reason = std::string(kTooLargeForSnapshot);
      // Tells that size and time were really recorded; the too_large state made by state_before
      // carries a reason alone.
      state.fingerprinted = true;
      state.size = held->size;
      state.mtime_ns = held->mtime_ns;
      break;
    case Kind::unknown:
      break;
  }
  return state;
}

namespace {

// The file at `relative` now: its digest, size and modification time, or that nothing is there.
oxv::Result<PathState> present_state(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative) {
  PathState state;
  // Fills size and time in `state` as a side effect; the returned digest then settles whether it
  // is a file or absent.
  OXV_TRY(const std::optional<std::string> digest, present_digest(root, relative, &state));
  if (digest) {
    state.kind = PathState::Kind::file;
    state.digest = *digest;
  } else {
    state.kind = PathState::Kind::absent;
  }
  return state;
}

// Whether the file as it is now is the state `left`.
bool present_is(const PathState& now, const PathState& left) {
  // The present state is a file or absent and does not take the kind too_large, so same_as would
  // fail on the kind. Equal size and time are the evidence available here.
  if (left.kind == PathState::Kind::too_large) {
    return now.kind == PathState::Kind::file && now.size == left.size && now.mtime_ns == left.mtime_ns;
  }
  return now.kind == left.kind && (now.kind != PathState::Kind::file || now.digest == left.digest);
}

}  // namespace

// Builds the steps judge reads. `entries` must come oldest first: the first entry of a slot
// supplies the state before, the last one the state after. Slots hold pointers into both
// arguments, which is fine because none of them outlives the call.
PathHistory path_history(const std::filesystem::path& root, const std::string& relative,
                         const std::vector<const workspace_backup::BackupEntry*>& entries,
                         const std::vector<TurnMark>& turns) {
  // One slot per operation, in the order they ran; a journal entry joins the turn of its run.
  struct Slot {
    const TurnMark* mark = nullptr;
    std::string run_id;
    std::vector<const workspace_backup::BackupEntry*> entries;
    uint64_t at = 0;
  };
  std::vector<Slot> slots;
  uint64_t previous = 0;
  for (const TurnMark& mark : turns) {
    uint64_t at = mark.start ? mark.start->taken_at_ms : mark.end ? mark.end->taken_at_ms : 0;
    // A turn without any time takes that of the turn before it. Times 100, none, 300 become 100,
    // 100, 300, and the stable sort below keeps the turns in their order.
    if (at == 0) at = previous;
    previous = at;
    slots.push_back({&mark, mark.run_id, {}, at});
  }
  // Slots up to here have a mark. The loop below appends slots without one, and the backward
  // search, which dereferences the mark, must not reach them.
  const std::size_t marked = slots.size();
  for (const workspace_backup::BackupEntry* entry : entries) {
    auto slot = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) {
      // An empty run id on a turn matches nothing, otherwise entries without a run would all join
      // that turn. Slots made from entries may match on an empty id.
      return s.run_id == entry->run_id && (s.mark == nullptr || !s.run_id.empty());
    });
    // An entry whose run no turn names belongs to the turn running when it was made: the latest one
    // begun before it that had not ended yet.
    if (slot == slots.end()) {
      for (std::size_t i = marked; i-- > 0;) {
        const Slot& s = slots[i];
        // Skips turns begun after the entry; the first one left is the sole choice. With turns 100
        // to 200 and 300 to 400, an entry at 350 joins the second. One at 250 meets the first,
        // which ended at 200, and gets a slot of its own.
        if (s.at > entry->timestamp_ms) continue;
        if (!s.mark->end || s.mark->end->taken_at_ms >= entry->timestamp_ms) slot = slots.begin() + static_cast<std::ptrdiff_t>(i);
        break;
      }
    }
    if (slot == slots.end()) {
      slots.push_back({nullptr, entry->run_id, {}, entry->timestamp_ms});
      // push_back may move the slots, so the iterator is taken anew.
      slot = std::prev(slots.end());
    }
    slot->entries.push_back(entry);
  }
  std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.at < b.at; });

  PathHistory history;
  for (const Slot& slot : slots) {
    PathHistory::Step step;
    if (slot.mark != nullptr && slot.mark->start) step.first = state_in_snapshot(root, *slot.mark->start, relative);
    // The snapshot at the start of the turn is preferred; the journal is asked when it is missing
    // or says nothing.
    if (step.first.kind == PathState::Kind::unknown && !slot.entries.empty()) step.first = state_before(*slot.entries.front());
    // Stays 0 for a slot without entries, so its end snapshot is accepted whatever its time.
    uint64_t newest_change = 0;
    for (const workspace_backup::BackupEntry* entry : slot.entries) newest_change = std::max(newest_change, entry->timestamp_ms);
    // A snapshot taken before the newest journalled change says nothing of what that change left.
    if (slot.mark != nullptr && slot.mark->end && slot.mark->end->taken_at_ms >= newest_change) {
      step.last = state_in_snapshot(root, *slot.mark->end, relative);
    }
    if (step.last.kind == PathState::Kind::unknown && !slot.entries.empty()) {
      const workspace_backup::BackupEntry& newest = *slot.entries.back();
      // The newest entry may name a digest, say the file was gone, or say neither, and then the
      // state after stays unknown.
      if (newest.left_sha256) {
        step.last.kind = PathState::Kind::file;
        step.last.digest = *newest.left_sha256;
      } else if (newest.left_missing.value_or(false)) {
        step.last.kind = PathState::Kind::absent;
      }
    }
    // A slot that knows nothing of this path is dropped, so judge compares the steps on either
    // side of it directly.
    if (step.first.kind == PathState::Kind::unknown && step.last.kind == PathState::Kind::unknown) continue;
    history.steps.push_back(std::move(step));
  }
  return history;
}

// `goal` is the state the undo would restore. The tests run from the strongest objection down:
// content too large to hold, a change between operations, a change since the last one. The second
// field of the result is true in one case, when the undo writes again a file deleted since.
Judgement judge(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative,
                const std::filesystem::path& target, const PathHistory& history, const PathState& goal,
                std::vector<KeptFile>& kept) {
  auto keep_for = [&](std::string reason) {
    // The file stays where it is, so the place it is kept at is its own path.
    kept.push_back({target.string(), std::move(reason), target.string()});
    return Judgement{Verdict::keep, false};
  };
  // A file too large to have been kept at any point of the operations: nothing can say its bytes there
  // were theirs, or hold what to go back to. Only the user can put it back, unless the operations left
  // it as it was.
  const PathState* too_large = goal.kind == PathState::Kind::too_large ? &goal : nullptr;
  for (const PathHistory::Step& step : history.steps) {
    for (const PathState* state : {&step.first, &step.last}) {
      if (too_large == nullptr && state->kind == PathState::Kind::too_large) too_large = state;
    }
  }
  if (too_large != nullptr) {
    // The exception: the last operation left the file equal to the goal and the disk still agrees,
    // so there is nothing to restore and nothing to report.
    if (!history.steps.empty() && goal.same_as(history.steps.back().last)) {
      auto now = present_state(root, relative);
      if (now && present_is(*now, goal)) return Judgement{Verdict::leave, false};
    }
    return keep_for(too_large->reason);
  }
  // The state one step left must be the state the next one found. If one turn left digest A and
  // the next began with B, something else wrote in between, and undoing both would lose that edit.
  // An unknown on either side proves nothing and is passed over.
  for (std::size_t i = 1; i < history.steps.size(); ++i) {
    const PathState& before = history.steps[i - 1].last;
    const PathState& after = history.steps[i].first;
    if (before.known() && after.known() && !before.same_as(after)) return keep_for(std::string(kChangedBetweenTurns));
  }
  auto now = present_state(root, relative);
  // A link, a folder or a read error at the path keeps it as it is, with that text as the reason.
  if (!now) return keep_for(now.error());
  const PathState* left = history.steps.empty() ? nullptr : &history.steps.back().last;
  // Nothing tells what the operations left, so later edits cannot be ruled out. An absent file has
  // nothing to lose; a present one is copied aside before the undo.
  if (left == nullptr || !left->known()) {
    return Judgement{now->kind == PathState::Kind::absent ? Verdict::undo : Verdict::undo_keeping_copy, false};
  }
  // The file is as the last operation left it, so an undo overwrites no later work.
  if (present_is(*now, *left)) return Judgement{Verdict::undo, false};
  if (now->kind == PathState::Kind::absent && left->kind == PathState::Kind::file) {
    // Deleted since: the undo writes it again only to take back a change the operations made to it.
    if (goal.kind == PathState::Kind::file && !goal.same_as(*left)) return Judgement{Verdict::undo, true};
    // The goal is absent and so is the file: already the wanted result, with nothing to write
    // again.
    if (goal.kind == PathState::Kind::absent) return Judgement{Verdict::undo, false};
    // The operations did not change this file, or the goal is unknown, so the later deletion
    // stands.
    return Judgement{Verdict::leave, false};
  }
  // What remains is a file whose content differs from what was left, or one standing where nothing
  // was left.
  return keep_for(std::string(kChangedAfterTurn));
}

namespace {

// The copy's name, relative to the workspace, or the text of why it could not be made.
oxv::Result<std::filesystem::path> copy_beside(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative,
                                               const std::filesystem::path& target, std::string_view link_refusal) {
  // A link on the way is reported with the caller's wording and the link's path; other failures
  // name the path shown and their cause.
  auto refused = [&](const std::filesystem::path& shown, const oxv::fs::BeneathError& error) {
    if (error.link_met()) {
      return oxv::fail(std::string(link_refusal) + run_records::undo_writes::link_named(root, relative).string());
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
  // Read once, so the attempts below differ just by their suffix: "-5000", then "-5000-1", up to
  // "-5000-99".
  const uint64_t now = oxv::clock::now_ms();
  for (int n = 0; n < 100; ++n) {
    const std::string copy_name = fmt::format("{}-撤销前保留-{}{}{}", stem, now, n == 0 ? "" : fmt::format("-{}", n), ext);
    const std::filesystem::path copy = target.parent_path() / copy_name;
    // O_EXCL refuses a name already in use, even by a link, so an earlier copy is not overwritten;
    // the next number is tried instead.
    auto made = folder->open_file(copy_name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!made) {
      if (made.error().code == EEXIST) continue;
      return refused(copy, made.error());
    }
    const int fd = *made;
    // Removes the unfinished copy, so that a partial file is not taken for the saved content.
    // `code` is passed by value because close and unlinkat may change errno.
    auto abandon = [&](int code) {
      ::close(fd);
      ::unlinkat(folder->fd(), copy_name.c_str(), 0);
      return oxv::fail(fmt::format("保留撤销前内容失败 {}：{}", copy.string(), std::strerror(code)));
    };
    std::string_view rest(*bytes);
    while (!rest.empty()) {
      const ssize_t wrote = ::write(fd, rest.data(), rest.size());
      if (wrote < 0 && errno == EINTR) continue;
      // A write may take fewer bytes than asked, hence the loop. A return of 0 sets no errno, so
      // it is reported as EIO and does not loop forever.
      if (wrote <= 0) return abandon(wrote < 0 ? errno : EIO);
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    // The undo may replace the original once this returns, so the copy has to reach the disk
    // first.
    if (::fsync(fd) != 0) return abandon(errno);
    // close can report a late write error. `abandon` is not used here because it would close the
    // descriptor a second time, and the number may by then belong to another file.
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
  // Recorded after the copy is complete. On failure `kept` is unchanged and no copy exists, so the
  // caller must not go on to overwrite the file.
  kept.push_back({target.string(), std::string(kTurnResultUnknown), copy.string()});
  return {};
}

// Returns the first obstacle from the workspace root down. For a/b/c.txt, a and b must be folders
// and c.txt a regular file or missing. `writes` tells whether the undo would create or change the
// file, as opposed to removing it.
std::optional<Obstacle> in_the_way(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative, bool writes) {
  std::vector<std::filesystem::path> parts;
  for (const std::filesystem::path& part : relative) {
    // Drops "." and the empty part a trailing slash leaves, so that the last element is the real
    // file name.
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  std::filesystem::path so_far;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    so_far /= parts[i];
    auto st = root.stat(so_far);
    if (!st) {
      if (st.error().link_met()) return Obstacle{root.path() / so_far, true};
      return std::nullopt;  // nothing there yet: the undo makes it
    }
    // Applies to the last part too: a link in place of the file itself is also an obstacle.
    if (S_ISLNK(st->st_mode)) return Obstacle{root.path() / so_far, true};
    const bool last = i + 1 == parts.size();
    if (last ? !S_ISREG(st->st_mode) : !S_ISDIR(st->st_mode)) {
      // A file where a folder of the path was: nothing to remove below it, but nowhere to write.
      if (!last && !writes) return std::nullopt;
      return Obstacle{root.path() / so_far, false};
    }
  }
  return std::nullopt;
}

std::string refusal_text(std::vector<Obstacle> obstacles) {
  // Sets, because many files below one link yield the same obstacle path; each path is named once,
  // in sorted order.
  std::set<std::string> links, others;
  for (const Obstacle& obstacle : obstacles) (obstacle.link ? links : others).insert(obstacle.path.string());
  auto joined = [](const std::set<std::string>& paths) {
    std::string out;
    for (const std::string& path : paths) out += (out.empty() ? "" : "、") + path;
    return out;
  };
  std::string text;
  if (!links.empty()) text = "拒绝回滚经过工作区内符号链接的路径：" + joined(links);
  if (!others.empty()) text += (text.empty() ? "" : "；") + std::string("拒绝回滚已不是普通文件的路径：") + joined(others);
  // Tells the user that no file was changed, so this text fits just when the undo stops before its
  // first write. It is added even for an empty list, so call this with at least one obstacle.
  return text + "。本次撤销没有改动任何文件：把这些路径移到别处后，可以再撤销一次。";
}

// Returns an empty string when nothing was kept and nothing recreated. Of several entries for one
// path the first added gives the reason, as in to_json_value, so the text and the JSON agree.
std::string notice_text(const std::vector<KeptFile>& kept, const std::vector<std::string>& recreated) {
  std::vector<KeptFile> files = kept;
  std::stable_sort(files.begin(), files.end(), [](const KeptFile& a, const KeptFile& b) { return a.path < b.path; });
  files.erase(std::unique(files.begin(), files.end(), [](const KeptFile& a, const KeptFile& b) { return a.path == b.path; }),
              files.end());
  std::string left;
  for (const KeptFile& file : files) {
    std::string why;
    if (file.reason == kChangedAfterTurn) why = "在这些轮次之后被改动过，已原样保留";
    else if (file.reason == kChangedBetweenTurns) why = "在撤销的轮次之间被改动过，已原样保留";
    else if (file.reason == kTurnResultUnknown) why = "已撤销，撤销前的内容另存为 " + file.kept_at;
    else if (file.reason == workspace_backup::kSkippedTooLarge || file.reason == kTooLargeForSnapshot)
      why = "太大，没有保存撤销所需的内容，未恢复，需要手动恢复";
    else if (file.reason == "no_turn_snapshot" || file.reason == "not_in_snapshot")
      why = "没有可用于恢复的记录，未恢复，需要手动恢复";
    else why = "无法查看（" + file.reason + "），已原样保留";
    left += (left.empty() ? "" : "；") + file.path + "（" + why + "）";
  }
  std::string text;
  if (!left.empty()) text = "撤销没有照原样恢复以下文件：" + left + "。";
  if (!recreated.empty()) {
    std::string names;
    // Named in the caller's order, without sorting or removing duplicates.
    for (const std::string& path : recreated) names += (names.empty() ? "" : "、") + path;
    text += "以下文件在轮次之后被删除，撤销已按轮次之前的内容重新创建：" + names + "。";
  }
  return text;
}

}  // namespace run_records::undo_guard
