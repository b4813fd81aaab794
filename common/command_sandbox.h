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
  // The private folders that hold the instances' areas ("<TMPDIR>/oxvantis-<uid>" and the like, the
  // parents of the hidden ones): read-only in the commands' namespace, so that nothing the program keeps
  // there beside the areas (caches, downloads, previews) is a command's to write; the folders of
  // `writable` inside them stay writable. Only the commands: the program's own children see them as
  // they are.
  std::vector<std::filesystem::path> guarded;
  // Every folder above a hidden one, parents first (made by configure_command_sandbox from `hidden`):
  // each is a mount point of the namespace, which no command there can rename, remove or replace, so
  // that the path to a private area names the program's own folder for as long as the namespace lives.
  std::vector<std::filesystem::path> pinned;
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
// oxv::fs::instances_roots(), this instance's first) and `own.hidden` hidden, the folders that hold them
// guarded;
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

// Ends every process the namespace's holder adopted (what a command's supervisor, killed with its group,
// left behind). Waits for it; does nothing without a namespace.
void command_sandbox_end_orphans();

}  // namespace oxv::process
