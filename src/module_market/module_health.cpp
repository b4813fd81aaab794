/*
 * Joins the official catalog with the installed module index and the store's revocation list to
 * tell whether a module may run. ModuleStore::module_health produces a line for each catalog
 * entry, or for the one asked for, and picks its state from an ordered chain of cases in which the
 * first that applies wins. ModuleStore::module_revocation_status answers the narrower question for
 * one module. Both read the list afresh through load_revocations and fail when it cannot be
 * decoded, so a broken list does not pass for an empty one.
 */
#include "module_market/module_health.h"

#include <fmt/format.h>

#include "common/fs.h"
#include "module_market/manifest_signature.h"
#include "module_market/official_catalog.h"
#include "module_market/store.h"

namespace module_market {

namespace {

// Without a version any record of the module matches; with one the version text must be equal,
// with no ranges or ordering. The first match in list order decides. The pointer leads into
// `list`, which must outlive its use.
const ModuleRevocationRecord* health_first_record(const ModuleRevocationList& list, std::string_view module_id,
                                                  const std::optional<std::string>& version) {
  for (const auto& record : list.records) {
    if (record.module_id == module_id && (!version || record.version == *version)) return &record;
  }
  return nullptr;
}

// The message of an installed market module that cannot run: what is wrong and how to repair it.
std::string health_damaged_message(std::string_view cause) {
  return fmt::format(
      "installed market package is damaged and was not loaded: {}; repair: uninstall it with market_pack_uninstall, "
      "then install it again with market_pack_install",
      cause);
}

}  // namespace

oxv::Json ModuleHealthStatus::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["module_id"] = module_id;
  out["package_type"] = package_type;
  out["installed"] = installed;
  out["executable"] = executable;
  out["state"] = state;
  if (version) out["version"] = *version;
  if (message) out["message"] = *message;
  return out;
}

// The same words serve both directions: decoding the list from disk and encoding the action of a
// status. Changing one makes existing lists that use it undecodable.
const oxv::EnumWords<ModuleRevocationAction>& enum_words(oxv::Of<ModuleRevocationAction>) {
  static const oxv::EnumWords<ModuleRevocationAction> words{
      {ModuleRevocationAction::kWarn, "warn"},
      {ModuleRevocationAction::kBlockNewRuns, "block_new_runs"},
      {ModuleRevocationAction::kStopRunning, "stop_running"},
  };
  return words;
}

const oxv::Record<ModuleRevocationRecord>& record_fields(oxv::Of<ModuleRevocationRecord>) {
  using R = ModuleRevocationRecord;
  static const oxv::Record<R> record("ModuleRevocationRecord", {}, oxv::required("module_id", &R::module_id),
                                     oxv::required("version", &R::version), oxv::required("action", &R::action),
                                     oxv::required("reason", &R::reason), oxv::required("updated_at", &R::updated_at));
  return record;
}

const oxv::Record<ModuleRevocationList>& record_fields(oxv::Of<ModuleRevocationList>) {
  using L = ModuleRevocationList;
  static const oxv::Record<L> record("ModuleRevocationList", {}, oxv::required("schema_version", &L::schema_version),
                                     oxv::defaulted("records", &L::records));
  return record;
}

oxv::Json ModuleRevocationStatus::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["module_id"] = module_id;
  if (version) out["version"] = *version;
  out["revoked"] = revoked;
  if (action) out["action"] = oxv::encode(*action);
  if (reason) out["reason"] = *reason;
  return out;
}

oxv::Result<ModuleRevocationList> ModuleStore::load_revocations() const {
  const std::filesystem::path path = root() / "security" / "revocations.json";
  std::error_code ec;
  // No file means that nothing has been revoked in this store, which is its normal state.
  if (!std::filesystem::is_regular_file(path, ec)) return ModuleRevocationList{"1.0.0", {}};
  auto bytes = oxv::fs::read_regular_file(path);
  if (!bytes) {
    // The file was there a moment ago in the check above, so this is a removal between the check
    // and the read.
    if (bytes.error().kind == oxv::fs::ReadErrorKind::not_found) return oxv::fail("not_found");
    return oxv::fail(fmt::format("failed to read {}: {}", path.string(), bytes.error().cause));
  }
  // Decoding is all or nothing: one bad record fails the whole list, and with it the health of
  // every module.
  auto list = oxv::decode_text<ModuleRevocationList>(*bytes);
  if (!list) return oxv::fail(fmt::format("failed to decode {}: {}", path.string(), list.error()));
  return list;
}

oxv::Result<std::vector<ModuleHealthStatus>> ModuleStore::module_health(
    const std::optional<std::string>& module_id) const {
  const auto catalog = official_catalog();
  // A market module that cannot be read or was left out at start-up gets its own line; it never hides
  // the health of every other module.
  std::map<std::string, std::string, std::less<>> damaged;
  // Fills `damaged` with the cause for each market module it cannot read and still returns the
  // others.
  OXV_TRY(const InstalledModuleIndex index, installed_module_index(damaged));
  // Where both sources name a module, the cause recorded at start-up replaces the one just found.
  for (auto& [id, cause] : market_modules_left_out()) damaged[id] = std::move(cause);
  OXV_TRY(const ModuleRevocationList revocations, load_revocations());
  std::vector<ModuleHealthStatus> lines;
  for (const auto& manifest : catalog) {
    if (module_id && manifest.module_id != *module_id) continue;
    const auto installed = index.find(manifest.module_id);
    const bool is_installed = installed != index.end();
    // Only an installed version can be revoked in this view. A module that is not installed gets
    // no revocation here, even when the list names it.
    const ModuleRevocationRecord* revocation =
        is_installed ? health_first_record(revocations, manifest.module_id, installed->second.version) : nullptr;
    // Applies to released market entries alone. Built-in ones have no package to verify, and an
    // unreleased one is reported as such further down.
    const bool signature_failed = manifest.distribution == ModuleDistribution::kMarket && manifest.released &&
                                  !verify_agent_manifest_signature(manifest);

    ModuleHealthStatus line;
    line.module_id = manifest.module_id;
    line.package_type = std::string(package_type_name(manifest.package_type));
    line.installed = is_installed;
    if (is_installed) line.version = installed->second.version;
    // A damaged market package says nothing about a built-in module of the same id, so built-in
    // entries skip the look-up.
    const auto broken = manifest.distribution == ModuleDistribution::kMarket ? damaged.find(manifest.module_id)
                                                                             : damaged.end();
    // Damage comes before revocation, because files that cannot be loaded do not run whatever the
    // list says: a module both damaged and revoked shows "unavailable" with the repair advice.
    // `executable` starts out false, so only the cases that permit running set it.
    if (broken != damaged.end()) {
      line.state = "unavailable";
      line.message = health_damaged_message(broken->second);
    } else if (revocation != nullptr) {
      // The other two actions, blocking new runs and stopping running ones, look the same here:
      // state "revoked" and not executable. The difference between them is visible in
      // ModuleRevocationStatus.
      const bool warn = revocation->action == ModuleRevocationAction::kWarn;
      line.state = warn ? "warning" : "revoked";
      line.executable = warn;
      line.message = revocation->reason;
    } else if (signature_failed) {
      line.state = "unavailable";
      line.message = "signed package not verified";
    } else if (is_installed) {
      line.state = "ready";
      line.executable = true;
    } else if (manifest.released) {
      line.state = "not_installed";
    } else {
      line.state = "unavailable";
      line.message = "official package not released";
    }
    lines.push_back(std::move(line));
  }
  // Each catalog entry that passes the filter adds a line, so an empty result for a given id means
  // that the catalog does not know it.
  if (module_id && lines.empty()) return oxv::fail("unknown module_id: " + *module_id);
  return lines;
}

oxv::Result<ModuleRevocationStatus> ModuleStore::module_revocation_status(std::string_view module_id) const {
  // Called only for its error: an id outside the catalog fails before the store is read.
  OXV_TRY_VOID(official_manifest(module_id));
  OXV_TRY(const InstalledModuleIndex index, installed_module_index());
  OXV_TRY(const ModuleRevocationList revocations, load_revocations());
  ModuleRevocationStatus status;
  status.module_id = std::string(module_id);
  if (auto installed = index.find(module_id); installed != index.end()) status.version = installed->second.version;
  // Not installed: any record of the module counts, whatever its version.
  if (const auto* record = health_first_record(revocations, module_id, status.version)) {
    status.revoked = true;
    status.action = record->action;
    status.reason = record->reason;
  }
  return status;
}

}  // namespace module_market
