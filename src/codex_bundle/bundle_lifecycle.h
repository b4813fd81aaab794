// The two ends of a market app bundle's life beside the install plans: the OpenClaw installer obtained
// (a configured file, the bundle store, or the controlled mirror), verified and deployed for the
// orchestrator's OpenClaw install; and the uninstall of any market app, which removes what the bundle
// store placed in the app's install folder and shows the Windows uninstall command without running it.
// Every writer of one app's store (a market task, the OpenClaw install) holds that app's store lock.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "codex_bundle/bundle_records.h"
#include "common/result.h"

namespace codex_bundle {

// One lock per canonical app id, for the life of the process: the package path, its temporary file and
// the install folder are shared by every writer of the app.
std::mutex& app_store_lock(std::string_view app_id);

oxv::Result<ManagedAppBundleStatus> prepare_openclaw_bundle();
// prepare_openclaw_bundle, then deploy_prepared_app on its status.
oxv::Result<ManagedAppBundleStatus> install_openclaw_bundle();

// The six texts "powershell.exe" ... "-Command", script; shown only, never run here.
std::vector<std::string> uninstall_command(std::string_view app_id);

// Ids are compared exactly ("unknown market app: <id>"). Removes the version and download folders the
// bundle store placed in the install folder (see deployment.h), then the install folder when nothing
// else is left in it; anything else there is kept and named in the message.
oxv::Result<ManagedAppBundleStatus> uninstall_market_app(std::string_view app_id);

}  // namespace codex_bundle
