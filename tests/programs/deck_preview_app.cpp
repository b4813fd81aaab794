// The product's start-up with a deck renderer that has no converter or rasteriser candidates of its own,
// for the end-to-end test of the preview's "renderer_unavailable" reply: the absolute built-in
// candidates always find an installed LibreOffice, so the product itself cannot show that reply here.
//   deck_preview_app --headless
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "main/app.h"
#include "main/startup.h"
#include "platform/shell.h"
#include "plugin_runtime/host_plugins.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  spdlog::set_default_logger(spdlog::stderr_color_mt("deck_preview_app"));
  plugin_runtime::ExtraPlugins extra = [](const plugin_runtime::SharedToolRegistry&,
                                          const agent_records::SharedServiceRegistry& services) {
    plugin_runtime::PluginLoader loader =
        [services](const plugin_runtime::PluginManifest&) -> oxv::Result<std::optional<plugin_runtime::PluginDisposer>> {
      auto guard = services->lock();
      if (!guard) return oxv::fail("service registry poisoned");
      auto renderer = (*guard)->resolve<agent_records::host_plugins::DeckRenderer>("deck.renderer");
      if (!renderer) return oxv::fail("deck.renderer is not registered");
      renderer->tools.converters.clear();
      renderer->tools.rasterizers.clear();
      return std::optional<plugin_runtime::PluginDisposer>();
    };
    std::vector<plugin_runtime::BuiltinPlugin> plugins;
    plugins.push_back({plugin_runtime::PluginManifest("test.no-deck-tools", plugin_runtime::PluginKind::builtin_native)
                           .with_dependencies({"builtin.deck-renderer"}),
                       std::move(loader)});
    return plugins;
  };
  int status = main_app::run_startup_guarded([&]() -> oxv::Result<int> {
    auto shell = platform::make_headless_shell(args);
    return main_app::run(*shell, extra);
  });
  std::fflush(nullptr);
  ::_exit(status);
}
