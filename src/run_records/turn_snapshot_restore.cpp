// Restoring chosen files from turn snapshots, and purging what the store keeps for a workspace.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/beneath.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_store/managed_workspace.h"
#include "office_store/office_open_lock.h"
#include "run_records/turn_snapshot.h"
#include "run_records/turn_snapshot_engine.h"
#include "run_records/undo_writes.h"

namespace run_records::turn_snapshot {

namespace {

bool lstat_is(const std::filesystem::path& path, mode_t kind) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

uint64_t entry_size(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct RestorePlanItem {
  std::string key;                 // as the caller wrote it
  std::string relative;            // cleaned, for the store and the cache
  std::filesystem::path target;    // root / relative: for messages only
  std::optional<std::string> content;  // none: delete the target
  bool executable = false;
};

// What is at `relative` below the workspace held open, never following a link; none when nothing can
// be examined there.
std::optional<struct stat> rs_entry(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative) {
  auto st = root.stat(relative);
  if (!st) return std::nullopt;
  return *st;
}

// A link at `relative` itself, or one swapped in on the way to it since the folders above were looked at.
bool rs_is_link(const oxv::fs::BeneathDir& root, const std::filesystem::path& relative) {
  auto st = root.stat(relative);
  return st ? S_ISLNK(st->st_mode) : st.error().link_met();
}

std::vector<std::string> split_key(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = key.find('/', start);
    parts.push_back(key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The folders git never stages in a shadow capture, beside what the user's ignore rules say.
bool is_shadow_excluded_dir(std::string_view name) {
  return name == ".git" || name == ".oxvantis" || name == "node_modules" || name == "target" || name == ".venv" ||
         name == "venv" || name == "__pycache__";
}

// A capture leaves out files it cannot hold (too large, excluded folders and names, too deep, past the
// file bound, ignored by git). Such a file missing from a snapshot says nothing about whether it existed
// then, so restore keeps it instead of deleting it. `dir` is the workspace `workspace` held open.
oxv::Result<bool> capture_could_not_hold(const SnapshotId& id, const std::filesystem::path& workspace,
                                         const oxv::fs::BeneathDir& dir, const std::string& key,
                                         std::size_t manifest_files) {
  const std::vector<std::string> parts = split_key(key);
  std::vector<std::string> names;
  for (const std::string& part : parts)
    if (!part.empty() && part != ".") names.push_back(part);
  if (names.empty()) return false;
  if (is_ignored_file_name(names.back())) return true;
  const auto entry = rs_entry(dir, key);
  const uint64_t size = entry ? static_cast<uint64_t>(entry->st_size) : 0;
  if (id.kind == SnapshotId::Kind::cas) {
    for (std::size_t i = 0; i + 1 < names.size(); ++i)
      if (is_excluded_dir_name(names[i])) return true;
    return names.size() - 1 > kMaxWalkDepth || size > size_limit_for(key) || manifest_files >= kMaxSnapshotFiles;
  }
  std::filesystem::path folder;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (is_shadow_excluded_dir(names[i])) return true;
    folder /= names[i];
    if (rs_entry(dir, folder / ".git")) return true;  // inside a nested repository
  }
  if (size > kLargeFileBytes) return true;
  const engine::ShadowEnv env{shadow_repo_path(id.workspace_hash), workspace, std::nullopt, false};
  auto ignored = engine::run_git({"check-ignore", "-q", "--no-index", "--", key}, env);
  if (!ignored) return oxv::fail("git check-ignore failed: " + ignored.error());
  if (!ignored->timed_out && ignored->status.code == 0) return true;
  if (!ignored->timed_out && ignored->status.code == 1) return false;
  return oxv::fail("git check-ignore exited " + engine::exit_status_text(*ignored));
}

oxv::Result<oxv::fs::BeneathDir> rs_open_root(const std::filesystem::path& root) {
  auto dir = oxv::fs::BeneathDir::open(root);
  if (!dir) return oxv::fail("工作区目录不可访问 " + dir.error());
  return std::move(*dir);
}

constexpr std::string_view kRestoreLinkRefusal = "拒绝恢复经过符号链接的路径：";

// The temporary file of a rewrite: ".<name>.oxv-restore-<pid>" in the target's folder ("restore" for a
// name that is not UTF-8), the name cut to fit the file-name limit.
std::string rs_temp_name(const std::filesystem::path& relative) {
  std::string name = relative.filename().string();
  if (name.empty() || !oxv::text::is_valid_utf8(name)) name = "restore";
  return run_records::undo_writes::fitted_name(".", name, ".oxv-restore-" + std::to_string(::getpid()));
}

}  // namespace

oxv::Result<RestoreOutcome> restore_paths_from_map(const std::filesystem::path& workspace,
                                                   const std::map<std::string, std::string>& paths) {
  RestoreOutcome outcome;
  if (paths.empty()) return outcome;
  OXV_TRY(const std::filesystem::path root, engine::canonical_workspace(workspace));
  // Every look and every act below goes through this one descriptor of the canonical workspace, so a
  // folder swapped for a link at any moment of the call is met as a link, never passed through.
  OXV_TRY(const oxv::fs::BeneathDir dir, rs_open_root(root));
  auto held = engine::snapshot_lock().lock_ignoring_poison();
  std::map<std::string, StoredManifest> manifests;
  auto manifest = [&](const std::string& manifest_id) -> oxv::Result<const StoredManifest*> {
    auto it = manifests.find(manifest_id);
    if (it == manifests.end()) {
      OXV_TRY(StoredManifest loaded, load_manifest(manifest_id));
      it = manifests.emplace(manifest_id, std::move(loaded)).first;
    }
    return &it->second;
  };
  auto link_refusal = [&](const std::filesystem::path& relative) {
    return oxv::fail(std::string(kRestoreLinkRefusal) + run_records::undo_writes::link_named(dir, relative).string());
  };

  // The plan: every check and every read before the first write.
  std::vector<RestorePlanItem> plan;
  for (const auto& [key, id_text] : paths) {
    std::string normalized(oxv::text::trim(key));
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    if (normalized.empty() || normalized.front() == '/' || normalized.find('\0') != std::string::npos)
      return oxv::fail("非法回滚相对路径：" + key);
    std::filesystem::path below;
    std::vector<std::string> names;
    for (const std::string& part : split_key(normalized)) {
      if (part.empty() || part == ".") continue;
      if (part == "..") return oxv::fail("回滚路径包含越界片段：" + key);
      below /= part;
      names.push_back(part);
      if (rs_is_link(dir, below)) return oxv::fail(std::string(kRestoreLinkRefusal) + (root / below).string());
    }
    if (names.empty()) return oxv::fail("非法回滚相对路径：" + key);
    // Lookups use the cleaned key: a key written with "\" must find its file, not delete it.
    std::string relative = names.front();
    for (std::size_t i = 1; i < names.size(); ++i) relative += "/" + names[i];
    const std::filesystem::path target = root / below;
    const auto present = rs_entry(dir, below);
    const bool exists = present && S_ISREG(present->st_mode);
    if (exists) OXV_TRY_VOID(office_open_lock::ensure_not_open_locked(target, false));
    OXV_TRY(const SnapshotId id, parse_snapshot_id(id_text));

    RestorePlanItem item{key, relative, target, std::nullopt, false};
    std::size_t manifest_files = 0;
    bool unheld = false;  // the snapshot saw the file and left it out for its size
    if (id.kind == SnapshotId::Kind::cas) {
      OXV_TRY(const StoredManifest* files, manifest(*id.manifest_id));
      manifest_files = files->files.size();
      if (auto entry = files->files.find(relative); entry != files->files.end()) {
        OXV_TRY(item.content, read_cas_blob(entry->second.sha256));
        item.executable = entry->second.executable;
      } else {
        unheld = files->unheld.contains(relative);
      }
    } else {
      const engine::ShadowEnv env{shadow_repo_path(id.workspace_hash), root, resolve_git_object_dir(root, id.manifest_id), true};
      // A git that fails is not a file the tree lacks: refuse rather than delete on its word.
      OXV_TRY(std::optional<GitBlob> blob, engine::read_git_blob_checked(env, id.tree_id, relative));
      if (blob) {
        item.content = std::move(blob->bytes);
        item.executable = blob->mode == "100755";
      } else if (id.manifest_id) {
        OXV_TRY(const StoredManifest* files, manifest(*id.manifest_id));
        if (auto entry = files->files.find(relative); entry != files->files.end()) {
          OXV_TRY(item.content, read_cas_blob(entry->second.sha256));
          item.executable = entry->second.executable;
        } else {
          unheld = files->unheld.contains(relative);
        }
      }
    }
    // The file was there, with bytes the snapshot does not have: nothing to put back, and no reason to
    // delete what is there now, whatever its size has become since.
    if (unheld) continue;
    if (!item.content && exists) {
      OXV_TRY(const bool unknown, capture_could_not_hold(id, root, dir, relative, manifest_files));
      if (unknown) continue;
    }
    plan.push_back(std::move(item));
  }

  // The acts, each relative to the workspace's descriptor: a link met now (swapped in since the plan)
  // ends the restore with the same refusal, leaving the items before it done.
  for (const RestorePlanItem& item : plan) {
    const std::filesystem::path relative(item.relative);
    if (!item.content) {
      auto present = dir.stat(relative);
      if (!present && present.error().link_met()) return link_refusal(relative);
      if (present && S_ISREG(present->st_mode)) {
        auto removed = run_records::undo_writes::remove_entry(dir, relative, /*regular_only=*/true);
        if (!removed) {
          if (removed.error().link_met()) return link_refusal(relative);
          return oxv::fail(fmt::format("删除新建文件失败 {}: {}", item.target.string(), removed.error().cause()));
        }
        if (*removed == run_records::undo_writes::Removed::removed) outcome.deleted.push_back(item.key);
      }
      run_records::undo_writes::prune_empty_folders(dir, relative);
      continue;
    }
    const std::string temp = rs_temp_name(relative);
    auto written = run_records::undo_writes::put_back(dir, relative, temp, *item.content, item.executable);
    if (!written) {
      const run_records::undo_writes::PutError& error = written.error();
      if (error.error.link_met()) return link_refusal(relative);
      const std::filesystem::path temp_path = item.target.parent_path() / temp;
      switch (error.stage) {
        case run_records::undo_writes::PutStage::parent:
          return oxv::fail(fmt::format("创建父目录失败 {}: {}", item.target.parent_path().string(), error.error.cause()));
        case run_records::undo_writes::PutStage::temp:
          return oxv::fail(fmt::format("写入恢复临时文件失败 {}: {}", temp_path.string(), error.error.cause()));
        case run_records::undo_writes::PutStage::write:
          return oxv::fail(fmt::format("写入恢复内容失败 {}: {}", temp_path.string(), error.error.cause()));
        case run_records::undo_writes::PutStage::commit:
          return oxv::fail(fmt::format("原子替换恢复文件失败 {}: {}", item.target.string(), error.error.cause()));
      }
    }
    outcome.restored.push_back(item.key);
  }

  // The next capture must read these files again even when their size and time match the cache.
  auto cache = engine::entry_cache().lock_ignoring_poison();
  if (auto known = cache->find(workspace_hash(root)); known != cache->end()) {
    for (const RestorePlanItem& item : plan) known->second.erase(item.relative);
  }
  return outcome;
}

oxv::Result<SnapshotFileState> snapshot_file_state(const std::filesystem::path& workspace, std::string_view snapshot_id,
                                                   const std::string& relative) {
  OXV_TRY(const std::filesystem::path root, engine::canonical_workspace(workspace));
  OXV_TRY(const SnapshotId id, parse_snapshot_id(snapshot_id));
  auto held = engine::snapshot_lock().lock_ignoring_poison();
  SnapshotFileState state;
  if (id.kind == SnapshotId::Kind::git) {
    const engine::ShadowEnv env{shadow_repo_path(id.workspace_hash), root, resolve_git_object_dir(root, id.manifest_id), true};
    OXV_TRY(std::optional<GitBlob> blob, engine::read_git_blob_checked(env, id.tree_id, relative));
    if (blob) {
      state.kind = SnapshotFileState::Kind::held;
      state.bytes = std::move(blob->bytes);
      return state;
    }
  }
  std::size_t manifest_files = 0;
  if (id.manifest_id) {
    OXV_TRY(const StoredManifest files, load_manifest(*id.manifest_id));
    manifest_files = files.files.size();
    if (auto entry = files.files.find(relative); entry != files.files.end()) {
      OXV_TRY(state.bytes, read_cas_blob(entry->second.sha256));
      state.kind = SnapshotFileState::Kind::held;
      return state;
    }
    if (auto left = files.unheld.find(relative); left != files.unheld.end()) {
      state.kind = SnapshotFileState::Kind::too_large;
      state.size = left->second.size;
      state.mtime_ns = left->second.mtime_ns;
      return state;
    }
  }
  OXV_TRY(const oxv::fs::BeneathDir dir, rs_open_root(root));
  OXV_TRY(const bool unknown, capture_could_not_hold(id, root, dir, relative, manifest_files));
  state.kind = unknown ? SnapshotFileState::Kind::unknown : SnapshotFileState::Kind::absent;
  return state;
}

oxv::Result<std::optional<std::string>> snapshot_file_bytes(const std::filesystem::path& workspace,
                                                            std::string_view snapshot_id, const std::string& relative) {
  OXV_TRY(SnapshotFileState state, snapshot_file_state(workspace, snapshot_id, relative));
  if (state.kind != SnapshotFileState::Kind::held) return std::optional<std::string>();
  return std::optional<std::string>(std::move(state.bytes));
}

uint64_t purge_workspace_snapshots_in_root(const std::filesystem::path& office_root,
                                           const std::filesystem::path& workspace) {
  const std::filesystem::path root = engine::canonical_workspace(workspace).value_or(workspace);
  const std::string hash = workspace_hash(root);
  auto held = engine::snapshot_lock().lock_ignoring_poison();
  const std::filesystem::path store = office_root / "snapshots";
  uint64_t freed = 0;
  auto add = [&](uint64_t bytes) { freed = bytes > UINT64_MAX - freed ? UINT64_MAX : freed + bytes; };

  const std::filesystem::path shadow = store / "git" / hash;
  if (lstat_is(shadow, S_IFDIR)) {
    const uint64_t size = office_store::dir_size_bytes(shadow);
    if (oxv::fs::remove_all(shadow)) add(size);
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(store / "manifests", ec);
  if (!ec) {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::filesystem::path path = it->path();
      if (path.extension() != ".json") continue;
      auto text = oxv::fs::read_regular_file(path);
      if (!text) continue;
      auto manifest = oxv::decode_text<StoredManifest>(*text);
      if (!manifest || manifest->workspace_hash != hash) continue;
      const uint64_t size = entry_size(path);
      if (::unlink(path.c_str()) == 0) add(size);
    }
  }
  auto cache = engine::entry_cache().lock_ignoring_poison();
  cache->erase(hash);
  return freed;
}

}  // namespace run_records::turn_snapshot
