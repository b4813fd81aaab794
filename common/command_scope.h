// The namespaces one run's commands start in, inside the instance's (common/command_sandbox.h), and
// what the program says of what a command wrote there or left behind. The `bash` tool and process tasks
// (and an MCP server that writes only given folders) start in one; spawn() joins it
// (SpawnOptions::scope). The namespaces are made by a child of this process
// (common/scope_maker_process.h).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_sandbox.h"
#include "common/result.h"

namespace oxv::process {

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

}  // namespace oxv::process
