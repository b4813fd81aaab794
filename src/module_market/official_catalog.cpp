/*
 * Builds the list of modules the application knows and answers look-ups in it. official_entries
 * makes the fixed part in three passes: the entries themselves, then the per-module adjustments,
 * then the versions of dependencies, which need the finished list. official_catalog returns a
 * fresh copy of that part followed by the extension entries, which a mutex guards because they can
 * be replaced at run time. official_manifest and manifest_capability_specs work on such copies, so
 * they see an extension as soon as it is set. The external applications at the end are a separate
 * list that official_manifest does not search.
 */
#include "module_market/official_catalog.h"

#include <map>
#include <mutex>

#include "common/crypto.h"
#include "platform/version.h"

namespace module_market {

namespace {

using Declaration = agent_records::capability::CapabilitySpecDeclaration;
using Texts = std::vector<std::string>;

// Shared by all market entries of the fixed table; built-in ones carry the platform's own version
// instead.
constexpr std::string_view kMarketPreviewVersion = "0.1.0-preview.1";

// Names a dependency without its version, so a version change needs no edit in the table.
struct CatalogDependency {
  std::string_view module_id;
  bool shared;
};

// The distribution decides several fields at once: a built-in entry gets the platform version,
// counts as released and has the tier "included"; a market entry gets the preview version, is not
// released and has the tier "official".
AgentPackageManifest catalog_entry(std::string_view module_id, std::string_view display_name, MarketPackageType type,
                                   ModuleDistribution distribution, uint64_t size_bytes, Texts permissions,
                                   std::vector<CatalogDependency> dependencies = {}) {
  AgentPackageManifest m;
  m.schema_version = "1.0.0";
  m.module_id = std::string(module_id);
  m.package_type = type;
  m.version = distribution == ModuleDistribution::kBuiltIn ? std::string(platform::kVersion)
                                                           : std::string(kMarketPreviewVersion);
  m.display_name = std::string(display_name);
  m.distribution = distribution;
  m.released = distribution == ModuleDistribution::kBuiltIn;
  m.size_bytes = size_bytes;
  // Needs the id and the version set above. The digest is taken over the text
  // "<id>:<version>:embedded-catalog", so it changes with either of them.
  m.sha256 = sha256_hex(m.module_id + ":" + m.version + ":embedded-catalog");
  // Starts with the target of this build alone; an adjustment that has its own list replaces it.
  m.platform_targets = {current_platform_target()};
  m.permissions = std::move(permissions);
  for (const auto& dependency : dependencies) {
    // The version is filled in from the entry depended on once the whole catalog is built.
    m.dependencies.push_back({std::string(dependency.module_id), "", true, dependency.shared});
  }
  // Licence metadata: carried and signed, never read by the application.
  m.license = "proprietary";
  m.entitlement_tier = distribution == ModuleDistribution::kBuiltIn ? "included" : "official";
  m.seat_scope = "user";
  m.offline_grace_seconds = 0;
  return m;
}

// What a catalog row has no parameter for. Absent platform targets leave the entry's own in place,
// whereas the capabilities and the capability declaration overwrite the entry's values even when
// empty.
struct CatalogAdjustment {
  std::string_view module_id;
  std::optional<Texts> platform_targets;
  Texts capabilities;
  std::optional<Declaration> capability;
};

// Matched to entries by exact id. A row whose id is not in the catalog has no effect and raises no
// error, so an id changed in one table has to be changed in the other.
std::vector<CatalogAdjustment> catalog_adjustments() {
  const Texts all = all_platform_targets();
  // The two declarations are for agents. Both extend the general agent by its id and list their
  // permissions again, apart from the ones in the catalog row, so the two places have to be kept
  // in step.
  Declaration code;
  code.extends = "com.oxvantis.agent.general";
  code.permissions = {"workspace_read", "workspace_write", "process_spawn"};
  code.skills = {"code-review", "refactor"};
  code.persona = "code-agent";
  Declaration converter;
  converter.extends = "com.oxvantis.agent.general";
  converter.tools_add = {"format_probe", "format_list", "format_validate", "format_convert"};
  converter.permissions = {"workspace_read", "workspace_write", "process_spawn"};
  converter.persona = "format-converter-agent";
  return {
      {"com.oxvantis.agent.code", std::nullopt, {}, code},
      {"com.oxvantis.runtime.browser-chromium", std::nullopt, {"browser_runtime"}, std::nullopt},
      {"com.oxvantis.tool.browser", std::nullopt, {"browser_observe", "browser_control", "browser_tool_pack"},
       std::nullopt},
      {"com.oxvantis.tool.desktop.macos", Texts{"macos-aarch64", "macos-x86_64"},
       {"desktop_observe", "desktop_control", "desktop_tool_pack"}, std::nullopt},
      {"com.oxvantis.tool.desktop.windows", Texts{"windows-aarch64", "windows-x86_64"},
       {"desktop_observe", "desktop_control", "desktop_tool_pack"}, std::nullopt},
      {"com.oxvantis.tool.document", std::nullopt,
       {"document_inspection", "word_extraction", "spreadsheet_extraction", "local_image_metadata"}, std::nullopt},
      {"com.oxvantis.tool.word", std::nullopt, {"word"}, std::nullopt},
      {"com.oxvantis.tool.spreadsheet", std::nullopt, {"spreadsheet"}, std::nullopt},
      {"com.oxvantis.tool.ocr", std::nullopt, {"ocr"}, std::nullopt},
      {"com.oxvantis.tool.format.converter", all,
       {"format_probe", "format_validate", "format_convert", "spatial_conversion"}, std::nullopt},
      {"com.oxvantis.agent.format.converter", all, {"format_conversion", "spatial", "udbx", "glb"}, converter},
  };
}

// A function-local static is created on first use, so the extension can be set or read during the
// start-up of other translation units without depending on their initialization order.
std::mutex& catalog_extension_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a reference to the shared list; hold catalog_extension_mutex for as long as it is used.
std::vector<AgentPackageManifest>& catalog_extension() {
  static std::vector<AgentPackageManifest> entries;
  return entries;
}

}  // namespace

// Replaces the previous extension as a whole, so an empty list takes it away again. Catalogs
// already handed out are copies and keep the old entries.
void set_official_catalog_extension(std::vector<AgentPackageManifest> entries) {
  std::lock_guard lock(catalog_extension_mutex());
  catalog_extension() = std::move(entries);
}

namespace {

// The official entries depend on nothing but this build, so they are built once.
std::vector<AgentPackageManifest> official_entries() {
  using T = MarketPackageType;
  constexpr auto kBuiltIn = ModuleDistribution::kBuiltIn;
  constexpr auto kMarket = ModuleDistribution::kMarket;
  // Named once because the rows below repeat them; a permission used by a single row is written
  // out there.
  const std::string read = "workspace_read", write = "workspace_write", spawn = "process_spawn";
  const std::string network = "network_access", side_effect = "external_side_effect";
  const Texts desktop = {"desktop_observe", "desktop_control", "clipboard_read", "clipboard_write", side_effect};
  // The order here is the order of the catalog and so of everything that walks it, the health
  // lines among them. The size is in bytes, and the last argument lists dependencies with a flag
  // for whether they are shared.
  std::vector<AgentPackageManifest> catalog = {
      catalog_entry("com.oxvantis.agent.general", "通用", T::kAgent, kBuiltIn, 0, {read}),
      catalog_entry("com.oxvantis.agent.ppt", "PPT", T::kAgent, kBuiltIn, 0, {read, write}),
      catalog_entry("com.oxvantis.agent.office", "Office 协调器", T::kCoordinator, kMarket, 1200000, {}),
      catalog_entry("com.oxvantis.agent.code", "Code", T::kAgent, kBuiltIn, 0, {read, write, spawn}),
      catalog_entry("com.oxvantis.runtime.opencode", "OpenCode Runtime", T::kRuntimePack, kMarket, 28000000, {spawn}),
      catalog_entry("com.oxvantis.tool.git", "Git Tool Pack", T::kToolPack, kMarket, 2000000, {read, write, spawn}),
      catalog_entry("com.oxvantis.tool.terminal", "Terminal Tool Pack", T::kToolPack, kMarket, 1500000, {spawn}),
      catalog_entry("com.oxvantis.runtime.browser-chromium", "Chromium Runtime", T::kRuntimePack, kMarket, 650000000,
                    {spawn, network}),
      catalog_entry("com.oxvantis.tool.browser", "Browser Computer Use", T::kToolPack, kMarket, 1200000,
                    {network, "browser_observe", "browser_control", side_effect, "browser_profile_persist"},
                    {{"com.oxvantis.runtime.browser-chromium", true}}),
      catalog_entry("com.oxvantis.tool.desktop.macos", "Desktop Computer Use for macOS", T::kToolPack, kMarket, 0,
                    desktop),
      catalog_entry("com.oxvantis.tool.desktop.windows", "Desktop Computer Use for Windows", T::kToolPack, kMarket, 0,
                    desktop),
      catalog_entry("com.oxvantis.tool.document", "Document Inspection", T::kToolPack, kMarket, 1000000, {read}),
      catalog_entry("com.oxvantis.tool.word", "Word Tool Pack", T::kToolPack, kMarket, 1500000, {read, write},
                    {{"com.oxvantis.tool.document", true}}),
      catalog_entry("com.oxvantis.tool.spreadsheet", "Spreadsheet Tool Pack", T::kToolPack, kMarket, 1500000,
                    {read, write}, {{"com.oxvantis.tool.document", true}}),
      catalog_entry("com.oxvantis.tool.ocr", "OCR Tool Pack", T::kToolPack, kMarket, 1000000, {read, spawn}),
      catalog_entry("com.oxvantis.connector.zerak", "Zerak Connector", T::kConnector, kMarket, 2500000,
                    {"external_app_control"}),
      catalog_entry("com.oxvantis.tool.format.converter", "格式转换工具箱", T::kToolPack, kMarket, 6000000,
                    {read, write, spawn}),
      catalog_entry("com.oxvantis.agent.format.converter", "格式转换工具箱", T::kAgent, kMarket, 1000000,
                    {read, write, spawn}, {{"com.oxvantis.tool.format.converter", false}}),
  };
  // Has to follow the table above, since it overwrites values that catalog_entry has just set.
  for (auto& adjustment : catalog_adjustments()) {
    for (auto& entry : catalog) {
      if (entry.module_id != adjustment.module_id) continue;
      if (adjustment.platform_targets) entry.platform_targets = *adjustment.platform_targets;
      entry.capabilities = adjustment.capabilities;
      entry.capability = adjustment.capability;
    }
  }
  // Collected from the complete list, so a row may depend on one that stands after it. The browser
  // tool pack, for example, names the browser runtime and receives "0.1.0-preview.1" from its
  // entry.
  std::map<std::string, std::string, std::less<>> versions;
  for (const auto& entry : catalog) versions.emplace(entry.module_id, entry.version);
  for (auto& entry : catalog) {
    for (auto& dependency : entry.dependencies) {
      // A dependency on an id outside this table keeps its empty version.
      if (auto it = versions.find(dependency.module_id); it != versions.end()) dependency.version = it->second;
    }
  }
  return catalog;
}

}  // namespace

std::vector<AgentPackageManifest> official_catalog() {
  // Initialized once, even when several threads call at the same time, and never changed
  // afterwards; that is why it can be read without the mutex.
  static const std::vector<AgentPackageManifest> official = official_entries();
  std::vector<AgentPackageManifest> catalog;
  // Taken before the size is read and held until both parts are copied, so a replacement in
  // between cannot mix two extensions.
  std::lock_guard lock(catalog_extension_mutex());
  catalog.reserve(official.size() + catalog_extension().size());
  catalog.insert(catalog.end(), official.begin(), official.end());
  // Extension entries come last and exactly as they were given: neither the adjustments nor the
  // dependency versions are applied to them.
  catalog.insert(catalog.end(), catalog_extension().begin(), catalog_extension().end());
  return catalog;
}

// Returns the first entry with the id. Official entries stand before the extension, so an
// extension entry with an official id does not replace it here.
oxv::Result<AgentPackageManifest> official_manifest(std::string_view module_id) {
  for (auto& entry : official_catalog()) {
    // Moving out is fine because the loop runs over its own copy of the catalog, which lives until
    // the loop ends.
    if (entry.module_id == module_id) return std::move(entry);
  }
  return oxv::fail("unknown module_id: " + std::string(module_id));
}

// Chosen when the program is compiled, so it tells what this build was made for.
std::string current_platform_target() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

std::vector<std::string> all_platform_targets() {
  return {"macos-aarch64", "macos-x86_64", "windows-x86_64", "windows-aarch64"};
}

std::string sha256_hex(std::string_view text) { return oxv::crypto::sha256_hex(text); }

// Turns the declarations in the catalog into specs keyed by module id, in catalog order. Of the
// official entries only the code agent and the format converter agent get a declaration, so a spec
// under any other id stems from the extension.
std::vector<std::pair<std::string, agent_records::capability::AgentCapabilitySpec>> manifest_capability_specs() {
  std::vector<std::pair<std::string, agent_records::capability::AgentCapabilitySpec>> specs;
  for (const auto& entry : official_catalog()) {
    // These two ids are passed over even when their entries carry a declaration, so a caller
    // cannot expect their specs in this result.
    if (entry.module_id == agent_records::capability::kCodeAgent ||
        entry.module_id == agent_records::capability::kFormatConverterAgent) {
      continue;
    }
    // Most entries have no declaration, and an empty one is treated the same way: neither yields a
    // spec.
    if (!entry.capability || entry.capability->is_empty()) continue;
    specs.emplace_back(entry.module_id, agent_records::capability::spec_from_declaration(entry.module_id, *entry.capability));
  }
  return specs;
}

oxv::Json ExternalAppCatalogEntry::to_json_value() const {
  return oxv::Json{{"app_id", app_id},
                   {"display_name", display_name},
                   {"package_type", package_type},
                   {"required", required},
                   {"managed_by_core", managed_by_core},
                   {"supports_install", supports_install},
                   {"supports_api_configuration", supports_api_configuration},
                   {"supports_restart", supports_restart},
                   {"supports_history", supports_history}};
}

std::vector<ExternalAppCatalogEntry> external_app_catalog() {
  // Sets only what differs from the record's defaults; the flags not named here keep the values
  // the record gives them. History support is the one flag that varies between the applications.
  auto app = [](std::string id, std::string name, bool history) {
    ExternalAppCatalogEntry entry;
    entry.app_id = std::move(id);
    entry.display_name = std::move(name);
    entry.package_type = "external_app";
    entry.supports_history = history;
    return entry;
  };
  return {app("codex", "Codex", true), app("openclaw", "OpenClaw", false), app("claude_code", "Claude Code", false),
          app("hermes_agent", "Hermes Agent", false), app("zerak", "Zerak", false)};
}

}  // namespace module_market
