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
using tool::tool_error;
using tool::ToolResult;

// A fresh entry folder is tried this many times when its id is taken, so no earlier entry is reused.
constexpr int kTrashIdAttempts = 64;
// A manifest is a few hundred bytes; the cap only keeps a planted file from filling memory.
constexpr uint64_t kMaxManifestBytes = 1 << 20;

std::string trash_new_id() { return fmt::format("{}-{}", static_cast<long long>(::getpid()), oxv::clock::now_ns()); }

bool trash_lexists(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool trash_lexists_link(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

const oxv::Record<TrashManifest>& trash_manifest_fields() {
  using M = TrashManifest;
  static const oxv::Record<M> record("TrashManifest", {}, oxv::defaulted("schema_version", &M::schema_version),
                                     oxv::defaulted("trash_id", &M::trash_id),
                                     oxv::defaulted("original_path", &M::original_path),
                                     oxv::defaulted("payload", &M::payload));
  return record;
}

// Writes the manifest through an exclusive temporary that is synced and then committed.
ToolResult<void> trash_write_manifest(const stdfs::path& manifest, const oxv::Json& value) {
  const std::string bytes = oxv::json::pretty(value);
  OXV_TRY(auto temporary, allocate_temp_path(manifest, "write"));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return tool_error("创建临时文件失败：" + os_error_text(errno));
  auto written = [&]() -> ToolResult<void> {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return tool_error("写入临时文件失败：" + os_error_text(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return tool_error("同步临时文件失败：" + os_error_text(errno));
    return {};
  }();
  ::close(fd);
  if (written) written = commit_replace(temporary, manifest);
  if (!written) {
    if (auto exists = path_exists(temporary); exists && *exists) (void)remove_path_no_follow(temporary);
  }
  return written;
}

// Creates the trash folder when missing and then a new entry folder of its own: an id whose folder
// exists already is never reused, so a failed call can only ever clean up what it made itself.
ToolResult<std::pair<std::string, stdfs::path>> trash_create_entry(const stdfs::path& trash, std::string id) {
  if (::mkdir(trash.c_str(), 0777) != 0 && errno != EEXIST) {
    return tool_error("创建 trash 目录失败 " + path_text(trash / id) + "：" + os_error_text(errno));
  }
  for (int attempt = 0; attempt < kTrashIdAttempts; ++attempt) {
    const stdfs::path entry = trash / id;
    if (::mkdir(entry.c_str(), 0777) == 0) return std::make_pair(std::move(id), entry);
    if (errno != EEXIST) return tool_error("创建 trash 目录失败 " + path_text(entry) + "：" + os_error_text(errno));
    id = trash_new_id();
  }
  return tool_error("创建 trash 目录失败 " + path_text(trash / id) + "：" + os_error_text(EEXIST));
}

oxv::Json trash_result(const FsOpContext& context, const stdfs::path& source, const std::string& id,
                       bool dry_run, const OperationSummary& summary) {
  const std::string folder = std::string(kTrashFolder) + "/" + id;
  return fs_object({{"operation", "fs_trash"},
                       {"status", dry_run ? "planned" : "trashed"},
                       {"source", display_path(context.workspace, source)},
                       {"trash_id", id},
                       {"trash_path", folder + "/payload"},
                       {"manifest_path", folder + "/manifest.json"},
                       {"collision", "rename"},
                       {"recoverable", true},
                       {"dry_run", dry_run},
                       {"summary", summary.to_json()}});
}

}  // namespace

ToolResult<TrashManifest> read_trash_manifest(const stdfs::path& entry_folder) {
  const stdfs::path path = entry_folder / "manifest.json";
  const auto failed = [&path](const std::string& cause) {
    return tool_error("读取 trash manifest 失败 " + path_text(path) + "：" + cause);
  };
  // Anyone may put anything in the trash folder: neither the entry folder nor the manifest is followed
  // when it is a link, a FIFO or a device is refused instead of waited on, and a large file is refused
  // before it is read.
  const auto link_or = [](const stdfs::path& at, std::string cause) {
    return trash_lexists_link(at) ? std::string("symbolic link refused") : std::move(cause);
  };
  const int folder = ::open(entry_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (folder < 0) return failed(link_or(entry_folder, os_error_text(errno)));
  auto opened = oxv::fs::open_regular_file_below(folder, "manifest.json");
  ::close(folder);
  if (!opened) return failed(link_or(path, opened.error().cause));
  auto bytes = oxv::fs::read_open_file(*opened, kMaxManifestBytes);
  ::close(*opened);
  if (!bytes) {
    if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large) {
      return failed(fmt::format("larger than {} bytes", kMaxManifestBytes));
    }
    return failed(bytes.error().cause);
  }
  auto value = oxv::json::parse(*bytes);
  if (!value) return tool_error("解析 trash manifest 失败：" + value.error());
  const oxv::Json* version = value->is_object() && value->contains("schema_version") ? &(*value)["schema_version"]
                                                                                     : nullptr;
  const auto number = version != nullptr ? oxv::json::as_u64(*version) : std::nullopt;
  if (!number) return tool_error("trash manifest 缺少 schema_version");
  if (*number != 1) return tool_error("trash manifest schema_version 不受支持：" + std::to_string(*number));
  TrashManifest manifest;
  if (auto decoded = trash_manifest_fields().read(oxv::record_detail::Source{*value, false}, manifest); !decoded) {
    return tool_error("解析 trash manifest 失败：" + decoded.error());
  }
  if (manifest.payload != "payload") return tool_error("trash manifest payload 字段异常：" + manifest.payload);
  return manifest;
}

ToolResult<oxv::Json> run_fs_trash(const oxv::Json& args, const FsOpContext& context) {
  OXV_TRY(const auto params, decode_tool_args<TrashParams>(args));
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(const auto source, guard_workspace_path(context.workspace, params.path, false));
  OXV_TRY(const auto trash, guard_workspace_path(context.workspace, kTrashFolder, false));
  if (path_is_under(source, trash)) return tool_error("路径已位于工作区 trash 中；恢复或永久删除时请使用对应工具");
  OXV_TRY(const auto plan, scan_source(source, context.cancel, params.max_entries, params.max_bytes));
  OXV_TRY_VOID(refuse_reserved_in_plan(plan, true));

  std::string id = trash_new_id();
  if (params.dry_run) return trash_result(context, source, id, true, plan.summary);

  OXV_TRY_VOID(check_cancelled(context.cancel));
  OXV_TRY_VOID(check_resolved_path(context.workspace, source));
  OXV_TRY_VOID(check_resolved_path(context.workspace, trash));
  OXV_TRY(auto created, trash_create_entry(trash, std::move(id)));
  id = std::move(created.first);
  const stdfs::path entry = std::move(created.second);
  const stdfs::path payload = entry / "payload";
  const stdfs::path manifest = entry / "manifest.json";

  const oxv::Json manifest_value =
      fs_object({{"schema_version", 1},
                    {"trash_id", id},
                    {"original_path", display_path(context.workspace, source)},
                    {"payload", "payload"},
                    {"trashed_unix_ms", oxv::clock::now_ms()},
                    {"kind", plan.source_is_dir ? "directory" : "file"},
                    {"summary", plan.summary.to_json()}});
  if (auto written = trash_write_manifest(manifest, manifest_value); !written) {
    ::rmdir(entry.c_str());  // only while still empty: the folder is this call's own
    return std::unexpected(written.error());
  }

  auto moved = [&]() -> ToolResult<CollisionOutcome> {
    OXV_TRY_VOID(check_cancelled(context.cancel));
    // The entry folder is this call's own: anything at its payload name is refused, never replaced.
    return relocate(source, payload, plan, context, CollisionPolicy::error);
  }();
  if (!moved) {
    // A payload that reached the entry may be the only complete copy of the item (the copy fallback
    // committed it, then removing the original failed): then the entry stays, manifest and all.
    if (!trash_lexists(payload)) {
      ::unlink(manifest.c_str());
      ::rmdir(entry.c_str());
    }
    return std::unexpected(moved.error());
  }
  return trash_result(context, source, id, false, plan.summary);
}

ToolResult<oxv::Json> run_fs_untrash(const oxv::Json& args, const FsOpContext& context) {
  OXV_TRY(const auto params, decode_tool_args<UntrashParams>(args));
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(const auto original, guard_workspace_path(context.workspace, params.path, false));
  OXV_TRY_VOID(tool::refuse_reserved_sidecar(original));
  OXV_TRY(const auto trash, guard_workspace_path(context.workspace, kTrashFolder, false));
  if (path_is_under(original, trash)) return tool_error("目标位于 trash 中；要恢复的应是回收前的原路径");
  const std::string wanted = display_path(context.workspace, original);

  stdfs::path entry;
  std::string reported_id;
  if (!params.trash_id) {
    DIR* dir = ::opendir(trash.c_str());
    if (dir == nullptr) return tool_error("读取 trash 目录失败 " + path_text(trash) + "：" + os_error_text(errno));
    std::vector<stdfs::path> candidates;
    while (const dirent* item = ::readdir(dir)) {
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      const stdfs::path folder = trash / name;
      struct stat st {};
      if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      auto manifest = read_trash_manifest(folder);
      if (manifest && manifest->original_path == wanted) candidates.push_back(folder);
    }
    ::closedir(dir);
    if (candidates.empty()) return tool_error("在 trash 中未找到原路径 " + wanted + " 的回收记录");
    if (candidates.size() > 1) return tool_error("原路径 " + wanted + " 有多条回收记录，请用 trash_id 指定");
    entry = candidates.front();
    OXV_TRY(const auto manifest, read_trash_manifest(entry));
    reported_id = manifest.trash_id;
  } else {
    const std::string& id = *params.trash_id;
    if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
      return tool_error("trash_id 无效");
    }
    entry = trash / id;
    OXV_TRY(const auto manifest, read_trash_manifest(entry));
    if (manifest.original_path != wanted) {
      return tool_error("trash_id " + id + " 的原始路径是 " + manifest.original_path + "，与请求的 " + wanted + " 不一致");
    }
    reported_id = id;
  }

  const stdfs::path payload = entry / "payload";
  OXV_TRY_VOID(check_limits(params.max_entries, params.max_bytes));
  OXV_TRY(const auto plan, scan_source(payload, context.cancel, params.max_entries, params.max_bytes));
  OXV_TRY(const auto outcome, recheck_target(original, params.collision));
  const std::string word(collision_word(params.collision));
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
  stdfs::path restored = target;
  const auto result = [&](bool dry_run) {
    return fs_object({{"operation", "fs_untrash"},
                         {"status", dry_run ? "planned" : "restored"},
                         {"path", wanted},
                         {"restored_path", display_path(context.workspace, restored)},
                         {"trash_id", reported_id},
                         {"collision", word},
                         {"dry_run", dry_run},
                         {"summary", plan.summary.to_json()}});
  };
  if (params.dry_run) return result(true);

  OXV_TRY_VOID(check_cancelled(context.cancel));
  OXV_TRY_VOID(check_resolved_path(context.workspace, payload));
  OXV_TRY_VOID(check_resolved_path(context.workspace, target));
  OXV_TRY_VOID(check_cancelled(context.cancel));
  OXV_TRY(const auto placed, relocate(payload, target, plan, context, params.collision));
  if (placed.skip()) return skipped();
  restored = *placed.target;
  OXV_TRY_VOID(remove_path_no_follow(entry));
  return result(false);
}

// ---- the tools -------------------------------------------------------------------------------------

std::string FsTrashTool::description() const {
  return "默认删除工具：把工作区项移入可恢复的 .oxvantis-trash，并写入原路径 manifest；支持 dry_run。";
}

oxv::Json FsTrashTool::params_schema() const {
  return fs_object({{"type", "object"},
                       {"additionalProperties", false},
                       {"properties", fs_object({{"path", path_property_schema()},
                                                    {"dry_run", dry_run_property_schema()},
                                                    {"max_entries", max_entries_property_schema()},
                                                    {"max_bytes", max_bytes_property_schema()}})},
                       {"required", oxv::Json::array({"path"})}});
}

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

ToolResult<tool::ToolOutput> FsTrashTool::execute(oxv::Json args, const tool::ToolContext& tool_context) const {
  (void)workspace_backup::record_pre_fs_manage(journal_session_id(tool_context), tool_context.identity.run_id,
                                               tool_context.workspace, "fs_trash", args);
  OXV_TRY(auto result, run_fs_trash(args, FsOpContext::from_tool_context(tool_context)));
  return finish_with_change(tool_context, "fs_trash", std::move(result));
}

std::string FsUntrashTool::description() const {
  return "从工作区 .oxvantis-trash 恢复之前被 fs_trash 移走的条目到原路径；支持 dry_run。";
}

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

ToolResult<tool::ToolOutput> FsUntrashTool::execute(oxv::Json args, const tool::ToolContext& tool_context) const {
  OXV_TRY(auto result, run_fs_untrash(args, FsOpContext::from_tool_context(tool_context)));
  return finish_with_change(tool_context, "fs_untrash", std::move(result));
}

}  // namespace agent::tools::fs_manage
