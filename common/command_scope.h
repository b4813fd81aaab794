// The namespace the commands of one program instance run in: what a run starts on the user's behalf (the
// `bash` tool, process tasks, MCP servers) shares the user's account and files, but not the program's
// private area, its children, or the programs the checks run. One holder process per instance keeps a
// mount namespace and a PID namespace (inside an unprivileged user namespace when this process is not
// root); every confined start (SpawnOptions::confined) joins them, so the commands of the instance see and
// signal each other and nothing else. In that mount namespace the private areas of every instance are an
// empty read-only folder, /proc is the namespace's own, and the program, library and font folders and /etc
// are read-only. The program's start-up configures it; it is made at the first confined start.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace oxv::process {

struct SandboxPlan {
  // Folders the commands see as empty, read-only folders (created here when missing).
  std::vector<std::filesystem::path> hidden;
  // Folders the commands see read-only (those that do not exist, or are links, are passed over).
  std::vector<std::filesystem::path> read_only;
  // Folders inside read-only ones that the commands write all the same (the workspaces the program
  // keeps in its own home), writable again in their namespace.
  std::vector<std::filesystem::path> writable;
  bool operator==(const SandboxPlan&) const = default;
};

// The program's own folders outside its program folder: its home (records, runtimes, settings), which
// the commands see read-only, the folders inside it that they write, and those they do not see at all
// (what the program keeps from them, such as its seal key).
struct ProgramFolders {
  std::vector<std::filesystem::path> read_only;
  std::vector<std::filesystem::path> writable;
  std::vector<std::filesystem::path> hidden;
};

// The plan for the confined starts from now on. A plan that differs from the one in force ends the
// namespace of the earlier plan (with what still runs in it) and the next confined start makes a new one.
void configure_command_sandbox(SandboxPlan plan);

// `observer` is told why, each time the namespace of the plan in force cannot be made (at the first
// confined start, or when a holder that ended cannot be made again), before any confined start runs
// without it. It runs under the sandbox's lock and must not call back into it.
void on_command_sandbox_refused(std::function<void(std::string_view reason)> observer);

// The plan the program runs its commands under: the instances' private areas (every folder of
// oxv::fs::instances_roots(), this instance's first) and `own.hidden` hidden;
// /usr, /etc, /bin, /sbin, /lib, /lib32, /lib64, /libx32, /opt, the program's own folder, the real folders
// its tool packs link to (tool-packs/ and resources/tool-packs/ beside the program) and `own.read_only`
// read-only; `own.writable` writable inside them. A hidden folder inside a read-only one stays hidden: it
// is covered before the read-only folder is bound with everything mounted below it.
SandboxPlan default_sandbox_plan(const ProgramFolders& own = {});

struct SandboxState {
  bool shielded = false;
  // Why the commands are not shielded: not configured, or what the kernel refused. Empty when shielded.
  std::string reason;
};

// Whether confined starts run in the namespace; makes it when configured and not made yet.
SandboxState command_sandbox_state();

// The plan in force (canonical paths); none when the program configured none. The program's own children
// that handle outside input are shielded by it too (SpawnOptions::private_tmp).
std::optional<SandboxPlan> command_sandbox_plan();

// Why `child` (a program of the program's own, named as a review names it) runs without its shield:
// the kernel refuses the namespace here (private_tmp_refusal()). None where it is shielded, and where
// the program configured no plan (the commands' own state says so then).
std::optional<std::string> child_shield_refusal(std::string_view child);

// Whether a command of this instance could change the file `path` names or put another file in its place:
// it, or one of the folders above it, is writable by the commands' user and not read-only in their
// namespace. Links are followed first; a path that cannot be examined counts as writable.
bool commands_can_replace(const std::filesystem::path& path);

// The first executable "<folder>/<name>" of the absolute PATH folders whose copy commands could not
// replace (commands_can_replace); a relative entry depends on the working folder, which is anyone's, and
// is passed over too.
std::optional<std::filesystem::path> unreplaceable_on_path(std::string_view name);

// For the spawn path only: descriptors of the namespaces to join (user: -1 when none is used), open as
// long as the value is held, or null when confined starts run unconfined.
struct SandboxJoin {
  int user_ns = -1;
  int mount_ns = -1;
  int pid_ns = -1;
};
std::shared_ptr<const SandboxJoin> command_sandbox_join();

// The namespaces one run's commands (its `bash` commands and process tasks) start in, inside the
// instance's: the whole file system read-only but the run's workspace and the folders the user added
// (setting OXVANTIS_COMMAND_WRITABLE_DIRS); /tmp, /var/tmp and /dev/shm scratch folders of the run's own;
// the home folder seen as it is with the changes landing in the scratch (an empty scratch home where the
// kernel refuses the overlay); a /dev of the harmless devices and a pty instance of their own; an IPC
// namespace of their own. The scratch goes with the last command of the run. The machine's network is
// shared (a command may be there to reach the user's local services, and two tasks of a run reach each
// other over loopback).
class CommandScope {
 public:
  ~CommandScope();
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

  // What the commands write: canonical folders, the workspace first.
  const std::vector<std::filesystem::path>& writable() const { return writable_; }
  // The home's changes go to an overlay (false: the home is an empty scratch folder, or it lies in a
  // folder to write: home_writable()).
  bool home_overlay() const { return home_overlay_; }
  // The home (canonical) where it lies in one of the folders to write: seen and written as it is.
  const std::optional<std::filesystem::path>& home_writable() const { return home_writable_; }
  // The TMPDIR the commands get in place of the user's, which lies where they cannot write (none: the
  // user's serves, or there is none); user_tmpdir() is the user's.
  const std::optional<std::string>& tmpdir() const { return tmpdir_; }
  const std::string& user_tmpdir() const { return user_tmpdir_; }
  // The home whose changes the scratch holds (none: the home lies in a folder to write, or there is none).
  const std::optional<std::filesystem::path>& home() const { return home_; }
  // The program's read-only folders the commands see where they are below /tmp and /var/tmp.
  const std::vector<std::filesystem::path>& kept() const { return kept_; }

  // For the spawn path only.
  int mount_ns() const { return mount_ns_; }
  int ipc_ns() const { return ipc_ns_; }
  int scratch() const { return scratch_; }
  const std::shared_ptr<const SandboxJoin>& instance() const { return instance_; }
  const std::string& key() const { return key_; }

 private:
  friend struct ScopeMaker;
  CommandScope() = default;
  std::string key_;
  std::vector<std::filesystem::path> writable_;
  std::vector<std::filesystem::path> kept_;  // the program's read-only folders seen below /tmp and /var/tmp
  std::optional<std::filesystem::path> home_;  // the home the scratch holds the changes of
  std::optional<std::filesystem::path> home_writable_;
  std::optional<std::string> tmpdir_;
  std::string user_tmpdir_;
  std::shared_ptr<const SandboxJoin> instance_;
  int mount_ns_ = -1;
  int ipc_ns_ = -1;
  int scratch_ = -1;
  bool home_overlay_ = false;
};

// The user setting that adds folders the commands may write: absolute paths of existing folders,
// separated by ":".
inline constexpr std::string_view kCommandWritableSetting = "OXVANTIS_COMMAND_WRITABLE_DIRS";

// The folders of that setting, canonical; an entry that is not an absolute path of an existing folder
// is an error that names it.
Result<std::vector<std::filesystem::path>> command_writable_setting();

// The namespaces of the commands of run `run_id` working in `workspace` (an existing folder): made at
// the first call and kept until end_command_scope(run_id), and after that as long as a command started
// in them (or a caller) holds them. Null when the commands run without the instance's namespace (not
// configured, or refused; command_sandbox_state() says why). An error names what failed: the setting,
// or the kernel's refusal.
Result<std::shared_ptr<const CommandScope>> command_scope(std::string_view run_id, const std::filesystem::path& workspace);

// Namespaces of the same kind for one program of the user's that writes only `folders` (absolute paths of
// existing folders; one that is not is an error naming it), made for it alone and kept only by what runs
// in them. Null as command_scope() gives it.
Result<std::shared_ptr<const CommandScope>> own_command_scope(std::string_view name,
                                                              const std::vector<std::string>& folders);

// A scope made again for the same run and folders, for a start whose scope belongs to an ended holder.
Result<std::shared_ptr<const CommandScope>> renew_command_scope(const CommandScope& ended);

// The run has ended: its scope goes once nothing that runs holds it.
void end_command_scope(std::string_view run_id);

// What the C library says of EROFS, in the words of the programs a command runs.
inline constexpr std::string_view kReadOnlyFileSystem = "Read-only file system";

// What the program adds to an error a command met on the read-only file system: where commands write
// and how to add a folder.
std::string command_write_refusal_note(const CommandScope& scope);

// A moment just before a command starts: what it leaves in the scratch is told apart from what was
// there before by the time the kernel stamps on a change (a file made, written or copied up).
struct ScratchMark {
  std::int64_t seconds = 0;
  long nanoseconds = 0;
};
ScratchMark scratch_mark();

// What the program adds to a command's result when the command, since `since`, left files outside the
// folders it writes, in the run's scratch (the home's changes, /tmp, /var/tmp, /dev/shm), which goes when
// the run ends: the line "[隔离] …" naming them (a few at most, folders counted where there are many)
// and how to keep them. Empty when it left none. The scratch is the commands' to change meanwhile:
// links are never followed and the look is bounded. Caches and shell histories in the home are not
// named (they go with the run too, which they are for), nor is a file an earlier call made that this
// one changed in place (the earlier call named it). What another command of the run wrote meanwhile is
// named too: the scratch is the run's, not the command's.
std::string scratch_left_note(const CommandScope& scope, const ScratchMark& since);

// What the program adds to the result of a command that failed (`failed`) and names a path below /tmp
// or /var/tmp, in its command line or its output: the line "[隔离] …" saying that the machine's folders
// there are out of the commands' sight and how to reach a file there. Paths in the folders the commands
// write, and those the run's scratch holds, do not count. Empty otherwise. Nothing of the machine's own
// /tmp is looked at.
std::string machine_tmp_note(const CommandScope& scope, bool failed, std::string_view command,
                             std::string_view output);

// The environment a command of `scope` gets from `environment` (NAME=VALUE texts): TMPDIR made the
// scope's own where the user's lies where commands cannot write (CommandScope::tmpdir()).
void scope_environment(const CommandScope& scope, std::vector<std::string>& environment);

// Ends every process the namespace's holder adopted (what a command's supervisor, killed with its group,
// left behind). Waits for it; does nothing without a namespace.
void command_sandbox_end_orphans();

}  // namespace oxv::process
