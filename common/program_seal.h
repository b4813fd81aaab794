// Seals for records the program vouches for: an HMAC-SHA256 under a key that this process draws at
// random when it first seals or checks something and keeps only in its own memory, on a page of its
// own that no symbol names, kept out of swap and out of core files. The key is never written anywhere,
// and drawing it makes the process non-dumpable: no core file, and only a process holding
// CAP_SYS_PTRACE may read its memory through ptrace, /proc/<pid>/mem or process_vm_readv. Every child
// this process starts runs without that capability, also under root (common/process.h), so the commands
// a model runs - shells, process tasks, MCP servers - cannot learn the key, and a record they write or
// rewrite carries no seal that verifies. A seal made before a restart does not verify after it: a record from an earlier process is
// worth nothing and whatever it claimed has to be checked again.
#pragma once
#include <string>
#include <string_view>

namespace oxv::program_seal {

// Makes the process non-dumpable. Called when the key is drawn; the program also calls it at start.
// Returns false when the system refused.
bool harden_process();

// The seal of `message` for `purpose` (the purpose keeps a seal of one kind of record from passing for
// another): 64 lower-case hex digits.
std::string seal(std::string_view purpose, std::string_view message);

// Whether `seal_hex` is the seal of `message` for `purpose` in this process (compared in constant time).
bool verifies(std::string_view purpose, std::string_view message, std::string_view seal_hex);

}  // namespace oxv::program_seal
