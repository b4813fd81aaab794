#include "plugin_runtime/host_plugins.h"

#include "agent/brokers/approval.h"
#include "agent/prompt.h"
#include "agent/quota.h"
#include "artifact_store/store.h"
#include "model_gateway/gateway.h"
#include "module_market/package_manifest.h"
#include "module_market/store.h"
#include "browser_profile/browser_profile.h"
#include "process/task_registry.h"
#include "run_records/audit.h"

namespace plugin_runtime::host_plugins {

namespace {

PluginManifest service_manifest(std::string id, std::string provides) {
  return PluginManifest(std::move(id), PluginKind::builtin_native).with_provides({std::move(provides)});
}

template <class T>
BuiltinPlugin marker_plugin(agent_records::SharedServiceRegistry services, std::string id, std::string service_id) {
  return {service_manifest(std::move(id), service_id),
          service_loader<T>(std::move(services), service_id, [] { return std::make_shared<T>(); })};
}

// One process-wide store and the id it is registered under.
struct SharedStore {
  std::string service_id;
  std::function<std::pair<std::shared_ptr<void>, std::type_index>()> instance;
};

template <class T>
SharedStore shared_store(std::string service_id, std::shared_ptr<T> (*instance)()) {
  return {std::move(service_id),
          [instance] { return std::pair<std::shared_ptr<void>, std::type_index>(instance(), typeid(T)); }};
}

// In registration order.
std::vector<SharedStore> shared_stores() {
  return {shared_store<run_records::audit::AuditStore>("service.audit", run_records::audit::shared_audit_store),
          shared_store<agent::quota::QuotaStore>("service.quota", agent::quota::shared_quota_store),
          shared_store<artifact_store::ArtifactStore>("service.artifacts", artifact_store::shared_store),
          shared_store<browser_profile::ProfileStore>("service.browser_profiles", browser_profile::shared_store),
          shared_store<process_task::ProcessTaskRegistry>("service.process_tasks", process_task::shared_registry)};
}

}  // namespace

BuiltinPlugin mcp_runtime_plugin(SharedToolRegistry tools, std::shared_ptr<const agent::registry::ToolProvider> mcp) {
  PluginLoader loader = [tools, mcp](const PluginManifest&) -> oxv::Result<std::optional<PluginDisposer>> {
    if (!mcp) return std::optional<PluginDisposer>();
    auto guard = tools->write();
    if (!guard) return oxv::fail(std::string(kToolRegistryPoisoned));
    (*guard)->register_provider(mcp);
    PluginDisposer disposer = [tools, mcp]() -> oxv::Status {
      auto locked = tools->write();
      if (!locked) return oxv::fail(std::string(kToolRegistryPoisoned));
      (*locked)->unregister_provider(mcp);
      return {};
    };
    return std::optional<PluginDisposer>(std::move(disposer));
  };
  return {PluginManifest("mcp.runtime", PluginKind::mcp_process)
              .with_provides({"mcp.runtime"})
              .with_permissions({"network_access", "process_spawn"}),
          std::move(loader)};
}

BuiltinPlugin market_store_plugin(agent_records::SharedServiceRegistry services, std::shared_ptr<module_market::ModuleStore> store) {
  return {service_manifest("market.store", "market.store").with_permissions({"module_install", "module_uninstall"}),
          service_loader<module_market::ModuleStore>(std::move(services), "market.store", [store] { return store; })};
}

BuiltinPlugin shared_services_plugin(agent_records::SharedServiceRegistry services) {
  PluginLoader loader = [services](const PluginManifest& manifest) -> oxv::Result<std::optional<PluginDisposer>> {
    auto guard = services->lock();
    if (!guard) return oxv::fail(std::string(agent_records::kServiceRegistryPoisoned));
    std::vector<agent_records::ServiceRegistration> registrations;
    for (const auto& store : shared_stores()) {
      auto [object, type] = store.instance();
      auto registered = (*guard)->register_erased(store.service_id, manifest.id, std::move(object), type);
      if (!registered) {
        for (auto it = registrations.rbegin(); it != registrations.rend(); ++it) (*guard)->unregister_owned(*it);
        return oxv::fail(registered.error());
      }
      registrations.push_back(std::move(*registered));
    }
    PluginDisposer disposer = [services, registrations]() -> oxv::Status {
      auto locked = services->lock();
      if (!locked) return oxv::fail(std::string(agent_records::kServiceRegistryPoisoned));
      for (const auto& registration : registrations) (*locked)->unregister_owned(registration);
      return {};
    };
    return std::optional<PluginDisposer>(std::move(disposer));
  };
  return {PluginManifest("host.shared-services", PluginKind::builtin_native)
              .with_provides({"service.audit", "service.quota", "service.artifacts", "service.browser_profiles",
                              "service.process_tasks"}),
          std::move(loader)};
}

BuiltinPlugin ui_registry_plugin(agent_records::SharedServiceRegistry services) {
  return {service_manifest("builtin.ui-registry", "ui.registry"),
          service_loader<SharedUiRegistry>(std::move(services), std::string(kUiRegistryService),
                                           [] { return std::make_shared<SharedUiRegistry>("ui registry"); })};
}

BuiltinPlugin deck_renderer_plugin(agent_records::SharedServiceRegistry services) {
  return marker_plugin<agent_records::host_plugins::DeckRenderer>(std::move(services), "builtin.deck-renderer", "deck.renderer");
}

BuiltinPlugin presentation_engine_plugin(agent_records::SharedServiceRegistry services) {
  return marker_plugin<agent_records::host_plugins::PresentationEngine>(std::move(services), "builtin.presentation", "presentation.engine");
}

BuiltinPlugin prompt_assembler_plugin(agent_records::SharedServiceRegistry services) {
  return {service_manifest("prompt.assembler", "prompt.assembler"),
          service_loader<agent::prompt::PromptAssembler>(std::move(services), "prompt.assembler", [] {
            return std::shared_ptr<agent::prompt::PromptAssembler>(std::make_shared<agent::prompt::DefaultPromptAssembler>());
          })};
}

BuiltinPlugin llm_provider_plugin(agent_records::SharedServiceRegistry services) {
  return {service_manifest("llm.provider", "llm.provider"),
          service_loader<model_gateway::LlmProvider>(std::move(services), "llm.provider", [] {
            return std::shared_ptr<model_gateway::LlmProvider>(std::make_shared<model_gateway::DefaultLlmProvider>());
          })};
}

BuiltinPlugin approval_service_plugin(agent_records::SharedServiceRegistry services) {
  return {service_manifest("approval", "approval"),
          service_loader<agent::approval::ApprovalBroker>(std::move(services), "approval",
                                                          [] { return agent::approval::shared_broker(); })};
}

BuiltinPlugin agent_loop_plugin(agent_records::SharedServiceRegistry services) {
  auto plugin = marker_plugin<AgentLoop>(std::move(services), "agent.loop", "agent.loop");
  plugin.manifest = std::move(plugin.manifest).with_dependencies({"prompt.assembler", "llm.provider", "approval", "host.shared-services"});
  return plugin;
}

PluginManifest v1_to_v2_plugin_manifest(const module_market::AgentPackageManifest& package) {
  using module_market::MarketPackageType;
  const bool process = package.package_type == MarketPackageType::kToolPack ||
                       package.package_type == MarketPackageType::kRuntimePack ||
                       package.package_type == MarketPackageType::kConnector ||
                       package.package_type == MarketPackageType::kExternalApp;
  PluginManifest manifest(package.module_id, process ? PluginKind::mcp_process : PluginKind::builtin_native);
  manifest.version = package.version;
  manifest.permissions = package.permissions;
  manifest.ui_contributions = package.ui_contributions;
  for (const auto& dependency : package.dependencies) {
    manifest.dependencies_v1.push_back({dependency.module_id, dependency.version, dependency.required, dependency.shared});
  }
  if (process) manifest.dependencies.push_back("mcp.runtime");
  if (package.capability) {
    if (package.capability->extends) manifest.dependencies.push_back(*package.capability->extends);
    manifest.provides = package.capability->skills;
  }
  return manifest;
}

}  // namespace plugin_runtime::host_plugins
