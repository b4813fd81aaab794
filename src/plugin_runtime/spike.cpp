/*
 * Builds the declarations of four built-in plugins, each a manifest paired with a loader. The tool
 * groups are passed as functions rather than finished lists, which leaves it to the loader when to
 * build the tools.
 */
#include "plugin_runtime/spike.h"

#include "agent/tools/document/document_tools.h"
#include "agent/tools/office/report_create.h"
#include "plugin_runtime/host_tools.h"

namespace plugin_runtime::spike {

std::vector<agent::registry::ToolPtr> filesystem_tools() { return plugin_runtime::host_tools::filesystem_tools(); }

BuiltinPlugin filesystem_plugin(SharedToolRegistry tools) {
  // The dependency makes the plugin registry load host.shared-services before this plugin.
  return {PluginManifest("builtin.filesystem", PluginKind::builtin_native)
              .with_provides({"tools.filesystem"})
              .with_permissions({"workspace_read", "workspace_write"})
              .with_dependencies({"host.shared-services"}),
          tool_group_loader(std::move(tools), filesystem_tools)};
}

// Lists no dependency, so it can load without host.shared-services.
BuiltinPlugin document_plugin(SharedToolRegistry tools) {
  return {PluginManifest("builtin.document", PluginKind::builtin_native)
              .with_provides({"document.service"})
              .with_permissions({"workspace_read"}),
          tool_group_loader(std::move(tools), agent::tools::document::document_tools)};
}

// The report tool, registered when the plugin is activated.
BuiltinPlugin report_plugin(SharedToolRegistry tools) {
  return {PluginManifest("builtin.report", PluginKind::builtin_native)
              .with_provides({"report.service"})
              .with_permissions({"workspace_write"})
              .with_dependencies({"host.shared-services"}),
          tool_group_loader(std::move(tools), [] {
            // The single tool is wrapped in a vector to give this factory the same shape as the
            // other tool groups.
            return std::vector<agent::registry::ToolPtr>{std::make_shared<agent::tools::report::ReportCreateTool>()};
          })};
}

BuiltinPlugin quality_plugin(agent_records::SharedServiceRegistry services) {
  // The service id stands in both the manifest and the loader, so change them together.
  // QualityEvaluator is empty: the service offers nothing beyond its presence.
  return {PluginManifest("builtin.quality", PluginKind::builtin_native).with_provides({"quality.evaluator"}),
          service_loader<QualityEvaluator>(std::move(services), "quality.evaluator",
                                           [] { return std::make_shared<QualityEvaluator>(); })};
}

}  // namespace plugin_runtime::spike
