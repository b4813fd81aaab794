// Seals for records the program vouches for: an HMAC-SHA256 under a key of the program's, held in its
// memory on a page of its own that no symbol names, kept out of swap and out of core files. Holding the
// key makes the process non-dumpable: no core file, and only a process holding CAP_SYS_PTRACE may read
// its memory through ptrace, /proc/<pid>/mem or process_vm_readv. Every child this process starts runs
// without that capability, also under root (common/process.h).
//
// The key comes from one of two places, chosen once, at the first seal or check:
// - The key file the program names at start-up (use_key_file): 32 random bytes made once for the
//   application home, in a folder the commands' namespace hides, so a record sealed before a restart
//   still verifies after it. The commands a model runs - shells, process tasks, MCP servers - can neither
//   read the file nor the process's memory, so a record they write or rewrite carries no seal that
//   verifies.
// - Otherwise (not configured, a key file that cannot be made or is unusable, or commands that are not
//   shielded and could read the file) a key drawn at random for this process and written nowhere: a seal
//   then lasts as long as the process, and a record of an earlier process is worth nothing.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace oxv::program_seal {

// Makes the process non-dumpable. Called when the key is taken; the program also calls it at start.
// Returns false when the system refused.
bool harden_process();

// Why a command could read the key file (the commands run without the namespace that hides it), or
// nothing when none can. Asked once, at the first seal or check.
using KeyFileExposure = std::function<std::optional<std::string>()>;

// Seals with the key kept in `path` from now on: the file is read when it is there, and made otherwise
// (its folder 0700, the file 0600, never replacing one that exists: of two processes making it at once,
// the later reads the earlier's). A file that is a link, not a regular file, not this user's, of another
// mode or size, or not a key, is left as it is and not used. Whenever the key file is not used -
// `exposed` gives a reason, or the file cannot be made or used - the key is this process's own and
// `note` is told why, once. Takes effect only before this process's first seal or check: false when it
// comes too late and the key in use stays.
bool use_key_file(std::filesystem::path path, KeyFileExposure exposed, std::function<void(std::string_view)> note);

// The commands can read the key file from now on (their namespace could not be made, `reason`): the file
// goes before any of them runs without the namespace, so that no key a command could have read is ever
// used again - a later process of the program makes a new one (and what was sealed under the removed key
// no longer verifies), and this process seals with a key of its own unless it already holds the file's,
// which then no other process has. `note` (of use_key_file) is told, once. Nothing without a key file.
void withdraw_key_file(std::string_view reason);

// The seal of `message` for `purpose` (the purpose keeps a seal of one kind of record from passing for
// another): 64 lower-case hex digits.
std::string seal(std::string_view purpose, std::string_view message);

// Whether `seal_hex` is the seal of `message` for `purpose` under the key in use (compared in constant
// time).
bool verifies(std::string_view purpose, std::string_view message, std::string_view seal_hex);

}  // namespace oxv::program_seal
