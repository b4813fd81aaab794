// The product's start-up with plugins added to the composed host, for the end-to-end tests of host
// composition: "--duplicate-plugin" declares a second "builtin.quality", "--ui-plugins" adds two
// plugins that contribute UI elements (one of them behind a permission its plugin is not granted).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "main/app.h"
#include "main/startup.h"
#include "platform/shell.h"
#include "plugin_runtime/spike.h"

namespace {

using plugin_runtime::BuiltinPlugin;
using plugin_runtime::PluginKind;
using plugin_runtime::PluginManifest;

ui_contrib::UiContribution contribution(std::string id, ui_contrib::UiContributionKind kind,
                                        std::optional<std::string> permission = std::nullopt) {
  ui_contrib::UiContribution c;
  c.schema_version = std::string(ui_contrib::kUiContributionSchema);
  c.kind = kind;
  c.id = id;
  c.label = "Open " + id;
  c.slot = std::string(ui_contrib::kind_slot(kind));
  c.required_permission = std::move(permission);
  c.content = oxv::Json::object();
  return c;
}

plugin_runtime::PluginLoader nothing_to_load() {
  return [](const PluginManifest&) -> oxv::Result<std::optional<plugin_runtime::PluginDisposer>> {
    return std::optional<plugin_runtime::PluginDisposer>();
  };
}

bool has_switch(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  spdlog::set_default_logger(spdlog::stderr_color_mt("plugin_host_app"));
  plugin_runtime::ExtraPlugins extra = [&args](const plugin_runtime::SharedToolRegistry&,
                                               const plugin_runtime::SharedServiceRegistry& services) {
    using ui_contrib::UiContributionKind;
    std::vector<BuiltinPlugin> plugins;
    if (has_switch(args, "--duplicate-plugin")) plugins.push_back(plugin_runtime::spike::quality_plugin(services));
    if (has_switch(args, "--ui-plugins")) {
      plugins.push_back({PluginManifest("test.zeta", PluginKind::builtin_native)
                             .with_ui_contributions({contribution("z-menu", UiContributionKind::kMenuItem),
                                                     contribution("a-page", UiContributionKind::kPage)}),
                         nothing_to_load()});
      plugins.push_back({PluginManifest("test.alpha", PluginKind::builtin_native)
                             .with_ui_contributions({contribution("tools", UiContributionKind::kMenuItem),
                                                     contribution("secret", UiContributionKind::kMenuItem, "admin")}),
                         nothing_to_load()});
    }
    return plugins;
  };
  int status = main_app::run_startup_guarded([&]() -> oxv::Result<int> {
    auto shell = platform::make_headless_shell(args);
    return main_app::run(*shell, extra);
  });
  std::fflush(nullptr);
  ::_exit(status);
}
