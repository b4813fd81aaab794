#include "office_store/sidecar_ledger.h"

#include <system_error>

#include "common/crypto.h"
#include "common/json.h"
#include "office_store/store.h"

namespace office_store {

namespace {

using oxv::Json;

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
  if (!sha || !sha->is_string() || !revision || !revision->is_number_unsigned()) return std::nullopt;
  return SidecarRecord{sha->get<std::string>(), revision->get<uint64_t>()};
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
  ledger["sidecars"][key] = Json{{"sha256", oxv::crypto::sha256_hex(bytes)},
                                 {"revision", previous ? previous->revision + 1 : uint64_t{1}}};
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

std::string_view sidecar_trust_name(SidecarTrust trust) {
  switch (trust) {
    case SidecarTrust::recorded: return "recorded";
    case SidecarTrust::unrecorded: return "unrecorded";
    case SidecarTrust::altered: return "altered";
  }
  return "unrecorded";
}

}  // namespace office_store
