// Where the converter keeps its things: the private folder under the temporary folder (socket, lock,
// pairing files), which the workbench finds by the same rule, and the state folder (session and job
// records). Both are made 0700 and refused when they are not plainly ours.
#pragma once
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace converter::folders {

struct Folders {
  std::filesystem::path root;     // <TMPDIR or /tmp>/talqconverter
  std::filesystem::path socket;   // root/agent.sock
  std::filesystem::path lock;     // root/agent.lock
  std::filesystem::path pairing;  // root/pairing
  std::filesystem::path state;    // the state folder
};

// The temporary folder: TMPDIR when set and not empty, else "/tmp".
std::filesystem::path temp_folder();

// The state folder when none is given: $XDG_STATE_HOME/oxvantis-converter, else
// ~/.local/state/oxvantis-converter.
std::filesystem::path default_state_dir();

// Makes `dir` (mode 0700) when it is missing, with missing parents when `parents`. An existing one must
// be a real folder (not a link) owned by this user; a looser mode is tightened to 0700.
oxv::Status ensure_private_folder(const std::filesystem::path& dir, bool parents = false);

// The folders, made and checked; `state_dir` overrides the default state folder.
oxv::Result<Folders> prepare(const std::optional<std::filesystem::path>& state_dir);

}  // namespace converter::folders
