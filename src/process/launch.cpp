#include "process/launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <deque>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/command_sandbox.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/sealed_program.h"
#include "common/served_files.h"
#include "common/settings.h"
#include "common/text.h"
#include "process/elf_dynamic.h"

namespace process_task {
namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 8> kCredentialNames = {
    "AUTHORIZATION",  "PROXY_AUTHORIZATION",    "COOKIE",
    "SET_COOKIE",     "OXV_TOKEN",              "OXVANTIS_TOKEN",
    "OXVANTIS_SESSION_TOKEN", "OXVANTIS_GATEWAY_TOKEN"};
// Variables that make a program load or run code it was not started with: the loaders' (every LD_ and
// DYLD_ name, LD_AUDIT among them), the shells' start-up files, the interpreters' module paths and
// options (PYTHONINSPECT makes python read code from its standard input after its script), git's
// configuration and helper commands. An approved system program would run workspace code through any
// of them.
constexpr std::array<std::string_view, 2> kLoaderPrefixes = {"LD_", "DYLD_"};
constexpr std::array<std::string_view, 16> kInjectionNames = {
    "BASH_ENV",      "ENV",       "PYTHONSTARTUP", "PYTHONPATH", "PYTHONHOME",      "PYTHONINSPECT",
    "NODE_OPTIONS",  "NODE_PATH", "PERL5OPT",      "PERL5LIB",   "RUBYOPT",         "RUBYLIB",
    "GIT_EXEC_PATH", "GIT_ASKPASS", "GIT_SSH_COMMAND", "GIT_CONFIG"};
constexpr std::array<std::string_view, 5> kCopiedNames = {"TMPDIR", "LANG", "LC_ALL", "LC_CTYPE", "TZ"};
constexpr std::string_view kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";

std::string launch_display(const stdfs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

std::string launch_os_error(int err) { return std::system_category().message(err); }

bool launch_has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// C0 and C1 control characters, DEL included.
bool launch_has_control(std::string_view text) {
  for (char32_t c : oxv::text::to_chars32(text)) {
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

Expected<void> launch_owner_field(std::string_view name, const std::optional<std::string>& value, bool required) {
  if (!value) {
    if (required) return task_error("process_owner_invalid", fmt::format("{} 不能为空", name));
    return {};
  }
  if (value->size() > kMaxOwnerFieldBytes || oxv::text::trim(*value).empty() || launch_has_control(*value))
    return task_error("process_owner_invalid", fmt::format("{} 无效", name));
  return {};
}

bool launch_valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool launch_is_dir(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Expected<void> validate_owner(const ProcessTaskOwner& owner) {
  OXV_TRY_VOID(launch_owner_field("run_id", owner.run_id, true));
  OXV_TRY_VOID(launch_owner_field("session_id", owner.session_id, false));
  OXV_TRY_VOID(launch_owner_field("project_id", owner.project_id, false));
  return {};
}

Expected<void> validate_request(const ProcessStartRequest& request) {
  if (oxv::text::trim(request.program).empty() || launch_has_nul(request.program))
    return task_error("process_program_invalid", "program 不能为空且不能包含 NUL");
  if (request.args.size() > kMaxArguments)
    return task_error("process_arguments_too_many", fmt::format("最多允许 {} 个参数", kMaxArguments));
  std::size_t total = 0;
  bool nul = false;
  for (const auto& arg : request.args) {
    total += arg.size();
    nul = nul || launch_has_nul(arg);
  }
  if (total > kMaxArgumentBytes || nul)
    return task_error("process_arguments_invalid",
                      fmt::format("参数总长度最多 {} 字节且不能包含 NUL", kMaxArgumentBytes));
  if (request.timeout_ms == 0 || request.timeout_ms > kMaxTimeoutMs)
    return task_error("process_timeout_invalid", fmt::format("timeout_ms 必须在 1..={} 范围内", kMaxTimeoutMs));
  if (request.cpu_time_limit_ms == uint64_t{0})
    return task_error("process_cpu_time_invalid", "cpu_time_limit_ms 必须为正数");
  if (request.memory_limit_bytes == uint64_t{0})
    return task_error("process_memory_limit_invalid", "memory_limit_bytes 必须为正数");
  return {};
}

Expected<stdfs::path> canonical_workspace(const stdfs::path& workspace) {
  auto canonical = oxv::fs::canonical(workspace);
  if (!canonical)
    return task_error("process_workspace_invalid",
                      fmt::format("workspace 不存在或无法访问：{}: {}", launch_display(workspace), canonical.error()));
  if (!launch_is_dir(*canonical))
    return task_error("process_workspace_invalid", "workspace 不是目录：" + launch_display(*canonical));
  return *canonical;
}

Expected<stdfs::path> resolve_workdir(const stdfs::path& workspace, const std::optional<std::string>& workdir) {
  stdfs::path candidate = workspace;
  if (workdir && !workdir->empty()) candidate = workdir->starts_with('/') ? stdfs::path(*workdir) : workspace / *workdir;
  auto canonical = oxv::fs::canonical(candidate);
  if (!canonical)
    return task_error("process_workdir_invalid",
                      fmt::format("workdir 不存在或无法访问：{}: {}", launch_display(candidate), canonical.error()));
  if (!launch_is_dir(*canonical) || !oxv::fs::is_within(*canonical, workspace))
    return task_error("process_workdir_outside_workspace",
                      fmt::format("workdir 必须是 workspace 内的真实目录：{}（workspace {}）", launch_display(*canonical),
                                  launch_display(workspace)));
  return *canonical;
}

std::vector<std::string> program_search_folders() {
  std::vector<std::string> folders;
  auto add = [&folders](std::string folder) {
    // An empty entry would stand for whatever folder the application was started from.
    if (folder.empty()) return;
    for (const auto& known : folders)
      if (known == folder) return;
    folders.push_back(std::move(folder));
  };
  if (auto path = oxv::settings::get("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      auto colon = rest.find(':');
      add(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) add(folder);
  }
  for (const char* extra : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    if (launch_is_dir(extra)) add(extra);
  }
  return folders;
}

bool is_credential_environment_name(std::string_view name) {
  const std::string upper = oxv::text::ascii_upper(name);
  for (auto denied : kCredentialNames)
    if (upper == denied) return true;
  return false;
}

bool is_code_loading_environment_name(std::string_view name) {
  const std::string upper = oxv::text::ascii_upper(name);
  for (auto prefix : kLoaderPrefixes)
    if (upper.starts_with(prefix)) return true;
  if (upper.starts_with("GIT_CONFIG_")) return true;
  for (auto denied : kInjectionNames)
    if (upper == denied) return true;
  return false;
}

bool is_denied_environment_name(std::string_view name) {
  return is_credential_environment_name(name) || is_code_loading_environment_name(name);
}

Expected<std::map<std::string, std::string>> sanitized_environment(const std::map<std::string, std::string>& requested) {
  if (requested.size() > kMaxEnvironmentEntries)
    return task_error("process_environment_too_many", fmt::format("最多允许 {} 个显式环境变量", kMaxEnvironmentEntries));
  std::size_t total = 0;
  for (const auto& [name, value] : requested) total += name.size() + value.size();
  if (total > kMaxEnvironmentBytes)
    return task_error("process_environment_too_large", fmt::format("显式环境变量总长度最多 {} 字节", kMaxEnvironmentBytes));

  std::map<std::string, std::string> env;
  env["PATH"] = oxv::settings::get("PATH").value_or(std::string(kDefaultPath));
  std::string joined;
  bool joinable = true;
  for (const auto& folder : program_search_folders()) {
    if (folder.find(':') != std::string::npos) joinable = false;
    if (!joined.empty()) joined.push_back(':');
    joined += folder;
  }
  if (joinable) env["PATH"] = joined;
  for (auto name : kCopiedNames) {
    if (auto value = oxv::settings::get(name)) env[std::string(name)] = *value;
  }
  for (const auto& [name, value] : requested) {
    if (!launch_valid_env_name(name) || launch_has_nul(value))
      return task_error("process_environment_invalid", fmt::format("环境变量 {} 名称无效或值包含 NUL", oxv::text::quoted(name)));
    if (is_denied_environment_name(name))
      return task_error("process_environment_denied", fmt::format("环境变量 {} 不允许传入进程任务", oxv::text::quoted(name)));
    env[name] = value;
  }
  return env;
}

// The digest of the program file, read from a descriptor of its own.
Expected<std::string> program_open_hashed(const stdfs::path& path) {
  using oxv::crypto::FileHashFailure;
  auto digest = oxv::crypto::sha256_regular_file_hex(path);
  if (digest) return std::move(*digest);
  const oxv::crypto::FileHashError& error = digest.error();
  const std::string shown = launch_display(path);
  if (error.failure == FileHashFailure::not_regular) return task_error("process_program_not_file", "程序路径不是文件：" + shown);
  // A folder opens but cannot be read: its text is the read's.
  if (error.failure == FileHashFailure::read || error.failure == FileHashFailure::folder)
    return std::unexpected(ProcessTaskError::io("process_program_unreadable", "无法校验程序文件 " + shown, launch_os_error(error.error)));
  return std::unexpected(ProcessTaskError::io("process_program_unreadable", "无法读取程序文件 " + shown, launch_os_error(error.error)));
}

ProcessTaskError launch_binary_changed(const stdfs::path& program) {
  return ProcessTaskError{"process_binary_changed",
                          fmt::format("程序文件 {} 在批准后被修改，已拒绝启动", launch_display(program))};
}

// The program opened once and hashed from that descriptor, held as the bytes the spawn will start;
// the same texts as the identity's digest for a file that cannot be read.
Expected<oxv::sealed_program::CheckedProgram> launch_hold_program(const stdfs::path& path,
                                                                  const std::optional<std::string>& approved) {
  using oxv::sealed_program::CheckFailure;
  // Scripts get a sealed copy too: it is served to the command in place of the script's path.
  auto checked = oxv::sealed_program::check_served_program(
      path, approved ? std::optional<std::string_view>(*approved) : std::nullopt);
  if (checked) return std::move(*checked);
  const oxv::sealed_program::CheckError& error = checked.error();
  const std::string shown = launch_display(path);
  switch (error.failure) {
    case CheckFailure::not_regular:
      return task_error("process_program_not_file", "程序路径不是文件：" + shown);
    case CheckFailure::read:
    case CheckFailure::folder:
      return std::unexpected(ProcessTaskError::io("process_program_unreadable", "无法校验程序文件 " + shown, error.cause()));
    case CheckFailure::open:
    case CheckFailure::inspect:
      return std::unexpected(ProcessTaskError::io("process_program_unreadable", "无法读取程序文件 " + shown, error.cause()));
    case CheckFailure::changed:
      return std::unexpected(launch_binary_changed(path));
    case CheckFailure::copy:
      break;
  }
  return std::unexpected(ProcessTaskError::io(
      "process_spawn_failed", fmt::format("启动进程 {} 失败", oxv::text::quoted(shown)), error.cause()));
}

Expected<std::string> program_sha256(const stdfs::path& path) { return program_open_hashed(path); }

// The kernel follows "#!" lines this deep at most.
constexpr int kInterpreterDepth = 4;

// The first bytes of a file: a script's "#!" line is in its first 256.
constexpr std::size_t kInterpreterLineBytes = 256;

std::string launch_head(int fd) {
  std::string head(kInterpreterLineBytes, '\0');
  ssize_t got;
  while ((got = ::pread(fd, head.data(), head.size(), 0)) < 0 && errno == EINTR) {
  }
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return head;
}

InterpreterIdentity interpreter_identity(const stdfs::path& script, const stdfs::path& workdir,
                                                std::string_view search_path) {
  process_task::OwnedFd fd(::open(script.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {};
  const auto interpreter = resolve_interpreter(launch_head(fd.get()), workdir, search_path);
  if (!interpreter) return {};
  auto digest = oxv::crypto::sha256_regular_file_hex(*interpreter);
  if (!digest) return {};
  return InterpreterIdentity{*interpreter, std::move(*digest)};
}

Expected<stdfs::path> resolve_program(std::string_view program, const stdfs::path& workdir) {
  stdfs::path chosen;
  if (program.find('/') != std::string_view::npos || program.find('\\') != std::string_view::npos) {
    chosen = program.starts_with('/') ? stdfs::path(program) : workdir / program;
  } else {
    for (const auto& folder : program_search_folders()) {
      stdfs::path candidate = stdfs::path(folder) / program;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        chosen = std::move(candidate);
        break;
      }
    }
    if (chosen.empty())
      return task_error("process_program_unresolvable",
                        fmt::format("无法定位程序 {}（工作区或 PATH 中均不存在）", oxv::text::quoted(program)));
  }
  auto canonical = oxv::fs::canonical(chosen);
  if (!canonical)
    return task_error("process_program_unresolvable",
                      fmt::format("无法解析程序路径 {}：{}", oxv::text::quoted(program), canonical.error()));
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0)
    return std::unexpected(ProcessTaskError::io("process_program_unresolvable",
                                                "无法读取程序文件 " + launch_display(*canonical), launch_os_error(errno)));
  if (!S_ISREG(st.st_mode)) return task_error("process_program_not_file", "程序路径不是文件：" + launch_display(*canonical));
  return *canonical;
}

std::optional<InterpreterLine> resolve_interpreter_line(std::string_view head, const stdfs::path& workdir,
                                                        std::string_view search_path) {
  if (!head.starts_with("#!")) return std::nullopt;
  // The kernel's reading of the line: the interpreter up to the first blank, then at most one argument,
  // the rest of the line with its outer blanks taken off.
  head = head.substr(2, std::min(head.size(), kInterpreterLineBytes) - 2);
  head = head.substr(0, head.find('\n'));
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto trim = [&blank](std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && (blank(text.back()) || text.back() == '\r' || text.back() == '\0')) text.remove_suffix(1);
    return text;
  };
  head = trim(head);
  std::size_t end = 0;
  while (end < head.size() && !blank(head[end]) && head[end] != '\0') ++end;
  const std::string_view name = head.substr(0, end);
  const std::string_view argument = trim(head.substr(end));
  if (name.empty()) return std::nullopt;
  auto real = [](const stdfs::path& candidate) -> std::optional<stdfs::path> {
    auto canonical = oxv::fs::canonical(candidate);
    struct stat st {};
    if (!canonical || ::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return *canonical;
  };
  // The kernel's argument list: the name as written, then the argument if there is one.
  auto as_kernel = [&](std::optional<stdfs::path> path) -> std::optional<InterpreterLine> {
    if (!path) return std::nullopt;
    InterpreterLine line{std::move(*path), {std::string(name)}};
    if (!argument.empty()) line.argv_head.emplace_back(argument);
    return line;
  };
  auto interpreter = real(name.starts_with('/') ? stdfs::path(name) : workdir / name);
  if (!interpreter || interpreter->filename() != "env" || argument.empty() || argument.starts_with('-'))
    return as_kernel(std::move(interpreter));
  // env runs what it finds; its own bytes are then no more than the look-up, and only root can change
  // them (one anyone else can change is the interpreter itself).
  auto env_checked = oxv::sealed_program::check_program(*interpreter);
  if (!env_checked || env_checked->sealed) return as_kernel(std::move(interpreter));
  // env's argument list: the name it looked up, as given.
  auto as_env = [&](std::optional<stdfs::path> path) -> std::optional<InterpreterLine> {
    if (!path) return std::nullopt;
    return InterpreterLine{std::move(*path), {std::string(argument)}};
  };
  if (argument.find('/') != std::string_view::npos) return as_env(real(workdir / argument));
  for (std::string_view rest = search_path;;) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    const stdfs::path candidate = (folder.empty() ? workdir : stdfs::path(folder)) / argument;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return as_env(real(candidate));
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<stdfs::path> resolve_interpreter(std::string_view head, const stdfs::path& workdir,
                                               std::string_view search_path) {
  auto line = resolve_interpreter_line(head, workdir, search_path);
  if (!line) return std::nullopt;
  return std::move(line->path);
}

namespace {

// The families of interpreters whose script argument is pinned, told by the program's file name.
enum class ScriptFamily { none, python, node, shell, perl, ruby, php, deno, bun, env };

bool launch_name_is(std::string_view name, std::string_view stem) {
  // "python3.11", "perl5.36", "php8.2": the stem and then a version.
  if (!name.starts_with(stem)) return false;
  for (char c : name.substr(stem.size()))
    if (!(c >= '0' && c <= '9') && c != '.') return false;
  return true;
}

ScriptFamily launch_script_family(const stdfs::path& program) {
  const std::string name = program.filename().string();
  if (launch_name_is(name, "python")) return ScriptFamily::python;
  if (name == "node" || name == "nodejs") return ScriptFamily::node;
  if (name == "bash" || name == "sh" || name == "dash" || name == "zsh") return ScriptFamily::shell;
  if (launch_name_is(name, "perl")) return ScriptFamily::perl;
  if (launch_name_is(name, "ruby")) return ScriptFamily::ruby;
  if (launch_name_is(name, "php")) return ScriptFamily::php;
  if (name == "deno") return ScriptFamily::deno;
  if (name == "bun") return ScriptFamily::bun;
  if (name == "env") return ScriptFamily::env;
  return ScriptFamily::none;
}

bool launch_regular(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where an interpreter's argument leads: what is there, canonical, or nothing.
std::optional<stdfs::path> launch_script_file(const stdfs::path& workdir, std::string_view name) {
  const stdfs::path candidate = stdfs::path(name).is_absolute() ? stdfs::path(name) : workdir / name;
  if (!launch_regular(candidate)) return std::nullopt;
  auto canonical = oxv::fs::canonical(candidate);
  if (!canonical) return std::nullopt;
  return *canonical;
}

Expected<ScriptPin> launch_pin(const stdfs::path& path, std::optional<std::size_t> argument) {
  auto digest = oxv::crypto::sha256_regular_file_hex(path);
  if (!digest)
    return std::unexpected(ProcessTaskError::io("process_script_unresolvable",
                                                "无法读取解释器要运行的脚本 " + launch_display(path),
                                                launch_os_error(digest.error().error)));
  return ScriptPin{path, std::move(*digest), argument};
}

ProcessTaskError launch_script_missing(std::string_view name, const stdfs::path& workdir) {
  return ProcessTaskError{"process_script_unresolvable",
                          fmt::format("解释器要运行的脚本 {} 不是工作目录 {} 中可读的文件", oxv::text::quoted(name),
                                      launch_display(workdir))};
}

// How one family reads its arguments up to the script: options that take the next argument as their
// value, options whose value is the code itself (no script file then), options after which the code
// comes from standard input, and interactive options after which, past its script, it reads more code
// there.
struct ScriptOptions {
  std::string_view short_valued;       // single letters taking a value (attached or the next argument)
  std::string_view short_inline;       // single letters whose value is inline code
  std::string_view short_stdin;        // single letters after which the code is read from standard input
  std::string_view short_interactive;  // single letters after which code is read from standard input too
  std::string_view short_stop;         // single letters after which there is no code to tell (php -S)
  std::initializer_list<std::string_view> long_valued;
  std::initializer_list<std::string_view> long_inline;
  std::initializer_list<std::string_view> long_interactive;
};

const ScriptOptions& launch_options(ScriptFamily family) {
  static const ScriptOptions python{"WX", "c", "", "i", "", {"--check-hash-based-pycs"}, {}, {}};
  static const ScriptOptions node{"rC", "ep", "", "i", "",
                                  {"--require", "--import", "--loader", "--experimental-loader", "--input-type",
                                   "--conditions", "--title", "--env-file", "--redirect-warnings"},
                                  {"--eval", "--print"}, {"--interactive"}};
  static const ScriptOptions shell{"oO", "c", "s", "i", "", {"--rcfile", "--init-file"}, {}, {}};
  static const ScriptOptions perl{"IMmixCl0dD", "eE", "", "", "", {}, {}, {}};
  static const ScriptOptions ruby{"IrCE", "e", "", "", "", {}, {}, {}};
  static const ScriptOptions php{"cdzt", "rBRE", "a", "", "S", {"--php-ini", "--define", "--docroot"},
                                 {"--run", "--process-begin", "--process-code", "--process-end"}, {"--interactive"}};
  static const ScriptOptions deno{"cL", "", "", "", "", {"--config", "--import-map", "--lock", "--cert", "--location",
                                                  "--seed", "--log-level"}, {}, {}};
  static const ScriptOptions bun{"", "ep", "", "", "", {"--cwd", "--config", "--preload", "-r", "--require", "--import"},
                                 {"--eval", "--print"}, {}};
  static const ScriptOptions none{"", "", "", "", "", {}, {}, {}};
  switch (family) {
    case ScriptFamily::python: return python;
    case ScriptFamily::node: return node;
    case ScriptFamily::shell: return shell;
    case ScriptFamily::perl: return perl;
    case ScriptFamily::ruby: return ruby;
    case ScriptFamily::php: return php;
    case ScriptFamily::deno: return deno;
    case ScriptFamily::bun: return bun;
    default: return none;
  }
}

bool launch_listed(std::initializer_list<std::string_view> list, std::string_view name) {
  for (auto entry : list)
    if (entry == name) return true;
  return false;
}

// The module files python -m finds in the working folder (its first search folder): the packages'
// __init__.py on the way, then the module itself or a package's __main__.py.
std::vector<stdfs::path> launch_module_files(const stdfs::path& workdir, std::string_view module) {
  std::vector<stdfs::path> files;
  stdfs::path folder = workdir;
  std::vector<std::string> parts;
  for (std::string_view rest = module;;) {
    const auto dot = rest.find('.');
    parts.emplace_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i].find('/') != std::string::npos) return {};
    const bool last = i + 1 == parts.size();
    if (last && launch_regular(folder / (parts[i] + ".py"))) {
      files.push_back(folder / (parts[i] + ".py"));
      break;
    }
    folder /= parts[i];
    if (!launch_is_dir(folder)) return i == 0 ? std::vector<stdfs::path>{} : files;
    if (launch_regular(folder / "__init__.py")) files.push_back(folder / "__init__.py");
    if (last && launch_regular(folder / "__main__.py")) files.push_back(folder / "__main__.py");
  }
  return files;
}

// node's look-up of its main script: the name, then with an extension, then a folder's index.js.
std::optional<stdfs::path> launch_node_main(const stdfs::path& workdir, std::string_view name) {
  if (auto file = launch_script_file(workdir, name)) return file;
  for (std::string_view extension : {".js", ".mjs", ".cjs", ".json", "/index.js"})
    if (auto file = launch_script_file(workdir, std::string(name) + std::string(extension))) return file;
  return std::nullopt;
}

bool launch_subcommand_runs_script(ScriptFamily family, std::string_view word) {
  return (family == ScriptFamily::deno || family == ScriptFamily::bun) && word == "run";
}

Expected<InterpreterScripts> launch_interpreter_scripts(const stdfs::path& program, const std::vector<std::string>& args,
                                                        std::size_t first, stdfs::path workdir,
                                                        std::string search_path, int depth);

// env [options] [NAME=VALUE]... COMMAND ARGS: what it runs, and what that runs.
Expected<InterpreterScripts> launch_env_scripts(const std::vector<std::string>& args, std::size_t first,
                                                stdfs::path workdir, std::string search_path, int depth) {
  std::size_t i = first;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "-S" || arg.starts_with("--split-string") || (arg.starts_with("-") && !arg.starts_with("--") &&
                                                              arg.find('S') != std::string::npos))
      return task_error("process_script_unsupported", "env -S 拆分的命令无法在批准前确定，请直接给出程序和参数");
    if (arg == "-C" || arg == "--chdir") {
      if (++i == args.size()) return InterpreterScripts{};
      workdir = stdfs::path(args[i]).is_absolute() ? stdfs::path(args[i]) : workdir / args[i];
      continue;
    }
    if (arg.starts_with("--chdir=")) {
      const std::string folder = arg.substr(8);
      workdir = stdfs::path(folder).is_absolute() ? stdfs::path(folder) : workdir / folder;
      continue;
    }
    if (arg == "-u" || arg == "--unset") {
      ++i;
      continue;
    }
    if (arg.starts_with("-")) continue;
    const auto equals = arg.find('=');
    if (equals == std::string::npos) break;
    // A variable env sets for what it runs is one the task passes: a loader's (LD_PRELOAD, LD_AUDIT)
    // or another that makes the program run code it was not started with is refused as the task's
    // environment field refuses it.
    const std::string name = arg.substr(0, equals);
    if (is_denied_environment_name(name))
      return task_error("process_environment_denied", fmt::format("环境变量 {} 不允许传入进程任务", oxv::text::quoted(name)));
    if (name == "PATH") search_path = arg.substr(equals + 1);
  }
  if (i >= args.size()) return InterpreterScripts{};
  const std::string& name = args[i];
  std::optional<stdfs::path> found;
  if (name.find('/') != std::string::npos) {
    found = launch_script_file(workdir, name);
  } else {
    for (std::string_view rest = search_path;;) {
      const auto colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      const stdfs::path candidate = (folder.empty() ? workdir : stdfs::path(folder)) / name;
      if (launch_regular(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
        found = launch_script_file(workdir, candidate.string());
        break;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (!found)
    return task_error("process_script_unresolvable",
                      fmt::format("env 要运行的程序 {} 找不到", oxv::text::quoted(name)));
  OXV_TRY(ScriptPin runs, launch_pin(*found, std::nullopt));
  OXV_TRY(InterpreterScripts inner,
          launch_interpreter_scripts(*found, args, i + 1, std::move(workdir), std::move(search_path), depth + 1));
  if (inner.env_runs) return task_error("process_script_unsupported", "env 再经 env 启动的命令不受支持");
  inner.env_runs = InterpreterIdentity{std::move(runs.path), std::move(runs.sha256)};
  return inner;
}

Expected<InterpreterScripts> launch_interpreter_scripts(const stdfs::path& program, const std::vector<std::string>& args,
                                                        std::size_t first, stdfs::path workdir,
                                                        std::string search_path, int depth) {
  const ScriptFamily family = launch_script_family(program);
  if (family == ScriptFamily::none) return InterpreterScripts{};
  if (family == ScriptFamily::env) {
    if (depth > 0) return task_error("process_script_unsupported", "env 再经 env 启动的命令不受支持");
    return launch_env_scripts(args, first, std::move(workdir), std::move(search_path), depth);
  }
  const ScriptOptions& options = launch_options(family);
  InterpreterScripts out;
  bool subcommand_seen = false;
  // The option whose code is the next argument that is not an option (sh -c, deno eval).
  std::string pending_code;
  // Without a script or inline code, all but bun read their program from standard input (bun shows its
  // help).
  const auto no_script = [&]() -> Expected<InterpreterScripts> {
    if (out.inline_code.empty() && pending_code.empty() && family != ScriptFamily::bun) out.code_from_stdin = true;
    return out;
  };
  // python ends its options at -c: what follows is the code's own arguments.
  const bool inline_ends_options = family == ScriptFamily::python;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      if (i + 1 == args.size()) return no_script();
      ++i;
    } else if (arg == "-") {
      out.code_from_stdin = true;
      return out;
    } else if (arg.starts_with("--")) {
      const auto equals = arg.find('=');
      const std::string name = arg.substr(0, equals);
      if (launch_listed(options.long_inline, name)) {
        std::string code;
        if (equals != std::string::npos) code = arg.substr(equals + 1);
        else if (i + 1 < args.size()) code = args[++i];
        out.inline_code.push_back({name, std::move(code)});
        if (inline_ends_options) return out;
        continue;
      }
      if (launch_listed(options.long_interactive, name)) {
        out.code_from_stdin = true;
        continue;
      }
      if (family == ScriptFamily::php && (name == "--file")) {
        if (equals == std::string::npos) ++i;
        if (i >= args.size()) return out;
        const std::string file = equals == std::string::npos ? args[i] : arg.substr(equals + 1);
        auto found = launch_script_file(workdir, file);
        if (!found) return std::unexpected(launch_script_missing(file, workdir));
        OXV_TRY(ScriptPin pin, launch_pin(*found, equals == std::string::npos ? std::optional(i) : std::nullopt));
        out.scripts.push_back(std::move(pin));
        return out;
      }
      if (launch_listed(options.long_valued, name) && equals == std::string::npos) ++i;
      continue;
    } else if (arg.size() > 1 && (arg[0] == '-' || (family == ScriptFamily::shell && arg[0] == '+'))) {
      if (family == ScriptFamily::bun && launch_listed(options.long_valued, arg)) {
        ++i;
        continue;
      }
      // A group of single-letter options; one that takes a value ends the group, its value the rest of
      // the group or the next argument.
      bool next_is_value = false;
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const char letter = arg[k];
        if (options.short_inline.find(letter) != std::string_view::npos) {
          const std::string option = std::string("-") + letter;
          if (family == ScriptFamily::shell) {
            // sh -c takes its code from the first argument after its options, whatever the group holds.
            pending_code = option;
            continue;
          }
          // node and bun never take a value inside the group ("-pe" is --print and --eval).
          std::string code =
              family == ScriptFamily::node || family == ScriptFamily::bun ? std::string() : arg.substr(k + 1);
          if (code.empty() && i + 1 < args.size()) code = args[++i];
          out.inline_code.push_back({option, std::move(code)});
          if (inline_ends_options) return out;
          break;
        }
        if (options.short_stdin.find(letter) != std::string_view::npos) {
          out.code_from_stdin = true;
          return out;
        }
        if (options.short_stop.find(letter) != std::string_view::npos) return out;
        if (options.short_interactive.find(letter) != std::string_view::npos) {
          out.code_from_stdin = true;
          continue;
        }
        if (family == ScriptFamily::python && letter == 'm') {
          std::string module = k + 1 < arg.size() ? arg.substr(k + 1) : (i + 1 < args.size() ? args[i + 1] : "");
          for (const auto& file : launch_module_files(workdir, module)) {
            OXV_TRY(ScriptPin pin, launch_pin(file, std::nullopt));
            out.scripts.push_back(std::move(pin));
          }
          return out;
        }
        if (family == ScriptFamily::php && letter == 'f') {
          std::size_t at = i;
          std::string file = arg.substr(k + 1);
          if (file.empty()) {
            if (++at >= args.size()) return out;
            file = args[at];
          }
          auto found = launch_script_file(workdir, file);
          if (!found) return std::unexpected(launch_script_missing(file, workdir));
          OXV_TRY(ScriptPin pin, launch_pin(*found, at == i ? std::nullopt : std::optional(at)));
          out.scripts.push_back(std::move(pin));
          return out;
        }
        // perl's -l and -0 take only digits (-0 also "x" and hex digits); the group goes on after them
        // ("-le CODE" is -l and -e).
        if (family == ScriptFamily::perl && (letter == 'l' || letter == '0')) {
          const auto digit = [](char c) { return c >= '0' && c <= '7'; };
          const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
          const bool in_hex = letter == '0' && k + 1 < arg.size() && arg[k + 1] == 'x';
          if (in_hex) ++k;
          while (k + 1 < arg.size() && (in_hex ? hex(arg[k + 1]) : digit(arg[k + 1]))) ++k;
          continue;
        }
        if (options.short_valued.find(letter) != std::string_view::npos) {
          const std::string value = arg.substr(k + 1);
          if (value.empty()) next_is_value = true;
          // ruby -C: the script is found from that folder.
          if (family == ScriptFamily::ruby && letter == 'C') {
            const std::string folder = value.empty() ? (i + 1 < args.size() ? args[i + 1] : "") : value;
            workdir = stdfs::path(folder).is_absolute() ? stdfs::path(folder) : workdir / folder;
          }
          break;
        }
      }
      // perl's and ruby's valued letters only take their attached value, except -I, -r, -C and -E.
      if (next_is_value && family == ScriptFamily::perl && arg.back() != 'I') next_is_value = false;
      if (next_is_value) ++i;
      continue;
    }
    if (i >= args.size()) return no_script();
    const std::string& name = args[i];
    if (!pending_code.empty()) {
      out.inline_code.push_back({pending_code, name});
      return out;
    }
    // Past inline code the rest are the code's own arguments.
    if (!out.inline_code.empty()) return out;
    if ((family == ScriptFamily::deno || family == ScriptFamily::bun) && !subcommand_seen) {
      subcommand_seen = true;
      if (launch_subcommand_runs_script(family, name)) continue;
      if (family == ScriptFamily::deno && name == "eval") {
        pending_code = name;
        continue;
      }
      if (name == "repl") {
        out.code_from_stdin = true;
        return out;
      }
    }
    std::optional<stdfs::path> found =
        family == ScriptFamily::node ? launch_node_main(workdir, name) : launch_script_file(workdir, name);
    if (!found) {
      // deno and bun also take URLs, package specifiers, package.json scripts and subcommands: nothing
      // on disk to pin.
      if (family == ScriptFamily::deno || family == ScriptFamily::bun) {
        struct stat st {};
        const stdfs::path candidate = stdfs::path(name).is_absolute() ? stdfs::path(name) : workdir / name;
        if (::lstat(candidate.c_str(), &st) != 0) return out;
      }
      return std::unexpected(launch_script_missing(name, workdir));
    }
    OXV_TRY(ScriptPin pin, launch_pin(*found, i));
    out.scripts.push_back(std::move(pin));
    return out;
  }
  return no_script();
}

struct HeldLibrary {
  OriginLibrary library;
  oxv::sealed_program::CheckedProgram held;
};

// The subfolders the loader looks in for a library before the folder itself: "glibc-hwcaps/<level>" for
// every level folder there (names sorted, at most a few), then the older capability folders this C
// library still reads ("tls", the platform's and the machine's names, and their pairs, as
// "tls/x86_64/x86_64" ... "x86_64"). As normal paths of `name` in them.
std::vector<std::string> launch_hwcaps_candidates(const std::string& folder, const std::string& name) {
  std::vector<std::string> subfolders;
  const std::string hwcaps = folder + "/glibc-hwcaps";
  if (DIR* dir = ::opendir(hwcaps.c_str())) {
    std::vector<std::string> levels;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string level = entry->d_name;
      if (level == "." || level == ".." || levels.size() >= 16) continue;
      levels.push_back(level);
    }
    ::closedir(dir);
    std::sort(levels.begin(), levels.end());
    for (const auto& level : levels) subfolders.push_back("glibc-hwcaps/" + level);
  }
  static const std::vector<std::string> legacy = [] {
    struct utsname machine {};
    const std::string own = ::uname(&machine) == 0 ? machine.machine : "";
    std::vector<std::string> platforms;
    if (!own.empty()) platforms.push_back(own);
    if (own == "x86_64") platforms.insert(platforms.end(), {"haswell", "xeon_phi"});
    std::vector<std::string> out;
    const auto add = [&](const std::string& sub) {
      if (std::find(out.begin(), out.end(), sub) == out.end()) out.push_back(sub);
    };
    for (const std::string& prefix : {std::string("tls/"), std::string()}) {
      for (const auto& platform : platforms) {
        add(prefix + platform + "/" + own);
        add(prefix + platform);
      }
      if (!prefix.empty()) add("tls");
    }
    return out;
  }();
  subfolders.insert(subfolders.end(), legacy.begin(), legacy.end());
  std::vector<std::string> out;
  for (const auto& sub : subfolders) out.push_back(oxv::process::served_files::normal_path(folder + "/" + sub + "/" + name));
  return out;
}

// The libraries a program with dynamic section `top` at `program` (canonical) loads through $ORIGIN
// folders, searched as the loader searches: each object's folders in order (a DT_RPATH object's then
// the program's DT_RPATH), the first folder that holds the name winning; a name found in a folder that
// is not $ORIGIN's is the system's and is not followed. Each found library is checked once; its bytes
// are the ones served.
std::vector<HeldLibrary> launch_origin_walk(const ElfDynamic& top, const stdfs::path& program) {
  std::vector<HeldLibrary> out;
  const auto any_origin = [](const ElfDynamic& d) {
    return std::any_of(d.search.begin(), d.search.end(), [](const std::string& f) { return search_uses_origin(f); });
  };
  if (!any_origin(top)) return out;
  // A folder to search, and whether it is one $ORIGIN gave.
  using Folder = std::pair<std::string, bool>;
  const auto folders_of = [](const ElfDynamic& d, const std::string& origin) {
    std::vector<Folder> folders;
    for (const std::string& entry : d.search) {
      if (search_uses_origin(entry)) {
        if (auto expanded = expand_origin(entry, origin)) folders.emplace_back(*expanded, true);
      } else if (entry.starts_with('/') && entry.find('$') == std::string::npos) {
        folders.emplace_back(entry, false);
      }
    }
    return folders;
  };
  const std::vector<Folder> program_rpath = top.runpath ? std::vector<Folder>() : folders_of(top, program.parent_path().string());
  struct Pending {
    ElfDynamic dynamic;
    std::string origin;
    bool is_program;
  };
  std::deque<Pending> queue{{top, program.parent_path().string(), true}};
  std::set<std::string> seen;
  // Each object read costs a few reads; the count of objects is bounded like the libraries.
  for (std::size_t visited = 0; !queue.empty() && visited <= kMaxOriginLibraries; ++visited) {
    Pending next = std::move(queue.front());
    queue.pop_front();
    std::vector<Folder> folders = folders_of(next.dynamic, next.origin);
    if (!next.is_program && !next.dynamic.runpath)
      folders.insert(folders.end(), program_rpath.begin(), program_rpath.end());
    for (const std::string& name : next.dynamic.needed) {
      if (name.find('/') != std::string::npos || !seen.insert(name).second) continue;
      for (const auto& [folder, from_origin] : folders) {
        // The loader looks in the folder's hardware-capability subfolders before the folder itself, and
        // which of them it reads depends on the processor: every copy there is pinned, so that whichever
        // the loader takes holds the approved bytes, and a copy put there later changes what the start
        // finds (and so is refused as changed).
        std::vector<std::string> candidates = launch_hwcaps_candidates(folder, name);
        candidates.push_back(oxv::process::served_files::normal_path(folder + "/" + name));
        bool found = false;
        for (const std::string& candidate : candidates) {
          struct stat st {};
          if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
          found = true;
          if (!from_origin) break;
          auto held = oxv::sealed_program::check_served_program(candidate);
          if (!held) break;
          if (out.size() >= kMaxOriginLibraries) return out;
          OriginLibrary library{candidate, held->sha256, candidate.find("/../") != std::string::npos ||
                                                             candidate.ends_with("/..")};
          auto dynamic = read_elf_dynamic(held->program.fd());
          out.push_back({std::move(library), std::move(*held)});
          if (dynamic) queue.push_back({std::move(*dynamic), stdfs::path(candidate).parent_path().string(), false});
        }
        if (found) break;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<OriginLibrary> origin_libraries(const stdfs::path& program) {
  OwnedFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto dynamic = read_elf_dynamic(fd.get());
  if (!dynamic) return {};
  std::vector<OriginLibrary> out;
  for (auto& held : launch_origin_walk(*dynamic, program)) out.push_back(std::move(held.library));
  return out;
}

std::string origin_library_lines(const std::vector<OriginLibrary>& libraries) {
  std::string lines;
  for (const OriginLibrary& library : libraries) {
    lines += fmt::format("\n程序从自身目录加载的库：{}\n库 SHA-256：{}", launch_display(library.path), library.sha256);
    lines += library.unpinned ? "\n未固定：该库经含“..”的路径加载，运行时按当时内容使用"
                              : "\n已固定：启动时核对该库，只加载批准时的内容";
  }
  if (!libraries.empty())
    lines += "\n未固定：程序运行中另行加载（dlopen）或批准后新放入其库目录的其他库不在批准范围内";
  return lines;
}

void InterpreterScripts::apply(std::vector<std::string>& args) const {
  for (const auto& script : scripts)
    if (script.argument && *script.argument < args.size()) args[*script.argument] = script.path.string();
}

Expected<InterpreterScripts> interpreter_scripts(const stdfs::path& program, const std::vector<std::string>& args,
                                                 const stdfs::path& workdir, std::string_view search_path) {
  return launch_interpreter_scripts(program, args, 0, workdir, std::string(search_path), 0);
}

Expected<CommandIdentity> command_identity(std::string_view program, const stdfs::path& workdir,
                                           std::optional<std::string> search_path) {
  OXV_TRY(stdfs::path canonical, resolve_program(program, workdir));
  OXV_TRY(std::string digest, program_sha256(canonical));
  CommandIdentity identity;
  identity.path = std::move(canonical);
  identity.sha256 = std::move(digest);
  if (!search_path) search_path = oxv::settings::get("PATH").value_or(std::string(kDefaultPath));
  identity.interpreter = interpreter_identity(identity.path, workdir, *search_path);
  return identity;
}

std::vector<InterpreterIdentity> interpreter_chain(const stdfs::path& script, const stdfs::path& workdir,
                                                   std::string_view search_path) {
  std::vector<InterpreterIdentity> chain;
  stdfs::path next = script;
  // As deep as the start follows the lines; a longer chain fails there.
  for (int depth = 0; depth < kInterpreterDepth; ++depth) {
    InterpreterIdentity interpreter = interpreter_identity(next, workdir, search_path);
    if (interpreter.path.empty()) break;
    next = interpreter.path;
    chain.push_back(std::move(interpreter));
  }
  return chain;
}

Expected<CommandIdentity> command_identity_for_request(const ProcessStartRequest& request, const stdfs::path& workspace) {
  OXV_TRY(stdfs::path root, canonical_workspace(workspace));
  OXV_TRY(stdfs::path workdir, resolve_workdir(root, request.workdir));
  // The task's own PATH finds a "#!/usr/bin/env NAME" interpreter; the environment's own errors come
  // first, so that a refused variable is never put on a card.
  OXV_TRY(auto environment, sanitized_environment(request.environment));
  const std::string search_path = environment["PATH"];
  OXV_TRY(CommandIdentity identity, command_identity(request.program, workdir, search_path));
  std::vector<InterpreterIdentity> chain = interpreter_chain(identity.path, workdir, search_path);
  if (!chain.empty()) {
    identity.interpreter = chain.front();
    identity.later_interpreters.assign(chain.begin() + 1, chain.end());
  }
  // A known interpreter's script; behind a "#!" line the program itself is the script.
  const stdfs::path& runs = chain.empty() ? identity.path : chain.back().path;
  if (chain.empty()) {
    OXV_TRY(identity.scripts, interpreter_scripts(runs, request.args, workdir, search_path));
    identity.libraries = origin_libraries(identity.path);
  }
  if (const auto& env_runs = identity.scripts.env_runs) {
    // env starts it by name: only a file no one but root can change starts as it was checked.
    auto held = oxv::sealed_program::check_program(env_runs->path);
    if (!held || held->sealed)
      return task_error("process_script_unsupported",
                        fmt::format("env 要运行的程序 {} 可被 root 以外的用户修改，请直接把它作为 program",
                                    launch_display(env_runs->path)));
  }
  return identity;
}

std::string approval_scope_sha256(const CommandIdentity& identity, const ProcessStartRequest& request) {
  // Each part ends in NUL, which no part can hold, so no two scopes give the same material.
  std::string material;
  auto part = [&material](std::string_view text) {
    material += text;
    material.push_back('\0');
  };
  part(identity.path.native());
  part(identity.sha256);
  for (const auto* chain : {&identity.interpreter}) {
    part(chain->path.native());
    part(chain->sha256);
  }
  for (const auto& later : identity.later_interpreters) {
    part(later.path.native());
    part(later.sha256);
  }
  if (const auto& runs = identity.scripts.env_runs) {
    part(runs->path.native());
    part(runs->sha256);
  }
  for (const auto& script : identity.scripts.scripts) {
    part(script.path.native());
    part(script.sha256);
    part(script.argument ? std::to_string(*script.argument) : "-");
  }
  // What the card says of code no file pins is approved with it.
  part(identity.scripts.code_from_stdin ? "stdin" : "-");
  part(std::to_string(identity.scripts.inline_code.size()));
  for (const auto& code : identity.scripts.inline_code) {
    part(code.option);
    part(code.text);
  }
  // So are the libraries beside a compiled program.
  part(std::to_string(identity.libraries.size()));
  for (const auto& library : identity.libraries) {
    part(library.path.native());
    part(library.sha256);
  }
  part(std::to_string(request.args.size()));
  for (const auto& arg : request.args) part(arg);
  part(request.workdir.value_or(""));
  part(std::to_string(request.environment.size()));
  for (const auto& [name, value] : request.environment) {
    part(name);
    part(value);
  }
  return oxv::crypto::sha256_hex(material);
}

namespace {

// Controls, line and paragraph separators and the bidirectional marks: each could make a card read as
// another line or in another order.
bool launch_card_unsafe(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

}  // namespace

std::string argument_shown(std::string_view argument) {
  for (std::size_t i = 0; i < argument.size();) {
    const oxv::text::CharAt at = oxv::text::char_at(argument, i);
    const bool invalid = at.c == 0xFFFD && argument.substr(i, at.len) != oxv::text::kReplacement;
    if (invalid || launch_card_unsafe(at.c)) return code_shown(argument);
    i += at.len;
  }
  return std::string(argument);
}

std::string code_shown(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    const oxv::text::CharAt at = oxv::text::char_at(bytes, i);
    const bool invalid = at.c == 0xFFFD && bytes.substr(i, at.len) != oxv::text::kReplacement;
    if (invalid) {
      for (std::size_t k = 0; k < at.len; ++k)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[i + k]));
    } else if (at.c == '"') {
      out += "\\\"";
    } else if (at.c == '\\') {
      out += "\\\\";
    } else if (at.c == '\n') {
      out += "\\n";
    } else if (at.c == '\r') {
      out += "\\r";
    } else if (at.c == '\t') {
      out += "\\t";
    } else if (launch_card_unsafe(at.c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(at.c));
    } else {
      out.append(bytes.substr(i, at.len));
    }
    i += at.len;
  }
  out += '"';
  return out;
}

std::string command_scope_bound() {
  const oxv::process::SandboxState sandbox = oxv::process::command_sandbox_state();
  if (sandbox.shielded) return std::string(kCommandScopeBound);
  return fmt::format("不受命令隔离：{}；它们能读写当前用户可访问的任何位置", argument_shown(sandbox.reason));
}

std::string unpinned_files_notice(std::string_view bound) {
  return fmt::format("未固定：脚本读取、引入（source）或启动的其他文件不在批准范围内，运行时按当时内容使用（{}）", bound);
}

std::string unpinned_code_lines(const InterpreterScripts& scripts, bool input_asked) {
  std::string lines;
  for (const auto& code : scripts.inline_code)
    lines += fmt::format("\n未固定：解释器运行参数中给出的代码（{}）：{}", code.option, code_shown(code.text));
  if (scripts.code_from_stdin) lines += "\n未固定：解释器从标准输入读取要运行的代码，之后写入其标准输入的内容就是代码";
  if (input_asked && scripts.input_is_code())
    lines += "\n之后每次写入其标准输入都会先单独询问，并显示要写入的内容";
  return lines;
}

namespace {

// The interpreter a "#!" line names, as written.
std::string launch_interpreter_name(std::string_view head) {
  head.remove_prefix(std::min<std::size_t>(2, head.size()));
  while (!head.empty() && (head.front() == ' ' || head.front() == '\t')) head.remove_prefix(1);
  std::size_t end = 0;
  while (end < head.size() && head[end] != ' ' && head[end] != '\t' && head[end] != '\n' && head[end] != '\0') ++end;
  return std::string(head.substr(0, end));
}

}  // namespace

std::string CheckedStartError::reason() const {
  return fmt::format("解释器不存在或不可执行：{}: {}", interpreter, std::system_category().message(error));
}

void CheckedStart::apply(std::vector<std::string>& argv, oxv::process::SpawnOptions& options) const {
  if (!script_path.empty() && !argv.empty()) argv.front() = script_path.string();
  argv.insert(argv.begin(), argv_head.begin(), argv_head.end());
  options.program_fd = program.fd();
  for (const auto& [path, held] : served) options.served_files.push_back({path, held.fd()});
}

std::expected<CheckedStart, CheckedStartError> checked_start(const stdfs::path& program,
                                                              const oxv::sealed_program::CheckedProgram& held,
                                                              const stdfs::path& workdir, std::string_view search_path,
                                                              const std::optional<InterpreterIdentity>& approved,
                                                              const std::vector<InterpreterIdentity>* approved_later,
                                                              const std::vector<OriginLibrary>* approved_libraries) {
  CheckedStart start;
  if (!held.script) {
    start.program = held.program;
    const auto dynamic = read_elf_dynamic(held.program.fd());
    const stdfs::path canonical = oxv::fs::canonical(program).value_or(program);
    std::vector<HeldLibrary> libraries;
    if (dynamic) libraries = launch_origin_walk(*dynamic, canonical);
    if (approved_libraries) {
      for (std::size_t i = 0; i < std::max(libraries.size(), approved_libraries->size()); ++i) {
        const OriginLibrary* now = i < libraries.size() ? &libraries[i].library : nullptr;
        const OriginLibrary* then = i < approved_libraries->size() ? &(*approved_libraries)[i] : nullptr;
        if (now && then && *now == *then) continue;
        return std::unexpected(CheckedStartError{true, (then ? then->path : now->path).string(), 0});
      }
    }
    if (libraries.empty()) return start;
    for (const HeldLibrary& library : libraries)
      if (library.held.sealed && !library.library.unpinned) start.served.emplace_back(library.library.path, library.held.program);
    // From a sealed copy the loader's $ORIGIN would be the copy's name ("/memfd:…"): the program runs
    // through its loader instead, which opens it by its canonical path (served the checked bytes). Only a
    // loader no one but root can change is run so; otherwise the program runs as it always would.
    if (held.sealed && !dynamic->interpreter.empty()) {
      // Checked by its canonical path: a link on the way (/lib64) is no folder only root can change.
      const stdfs::path loader_path = oxv::fs::canonical(dynamic->interpreter).value_or(stdfs::path());
      auto loader = loader_path.empty() ? std::nullopt : std::optional(oxv::sealed_program::check_program(loader_path));
      if (loader && *loader && !(*loader)->sealed && !(*loader)->script && ::access(loader_path.c_str(), X_OK) == 0) {
        start.program = (*loader)->program;
        start.loader = loader_path;
        start.argv_head = {loader_path.string(), "--argv0", canonical.string()};
        start.script_path = canonical;
        start.served.emplace_back(canonical, held.program);
      }
    }
    return start;
  }
  // Served by the path its interpreter is given, canonical: a folder above it that is a link would
  // otherwise read as "not a link" to the script.
  start.script_path = oxv::fs::canonical(program).value_or(program);
  if (held.sealed) start.served.emplace_back(start.script_path, held.program);
  oxv::process::HeldProgram script = held.program;
  stdfs::path script_path = start.script_path;
  for (int depth = 0; depth < kInterpreterDepth; ++depth) {
    // From the second line on, the script is an interpreter the line before named: it stands where the
    // kernel puts its name, by its canonical path.
    if (depth > 0) start.argv_head.front() = script_path.string();
    const std::string head = launch_head(script.fd());
    auto line = resolve_interpreter_line(head, workdir, search_path);
    std::optional<oxv::sealed_program::CheckedProgram> checked;
    int error = ENOENT;
    // The interpreter approved at this place: the first, then the later ones when they were approved.
    const InterpreterIdentity* pinned = nullptr;
    const bool pinned_here = approved && (depth == 0 || approved_later);
    if (depth == 0 && approved) pinned = &*approved;
    if (depth > 0 && approved && approved_later && std::size_t(depth - 1) < approved_later->size())
      pinned = &(*approved_later)[depth - 1];
    if (line) {
      std::optional<std::string_view> expected;
      if (pinned && line->path == pinned->path) expected = pinned->sha256;
      auto got = oxv::sealed_program::check_served_program(line->path, expected);
      if (got) checked = std::move(*got);
      else error = got.error().error != 0 ? got.error().error : EACCES;
    }
    if (pinned_here) {
      const InterpreterIdentity now{checked ? line->path : stdfs::path(), checked ? checked->sha256 : std::string()};
      // One more "#!" line than the card showed is an interpreter no one approved.
      if (!pinned || now != *pinned)
        return std::unexpected(CheckedStartError{true, (line ? line->path : pinned ? pinned->path : script_path).string(), 0});
    }
    if (!checked)
      return std::unexpected(CheckedStartError{false, line ? line->path.string() : launch_interpreter_name(head), error});
    // The kernel's own check on the file it would run.
    if (::access(line->path.c_str(), X_OK) != 0)
      return std::unexpected(CheckedStartError{false, line->path.string(), errno});
    start.argv_head.insert(start.argv_head.begin(), line->argv_head.begin(), line->argv_head.end());
    start.interpreter = line->path;
    if (!checked->script) {
      start.program = checked->program;
      return start;
    }
    if (checked->sealed) start.served.emplace_back(line->path, checked->program);
    script = checked->program;
    script_path = line->path;
  }
  return std::unexpected(CheckedStartError{false, script_path.string(), ELOOP});
}

namespace {

}  // namespace

uint64_t cpu_limit_seconds(uint64_t milliseconds) { return milliseconds / 1000 + (milliseconds % 1000 != 0 ? 1 : 0); }

Expected<ManagedProcess> spawn_process(const SpawnRequest& request) {
  const stdfs::path& program = request.program;
  // One open, one read: the digest compared is that of the bytes held, and the held bytes are what
  // starts, whatever the path names or the file holds by then.
  OXV_TRY(const oxv::sealed_program::CheckedProgram held, launch_hold_program(program, request.approved_sha256));
  if (request.approved_sha256 && held.sha256 != *request.approved_sha256)
    return std::unexpected(launch_binary_changed(program));

  oxv::process::SpawnOptions options;
  options.working_dir = request.workdir;
  std::vector<std::string> environment;
  for (const auto& [name, value] : request.environment) environment.push_back(name + "=" + value);
  options.environment = std::move(environment);
  options.stdin_mode = request.interactive ? oxv::process::Stdio::piped : oxv::process::Stdio::null;
  options.stdout_mode = oxv::process::Stdio::piped;
  options.stderr_mode = oxv::process::Stdio::piped;
  if (request.cpu_time_limit_ms) options.cpu_limit_seconds = cpu_limit_seconds(*request.cpu_time_limit_ms);
  options.address_space_limit = request.memory_limit_bytes;
  options.confined = true;
  options.scope = request.scope;

  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  const auto found = request.environment.find("PATH");
  std::optional<InterpreterIdentity> approved;
  if (request.approved_sha256) approved = request.approved_interpreter;
  const std::vector<InterpreterIdentity>* approved_later =
      request.approved_sha256 && request.approved_later_interpreters ? &*request.approved_later_interpreters : nullptr;
  const std::vector<OriginLibrary>* approved_libraries =
      request.approved_sha256 && request.approved_libraries ? &*request.approved_libraries : nullptr;
  auto start = checked_start(program, held, request.workdir,
                             found == request.environment.end() ? "" : std::string_view(found->second), approved,
                             approved_later, approved_libraries);
  if (!start) {
    if (start.error().changed) return std::unexpected(launch_binary_changed(start.error().interpreter));
    return std::unexpected(ProcessTaskError::io(
        "process_spawn_failed", fmt::format("启动进程 {} 失败", oxv::text::quoted(launch_display(program))),
        start.error().reason()));
  }
  // The scripts an interpreter is given: each checked against the card and served from those bytes
  // under the absolute path it is now given by.
  if (request.approved_sha256 && request.approved_scripts) {
    const InterpreterScripts& scripts = *request.approved_scripts;
    if (scripts.env_runs) {
      auto runs = oxv::sealed_program::check_program(scripts.env_runs->path, scripts.env_runs->sha256);
      if (!runs || runs->sha256 != scripts.env_runs->sha256 || runs->sealed)
        return std::unexpected(launch_binary_changed(scripts.env_runs->path));
    }
    for (const auto& pin : scripts.scripts) {
      auto file = oxv::sealed_program::check_served_program(pin.path, pin.sha256);
      if (!file || file->sha256 != pin.sha256) return std::unexpected(launch_binary_changed(pin.path));
      if (file->sealed) start->served.emplace_back(pin.path, std::move(file->program));
    }
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    scripts.apply(args);
    std::copy(args.begin(), args.end(), argv.begin() + 1);
  }
  start->apply(argv, options);

  auto child = oxv::process::spawn_checked(argv, options);
  if (!child)
    return std::unexpected(ProcessTaskError::io("process_spawn_failed",
                                                fmt::format("启动进程 {} 失败", oxv::text::quoted(launch_display(program))),
                                                std::move(child.error().cause)));
  ManagedProcess managed{std::move(*child), {}, {}, {}};
  managed.script_held = held.script && (!held.sealed || managed.child.files_served());
  managed.stdin_pipe = OwnedFd(managed.child.take_stdin_fd());
  managed.stdout_pipe = OwnedFd(managed.child.take_stdout_fd());
  managed.stderr_pipe = OwnedFd(managed.child.take_stderr_fd());
  // The child goes with `managed` (its whole group is killed and reaped) if a pipe is missing.
  if (!managed.stdout_pipe) return task_error("process_stdio_missing", "stdout 管道不可用");
  if (!managed.stderr_pipe) return task_error("process_stdio_missing", "stderr 管道不可用");
  return managed;
}

}  // namespace process_task
