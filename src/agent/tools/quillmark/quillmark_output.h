// The output road of one quillmark_write call. The engine is an outside program that opens what it is
// given by name, so it is given only folders of this instance's private area, which no command of a run
// reaches: one to write its output in, and for an edit in place a copy of the workspace file read below
// the workspace. The program prepares each workspace output through the canonical workspace held open
// (common/beneath.h) and, after a successful run, moves the result in itself through the same door. A
// link or a folder swapped in on the way fails the call by name, and nothing the engine wrote is
// published then. The actions (quillmark_write_action.h) and the tool's bookkeeping are the callers.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/tool.h"
#include "common/json.h"
#include "path_guard/workspace_door.h"
#include "process/launch.h"

namespace agent::tools::quillmark {

// The largest file the engine reads (its own input cap): a larger file to be edited in place is refused
// before it is copied into the private area.
inline constexpr uint64_t kEngineInputBytes = uint64_t{200} * 1024 * 1024;

// The file a call is expected to write, opened below the workspace before the action runs: the tool's
// pre-write snapshot holds what was read through this descriptor, and an edit in place of the same file
// hands the engine a copy read through it too.
class PreWriteFile {
 public:
  // `target` (as resolve_in_workspace gave it) opened for reading below the canonical workspace. A
  // missing file (or folder on the way) gives an object without a file. None when the target does not
  // lie below the workspace, the way meets a link or a swapped folder, or something other than a
  // regular file is at the name: nothing may be read there, and the action refuses it by name.
  static std::optional<PreWriteFile> open(const std::filesystem::path& workspace, const std::filesystem::path& target);

  // The canonical workspace joined with the target's relative path.
  const std::filesystem::path& path() const { return path_; }
  bool exists() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // What fstat said of the open file.
  const struct ::stat& info() const { return info_; }
  // Up to `limit` bytes from its start (all of it when it is no longer), read through the descriptor;
  // an errno on failure.
  std::expected<std::string, int> read_head(uint64_t limit) const;

 private:
  std::filesystem::path path_;
  process_task::OwnedFd fd_;
  struct ::stat info_ {};
};

// One workspace output of a call and its private twin, the path the engine is given for it.
struct PreparedOutput {
  path_guard::WorkspaceTarget target;
  std::filesystem::path engine_path;
  // A regular file was at the output before the engine ran.
  bool existed = false;
  // An edit in place: the workspace file as it was copied for the engine, which must still be the file
  // at the name, under the writers' lock, when the result replaces it.
  std::optional<struct ::stat> copied_from;
  // What stood at the private path before the run (the copy, or a placeholder for an output that
  // exists): while the same file is there, the engine wrote nothing.
  std::optional<struct ::stat> planted;
};

// What a call published below the workspace: where, and how many bytes were written.
struct PublishedFile {
  std::filesystem::path canonical_root;
  std::filesystem::path relative;
  uint64_t bytes = 0;
};

// The output preparation of the file output `resolved`, acting below the canonical workspace: whether a
// regular file is there (a link, a FIFO, a socket or a folder at the name, or a link or swapped folder on
// the way, is refused naming the path); when it is and `check_lock`, the open-document check; then its
// parent folder, made where missing. The engine is given "<private_dir>/<name>", with an empty
// placeholder there when the output exists, so that it decides on replacing it as it did for the output
// itself ("--force").
agent_records::tool::ToolResult<PreparedOutput> prepare_file_output(const std::filesystem::path& workspace,
                                                     const std::filesystem::path& resolved,
                                                     const std::filesystem::path& private_dir, bool force,
                                                     bool check_lock);

// The workspace file an edit in place reads, opened below the workspace: through `pre` when that is the
// same file (so the snapshot and the copy are one read's), else on its own.
struct InPlaceFile {
  path_guard::WorkspaceTarget target;
  process_task::OwnedFd own;  // the descriptor when it is not `pre`'s
  int fd = -1;                // -1: no file there
  struct ::stat info {};
};

// Opens `resolved` for an edit in place (a missing file is not an error yet: the copy refuses it) and,
// with `check_lock` and a file there, makes the open-document check.
agent_records::tool::ToolResult<InPlaceFile> open_in_place(const std::filesystem::path& workspace, const std::filesystem::path& resolved,
                                            const PreWriteFile* pre, bool force, bool check_lock);

// The private copy the engine edits, "<private_dir>/<name>", streamed from the open file.
agent_records::tool::ToolResult<PreparedOutput> copy_in_place(InPlaceFile&& file, const std::filesystem::path& private_dir);

// Moves what the engine wrote at the output's private path in below the workspace: read once from the
// private area, checked at the name (a link, a special file or a folder there now is refused; an edit in
// place takes the writers' lock beside the file and requires it unchanged since it was copied), and
// written by a temporary sibling renamed over the name, an existing file keeping its mode. None when
// the engine wrote nothing there.
agent_records::tool::ToolResult<std::optional<PublishedFile>> publish_file(const PreparedOutput& output);

// The files and folders of `private_dir` (a render's pages) copied into the folder `folder` below the
// workspace; links and special files the engine left are not copied.
agent_records::tool::ToolResult<void> publish_folder(const path_guard::WorkspaceTarget& folder, const std::filesystem::path& private_dir);

// Every text in `value` that names `private_dir` (as given or canonical) or a path below it names the
// same place below `shown` instead: the engine's answer speaks of the files where the model finds them.
void show_private_paths(oxv::Json& value, const std::filesystem::path& private_dir, const std::filesystem::path& shown);

// "<name>.quillmark-lock" beside a file: the writers' lock that the program and the engine take to
// replace a file edited in place.
std::string writers_lock_name(const std::string& name);

}  // namespace agent::tools::quillmark
