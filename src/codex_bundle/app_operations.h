// The orchestrator's operations that need the market app bundles: the proxy core launch of `start`,
// installing OpenClaw, launching and restarting the market apps as managed children, and the managed
// market profile with its launch command. The account room sits below this one, so the operations take
// the orchestrator instead of being members of it. Callers: the IPC command bodies and the market tasks.
#pragma once
#include <string>

#include "account/orchestrator.h"
#include "common/result.h"
#include "profiles/market_profile.h"

namespace app_operations {

// The proxy core policy as the orchestrator's `start` runs it: its result under "proxy_core", its
// command, and the log line with its flags.
oxv::Result<orchestrator::ProxyCoreLaunch> proxy_core_launch();

// Signed in ("please login first"): the OpenClaw bundle installed (under the app's store lock), then
// the OpenClaw profile applied.
oxv::Result<orchestrator::RuntimeStatus> install_openclaw(const orchestrator::Orchestrator& orc);
// Refused unless launch-ready ("OpenClaw 尚未安装，请先在应用市场安装。").
oxv::Result<orchestrator::RuntimeStatus> launch_openclaw(const orchestrator::Orchestrator& orc);
// The app id as sent (compared exactly); refused unless launch-ready (the display name followed by
// "尚未安装，请先在应用市场安装。"). Signed in with a managed profile, the profile is applied first. While
// the app's child runs, nothing is started.
oxv::Result<orchestrator::RuntimeStatus> launch_market_app(const orchestrator::Orchestrator& orc,
                                                           const std::string& app_id);
// Stops Codex's child ("failed to request Codex shutdown: <cause>") and launches it again.
oxv::Result<orchestrator::RuntimeStatus> restart_codex(const orchestrator::Orchestrator& orc);
oxv::Result<orchestrator::RuntimeStatus> restart_external_app(const orchestrator::Orchestrator& orc,
                                                              const std::string& app_id);

// The managed market profile with `managed_command` and `command_ready` from the app's launch-ready
// command, when it has one.
oxv::Result<market_profile::MarketProfileApplyResult> apply_current_market_profile(
    const orchestrator::Orchestrator& orc, const std::string& app_id);

}  // namespace app_operations
