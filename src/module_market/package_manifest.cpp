/*
 * Converts package manifests to and from JSON through field tables that are built once, on first
 * use. Both readers fill a local manifest from the same table and pass it to manifest_checked, so
 * a caller gets either a complete manifest or an error. Writing uses that table too and then sorts
 * the top-level keys of ui_schema, so the order in which a schema listed them does not reach
 * signatures or digests.
 */
#include "module_market/package_manifest.h"

#include <algorithm>

namespace module_market {

namespace {

const oxv::Record<AgentPackageManifest>& manifest_record() {
  using M = AgentPackageManifest;
  // Keys are written in the order of this list, and that written form is signed and digested.
  // Moving or renaming an entry, or adding one that is written out by default, therefore changes
  // the signed text of manifests that already exist.
  static const oxv::Record<M> record(
      "AgentPackageManifest", {.unknown = oxv::UnknownKeys::kIgnore, .repeated = oxv::RepeatedFields::kRefuse},
      oxv::required("schema_version", &M::schema_version), oxv::required("module_id", &M::module_id),
      oxv::required("package_type", &M::package_type), oxv::required("version", &M::version),
      oxv::required("display_name", &M::display_name), oxv::required("distribution", &M::distribution),
      oxv::required("released", &M::released), oxv::required("size_bytes", &M::size_bytes),
      oxv::required("sha256", &M::sha256), oxv::defaulted("platform_targets", &M::platform_targets),
      oxv::defaulted("capabilities", &M::capabilities), oxv::defaulted("permissions", &M::permissions),
      oxv::optional("capability", &M::capability).omit_when_absent(), oxv::defaulted("ui_schema", &M::ui_schema),
      oxv::defaulted("ui_contributions", &M::ui_contributions), oxv::defaulted("dependencies", &M::dependencies),
      oxv::defaulted("files", &M::files), oxv::optional("entrypoint", &M::entrypoint).omit_when_absent(),
      oxv::required("license", &M::license), oxv::optional("entitlement_id", &M::entitlement_id).omit_when_absent(),
      oxv::required("entitlement_tier", &M::entitlement_tier), oxv::required("seat_scope", &M::seat_scope),
      oxv::required("offline_grace_seconds", &M::offline_grace_seconds),
      oxv::optional("signature_key_id", &M::signature_key_id).omit_when_absent(),
      oxv::optional("signature", &M::signature).omit_when_absent());
  return record;
}

// ui_schema holds free JSON, so the decoder takes any value there; only an object is a schema.
oxv::Result<AgentPackageManifest> manifest_checked(oxv::Result<AgentPackageManifest> manifest) {
  // A failed read passes through untouched. The check also protects to_json_value, because
  // manifest_sorted_members can only take an object.
  if (manifest && !manifest->ui_schema.is_object()) {
    return oxv::fail(oxv::record_detail::invalid_type(manifest->ui_schema, "a map"));
  }
  return manifest;
}

oxv::Json manifest_sorted_members(const oxv::Json& object) {
  // Pointers are sorted instead of the members themselves, since a member's key is const and
  // cannot be swapped. They point into the argument, which stays unchanged until the copy is done.
  std::vector<const oxv::Json::object_t::value_type*> members;
  for (const auto& member : object.get_ref<const oxv::Json::object_t&>()) members.push_back(&member);
  // std::string compares as unsigned bytes, so the keys "b", "a", "B" come out as "B", "a", "b".
  // Only this outer object is reordered; nested objects are copied as they are.
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
  oxv::Json out = oxv::Json::object();
  for (const auto* member : members) out[member->first] = member->second;
  return out;
}

}  // namespace

const oxv::EnumWords<MarketPackageType>& enum_words(oxv::Of<MarketPackageType>) {
  // A new package type needs a row here as well as a place in kMarketPackageTypes.
  // project_policy_save compares the word for tool packs with the type text in the installed
  // index, so changing a word also affects stored data.
  static const oxv::EnumWords<MarketPackageType> words{
      {MarketPackageType::kAgent, "agent"},           {MarketPackageType::kCoordinator, "coordinator"},
      {MarketPackageType::kSkillPack, "skill_pack"},  {MarketPackageType::kToolPack, "tool_pack"},
      {MarketPackageType::kRuntimePack, "runtime_pack"}, {MarketPackageType::kConnector, "connector"},
      {MarketPackageType::kExternalApp, "external_app"},
  };
  return words;
}

std::string_view package_type_name(MarketPackageType type) {
  return enum_words(oxv::Of<MarketPackageType>{}).word(type);
}

bool is_process_package(MarketPackageType type) {
  // Agents, coordinators and skill packs give false, and so would a new package type until it is
  // added here.
  return type == MarketPackageType::kToolPack || type == MarketPackageType::kRuntimePack ||
         type == MarketPackageType::kConnector || type == MarketPackageType::kExternalApp;
}

const oxv::EnumWords<ModuleDistribution>& enum_words(oxv::Of<ModuleDistribution>) {
  static const oxv::EnumWords<ModuleDistribution> words{
      {ModuleDistribution::kBuiltIn, "built_in"},
      {ModuleDistribution::kMarket, "market"},
  };
  return words;
}

std::string_view distribution_name(ModuleDistribution distribution) {
  return enum_words(oxv::Of<ModuleDistribution>{}).word(distribution);
}

const oxv::Record<ModuleDependency>& record_fields(oxv::Of<ModuleDependency>) {
  using D = ModuleDependency;
  // A dependency that leaves out "required" counts as required, so it enters the closures and
  // locks built in project_policy.cpp.
  static const oxv::Record<D> record("ModuleDependency", {}, oxv::required("module_id", &D::module_id),
                                     oxv::required("version", &D::version), oxv::defaulted("required", &D::required),
                                     oxv::defaulted("shared", &D::shared));
  return record;
}

const oxv::Record<ModuleEntrypoint>& record_fields(oxv::Of<ModuleEntrypoint>) {
  using E = ModuleEntrypoint;
  static const oxv::Record<E> record("ModuleEntrypoint", {}, oxv::required("kind", &E::kind),
                                     oxv::required("path", &E::path), oxv::required("sha256", &E::sha256),
                                     oxv::defaulted("args", &E::args), oxv::defaulted("secret_refs", &E::secret_refs));
  return record;
}

const oxv::Record<ModuleFileRecord>& record_fields(oxv::Of<ModuleFileRecord>) {
  using F = ModuleFileRecord;
  static const oxv::Record<F> record("ModuleFileRecord", {}, oxv::required("path", &F::path),
                                     oxv::required("length", &F::length), oxv::required("sha256", &F::sha256));
  return record;
}

oxv::Json AgentPackageManifest::to_json_value() const {
  oxv::Json out = manifest_record().encode(*this);
  // The key already exists at this point, so the assignment replaces its value and leaves its
  // place among the fields as it was.
  out["ui_schema"] = manifest_sorted_members(ui_schema);
  return out;
}

std::string AgentPackageManifest::to_json_text() const { return oxv::json::compact(to_json_value()); }

oxv::Result<AgentPackageManifest> manifest_from_json_text(std::string_view text) {
  // Repeated keys must survive parsing here, or the table's rule that refuses them would have
  // nothing to see.
  OXV_TRY(const oxv::json::MultiKeyJson value, oxv::json::parse_keeping_repeats(text));
  AgentPackageManifest manifest;
  auto read = manifest_record().read(oxv::record_detail::Source{value.with_repeats(), true}, manifest);
  if (!read) return oxv::fail(read.error());
  return manifest_checked(std::move(manifest));
}

oxv::Result<AgentPackageManifest> manifest_from_value(const oxv::Json& value) {
  AgentPackageManifest manifest;
  auto read = manifest_record().read(oxv::record_detail::Source{value, false}, manifest);
  // A manifest that was filled only in part is local and is dropped with the error.
  if (!read) return oxv::fail(read.error());
  return manifest_checked(std::move(manifest));
}

}  // namespace module_market
