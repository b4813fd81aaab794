/*
 * Moves workspace items into per-call entry folders under the trash folder and brings them back,
 * each entry holding a manifest and a payload. Trashing scans the source, creates a new entry,
 * writes the manifest, and moves the payload last, so an item in the trash can be traced to its
 * origin. Restoring finds the entry by matching the manifest's original path against the requested
 * one, moves the payload out, and then removes the entry. Both directions work relative to folder
 * handles held open during the call, and both return a plan before changing the trash when dry_run
 * is set.
 */
#include "agent/tools/fs_manage_trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "agent/tools/fs_manage_params.h"
#include "agent/tools/fs_manage_transfer.h"
#include "agent/tools/fs_text.h"
#include "agent/tools/tool_args.h"
#include "common/clock.h"
#include "common/fs.h"
#include "path_guard/fs_manage_guard.h"
#include "path_guard/tool_paths.h"
#include "run_records/workspace_backup.h"

namespace agent::tools::fs_manage {

namespace {

namespace stdfs = std::filesystem;
using agent_records::tool::tool_error;
using agent_records::tool::ToolResult;

// A fresh entry folder is tried this many times when its id is taken, so no earlier entry is reused.
constexpr int kTrashIdAttempts = 64;
// A manifest is a few hundred bytes; the cap only keeps a planted file from filling memory.
constexpr uint64_t kMaxManifestBytes = 1 << 20;

// Joins the process id and a nanosecond clock reading, so process 4242 at time 1700000000000000000
// yields "4242-1700000000000000000". Uniqueness is likely but not guaranteed: trash_create_entry
// relies on the folder creation failing with EEXIST to detect an id that is taken.
std::string trash_new_id() { return fmt::format("{}-{}", static_cast<long long>(::getpid()), oxv::clock::now_ns()); }

// The table is built on the first call and shared afterwards. It covers just the keys that are
// read back; the manifest also stores trashed_unix_ms, kind and summary, which have no member in
// TrashManifest and take no part in a restore. Because the fields are defaulted, a missing key
// does not fail decoding, so trash_parse_manifest has to check what it cannot do without.
const oxv::Record<TrashManifest>& trash_manifest_fields() {
  using M = TrashManifest;
  static const oxv::Record<M> record("TrashManifest", {}, oxv::defaulted("schema_version", &M::schema_version),
                                     oxv::defaulted("trash_id", &M::trash_id),
                                     oxv::defaulted("original_path", &M::original_path),
                                     oxv::defaulted("payload", &M::payload));
  return record;
}

// Writes the manifest through an exclusive temporary that is synced and then committed, every step
// relative to the entry folder this call made and holds open.
ToolResult<void> trash_write_manifest(const oxv::fs::BeneathDir& entry, const stdfs::path& manifest,
                                      const oxv::Json& value) {
  const std::string bytes = oxv::json::pretty(value);
  // The temporary's name is derived from the manifest path, but just its filename is used below,
  // since the file is created, renamed and removed relative to the open entry handle rather than
  // through the full path.
  OXV_TRY(auto temporary_path, allocate_temp_path(manifest, "write"));
  const std::string temporary = temporary_path.filename().native();
  auto opened = entry.open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!opened) return tool_error("创建临时文件失败：" + opened.error().cause());
  const int fd = *opened;
  // The steps that can fail after opening sit in a lambda, so an early return lands on the close
  // below instead of leaving the function with the descriptor still open.
  auto written = [&]() -> ToolResult<void> {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A write may accept fewer bytes than asked. With 300 bytes to store and a first write of
      // 200, the next round starts at offset 200 and asks for the remaining 100.
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        // An interrupted write stored nothing, so the same range is tried again with done
        // unchanged.
        if (errno == EINTR) continue;
        return tool_error("写入临时文件失败：" + os_error_text(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    // Syncing comes before the rename so that the final manifest name is not given to contents
    // that have yet to reach the disk.
    if (::fsync(fd) != 0) return tool_error("同步临时文件失败：" + os_error_text(errno));
    return {};
  }();
  ::close(fd);
  if (written) {
    // The entry folder is new and this call's own: nothing is there to replace.
    if (auto committed = entry.rename(temporary, entry, manifest.filename(), true); !committed) {
      written = tool_error(fmt::format("提交临时内容失败 {} -> {}：{}", path_guard::path_text(temporary_path), path_guard::path_text(manifest),
                                       committed.error().cause()));
    }
  }
  // Covers a failed write, a failed sync and a failed commit alike. The caller depends on it: the
  // entry folder can be discarded only when it is empty, so a leftover temporary would keep it in
  // place.
  if (!written) (void)entry.remove(temporary);
  return written;
}

// Creates the trash folder when missing and then a new entry folder of its own below the workspace held
// open: an id whose folder exists already is never reused, so a failed call can only ever clean up what
// it made itself.
struct TrashEntry {
  // The id that was finally claimed, which differs from the one the caller passed in when that one
  // was taken.
  std::string id;
  stdfs::path path;
  // The handle of the parent trash folder, kept so that an abandoned entry can be removed by name
  // from the very folder it was created in.
  oxv::fs::BeneathDir trash;
  // The handle of the new entry folder, through which the manifest is written and the payload is
  // looked for after a failed move.
  oxv::fs::BeneathDir entry;
};

// Takes the id by value because it may be replaced on a collision; callers must continue with the
// id in the returned TrashEntry. Both handles move into the result, so they stay open for as long
// as the caller keeps it.
ToolResult<TrashEntry> trash_create_entry(const path_guard::WorkspaceDoor& door, const stdfs::path& trash, std::string id) {
  OXV_TRY(auto relative, door.below(trash));
  const auto failed = [&](const stdfs::path& at, const oxv::fs::BeneathError& error) {
    return std::unexpected(
        door.refusal(at, error, "创建 trash 目录失败 " + path_guard::path_text(at) + "：" + error.cause()));
  };
  // EEXIST is the normal case from the second trashing onwards, and also covers another process
  // creating the folder first. Whether the existing name can be opened as a folder is settled by
  // open_dir just below.
  if (auto made = door.root().make_dir(relative); !made && made.error().code != EEXIST) {
    return failed(trash / id, made.error());
  }
  auto folder = door.root().open_dir(relative);
  if (!folder) return failed(trash / id, folder.error());
  for (int attempt = 0; attempt < kTrashIdAttempts; ++attempt) {
    // Creating the folder is itself the test for a free id. Looking first and creating afterwards
    // would let two calls pick the same entry.
    auto made = folder->make_dir(id);
    if (made) {
      auto entry = folder->open_dir(id);
      if (!entry) return failed(trash / id, entry.error());
      return TrashEntry{id, trash / id, std::move(*folder), std::move(*entry)};
    }
    // Only a taken id is worth another attempt. Other errors, such as missing permission or a full
    // disk, would not be cured by a new name and are reported at once.
    if (made.error().code != EEXIST) return failed(trash / id, made.error());
    id = trash_new_id();
  }
  return tool_error("创建 trash 目录失败 " + path_guard::path_text(trash / id) + "：" + os_error_text(EEXIST));
}

// The manifest of the entry `id` of the open trash folder `trash` (whose path is `trash_path`), read
// relative to it: a link, a FIFO or a device is refused instead of followed or waited on.
ToolResult<TrashManifest> trash_read_manifest(const oxv::fs::BeneathDir& trash, const stdfs::path& trash_path,
                                              const std::string& id);

// Builds the reply for both the plan and the finished move. In a dry run the id is freshly
// generated and no folder exists under it; a later real run generates its own, so a planned
// trash_id must not be used for a restore.
oxv::Json trash_result(const FsOpContext& context, const stdfs::path& source, const std::string& id,
                       bool dry_run, const OperationSummary& summary) {
  // The reported locations are composed relative to the workspace, for example
  // ".oxvantis-trash/4242-1700000000000000000/payload", and do not reveal where the workspace
  // lies.
  const std::string folder = std::string(kTrashFolder) + "/" + id;
  return fs_object({{"operation", "fs_trash"},
                       {"status", dry_run ? "planned" : "trashed"},
                       {"source", path_guard::display_path(context.workspace, source)},
                       {"trash_id", id},
                       {"trash_path", folder + "/payload"},
                       {"manifest_path", folder + "/manifest.json"},
                       {"collision", "rename"},
                       {"recoverable", true},
                       {"dry_run", dry_run},
                       {"summary", summary.to_json()}});
}

}  // namespace

namespace {

ToolResult<TrashManifest> trash_parse_manifest(const std::string& bytes) {
  auto value = oxv::json::parse(bytes);
  if (!value) return tool_error("解析 trash manifest 失败：" + value.error());
  // The version is looked up in the raw JSON, before decoding, because the record would turn a
  // missing key into 0. This way a manifest without a version, or one that is not an object, gets
  // a different message from a manifest with version 2.
  const oxv::Json* version = value->is_object() && value->contains("schema_version") ? &(*value)["schema_version"]
                                                                                     : nullptr;
  const auto number = version != nullptr ? oxv::json::as_u64(*version) : std::nullopt;
  if (!number) return tool_error("trash manifest 缺少 schema_version");
  if (*number != 1) return tool_error("trash manifest schema_version 不受支持：" + std::to_string(*number));
  TrashManifest manifest;
  if (auto decoded = trash_manifest_fields().read(oxv::record_detail::Source{*value, false}, manifest); !decoded) {
    return tool_error("解析 trash manifest 失败：" + decoded.error());
  }
  // The payload name is fixed, and the restore uses that fixed name rather than this field.
  // Requiring equality means a manifest cannot point to a different file, and a missing field,
  // which decodes as empty text, is refused as well.
  if (manifest.payload != "payload") return tool_error("trash manifest payload 字段异常：" + manifest.payload);
  return manifest;
}

ToolResult<TrashManifest> trash_read_manifest(const oxv::fs::BeneathDir& trash, const stdfs::path& trash_path,
                                              const std::string& id) {
  const stdfs::path path = trash_path / id / "manifest.json";
  // Anyone may put anything in the trash folder: neither the entry folder nor the manifest is followed
  // when it is a link, and a large file is refused before it is read.
  auto bytes = trash.read_file(stdfs::path(id) / "manifest.json", kMaxManifestBytes);
  if (!bytes) {
    const auto& error = bytes.error();
    // Two error codes get a more telling text: ELOOP, which arises when a link stands in the way,
    // and EFBIG, which arises when the manifest exceeds the size cap. Other codes keep the cause
    // they came with.
    std::string cause = error.cause();
    if (error.code == ELOOP) {
      cause = "symbolic link refused";
    } else if (error.code == EFBIG) {
      cause = fmt::format("larger than {} bytes", kMaxManifestBytes);
    }
    return tool_error("读取 trash manifest 失败 " + path_guard::path_text(path) + "：" + cause);
  }
  return trash_parse_manifest(*bytes);
}

}  // namespace

// Splits the entry folder into its parent and its own name, opens the parent, and reads downwards
// from there. The entry folder is thus subject to the same link check as the manifest inside it.
ToolResult<TrashManifest> read_trash_manifest(const stdfs::path& entry_folder) {
  auto trash = oxv::fs::BeneathDir::open(entry_folder.parent_path());
  if (!trash) {
    return tool_error("读取 trash manifest 失败 " + path_guard::path_text(entry_folder / "manifest.json") + "：" + trash.error());
  }
  return trash_read_manifest(*trash, entry_folder.parent_path(), entry_folder.filename().native());
}

ToolResult<oxv::Json> run_fs_trash(const oxv::Json& args, const FsOpContext& context) {
  OXV_TRY(const auto params, decode_tool_args<TrashParams>(args));
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(const auto source, path_guard::guard_workspace_path(context.workspace, params.path, false));
  OXV_TRY(const auto trash, path_guard::guard_workspace_path(context.workspace, kTrashFolder, false));
  // Without this check an entry could be trashed into another entry, and its manifest would then
  // record a path inside the trash as the original location.
  if (path_guard::path_is_under(source, trash)) return tool_error("路径已位于工作区 trash 中；恢复或永久删除时请使用对应工具");
  // The scan enforces the entry and byte limits before anything changes, and its plan is used
  // again later: for the manifest's kind and summary, for the copy fallback, and for the reply.
  OXV_TRY(const auto plan, scan_source(source, context.cancel, params.max_entries, params.max_bytes));
  OXV_TRY_VOID(refuse_reserved_in_plan(plan, true));

  std::string id = trash_new_id();
  // Planning ends here, after validation and the scan but before the trash folder is created, so a
  // dry run reports the same refusals up to this point and leaves the workspace as it was.
  if (params.dry_run) return trash_result(context, source, id, true, plan.summary);

  OXV_TRY_VOID(check_cancelled(context.cancel));
  // The scan may have taken a while, so both paths are checked again right before the first change
  // instead of relying on the result from the start of the call.
  OXV_TRY_VOID(path_guard::check_resolved_path(context.workspace, source));
  OXV_TRY_VOID(path_guard::check_resolved_path(context.workspace, trash));
  OXV_TRY(auto door, path_guard::WorkspaceDoor::open(context.workspace));
  OXV_TRY(auto created, trash_create_entry(door, trash, std::move(id)));
  // The local id was moved from, and the claimed id may be a different one. The manifest, the
  // cleanup and the reply must all use this value.
  id = created.id;
  const stdfs::path entry = created.path;
  const stdfs::path payload = entry / "payload";
  const stdfs::path manifest = entry / "manifest.json";

  // original_path is stored in the same display form that run_fs_untrash computes for its request.
  // The two are compared as plain text, so changing the form on one side would make existing
  // entries impossible to find.
  const oxv::Json manifest_value =
      fs_object({{"schema_version", 1},
                    {"trash_id", id},
                    {"original_path", path_guard::display_path(context.workspace, source)},
                    {"payload", "payload"},
                    {"trashed_unix_ms", oxv::clock::now_ms()},
                    {"kind", plan.source_is_dir ? "directory" : "file"},
                    {"summary", plan.summary.to_json()}});
  // Only while still empty: the folder is this call's own.
  const auto discard_entry = [&] { (void)created.trash.remove(id); };
  // The manifest goes in before the payload. In the reverse order, a failure in between would
  // leave an item in the trash with no record of where it belongs.
  if (auto written = trash_write_manifest(created.entry, manifest, manifest_value); !written) {
    discard_entry();
    return std::unexpected(written.error());
  }

  // Cancellation is checked once more inside the lambda, so that a cancelled call passes through
  // the cleanup below instead of returning with a manifest that has no payload.
  auto moved = [&]() -> ToolResult<CollisionOutcome> {
    OXV_TRY_VOID(check_cancelled(context.cancel));
    // The entry folder is this call's own: anything at its payload name is refused, never replaced.
    return rename_below(door, source, payload, CollisionPolicy::error, context.ops,
                        [&] { return relocate(source, payload, plan, context, CollisionPolicy::error); });
  }();
  if (!moved) {
    // A payload that reached the entry may be the only complete copy of the item (the copy fallback
    // committed it, then removing the original failed): then the entry stays, manifest and all.
    auto there = created.entry.exists("payload");
    // Cleanup needs a definite answer that the payload is absent. If the lookup itself fails, the
    // entry is kept, because deleting the manifest of an item that did arrive would make it
    // unfindable.
    if (there && !*there) {
      (void)created.entry.remove("manifest.json");
      // The manifest must be gone first, as the folder can be removed only when empty.
      discard_entry();
    }
    return std::unexpected(moved.error());
  }
  return trash_result(context, source, id, false, plan.summary);
}

ToolResult<oxv::Json> run_fs_untrash(const oxv::Json& args, const FsOpContext& context) {
  OXV_TRY(const auto params, decode_tool_args<UntrashParams>(args));
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(const auto original, path_guard::guard_workspace_path(context.workspace, params.path, false));
  OXV_TRY_VOID(path_guard::refuse_reserved_sidecar(original));
  OXV_TRY(const auto trash, path_guard::guard_workspace_path(context.workspace, kTrashFolder, false));
  if (path_guard::path_is_under(original, trash)) return tool_error("目标位于 trash 中；要恢复的应是回收前的原路径");
  // The text that a manifest's original_path has to equal, in the same form run_fs_trash wrote it.
  const std::string wanted = path_guard::display_path(context.workspace, original);

  // The trash folder is held open: every manifest that decides what is restored is read relative to it.
  OXV_TRY(auto door, path_guard::WorkspaceDoor::open(context.workspace));
  const auto open_trash = [&]() -> ToolResult<oxv::fs::BeneathDir> {
    OXV_TRY(auto relative, door.below(trash));
    auto dir = door.root().open_dir(relative);
    if (!dir) {
      return std::unexpected(
          door.refusal(trash, dir.error(), "读取 trash 目录失败 " + path_guard::path_text(trash) + "：" + dir.error().cause()));
    }
    return std::move(*dir);
  };
  stdfs::path entry;
  std::string reported_id;
  if (!params.trash_id) {
    OXV_TRY(auto trash_dir, open_trash());
    // closedir closes the descriptor that the stream was opened on. Listing through a duplicate
    // leaves trash_dir usable for the stat and manifest reads inside the loop and for the second
    // read after it.
    const int listing = ::fcntl(trash_dir.fd(), F_DUPFD_CLOEXEC, 0);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
      // When fdopendir fails it does not take over the descriptor, so the duplicate has to be
      // closed here.
      if (listing >= 0) ::close(listing);
      return tool_error("读取 trash 目录失败 " + path_guard::path_text(trash) + "：" + os_error_text(errno));
    }
    std::vector<std::string> candidates;
    while (const dirent* item = ::readdir(dir)) {
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      auto st = trash_dir.stat(name);
      // Stray files in the trash folder are passed over, and so is a folder whose manifest cannot
      // be read or parsed: one damaged entry does not block restoring the others.
      if (!st || !S_ISDIR(st->st_mode)) continue;
      auto manifest = trash_read_manifest(trash_dir, trash, name);
      if (manifest && manifest->original_path == wanted) candidates.push_back(name);
    }
    ::closedir(dir);
    if (candidates.empty()) return tool_error("在 trash 中未找到原路径 " + wanted + " 的回收记录");
    // The same path can be trashed repeatedly, for instance when a file is trashed, created anew
    // and trashed again. Picking one of the two would be a guess, so the caller has to name the
    // entry.
    if (candidates.size() > 1) return tool_error("原路径 " + wanted + " 有多条回收记录，请用 trash_id 指定");
    entry = trash / candidates.front();
    OXV_TRY(const auto manifest, trash_read_manifest(trash_dir, trash, candidates.front()));
    // In this branch the reply carries the id written in the manifest, while the entry itself is
    // located by its folder name.
    reported_id = manifest.trash_id;
  } else {
    const std::string& id = *params.trash_id;
    // The id becomes a single path component below the trash folder, so separators and the dot
    // names are refused: "../notes" fails on the slash and ".." by comparison. The explicit length
    // 3 is needed to include the NUL character, which would otherwise end the literal.
    if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
      return tool_error("trash_id 无效");
    }
    entry = trash / id;
    OXV_TRY(auto relative, door.below(trash));
    auto trash_dir = door.root().open_dir(relative);
    if (!trash_dir) {
      return std::unexpected(door.refusal(
          trash, trash_dir.error(),
          "读取 trash manifest 失败 " + path_guard::path_text(entry / "manifest.json") + "：" + trash_dir.error().cause()));
    }
    OXV_TRY(const auto manifest, trash_read_manifest(*trash_dir, trash, id));
    // An id alone is not enough: the path in the request must match too, so a mistyped id cannot
    // bring back some other item under the requested name.
    if (manifest.original_path != wanted) {
      return tool_error("trash_id " + id + " 的原始路径是 " + manifest.original_path + "，与请求的 " + wanted + " 不一致");
    }
    reported_id = id;
  }

  const stdfs::path payload = entry / "payload";
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(const auto plan, scan_source(payload, context.cancel, params.max_entries, params.max_bytes));
  // Applies the collision policy to the original location as it is now. The policy can end in a
  // skip or in a target other than the original path, which is why target and wanted are kept
  // apart from here on.
  OXV_TRY(const auto outcome, recheck_target(original, params.collision));
  const std::string word(collision_word(params.collision));
  // Used both when the skip is already known at planning time and when it is decided during the
  // move. In either case the function returns before the entry is removed, so the item stays in
  // the trash.
  const auto skipped = [&] {
    return fs_object({{"operation", "fs_untrash"},
                         {"status", "skipped"},
                         {"path", wanted},
                         {"restored_path", wanted},
                         {"trash_id", reported_id},
                         {"collision", word},
                         {"dry_run", params.dry_run},
                         {"summary", plan.summary.to_json()}});
  };
  if (outcome.skip()) return skipped();
  const stdfs::path target = *outcome.target;
  // Starts as the planned target and is overwritten with the actual one after the move. The result
  // lambda captures it by reference, so the reply shows whichever value is current when it is
  // called.
  stdfs::path restored = target;
  const auto result = [&](bool dry_run) {
    return fs_object({{"operation", "fs_untrash"},
                         {"status", dry_run ? "planned" : "restored"},
                         {"path", wanted},
                         {"restored_path", path_guard::display_path(context.workspace, restored)},
                         {"trash_id", reported_id},
                         {"collision", word},
                         {"dry_run", dry_run},
                         {"summary", plan.summary.to_json()}});
  };
  if (params.dry_run) return result(true);

  OXV_TRY_VOID(check_cancelled(context.cancel));
  // Payload and target are both checked again, since scanning a large payload leaves time for
  // either path to change.
  OXV_TRY_VOID(path_guard::check_resolved_path(context.workspace, payload));
  OXV_TRY_VOID(path_guard::check_resolved_path(context.workspace, target));
  OXV_TRY_VOID(check_cancelled(context.cancel));
  OXV_TRY(const auto placed, rename_below(door, payload, target, params.collision, context.ops, [&] {
    return relocate(payload, target, plan, context, params.collision);
  }));
  if (placed.skip()) return skipped();
  // The move settles the collision itself, so the final place is taken from its outcome and not
  // from the earlier plan.
  restored = *placed.target;
  // The entry goes last. Until the payload has arrived, its manifest is what a repeated fs_untrash
  // needs to find the item.
  OXV_TRY_VOID(remove_below(door, entry));
  return result(false);
}

// ---- the tools -------------------------------------------------------------------------------------

std::string FsTrashTool::description() const {
  return "默认删除工具：把工作区项移入可恢复的 .oxvantis-trash，并写入原路径 manifest；支持 dry_run。";
}

// Just path is required. The limits can be left out, and so can dry_run.
oxv::Json FsTrashTool::params_schema() const {
  return fs_object({{"type", "object"},
                       {"additionalProperties", false},
                       {"properties", fs_object({{"path", path_property_schema()},
                                                    {"dry_run", dry_run_property_schema()},
                                                    {"max_entries", max_entries_property_schema()},
                                                    {"max_bytes", max_bytes_property_schema()}})},
                       {"required", oxv::Json::array({"path"})}});
}

// additionalProperties is false, so a key added to trash_result must be listed here as well.
oxv::Json FsTrashTool::output_schema() const {
  const oxv::Json text = {{"type", "string"}};
  return fs_object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties", fs_object({{"operation", string_const_schema("fs_trash")},
                                    {"status", string_enum_schema({"planned", "trashed"})},
                                    {"source", text},
                                    {"trash_id", text},
                                    {"trash_path", text},
                                    {"manifest_path", text},
                                    {"collision", fs_object({{"type", "string"}, {"const", "rename"}})},
                                    {"recoverable", fs_object({{"type", "boolean"}, {"const", true}})},
                                    {"dry_run", {{"type", "boolean"}}},
                                    {"summary", summary_schema()}})},
       {"required", oxv::Json::array({"operation", "status", "source", "trash_id", "trash_path", "manifest_path",
                                      "recoverable", "dry_run", "summary"})}});
}

// The backup record is made before the move, while the item is still at its original place. Its
// result is discarded, so a failure there does not stop the trashing.
ToolResult<agent_records::tool::ToolOutput> FsTrashTool::execute(oxv::Json args, const tool::ToolContext& tool_context) const {
  (void)run_records::workspace_backup::record_pre_fs_manage(journal_session_id(tool_context), tool_context.identity.run_id,
                                               tool_context.workspace, "fs_trash", args);
  OXV_TRY(auto result, run_fs_trash(args, FsOpContext::from_tool_context(tool_context)));
  return finish_with_change(tool_context, "fs_trash", std::move(result));
}

std::string FsUntrashTool::description() const {
  return "从工作区 .oxvantis-trash 恢复之前被 fs_trash 移走的条目到原路径；支持 dry_run。";
}

// Leaving out trash_id selects the lookup by original path, which succeeds when exactly one entry
// matches.
oxv::Json FsUntrashTool::params_schema() const {
  return fs_object({{"type", "object"},
                       {"additionalProperties", false},
                       {"properties", fs_object({{"path", path_property_schema()},
                                                    {"trash_id", path_property_schema()},
                                                    {"collision", collision_property_schema()},
                                                    {"dry_run", dry_run_property_schema()},
                                                    {"max_entries", max_entries_property_schema()},
                                                    {"max_bytes", max_bytes_property_schema()}})},
                       {"required", oxv::Json::array({"path"})}});
}

// "skipped" exists here but not for fs_trash, because a collision policy can leave the item in the
// trash. The property list must follow both reply builders in run_fs_untrash.
oxv::Json FsUntrashTool::output_schema() const {
  const oxv::Json text = {{"type", "string"}};
  return fs_object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties", fs_object({{"operation", string_const_schema("fs_untrash")},
                                    {"status", string_enum_schema({"planned", "restored", "skipped"})},
                                    {"path", text},
                                    {"restored_path", text},
                                    {"trash_id", text},
                                    {"collision", collision_schema()},
                                    {"dry_run", {{"type", "boolean"}}},
                                    {"summary", summary_schema()}})},
       {"required", oxv::Json::array({"operation", "status", "path", "restored_path", "trash_id", "collision",
                                      "dry_run", "summary"})}});
}

ToolResult<agent_records::tool::ToolOutput> FsUntrashTool::execute(oxv::Json args, const tool::ToolContext& tool_context) const {
  // An error returns from this line, so finish_with_change is reached with successful results,
  // which include dry runs and skips.
  OXV_TRY(auto result, run_fs_untrash(args, FsOpContext::from_tool_context(tool_context)));
  return finish_with_change(tool_context, "fs_untrash", std::move(result));
}

}  // namespace agent::tools::fs_manage
