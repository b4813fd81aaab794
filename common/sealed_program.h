// A program file checked once and started from exactly the bytes that were checked. The file is opened
// once and hashed from that descriptor; where someone other than root could still change it (a
// workspace program, anything not root-owned in a root-owned folder), its bytes are copied while they
// are hashed into an in-memory file that is then sealed against every write, so neither a file renamed
// over the path nor one rewritten in place reaches the exec. Callers that start programs on the user's
// behalf (process tasks, MCP servers, the proxy core, app bundles) start from CheckedProgram::program
// through SpawnOptions::program_fd, a script through process_task::checked_start.
//
// A program started from a sealed copy sees itself as "/memfd:<file name> (deleted)" in
// /proc/<pid>/exe; its argument zero is whatever the caller gives (the canonical path).
//
// Sealed copies are kept by digest in a small process-wide cache (a few programs, a bounded number of
// bytes, least recently used first out), so starting the same large program again reads it for its
// digest but does not copy it again.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.h"

namespace oxv::sealed_program {

inline constexpr std::size_t kMaxCachedPrograms = 8;
inline constexpr std::uint64_t kMaxCachedBytes = std::uint64_t{256} << 20;

// Why a program could not be checked.
enum class CheckFailure {
  open,         // the path could not be opened
  inspect,      // the opened file could not be examined
  folder,       // a folder
  not_regular,  // a FIFO, socket or device
  read,         // a read failed part way
  changed,      // the file was written while it was read: its bytes are no one version of it
  copy,         // the in-memory copy could not be made or sealed
};

struct CheckError {
  CheckFailure failure = CheckFailure::open;
  int error = 0;  // the system's error number; 0 for not_regular and changed

  std::string cause() const;
};

struct CheckedProgram {
  // The SHA-256 (lower-case hex) of exactly the bytes `program` holds.
  std::string sha256;
  // What to start from: the sealed copy, or the file's own descriptor where only root can change it.
  // A script's is its own descriptor from check_program (its interpreter reads it again by name), a
  // sealed copy from check_served_program.
  oxv::process::HeldProgram program;
  bool sealed = false;
  // Begins with "#!".
  bool script = false;
  // The file's permission bits, as they were when it was read.
  unsigned mode = 0;
};

// Opens `path`, reads it once in 64 KiB blocks for its digest and, unless it is a script or held by
// root alone, into a sealed copy. With `expected` (a digest the caller will accept, such as the one a
// user approved), a cached copy of those bytes is reused when the file still hashes to it, and nothing
// is copied; a file that hashes to something else then comes back with its digest and nothing to start
// from. A file written while it is read is refused ("changed") where its size or times show it; the
// digest is always that of the bytes held, so comparing it with an approved one catches the rest.
std::expected<CheckedProgram, CheckError> check_program(const std::filesystem::path& path,
                                                        std::optional<std::string_view> expected = std::nullopt);

// The same check for a file that will be served to the command in place of its path
// (SpawnOptions::served_files): a script, whose interpreter reads it again by name, gets a sealed copy too
// wherever anyone but root could change it.
std::expected<CheckedProgram, CheckError> check_served_program(const std::filesystem::path& path,
                                                              std::optional<std::string_view> expected = std::nullopt);

// Empties the cache (tests and benchmarks that measure a first start).
void forget_cached_programs();

}  // namespace oxv::sealed_program
