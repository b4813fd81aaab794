// Child processes without a shell: an argv is started directly, in its own process group, with each
// standard stream piped, null or inherited. Every part that runs an outside program (renderers,
// converters, git, node, supervised process tasks) goes through here.
//
// Nothing a child starts outlives this process: each child is watched by a small supervisor process
// (the pid a Child holds, the leader of the child's group) that kills everything below it, whatever
// left the group included, as soon as this process ends, by a SIGKILL too. When the started program
// ends, the supervisor stops all it left behind, in the group or out of it (SIGTERM, a short grace,
// SIGKILL), and only then ends with the program's exit code or signal: once a caller sees the child
// ended, nothing it started runs any more. A SIGKILL to the group ends the supervisor with it: what had
// left the group and shrugs off the SIGTERM before it then comes to this process, which ends it once it
// adopts orphans (common/process_orphans.h).
//
// No child can read or trace this process's memory, even where this process runs as root: each started
// program runs with no_new_privs and without the capabilities that reach into another process's memory
// or the kernel's (CAP_SYS_PTRACE first of all), gone from its bounding set too, so neither it nor
// anything it starts can have them again. As this process is non-dumpable (common/program_seal.h), the
// kernel then refuses every ptrace access to it from the child's side, root or not.
//
// The layer's files, by the process that runs them. In the program: this one (spawn, Child, run), the
// private /tmp's plan (common/private_tmp.h), the books of its children and orphans
// (common/process_orphans.h), the namespace holder's handle (common/namespace_holder.h), the commands'
// namespaces (common/command_sandbox.h, common/command_scope.h) and the served files' server. After
// fork(): the supervisor (common/process_supervisor.h), the confined relay, the command's own steps up to
// its exec (common/forked_command.h), the private /tmp's view, the holder's two processes, the maker of a
// run's namespaces and the served files' filter, on the steps of common/forked_steps.h; each says so,
// and scripts/check_after_fork.py holds the calls they may make.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace oxv::process {

class CommandScope;

enum class Stdio { piped, null, inherit };

struct SpawnOptions {
  // Absent: a confined start runs in this process's folder; any other in this instance's private area
  // (own_child_working_folder()), or at "/" with a private /tmp.
  std::optional<std::filesystem::path> working_dir;
  // NAME=VALUE texts; when absent a confined start gets oxv::settings::user_environment() and any other
  // oxv::process::own_child_environment() (common/child_environment.h), with its TMPDIR and HOME in
  // `private_tmp` when it has one (shield_child_environment()).
  std::optional<std::vector<std::string>> environment;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::piped;
  Stdio stderr_mode = Stdio::piped;
  // An open descriptor the stream is written into instead (the caller keeps it); overrides the mode.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Resource limits (soft and hard alike) set in the child before the program runs: CPU seconds
  // (RLIMIT_CPU) and address-space bytes (RLIMIT_AS). A limit the kernel refuses is left as it was.
  std::optional<std::uint64_t> cpu_limit_seconds;
  std::optional<std::uint64_t> address_space_limit;
  // Open descriptors (RLIMIT_NOFILE).
  std::optional<std::uint64_t> open_files_limit;
  // Set: a hard limit already lower than the wanted value is kept, and a limit the kernel refuses
  // fails the start instead of being left as it was.
  bool strict_limits = false;
  // A signal the child gets when the thread that started it ends (the process exiting or crashing
  // included), for helpers that must end with their owner's thread, not only with this process.
  std::optional<int> parent_death_signal;
  // An open descriptor of the program file (the caller keeps it), run in place of the file argv[0]
  // names, which stays the program's name as given: a caller that checked the file's bytes from this
  // descriptor runs those very bytes, whatever the path names by the time the program starts.
  int program_fd = -1;
  // A command run on the user's behalf (a `bash` command, a process task, an MCP server): it starts in
  // the namespace of this instance's commands (common/command_sandbox.h), or as any child where there
  // is none.
  bool confined = false;
  // With `confined`: the namespaces of the run the command belongs to (common/command_sandbox.h), in
  // place of the instance's own mount namespace; null: the instance's.
  std::shared_ptr<const CommandScope> scope;
  // Files whose checked bytes the command and everything it starts read in place of what their paths
  // hold (common/served_files.h): each open of `path` for reading is answered with a new descriptor on
  // `fd` (the caller keeps it), so a script's interpreter, which reads the script again by name, reads
  // those bytes whatever is renamed over the path meanwhile, and no descriptor of them is passed on.
  // A start that cannot serve them fails.
  struct ServedFile {
    std::filesystem::path path;  // absolute and canonical
    int fd = -1;
  };
  std::vector<ServedFile> served_files;
  // A program of the program's own that handles outside input (a web page, a user's deck or document)
  // and must not meet the commands in the shared temporary folders (an office suite listens there on a
  // single-instance pipe that takes a command line from whoever connects, and would connect to one a
  // command put there first): it starts in a mount namespace of its own (inside a user namespace mapped
  // to this user where this process cannot make one itself) in which this folder (one of the instance's
  // private area, which the commands see empty) stands over /tmp and /var/tmp, and is seen at its own
  // path too. While the program's commands run in their namespace (a plan is configured,
  // common/command_sandbox.h), the start is shielded like them: the plan's read-only folders (the
  // system's, the program's, the application home) are read-only there and its hidden ones (every
  // instance's private area, the seal key's folder) empty. Each folder (or file) of `private_tmp_keep`
  // (its work folders) is seen where it is all the same, as it is, and each of `private_tmp_read` (its
  // inputs) read-only; so is the program's own folder (kept as it is below /tmp). A folder to keep that
  // is /tmp or /var/tmp fails the start. A start whose namespace the kernel refuses fails, naming the
  // step; private_tmp_refusal() tells beforehand. Not for confined starts.
  std::optional<std::filesystem::path> private_tmp;
  std::vector<std::filesystem::path> private_tmp_keep;
  std::vector<std::filesystem::path> private_tmp_read;
  // A program of the program's own that needs no network and keeps names in the abstract socket space
  // (which belongs to the network namespace the commands share), or listens where no command may
  // connect: it starts in a network namespace of its own (inside a user namespace mapped to this user
  // where this process cannot make one itself) that has only its loopback interface, up, where only it
  // and its children meet those names and ports. Not for confined starts.
  bool private_network = false;
  // Set: the child tells, once it has ended, how many processes the command left running at its end
  // (Child::strays_ended()), all of which its supervisor then ended. A caller that ran a server in the
  // background of a command can so say that it went with the command.
  bool count_strays = false;
};

// Whether namespaces this process makes must go through a user namespace mapped to itself: root makes
// them directly only while it holds CAP_SYS_ADMIN (root in a container, or started by a program that
// withholds it, does not); anyone else always does.
bool namespaces_need_user_namespace();

// Why starts with SpawnOptions::private_tmp cannot be made here: the step the kernel refused and its
// reason; none when they can. Tried once for each user this process runs as.
std::optional<std::string> private_tmp_refusal();

// A program file held open between its check and its start (SpawnOptions::program_fd). Copies share
// the descriptor; the last one closes it. An empty one holds nothing and gives -1.
class HeldProgram {
 public:
  HeldProgram() = default;
  // Takes over `fd`.
  static HeldProgram adopt(int fd);
  int fd() const { return fd_ ? *fd_ : -1; }
  explicit operator bool() const { return fd() >= 0; }

 private:
  std::shared_ptr<const int> fd_;
};

struct RunOptions;
struct RunOutput;

// How a child ended: exactly one of code and signal is set.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct SpawnError;

// A started child. Its pid is kept reserved (the exited child is only reaped when the handle ends),
// so kill() can never reach an unrelated process group that reused the number. kill(), try_wait()
// and wait() may be called from any thread, also while another thread waits or reads.
// The destructor kills whatever is left of the group and reaps the child.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The supervisor's pid: the leader and number of the child's process group, the program's parent.
  // A SIGTERM, SIGINT or SIGHUP sent to it reaches the program too; a SIGKILL ends the program with it.
  pid_t pid() const { return pid_; }
  // The start's SpawnOptions::served_files are served to the command (false: none were given).
  bool files_served() const { return files_served_; }

  // Writes all bytes to the child's standard input. A child that closed its end gives an error,
  // never a SIGPIPE to this process.
  Status write_stdin(std::string_view bytes);
  void close_stdin();

  // Reads what is available (blocking until something is); 0 means end of stream.
  Result<std::size_t> read_stdout(std::span<char> buffer);
  Result<std::size_t> read_stderr(std::span<char> buffer);

  // The pipe ends, -1 when the stream is not piped or was closed; for callers with their own poll loop.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  // Hands a pipe end over to the caller, who then closes it; -1 when there is none.
  int take_stdin_fd() { return std::exchange(stdin_fd_, -1); }
  int take_stdout_fd() { return std::exchange(stdout_fd_, -1); }
  int take_stderr_fd() { return std::exchange(stderr_fd_, -1); }

  // A new descriptor (the caller closes it) that poll() sees readable once the child has ended; -1
  // where the kernel cannot give one.
  int exit_watch_fd() const;

  // The exit status once the child has ended; std::nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  Result<ExitStatus> wait();
  // std::nullopt when the child still runs after the time-out.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

  // SIGKILL to the whole process group: the child and everything it started there.
  void kill();

  // With SpawnOptions::count_strays, once try_wait(), wait() or wait_for() has seen the child's end: how
  // many processes the command left running when it ended (a `cmd &`, a nohup or setsid server), which
  // its supervisor ended before the child's end. std::nullopt without the option, while the child runs,
  // and when the supervisor itself was ended first (a SIGKILL to the group).
  std::optional<int> strays_ended();

 private:
  friend std::expected<Child, SpawnError> spawn_checked(const std::vector<std::string>& argv,
                                                        const SpawnOptions& options);
  friend Result<RunOutput> run(const std::vector<std::string>& argv, const RunOptions& options);
  Child() = default;
  void release() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;  // wakes poll() when the child ends; -1 where the kernel has no pidfd
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int strays_fd_ = -1;  // the reading end of the supervisor's count of the strays it ended; -1: none
  std::optional<int> strays_;
  std::unique_ptr<std::mutex> status_mutex_ = std::make_unique<std::mutex>();
  std::optional<ExitStatus> status_;
  bool confined_ = false;
  bool files_served_ = false;
};

// Whether some process of the process group `group` still runs. Zombies count as ended, so a leader
// that is kept unreaped (as Child keeps it) does not hide that the rest of its group is gone.
Result<bool> group_has_running_members(pid_t group);

// One process below another: its pid and its process group.
struct ProcessBelow {
  pid_t pid;
  pid_t group;
};

// The processes below `root` (its children, theirs, and so on) that still run; zombies are left out.
// A Child's pid is a subreaper, so what its program started stays below it even after leaving the
// group, as long as it lives.
Result<std::vector<ProcessBelow>> running_descendants(pid_t root);

// Starts argv[0] (looked up with find_in_path() when it has no "/") with argv as its arguments.
// Errors name the program and the cause: "failed to start <program>: <reason>".
Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// A start that failed: the error spawn() gives, and the reason alone for callers that frame it in
// their own words (the whole text when no program was named).
struct SpawnError {
  std::string text;   // "failed to start <program>: <reason>"
  std::string cause;  // "<reason>"
};

// spawn(), with the reason kept apart from the text that names the program.
std::expected<Child, SpawnError> spawn_checked(const std::vector<std::string>& argv, const SpawnOptions& options = {});

inline constexpr std::chrono::milliseconds kDefaultRunTimeout{std::chrono::minutes(2)};
inline constexpr std::size_t kDefaultOutputLimit = 16u << 20;

struct RunOptions {
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::vector<std::string>> environment;  // as in SpawnOptions
  // Written to the child's standard input, which is then closed; absent: standard input is null.
  std::optional<std::string> stdin_data;
  // The run may not last longer; past it the whole process group is killed.
  std::chrono::milliseconds timeout = kDefaultRunTimeout;
  // Output past these is read and dropped, so a chatty child never blocks on a full pipe.
  std::size_t stdout_limit = kDefaultOutputLimit;
  std::size_t stderr_limit = kDefaultOutputLimit;
  // Polled at least every 50 ms while the child runs; true kills the whole process group at once, as
  // the time-out does, for a caller whose user stopped the work.
  std::function<bool()> cancelled;
  // As in SpawnOptions.
  std::optional<std::filesystem::path> private_tmp;
  std::vector<std::filesystem::path> private_tmp_keep;
  bool private_network = false;
  std::vector<std::filesystem::path> private_tmp_read;
};

struct RunOutput {
  ExitStatus status;
  bool timed_out = false;
  bool cancelled = false;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  bool success() const { return !timed_out && !cancelled && status.success(); }
};

// Runs a program to its end: feeds stdin_data, collects both outputs at once and waits until the
// child has ended and both streams are closed, or the time-out has passed, or the caller cancelled.
// Nothing of the process group outlives the call.
Result<RunOutput> run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The program a name stands for: a name containing "/" is checked as it is; any other name is looked
// up in the folders of PATH in order (empty entries are skipped). Only a regular file that the caller
// may execute counts.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

}  // namespace oxv::process
