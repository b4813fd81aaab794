#include "main/desktop_runtime_commands.h"

#include <memory>

#include "main/module_commands.h"
#include "desktop_runtime/desktop_runtime.h"

namespace main_app {
namespace {

using SharedDesktopCore = std::shared_ptr<desktop_runtime::DesktopRuntimeCore>;

oxv::Result<SharedDesktopCore> drc_core(const CommandCall& call) {
  auto* registered = call.app.state().try_get<SharedDesktopCore>();
  if (registered == nullptr || !*registered) {
    return oxv::fail("state not managed for field `desktop` on command `" + call.command + "`");
  }
  return *registered;
}

template <class T>
oxv::Result<oxv::Json> drc_answer(const desktop_runtime::DesktopResult<T>& result) {
  if (!result) return oxv::fail(result.error().to_string());
  return oxv::encode(*result);
}

}  // namespace

void add_desktop_runtime_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["desktop_runtime_status"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const module_market::ModuleStore modules = modules_state(call);
    desktop_runtime::DesktopHelperSpec spec;
    spec.module_id = std::string(desktop_runtime::kMacosModuleId);
    spec.helper_path =
        modules.root() / "market" / "tool_pack" / spec.module_id / "current" / "oxvantis-desktop-macos";
    spec.sha256 = std::string(kDesktopHelperDigest);
    spec.protocol = std::string(desktop_runtime::kHostProtocol);
    spec.platform = desktop_runtime::DesktopPlatform::macos;
    return desktop_runtime::probe_desktop_runtime(spec, desktop_runtime::DesktopPermissionStatus{}, std::nullopt)
        .to_json();
  };

  bodies["desktop_project_allowlist_get"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const SharedDesktopCore core, drc_core(call));
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    return drc_answer(core->allowlists.load(project_id));
  };

  bodies["desktop_project_allowlist_set"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const SharedDesktopCore core, drc_core(call));
    OXV_TRY(const auto allowlist, arg<desktop_runtime::ProjectDesktopAllowlist>(call, "allowlist"));
    return drc_answer(core->allowlists.save(allowlist));
  };
}

}  // namespace main_app
