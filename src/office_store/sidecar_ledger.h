// The program's own account of the deck sidecars it wrote for a session ("<stem>.run_state.json",
// "<stem>.resolved.json"): per sidecar path, the SHA-256 of the exact bytes written and a revision that
// counts the program's writes. It lives with the session's deck artifact records, outside every
// workspace, because a model's shell can rewrite a sidecar beside the deck: the deck gates of a run
// trust a sidecar only while its bytes are the ones recorded here. The office engine records each write;
// the run's deck state asks. The ledger is a plain file any process of the user's could rewrite, so
// every entry carries the program's seal (common/program_seal.h): an entry without a seal that verifies
// counts as no entry, wherever the ledger lies. The key is the application home's, so what the program
// wrote before a restart still counts after it; where the key is the process's own (program_seal.h says
// when), nothing written before a restart is trusted until the program writes it again. An entry is only
// ever sealed for bytes the program itself just wrote, never again from what a stored entry says.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace office_store {

struct SidecarRecord {
  std::string sha256;     // 64 lower-case hexadecimal digits of the bytes written
  uint64_t revision = 0;  // 1 for the first write of this path in the session, one more for each after
};

// What a sidecar on disk is worth to a gate.
enum class SidecarTrust {
  recorded,    // its bytes are the ones the program last wrote
  unrecorded,  // the program never wrote this path in the session
  altered,     // the program wrote it, but the bytes now differ
};

// "<office root>/artifact/<session>/sidecars.json".
std::filesystem::path sidecar_ledger_path(std::string_view session_id);

// Notes that the program wrote `bytes` to `sidecar` for the session. Paths are compared in their
// canonical form (the file need not exist yet). Errors: the store's write errors.
oxv::Status record_sidecar_write(std::string_view session_id, const std::filesystem::path& sidecar,
                                 std::string_view bytes);

// The last write the session recorded for the path; none when there is none or the ledger is unreadable.
std::optional<SidecarRecord> recorded_sidecar(std::string_view session_id, const std::filesystem::path& sidecar);

// Whether `bytes`, as just read from `sidecar`, are what the program last wrote there for the session.
SidecarTrust sidecar_trust(std::string_view session_id, const std::filesystem::path& sidecar, std::string_view bytes);

std::string_view sidecar_trust_name(SidecarTrust trust);

// Whether the ledger's entry for the path names exactly `bytes` but carries a seal that does not verify
// under the key in use: what a process of the program sealed under a key of its own (before a restart
// where the key is per process, or before the application home had a key), untouched since. Such an
// entry vouches for nothing (anyone who can write the ledger could have written it); it only tells a
// gate why a verdict it finds has to be reached again.
bool written_before_restart(std::string_view session_id, const std::filesystem::path& sidecar, std::string_view bytes);

}  // namespace office_store
