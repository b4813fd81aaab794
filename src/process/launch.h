// Turning a request to start a process task into a running, confined child: the owner and request
// checks, the working folder pinned inside the canonical workspace, an environment built from an
// allow-list instead of the application's own, the program resolved to one file whose content is
// fingerprinted, and the spawn in a process group of its own with CPU-time and address-space limits.
// The registry's start runs these steps in order; the process_start tool resolves the identity for the
// user's approval card and hands the approved identity to the start.
//
// The spawn opens the program once, hashes it from that descriptor and starts those very bytes
// (common/sealed_program.h): a sealed in-memory copy where anyone but root could change the file, the
// file's own descriptor where only root can. A start with an approved identity runs only bytes with the
// approved digest; one without (the front end's command) runs what it hashed. A script runs from its
// path (its interpreter opens it again by name) with its checked copy bound over that path in a mount
// namespace of the command's own; where the command has none, from the path as it is, after its digest
// was compared.
#pragma once
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.h"
#include "common/sealed_program.h"
#include "process/task_records.h"

namespace process_task {

// One owned file descriptor, closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// The interpreter a "#!" script names (through "/usr/bin/env NAME", NAME as the task's PATH finds it):
// its canonical path and digest. Empty for a compiled program, and for a script whose interpreter is
// missing or cannot be read (its start then fails naming it).
struct InterpreterIdentity {
  std::filesystem::path path;
  std::string sha256;

  bool operator==(const InterpreterIdentity&) const = default;
};

// A file a known interpreter reads by name as the code it runs: pinned like the program itself, by its
// canonical path and the digest of its content.
struct ScriptPin {
  std::filesystem::path path;
  std::string sha256;
  // The index in the program's arguments that names it; the start gives the interpreter `path` there, so
  // that it opens the file by the absolute name its checked bytes are served under. Absent for a module
  // file that the interpreter finds itself (python -m).
  std::optional<std::size_t> argument;

  bool operator==(const ScriptPin&) const = default;
};

// Code a known interpreter is given in its arguments: the option ("-c", "-e", "--eval", "-r" …, or
// "eval" for deno's subcommand) and the code text.
struct InlineCode {
  std::string option;
  std::string text;

  bool operator==(const InlineCode&) const = default;
};

// What a program that is a known interpreter (python*, node, bash, sh, dash, zsh, perl, ruby, php, deno,
// bun; also behind env) will read as its code when it starts with these arguments.
struct InterpreterScripts {
  // For env: the program it runs, as it finds it (on `search_path`, or a PATH its arguments set).
  std::optional<InterpreterIdentity> env_runs;
  // The script (the first argument that is not an option), or for python -m the module's files that lie
  // in the working folder. Empty for code given inline (-c, -e …), read from standard input, or for a
  // program that is no interpreter known here.
  std::vector<ScriptPin> scripts;
  // Code no file pins: given inline, in order, and whether the interpreter reads code from its standard
  // input (no script, "-", bash -s, php -a, or an interactive flag such as python -i after a script).
  std::vector<InlineCode> inline_code;
  bool code_from_stdin = false;

  bool operator==(const InterpreterScripts&) const = default;

  // Whether what is written to its standard input may run as code: read as code, or read by code that
  // no card showed as a file.
  bool input_is_code() const { return code_from_stdin || !inline_code.empty(); }

  // Puts each pinned script's canonical path in place of the argument that named it.
  void apply(std::vector<std::string>& args) const;
};

// A shared library a compiled program loads from beside itself: the loader finds it in a folder of the
// program's search path that starts at $ORIGIN (the program's own folder), or in one of such a
// library's own. Pinned like a script: the start compares its digest and serves its checked bytes to the
// loader under `path`.
struct OriginLibrary {
  // As the loader opens it: the $ORIGIN folder (from the canonical path of the file that needs it), then
  // the name.
  std::filesystem::path path;
  std::string sha256;
  // The loader's name for it goes through "..", which no served file answers: it is read as the path
  // holds it when the program starts.
  bool unpinned = false;

  bool operator==(const OriginLibrary&) const = default;
};

// At most this many libraries are followed from one program.
inline constexpr std::size_t kMaxOriginLibraries = 64;

// The libraries `program` (canonical) loads through $ORIGIN folders, its own and theirs, first found
// first; empty for a program that uses no $ORIGIN folder or is not a dynamically linked ELF file. A
// library that cannot be read is left out (the loader then fails as it would anyway).
std::vector<OriginLibrary> origin_libraries(const std::filesystem::path& program);

// The approval card's lines on them: each library with its digest, and whether it is pinned.
std::string origin_library_lines(const std::vector<OriginLibrary>& libraries);

// The program as it will run: its canonical path (links resolved), the SHA-256 of its content, for a
// script its interpreter and each further one its "#!" lines lead to, and for a known interpreter the
// script it is given (a request's identity only).
struct CommandIdentity {
  std::filesystem::path path;
  std::string sha256;
  InterpreterIdentity interpreter;
  std::vector<InterpreterIdentity> later_interpreters;
  InterpreterScripts scripts;
  // For a compiled program: the libraries it loads from beside it.
  std::vector<OriginLibrary> libraries;
  // Set by the approval: the digest of what the card showed with the program (approval_scope_sha256);
  // a start whose request no longer has that digest is refused.
  std::string scope_sha256;

  bool operator==(const CommandIdentity&) const = default;
};

// The SHA-256 of everything an approval of `request` covers besides the program text: the identity
// (program, interpreters, scripts), the arguments, the working folder and every environment entry the
// request passes.
std::string approval_scope_sha256(const CommandIdentity& identity, const ProcessStartRequest& request);

// A spawned child: its handle (which keeps the leader unreaped until it goes) and its pipe ends; the
// standard-input pipe only for interactive tasks.
struct ManagedProcess {
  oxv::process::Child child;
  OwnedFd stdin_pipe;
  OwnedFd stdout_pipe;
  OwnedFd stderr_pipe;
  // A script runs its checked bytes: served to its interpreter, or held by root alone. False for a
  // compiled program, which always runs from the bytes held.
  bool script_held = false;
};

// run_id required; every present field at most 256 bytes, not blank, without control characters.
Expected<void> validate_owner(const ProcessTaskOwner& owner);
// The value rules of a start request, first failure wins.
Expected<void> validate_request(const ProcessStartRequest& request);

Expected<std::filesystem::path> canonical_workspace(const std::filesystem::path& workspace);
// An absent or empty workdir is the workspace; the result is a real folder inside it.
Expected<std::filesystem::path> resolve_workdir(const std::filesystem::path& canonical_workspace,
                                                const std::optional<std::string>& workdir);

// The application's PATH folders in order (or the four system folders without PATH), then
// "/opt/homebrew/bin" and "/usr/local/bin" when they are folders not yet listed.
std::vector<std::string> program_search_folders();

// Names that a caller may never pass to a child (ASCII case ignored): credentials and loader hooks.
bool is_denied_environment_name(std::string_view name);
// The loader hooks among them: names that make a program load or run code it was not started with
// (LD_*, DYLD_*, the shells' start-up files, the interpreters' module paths and options, git's
// configuration and helpers). Neither a process task nor an MCP server is ever given one.
bool is_code_loading_environment_name(std::string_view name);
// The credential names among them: never handed on to any child the agent starts.
bool is_credential_environment_name(std::string_view name);

// The child's whole environment: PATH, TMPDIR, LANG, LC_ALL, LC_CTYPE and TZ of the application, then
// the requested entries in name order; nothing else of the application's environment.
Expected<std::map<std::string, std::string>> sanitized_environment(
    const std::map<std::string, std::string>& requested);

// SHA-256 of a file read in 64 KiB blocks, as 64 lower-case hex digits. A FIFO, socket or device is
// refused as soon as it is opened ("process_program_not_file"), so a program swapped for one cannot hang
// the launch.
Expected<std::string> program_sha256(const std::filesystem::path& path);

// A program with "/" (or "\") is a path, taken from the working folder when relative; any other name
// is looked up in the program search folders. The canonical path of the regular file it names.
Expected<std::filesystem::path> resolve_program(std::string_view program, const std::filesystem::path& workdir);
// The file a script's "#!" line (`head`, the script's first bytes) makes the kernel run, as the kernel and
// env would find it: a relative name from the working folder; "/usr/bin/env NAME" (env only root can
// change) is NAME looked up on `search_path` the way env looks it up. Canonical; nullopt for no "#!"
// line or a file that is not there.
std::optional<std::filesystem::path> resolve_interpreter(std::string_view head, const std::filesystem::path& workdir,
                                                         std::string_view search_path);
// The same, with the arguments that come before the script's path when it runs: the name as the line
// writes it and its argument (the kernel's), or NAME alone when env looked it up (env's).
struct InterpreterLine {
  std::filesystem::path path;
  std::vector<std::string> argv_head;
};
std::optional<InterpreterLine> resolve_interpreter_line(std::string_view head, const std::filesystem::path& workdir,
                                                        std::string_view search_path);
// How a checked program starts from the bytes that were checked. A compiled one runs from its held
// descriptor. A "#!" script starts the way the kernel would start it, its lines followed here from the
// checked bytes rather than by the kernel from the path: the interpreter runs directly from the
// descriptor it was checked on (a sealed copy where anyone but root could change it), given the line's
// arguments (or NAME alone, as env gives it), then the script's canonical path and the program's own
// arguments, so the script's $0 is its path and it finds the files beside it. The script, and an
// interpreter that is itself a script, are served to the command (SpawnOptions::served_files) where
// anyone but root could change them: their interpreters read them by name and get the checked bytes.
struct CheckedStart {
  oxv::process::HeldProgram program;      // what runs: the program, or the last interpreter
  std::vector<std::string> argv_head;     // what goes before the program's path in its argument list
  std::vector<std::pair<std::filesystem::path, oxv::process::HeldProgram>> served;
  std::filesystem::path interpreter;      // the one that runs; empty for a compiled program
  std::filesystem::path script_path;      // a script's canonical path, its interpreter's argument
  // A compiled program with $ORIGIN libraries held in a sealed copy runs through its own dynamic loader
  // (this path), which opens the program by its canonical path, served from the checked bytes, and
  // takes $ORIGIN from there; the program's argument zero stays its canonical path ("--argv0").
  std::filesystem::path loader;

  // `argv` holds the program's path and its arguments; afterwards, what starts. Sets the options'
  // program_fd and served_files, whose descriptors live as long as this.
  void apply(std::vector<std::string>& argv, oxv::process::SpawnOptions& options) const;
};

struct CheckedStartError {
  bool changed = false;     // the first interpreter (or a library beside the program) is not the approved one
  std::string interpreter;  // the interpreter concerned (as the line writes it when it is not there)
  int error = 0;            // why it cannot run, when it has not changed

  // "解释器不存在或不可执行：<interpreter>: <the system's text>".
  std::string reason() const;
};

// The start of `program`, held as `held` (check_served_program's, so a script comes with a sealed copy
// where it needs one). A relative interpreter is taken from `workdir`, "/usr/bin/env NAME" looked up
// on `search_path`. With `approved`, the first interpreter must be that one; with `approved_later` too,
// each further one must be the approved one at its place, and a chain longer than approved is refused.
// A compiled program's $ORIGIN libraries are checked and served; with `approved_libraries`, they must be
// those (paths and digests), else the start is refused as changed, naming the library.
std::expected<CheckedStart, CheckedStartError> checked_start(
    const std::filesystem::path& program, const oxv::sealed_program::CheckedProgram& held,
    const std::filesystem::path& workdir, std::string_view search_path,
    const std::optional<InterpreterIdentity>& approved = std::nullopt,
    const std::vector<InterpreterIdentity>* approved_later = nullptr,
    const std::vector<OriginLibrary>* approved_libraries = nullptr);

// The interpreter of the script at `script` and its digest, as `search_path` finds a "/usr/bin/env NAME"
// one; empty when it is no script or its interpreter is missing or unreadable (the start then names it).
InterpreterIdentity interpreter_identity(const std::filesystem::path& script, const std::filesystem::path& workdir,
                                         std::string_view search_path);
// The approval card's line on the files a pinned script may still read, source or start, ending in
// `bound`, in parentheses: what still limits what they do. Each card names the confinement its child
// really runs under.
std::string unpinned_files_notice(std::string_view bound);
// The bound of a child in a command scope (a process task): it writes only the workspace and the
// folders the user added.
inline constexpr std::string_view kCommandScopeBound = "仍受命令隔离限制";
// The bound a process task's card names: kCommandScopeBound while its commands run in their namespace;
// where that cannot be made, that they are not confined at all, and why.
std::string command_scope_bound();

// The scripts `program` (canonical) will run with `args` from `workdir`, each with its digest.
// "process_script_unresolvable" when the script an interpreter is given is not a readable regular file
// (one put there after the card would run unseen), "process_script_unsupported" for a start whose
// script cannot be told (env -S).
Expected<InterpreterScripts> interpreter_scripts(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 const std::filesystem::path& workdir, std::string_view search_path);

// The card's lines (each after a line feed) on the code an interpreter runs that no file pins: every
// inline piece with its option, shown by code_shown, and code read from standard input; with
// `input_asked`, that each later write to its standard input is asked for first. Empty when it runs
// only pinned files. The process card and the MCP card both say it this way.
std::string unpinned_code_lines(const InterpreterScripts& scripts, bool input_asked);
// Bytes shown on a card in double quotes, so that nothing in them can pass for another line or a part
// of the card: quotes and backslashes escaped, control, line and bidirectional format characters as
// "\n", "\t" or "\u{202e}", and bytes that are not valid UTF-8 as "\xff".
std::string code_shown(std::string_view bytes);
// An argument as the card's argument line shows it: as it is, or, when it holds anything code_shown
// escapes besides quotes and backslashes (a line feed that would pass for another line of the card),
// as code_shown shows it.
std::string argument_shown(std::string_view argument);

// Every interpreter a script's "#!" lines lead to, first to last, as `search_path` finds a
// "/usr/bin/env NAME" one; it ends at the first that is missing or unreadable.
std::vector<InterpreterIdentity> interpreter_chain(const std::filesystem::path& script,
                                                   const std::filesystem::path& workdir, std::string_view search_path);
// The resolved program and its digest; for a script, its interpreter as `search_path` (the task's PATH;
// absent: the application's) finds it.
Expected<CommandIdentity> command_identity(std::string_view program, const std::filesystem::path& workdir,
                                           std::optional<std::string> search_path = std::nullopt);
// Workspace, working folder and program of a request, with the whole chain of interpreters and the
// scripts an interpreter is given, without starting anything.
Expected<CommandIdentity> command_identity_for_request(const ProcessStartRequest& request,
                                                       const std::filesystem::path& workspace);

// Milliseconds of CPU time as whole seconds, rounded up (1..1000 ms give 1 s).
uint64_t cpu_limit_seconds(uint64_t milliseconds);

struct SpawnRequest {
  // The canonical path: what is opened, and the child's argument zero.
  const std::filesystem::path& program;
  // The digest the user approved; absent: the bytes hashed at the spawn are the ones that run.
  std::optional<std::string> approved_sha256;
  const std::vector<std::string>& args;
  const std::filesystem::path& workdir;
  const std::map<std::string, std::string>& environment;
  bool interactive = false;
  std::optional<uint64_t> cpu_time_limit_ms;
  std::optional<uint64_t> memory_limit_bytes;
  // With an approved digest: the interpreter the user approved (empty: none could be found then).
  std::optional<InterpreterIdentity> approved_interpreter;
  // The namespaces of the owner's run (null: the instance's).
  std::shared_ptr<const oxv::process::CommandScope> scope;
  // With an approved digest: the interpreters after the first that the user approved (a longer chain
  // is refused), and the scripts the program is given, each started from its checked bytes.
  std::optional<std::vector<InterpreterIdentity>> approved_later_interpreters = std::nullopt;
  std::optional<InterpreterScripts> approved_scripts = std::nullopt;
  // With an approved digest: the libraries beside a compiled program that the card showed.
  std::optional<std::vector<OriginLibrary>> approved_libraries = std::nullopt;
};

// Opens and hashes the program once ("process_binary_changed" when it differs from the approved
// digest, or a script's interpreter from the approved one), then starts those bytes under the canonical path with the arguments, working folder and
// environment, in a new process group, limits set before the exec.
Expected<ManagedProcess> spawn_process(const SpawnRequest& request);

}  // namespace process_task
