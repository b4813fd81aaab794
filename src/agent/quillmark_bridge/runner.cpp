#include "agent/quillmark_bridge/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/quillmark_bridge/install.h"
#include "agent/quillmark_bridge/location.h"
#include "agent/quillmark_bridge/temp_journal.h"
#include "common/beneath.h"
#include "common/child_environment.h"
#include "common/command_sandbox.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/runtime.h"
#include "common/settings.h"
#include "common/text.h"
#include "deck_render/render.h"
#include "process/launch.h"
#include "run_records/worktree_task.h"

namespace agent::quillmark_bridge {

namespace stdfs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kRunnerPoll{25};
constexpr size_t kRunnerReadBytes = 8192;

// A file under /proc read with plain system calls (a process that ends meanwhile gives an empty text).
std::string runner_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// What was kept of one pipe, and whether bytes past the cap were dropped.
struct RunnerCapture {
  std::string text;
  bool over_cap = false;
};

// Reads a pipe to its end, keeping at most `cap` bytes and dropping the rest, so the child never blocks
// on a full pipe.
RunnerCapture runner_drain(int fd, size_t cap) {
  RunnerCapture kept;
  char buffer[kRunnerReadBytes];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t room = cap - kept.text.size();
    if (static_cast<size_t>(n) > room) kept.over_cap = true;
    kept.text.append(buffer, std::min(static_cast<size_t>(n), room));
  }
  ::close(fd);
  return kept;
}

oxv::runtime::JoinHandle<RunnerCapture> runner_reader(std::string name, int fd, size_t cap) {
  return oxv::runtime::spawn_named(std::move(name), [fd, cap] { return runner_drain(fd, cap); });
}

// The file as the child is started with it: links resolved, so what was checked is what runs.
stdfs::path runner_resolved(const stdfs::path& path) {
  auto canonical = oxv::fs::canonical(path);
  return canonical ? *canonical : path;
}

// The program's own list for its children (common/child_environment.h) and what the call sets: no
// model provider's key, no NODE_* option, preload or module folder, no loader variable of the user's
// reaches the engine, so nothing it loads is named from outside the pack.
std::vector<std::string> runner_environment(const std::vector<std::pair<std::string, std::string>>& set) {
  // The engine's own time limits, where the user set them, and the LibreOffice the user named (which the
  // engine reports when it names nothing).
  std::vector<std::string> out = oxv::process::own_child_environment(
      {.home = oxv::process::OwnChildEnvironment::Home::own,
       .desktop = false,
       .settings = {"QUILLMARK_DEADLINE_MS", "QUILLMARK_FORMULA_DEADLINE_MS", "OXVANTIS_SOFFICE"}});
  for (const auto& [name, value] : set) oxv::process::set_environment_value(out, name, value);
  return out;
}

std::string runner_status_text(const oxv::process::ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  const int signal = status.signal.value_or(0);
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev) : fmt::format("signal: {}", signal);
}

// A program path as the child is started with it: one without "/" would be looked up in PATH instead of
// being the file that was checked.
std::string runner_program(const stdfs::path& path) {
  const std::string text = path.string();
  return text.find('/') == std::string::npos ? "./" + text : text;
}

// The processes below `root` (its children, theirs, ...), read from each task's children list.
// Empty when the kernel keeps no such lists; the caller then counts `root` alone.
void runner_descendants(pid_t root, std::vector<pid_t>& out, int depth = 0) {
  if (depth > 16 || out.size() > 4096) return;
  const std::string tasks = fmt::format("/proc/{}/task", root);
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return;
  while (dirent* task = ::readdir(dir)) {
    if (task->d_name[0] < '1' || task->d_name[0] > '9') continue;
    const std::string children = runner_proc_file(tasks + "/" + task->d_name + "/children");
    const char* at = children.c_str();
    char* end = nullptr;
    for (long pid = std::strtol(at, &end, 10); end != at; pid = std::strtol(at, &end, 10)) {
      at = end;
      out.push_back(static_cast<pid_t>(pid));
      runner_descendants(static_cast<pid_t>(pid), out, depth + 1);
    }
  }
  ::closedir(dir);
}

// The resident size of `pid` in bytes (statm's second field), 0 when it is gone.
std::size_t runner_resident_bytes(pid_t pid) {
  const std::string statm = runner_proc_file(fmt::format("/proc/{}/statm", pid));
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) != 2) return 0;
  static const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(page > 0 ? page : 4096);
}

// The memory check of one poll: the resident size of the engine's supervisor and all below it, or
// nothing while it is within kEngineMemoryBytes. Read from /proc rather than left to a control group:
// a group of our own is not delegated to the application everywhere it runs, and a limit on the
// address space would break WebAssembly, which reserves far more than it uses.
std::optional<std::size_t> runner_memory_over(pid_t supervisor) {
  std::vector<pid_t> tree{supervisor};
  runner_descendants(supervisor, tree);
  std::size_t total = 0;
  for (const pid_t pid : tree) total += runner_resident_bytes(pid);
  if (total > kEngineMemoryBytes) return total;
  return std::nullopt;
}

std::string runner_memory_text(std::string_view subcommand) {
  return fmt::format("内置无头 Office 引擎 `{}` 内存占用超过上限（{} MiB），已终止", subcommand,
                     kEngineMemoryBytes / (1024 * 1024));
}

RunnerCapture runner_text(oxv::runtime::JoinHandle<RunnerCapture>& reader) {
  auto joined = reader.join();
  if (!joined) return {};
  return {std::string(oxv::text::trim(oxv::text::to_valid_utf8(joined->text))), joined->over_cap};
}

// An answer of exit status 0. The engine answers with one JSON document; a program in its place may
// print a plain word, which is handed on as text. An answer that was cut at the cap or does not parse
// is never handed on as if it were whole.
oxv::Result<oxv::Json> runner_success(const std::string& subcommand, const RunnerCapture& out) {
  if (out.over_cap) {
    return oxv::fail(fmt::format("内置无头 Office 引擎 `{}` 的回答超过 {} MiB（{} 字节）上限，未能完整收到；"
                                 "请用 range、page、slide、max_chars 或 max_rows 缩小范围后重试",
                                 subcommand, kStdoutCapBytes / (1024 * 1024), kStdoutCapBytes));
  }
  if (out.text.empty()) return oxv::Json{{"ok", true}, {"subcommand", subcommand}};
  if (auto value = oxv::json::parse(out.text)) return std::move(*value);
  // The parser's account is left out: it quotes the text it read, which may be most of the answer.
  if (out.text.front() == '{' || out.text.front() == '[') {
    return oxv::fail(fmt::format("内置无头 Office 引擎 `{}` 的回答不完整或无法解析为 JSON（收到 {} 字节），未作为结果使用",
                                 subcommand, out.text.size()));
  }
  return oxv::Json{{"ok", true}, {"subcommand", subcommand}, {"text", out.text}};
}

}  // namespace

oxv::Result<oxv::Json> run_quillmark_cli(const stdfs::path& workspace, const std::vector<stdfs::path>& extra_roots,
                                         std::string_view subcommand_in, const std::vector<std::string>& args,
                                         std::optional<std::chrono::milliseconds> timeout_in) {
  const std::string subcommand(oxv::text::trim(subcommand_in));
  if (std::find(std::begin(kAllowedSubcommands), std::end(kAllowedSubcommands), subcommand) ==
      std::end(kAllowedSubcommands)) {
    return oxv::fail("无头 Office 引擎子命令 `" + subcommand + "` 未在本地安全白名单中（联网及外部桌面命令已被宿主物理阻断）");
  }
  std::error_code ec;
  const stdfs::path canonical_workspace = stdfs::canonical(workspace, ec);
  if (ec) return oxv::fail("无法规范化工作区路径 " + display_path(workspace) + ": " + ec.message());
  std::vector<stdfs::path> roots{run_records::worktree_task::strip_verbatim_prefix(canonical_workspace)};
  for (const auto& extra : extra_roots) {
    std::error_code root_ec;
    const stdfs::path canonical_root = stdfs::canonical(extra, root_ec);
    if (root_ec) continue;
    const stdfs::path stripped = run_records::worktree_task::strip_verbatim_prefix(canonical_root);
    if (std::find(roots.begin(), roots.end(), stripped) == roots.end()) roots.push_back(stripped);
  }
  std::string joined_roots;
  for (const auto& root : roots) {
    if (root.native().find(':') != std::string::npos) {
      return oxv::fail(std::string("构造 QUILLMARK_ALLOWED_ROOTS 失败: path segment contains separator `:`"));
    }
    if (!joined_roots.empty()) joined_roots.push_back(':');
    joined_roots += root.native();
  }
  joined_roots = oxv::text::to_valid_utf8(joined_roots);

  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> set;
  // Why the engine started here runs what a command could change; only said while the commands run in
  // their namespace (outside one, the program's status says why nothing is shielded).
  std::optional<std::string> not_shielded;
  std::optional<stdfs::path> pack_dir;  // read by the engine where the program's folders are not
  const bool shielded = commands_shielded();
  if (auto cli = cli_override()) {
    const stdfs::path program = runner_resolved(*cli);
    argv.push_back(runner_program(program));
    if (shielded) not_shielded = cli_override_replaceable(program);
  } else {
    auto pack = ensure_headless_pack();
    if (!pack) return oxv::fail("内置无头 Office 引擎资源包不可用: " + pack.error());
    OXV_TRY(const stdfs::path found_node, ensure_headless_node());
    const stdfs::path node = runner_resolved(found_node);
    if (shielded) {
      not_shielded = pack->replaceable;
      if (!not_shielded && oxv::process::commands_can_replace(node))
        not_shielded = fmt::format("Node.js 可被命令改写：{}", display_path(node));
    }
    // The heap cap makes the engine's JavaScript side fail inside the memory bound, not past it.
    argv = {runner_program(node), "--no-warnings", fmt::format("--max-old-space-size={}", kEngineHeapMiB),
            runner_resolved(pack->cli_path).string()};
    pack_dir = runner_resolved(pack->bundle_dir);
    set.emplace_back("QUILLMARK_PDFIUM_WASM", runner_resolved(pack->pdfium_wasm_path).string());
    set.emplace_back("XLSX_SIDECAR_PATH", runner_resolved(pack->sidecar_path).string());
    set.emplace_back("XLSX_WASM_PATH", runner_resolved(pack->xlsx_wasm_path).string());
  }
  argv.push_back(subcommand);
  argv.insert(argv.end(), args.begin(), args.end());
  set.emplace_back("QUILLMARK_ALLOWED_ROOTS", joined_roots);
  // The C library's offset from UTC now: the engine's TODAY and NOW follow it (Node reads a POSIX TZ
  // such as "<-12>12" as UTC).
  {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr)
      set.emplace_back("QUILLMARK_UTC_OFFSET_SECONDS", std::to_string(local.tm_gmtoff));
  }
  // LibreOffice as the slide renders resolve it, and a profile folder in this instance's private area
  // that the engine keeps prepared across calls (no command of a run can reach it); the engine searches
  // for itself when either is missing. An OXVANTIS_SOFFICE that names nothing is left to the engine,
  // which says so instead of converting with another LibreOffice.
  const auto chosen = oxv::settings::get_trimmed("OXVANTIS_SOFFICE");
  std::optional<stdfs::path> soffice_file, office_profile;
  if (auto soffice = deck_render::resolve_converter(); soffice && (!chosen || soffice->candidate == *chosen)) {
    soffice_file = soffice->file;
    set.emplace_back("QUILLMARK_SOFFICE", soffice->file.string());
  }
  if (auto area = oxv::fs::instance_private_dir()) {
    office_profile = *area / "office-profile";
    set.emplace_back("QUILLMARK_OFFICE_PROFILE", office_profile->string());
  }
  // Relative paths the engine is given are the workspace's, as if it ran there.
  set.emplace_back("QUILLMARK_WORKING_DIR", run_records::worktree_task::strip_verbatim_prefix(workspace).string());
  set.emplace_back("QUILLMARK_AUDIT_LOG", "off");
  set.emplace_back("NO_COLOR", "1");
  // The engine's scratch folders (the copies its conversions read back, LibreOffice's own files) in a
  // folder of this instance's private area rather than the shared temporary folder, where a command
  // could swap what the engine reads back; it goes with the call, with whatever a killed engine left.
  auto engine_temp = oxv::fs::PrivateScratch::make("quillmark-tmp");
  std::error_code temp_ec;
  const stdfs::path temp = engine_temp ? engine_temp->path() : stdfs::temp_directory_path(temp_ec);
  if (engine_temp) set.emplace_back("TMPDIR", engine_temp->path().string());
  const auto journal = TempJournal::create();
  if (journal) set.emplace_back("QUILLMARK_TEMP_JOURNAL", journal->path().string());

  oxv::process::SpawnOptions options;
  // The engine starts in this instance's private area, not in the workspace, where a command could put
  // what a loader or the engine would pick up from its working folder: every path it is given is absolute.
  options.environment = runner_environment(set);
  options.stdin_mode = oxv::process::Stdio::null;
  // The engine marks the LibreOffice profiles it keeps with names in the abstract socket space, which a
  // run's commands share with the machine; it needs no network, so it gets a space of its own wherever
  // the commands run in namespaces of theirs.
  options.private_network = oxv::process::command_sandbox_state().shielded;
  // The engine reads users' documents: it writes only its allowed roots, its scratch, its LibreOffice
  // profile and its journal; the program, its home and every other private area are out of its reach.
  if (engine_temp && oxv::process::children_shielded()) {
    options.private_tmp = engine_temp->path();
    options.private_tmp_keep.assign(roots.begin(), roots.end());
    if (office_profile && (::mkdir(office_profile->c_str(), 0700) == 0 || errno == EEXIST))
      options.private_tmp_keep.push_back(*office_profile);
    if (journal) options.private_tmp_keep.push_back(journal->path());
    if (soffice_file) options.private_tmp_read.push_back(soffice_file->parent_path());
    if (pack_dir) options.private_tmp_read.push_back(*pack_dir);
    oxv::process::shield_child_environment(*options.environment, engine_temp->path());
  } else if (shielded && !not_shielded) {
    not_shielded = oxv::process::child_shield_refusal("内置无头 Office 引擎");
  }
  auto child = oxv::process::spawn(argv, options);
  if (!child) return oxv::fail("启动内置无头 Office 引擎失败: " + child.error());
  // However the call ends, what a killed engine left in the workspace goes.
  struct Sweep {
    const std::optional<TempJournal>& journal;
    const std::vector<stdfs::path>& roots;
    const stdfs::path& temp;
    ~Sweep() {
      if (journal) journal->sweep(roots, temp);
    }
  } sweep{journal, roots, temp};
  auto out_reader = runner_reader("oxvantis-quillmark-stdout", child->take_stdout_fd(), kStdoutCapBytes);
  auto err_reader = runner_reader("oxvantis-quillmark-stderr", child->take_stderr_fd(), kStderrCapBytes);

  const auto timeout = timeout_in.value_or(kDefaultCliTimeout);
  const auto started = std::chrono::steady_clock::now();
  oxv::process::ExitStatus status;
  while (true) {
    auto polled = child->try_wait();
    if (!polled) {
      child->kill();
      return oxv::fail("等待内置无头 Office 引擎失败: " + polled.error());
    }
    if (*polled) {
      status = **polled;
      break;
    }
    if (std::chrono::steady_clock::now() - started >= timeout) {
      // The whole group: a helper the engine started would otherwise live on and hold the pipes.
      child->kill();
      (void)child->wait();
      return oxv::fail(fmt::format("内置无头 Office 引擎 `{}` 执行超时（超过 {} 秒），已终止", subcommand,
                                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    if (runner_memory_over(child->pid())) {
      child->kill();
      (void)child->wait();
      return oxv::fail(runner_memory_text(subcommand));
    }
    std::this_thread::sleep_for(kRunnerPoll);
  }
  // The engine has answered; whatever it left running in its group would keep the pipes open.
  child->kill();
  const RunnerCapture captured = runner_text(out_reader);
  const std::string& out = captured.text;
  const std::string err = runner_text(err_reader).text;

  if (status.success()) {
    OXV_TRY(oxv::Json answer, runner_success(subcommand, captured));
    if (not_shielded && answer.is_object()) answer["review_not_shielded"] = *not_shielded;
    return answer;
  }
  if (auto value = oxv::json::parse(out)) {
    return oxv::fail(fmt::format("内置无头 Office 引擎 `{}` 返回错误: {}", subcommand, oxv::json::compact(*value)));
  }
  // Node.js ends itself when its capped heap is full: that is the memory bound too.
  if (err.find("JavaScript heap out of memory") != std::string::npos) return oxv::fail(runner_memory_text(subcommand));
  const std::string detail = !err.empty() ? err : !out.empty() ? out : "exit status " + runner_status_text(status);
  return oxv::fail(fmt::format("内置无头 Office 引擎 `{}` 执行失败: {}", subcommand, detail));
}

}  // namespace agent::quillmark_bridge
