#include "office_store/sidecar_ledger.h"

#include <system_error>

#include "common/crypto.h"
#include "common/json.h"
#include "common/program_seal.h"
#include "office_store/store.h"

namespace office_store {

namespace {

using oxv::Json;

constexpr std::string_view kLedgerSealPurpose = "oxvantis.sidecar_ledger.entry.v1";

std::string ledger_sealed_text(const std::string& key, const std::string& sha256, uint64_t revision) {
  return key + "\n" + sha256 + "\n" + std::to_string(revision);
}

// One spelling per file: the writer may name the deck by the path it was given, the gate by its
// canonical form.
std::string ledger_key(const std::filesystem::path& sidecar) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(sidecar, ec);
  if (ec) canonical = std::filesystem::absolute(sidecar, ec).lexically_normal();
  return canonical.string();
}

// The stored ledger, or an empty one when there is none yet or it cannot be read: a ledger that cannot
// be read vouches for nothing.
Json ledger_read(std::string_view session_id) {
  auto stored = read_json_value(sidecar_ledger_path(session_id));
  if (!stored || !stored->is_object() || !stored->contains("sidecars") || !(*stored)["sidecars"].is_object()) {
    return Json{{"sidecars", Json::object()}};
  }
  return std::move(*stored);
}

std::optional<SidecarRecord> ledger_entry(const Json& ledger, const std::string& key) {
  const Json& sidecars = ledger["sidecars"];
  auto it = sidecars.find(key);
  if (it == sidecars.end() || !it->is_object()) return std::nullopt;
  const Json* sha = it->contains("sha256") ? &(*it)["sha256"] : nullptr;
  const Json* revision = it->contains("revision") ? &(*it)["revision"] : nullptr;
  const Json* seal = it->contains("seal") ? &(*it)["seal"] : nullptr;
  if (!sha || !sha->is_string() || !revision || !revision->is_number_unsigned() || !seal || !seal->is_string())
    return std::nullopt;
  SidecarRecord record{sha->get<std::string>(), revision->get<uint64_t>()};
  // Anyone who can write the ledger file can write an entry; only the program can seal one. An entry
  // whose seal does not verify (written by another process, or by the program under a key that is no
  // longer in use) vouches for nothing.
  if (!oxv::program_seal::verifies(kLedgerSealPurpose, ledger_sealed_text(key, record.sha256, record.revision),
                                   seal->get_ref<const std::string&>()))
    return std::nullopt;
  return record;
}

}  // namespace

std::filesystem::path sidecar_ledger_path(std::string_view session_id) {
  return artifact_dir(session_id) / "sidecars.json";
}

oxv::Status record_sidecar_write(std::string_view session_id, const std::filesystem::path& sidecar,
                                 std::string_view bytes) {
  const std::string key = ledger_key(sidecar);
  auto lock = session_lock(session_id);
  Json ledger = ledger_read(session_id);
  const auto previous = ledger_entry(ledger, key);
  const std::string sha256 = oxv::crypto::sha256_hex(bytes);
  const uint64_t revision = previous ? previous->revision + 1 : uint64_t{1};
  ledger["sidecars"][key] =
      Json{{"sha256", sha256},
           {"revision", revision},
           {"seal", oxv::program_seal::seal(kLedgerSealPurpose, ledger_sealed_text(key, sha256, revision))}};
  return write_json_value(sidecar_ledger_path(session_id), ledger);
}

std::optional<SidecarRecord> recorded_sidecar(std::string_view session_id, const std::filesystem::path& sidecar) {
  const std::string key = ledger_key(sidecar);
  auto lock = session_lock(session_id);
  return ledger_entry(ledger_read(session_id), key);
}

SidecarTrust sidecar_trust(std::string_view session_id, const std::filesystem::path& sidecar, std::string_view bytes) {
  const auto record = recorded_sidecar(session_id, sidecar);
  if (!record) return SidecarTrust::unrecorded;
  return record->sha256 == oxv::crypto::sha256_hex(bytes) ? SidecarTrust::recorded : SidecarTrust::altered;
}

bool written_before_restart(std::string_view session_id, const std::filesystem::path& sidecar, std::string_view bytes) {
  const std::string key = ledger_key(sidecar);
  Json ledger;
  {
    auto lock = session_lock(session_id);
    ledger = ledger_read(session_id);
  }
  const Json& sidecars = ledger["sidecars"];
  auto it = sidecars.find(key);
  if (it == sidecars.end() || !it->is_object()) return false;
  const Json* sha = it->contains("sha256") ? &(*it)["sha256"] : nullptr;
  const Json* seal = it->contains("seal") ? &(*it)["seal"] : nullptr;
  if (!sha || !sha->is_string() || !seal || !seal->is_string()) return false;
  if (sha->get_ref<const std::string&>() != oxv::crypto::sha256_hex(bytes)) return false;
  // An entry sealed under the key in use is the program's own write, not one from under an earlier key.
  return !ledger_entry(ledger, key).has_value();
}

std::string_view sidecar_trust_name(SidecarTrust trust) {
  switch (trust) {
    case SidecarTrust::recorded: return "recorded";
    case SidecarTrust::unrecorded: return "unrecorded";
    case SidecarTrust::altered: return "altered";
  }
  return "unrecorded";
}

}  // namespace office_store
