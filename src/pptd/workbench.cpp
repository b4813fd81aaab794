#include "pptd/workbench.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include "common/text.h"
#include "converter_bridge/format_converter.h"
#include "path_guard/tool_paths.h"

namespace pptd {

namespace fs = std::filesystem;

const oxv::Record<PptdChange>& record_fields(oxv::Of<PptdChange>) {
  using C = PptdChange;
  static const oxv::Record<C> record("PptdChange", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("path", &C::path), oxv::optional("operate", &C::operate),
                                     oxv::optional("content", &C::content));
  return record;
}

oxv::Mutex<>& deck_lock() {
  static oxv::Mutex<> lock("PPTD 项目");
  return lock;
}

namespace {

constexpr std::string_view kPptdLockUnusable = "PPTD 项目锁不可用";
constexpr uint64_t kMaxBatchBytes = 134217728;

std::string pptd_os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

oxv::Result<fs::path> pptd_change_target(const fs::path& base, std::string_view path) {
  auto resolved = agent::tool::resolve_in_workspace(base, path);
  if (!resolved) return oxv::fail(resolved.error().message);
  if (auto reserved = agent::tool::refuse_reserved_sidecar(*resolved); !reserved) return oxv::fail(reserved.error().message);
  return *resolved;
}

bool pptd_safe_change_path(const std::string& path) {
  return is_safe_relative_path(path) && !oxv::text::trim(path).empty();
}

std::string pptd_operate_of(const PptdChange& change) { return change.operate.value_or("write"); }

// One file written through a sibling temporary file, flushed and renamed over the target.
std::optional<std::string> pptd_write_one(const fs::path& target, const std::string& content) {
  const fs::path dir = target.parent_path();
  if (dir.empty()) return path_text(target) + " 没有父目录";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "创建目录失败：" + ec.message();
  const std::string file_name = target.filename().empty() ? "pptd" : target.filename().native();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const fs::path tmp = dir / ("." + file_name + "." + std::to_string(::getpid()) + "." + std::to_string(nanos) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "创建临时文件失败：" + pptd_os_error(errno);
  std::optional<std::string> failure;
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = "写入临时文件失败：" + pptd_os_error(errno);
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (!failure && ::fsync(fd) != 0) failure = "同步临时文件失败：" + pptd_os_error(errno);
  ::close(fd);
  if (!failure) {
    if (auto replaced = format_converter::replace_file(tmp, target); !replaced) failure = replaced.error();
  }
  if (failure) ::unlink(tmp.c_str());
  return failure;
}

}  // namespace

oxv::Result<PptdDeck> read_slides_deck(const fs::path& entry) {
  auto guard = deck_lock().lock();
  if (!guard) return oxv::fail(std::string(kPptdLockUnusable));
  return load_deck(entry);
}

oxv::Result<oxv::Json> apply_changes(const fs::path& base, const std::vector<PptdChange>& changes) {
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return oxv::fail("PPTD basePath 必须是已存在的项目目录");
  if (changes.size() > kMaxChanges) return oxv::fail("PPTD 一次最多保存 2000 个文件变更");
  std::vector<fs::path> targets;
  uint64_t total = 0;
  for (const auto& change : changes) {
    if (!pptd_safe_change_path(change.path)) return oxv::fail("变更路径必须是项目目录内的相对路径：" + change.path);
    OXV_TRY(fs::path target, pptd_change_target(base, change.path));
    const std::string operate = pptd_operate_of(change);
    if (operate != "write" && operate != "delete") return oxv::fail("不支持的 PPTD 变更操作：" + operate);
    const uint64_t size = change.content ? change.content->size() : 0;
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    if (total > kMaxBatchBytes) return oxv::fail("PPTD 单批保存原文总量超过 128 MB 限制");
    if (operate == "write" && size > kMaxTextBytes) return oxv::fail("文件超过 20 MB 限制：" + change.path);
    targets.push_back(std::move(target));
  }
  uint64_t written = 0;
  oxv::Json failures = oxv::Json::array();
  static const std::string kEmpty;
  for (size_t i = 0; i < changes.size(); ++i) {
    const fs::path& target = targets[i];
    std::optional<std::string> failure;
    if (pptd_operate_of(changes[i]) == "delete") {
      if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        failure = "删除 " + path_text(target) + " 失败：" + pptd_os_error(errno);
      }
    } else {
      failure = pptd_write_one(target, changes[i].content ? *changes[i].content : kEmpty);
    }
    if (failure) {
      oxv::Json entry = oxv::Json::object();
      entry["path"] = path_text(target);
      entry["reason"] = *failure;
      failures.push_back(std::move(entry));
    } else {
      ++written;
    }
  }
  const uint64_t failed = failures.size();
  oxv::Json result = oxv::Json::object();
  if (!changes.empty() && written == 0) {
    result["ok"] = false;
    result["saveState"] = "failed";
    result["written"] = 0;
    result["failed"] = failed;
    result["failures"] = std::move(failures);
    result["skipped"] = changes.size() - failed;
    result["reason"] = "write-error";
    return result;
  }
  result["ok"] = failed == 0;
  result["saveState"] = failed == 0 ? "saved" : "partial";
  result["written"] = written;
  result["failed"] = failed;
  result["failures"] = std::move(failures);
  result["skipped"] = 0;
  return result;
}

oxv::Result<oxv::Json> save_slides_deck(const fs::path& base, const std::vector<PptdChange>& changes) {
  auto guard = deck_lock().lock();
  if (!guard) return oxv::fail(std::string(kPptdLockUnusable));
  return apply_changes(base, changes);
}

oxv::Result<oxv::Json> save_slides_deck_if_current(const fs::path& base_dir, const fs::path& entry,
                                                   const std::string& expected_revision,
                                                   const std::vector<PptdChange>& changes) {
  auto guard = deck_lock().lock();
  if (!guard) return oxv::fail(std::string(kPptdLockUnusable));
  std::error_code ec;
  const fs::path base = fs::canonical(base_dir, ec);
  if (ec) return oxv::fail(ec.message());
  OXV_TRY(const fs::path main, resolve_main_file(entry));
  if (main.parent_path() != base) return oxv::fail("保存入口不属于当前 PPTD 项目");
  OXV_TRY(const PptdDeck current, load_deck(main));
  if (expected_revision.empty() || expected_revision != current.revision) {
    oxv::Json conflict = oxv::Json::object();
    conflict["ok"] = false;
    conflict["saveState"] = "conflict";
    conflict["reason"] = "revision-conflict";
    conflict["written"] = 0;
    conflict["failed"] = 0;
    conflict["skipped"] = changes.size();
    conflict["revision"] = current.revision;
    return conflict;
  }
  std::set<fs::path> listed;
  for (const auto& page : current.pages) {
    OXV_TRY(fs::path file, resolve_project_path(base, page.path));
    listed.insert(std::move(file));
  }
  std::set<fs::path> allowed = listed;
  allowed.insert(main);
  std::set<fs::path> referenced = listed;
  std::set<fs::path> seen;
  for (const auto& change : changes) {
    if (!pptd_safe_change_path(change.path)) return oxv::fail("变更路径必须是项目内相对路径");
    OXV_TRY(const fs::path target, pptd_change_target(base, change.path));
    if (!seen.insert(target).second) return oxv::fail("同批保存不能重复修改同一文件");
    if (target != main) continue;
    if (pptd_operate_of(change) == "delete") return oxv::fail("版本保存不能删除 PPTD 主入口");
    IssueList issues;
    const std::string content = change.content.value_or("");
    auto loaded = yaml::load_safe(content, kDefaultMainName, issues);
    if (!loaded) return oxv::fail("新主文件无法解析");
    const Manifest manifest = read_manifest(loaded->root, kDefaultMainName, loaded->lines, issues);
    if (!issues.empty() || manifest.entries.size() > kMaxPages) return oxv::fail("新主文件页面清单无效");
    referenced.clear();
    for (const auto& page_path : manifest.entries) {
      if (!is_usable_page_path(page_path)) return oxv::fail("新页面必须是项目内相对 .page 路径");
      OXV_TRY(fs::path p, pptd_change_target(base, page_path));
      if (!referenced.insert(p).second) return oxv::fail("新页面清单包含重复文件");
      allowed.insert(std::move(p));
    }
  }
  for (const auto& change : changes) {
    OXV_TRY(const fs::path target, pptd_change_target(base, change.path));
    const bool exists_unlisted = target != main && fs::exists(fs::symlink_status(target, ec)) && !listed.contains(target);
    if (!allowed.contains(target) || exists_unlisted) {
      return oxv::fail("版本保存只允许修改当前主文件、已列页面及新清单中的新增页面：" + change.path);
    }
    if (pptd_operate_of(change) == "delete" && referenced.contains(target)) return oxv::fail("不能删除新清单仍引用的页面");
  }
  OXV_TRY(oxv::Json result, apply_changes(base, changes));
  auto reloaded = load_deck(main);
  if (reloaded) {
    result["revision"] = reloaded->revision;
  } else {
    result["ok"] = false;
    result["saveState"] = "invalid_project";
    result["reason"] = reloaded.error();
  }
  return result;
}

}  // namespace pptd
