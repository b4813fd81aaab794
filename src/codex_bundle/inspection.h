// What state an app's bundle is in right now: disabled, replaced by a configured command, prepared and
// verified in the store, installed outside it, downloadable from the controlled mirror, or not
// available at all. The IPC status command, the market task manager and the orchestrator's status
// refresh call these; each call derives the answer from the settings and the file system.
#pragma once
#include <string_view>

#include "codex_bundle/bundle_records.h"
#include "common/json.h"
#include "common/result.h"

namespace codex_bundle {

oxv::Result<ManagedAppBundleStatus> inspect_config(MarketAppConfig config);
oxv::Result<ManagedAppBundleStatus> inspect_codex_bundle();
oxv::Result<ManagedAppBundleStatus> inspect_openclaw_bundle();
oxv::Result<ManagedAppBundleStatus> inspect_market_app_bundle(std::string_view app_id);
// The prepared package's status; "<name> installer is not prepared" when there is none.
oxv::Result<ManagedAppBundleStatus> status_for_market_prepared_app(std::string_view app_id);

// The values of the orchestrator's runtime status. A failed Codex or OpenClaw inspection is an error,
// so the caller keeps its previous value; the market list holds the statuses of "claude_code",
// "hermes_agent" and "zerak" that inspected, in that order, and may be empty.
oxv::Result<oxv::Json> codex_bundle_status_json();
oxv::Result<oxv::Json> openclaw_bundle_status_json();
oxv::Json market_bundles_status_json();

}  // namespace codex_bundle
