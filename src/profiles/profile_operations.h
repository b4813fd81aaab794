// The orchestrator's profile operations: the agent-host configuration written from the signed-in
// account (plan and session token of the orchestrator's current session; "please login first" without
// one) or from a provider the user enters, and the upkeep that refreshes the managed profiles. The
// account room sits below this one, so the operations take the orchestrator instead of being members
// of it. Callers: the profile IPC commands and the external app configuration command.
#pragma once
#include <string>

#include "account/orchestrator.h"
#include "common/result.h"
#include "profiles/codex_provider.h"
#include "profiles/market_profile.h"
#include "profiles/openclaw_profile.h"
#include "profiles/switch_core.h"

namespace profile_operations {

// The managed Codex profile into the default Codex home, with cc-switch.
oxv::Result<switch_core::SwitchCoreResult> apply_current_codex_profile(const orchestrator::Orchestrator& orc);

// The managed Codex profile with one model of the account's catalog: the id (trimmed) must be an
// enabled model of the catalog loaded afresh ("unsupported OXVANTIS Codex model: <id>"). The switch is
// logged to the orchestrator's log and the Codex history status refreshed; a failure of either fails
// the call after the configuration was written.
oxv::Result<switch_core::SwitchCoreResult> apply_vantis_codex_model(const orchestrator::Orchestrator& orc,
                                                                    const std::string& model);

oxv::Result<codex_provider::CodexCustomProfileApplyResult> apply_custom_codex_profile(
    const orchestrator::Orchestrator& orc, const codex_provider::CodexCustomProfileRequest& request);

oxv::Result<openclaw_profile::OpenClawProfileApplyResult> apply_current_openclaw_profile(
    const orchestrator::Orchestrator& orc);

oxv::Result<openclaw_profile::OpenClawCustomProfileApplyResult> apply_custom_openclaw_profile(
    const orchestrator::Orchestrator& orc, const openclaw_profile::OpenClawCustomProfileInput& input);

// The app id is passed on as sent; the market profile normalises it. The command fields of the
// result stay as the market profile sets them.
oxv::Result<market_profile::MarketProfileApplyResult> apply_current_market_profile(const orchestrator::Orchestrator& orc,
                                                                                   const std::string& app_id);

oxv::Result<market_profile::MarketCustomProfileApplyResult> apply_custom_market_profile(
    const orchestrator::Orchestrator& orc, const market_profile::MarketCustomProfileInput& input);

// Re-applies the managed profile of Codex, OpenClaw, Claude Code, Hermes Agent and Zerak, each only
// while its managed check answers true (so a custom profile is never overwritten), then answers the
// status. Signed out, nothing is written. A check or refresh that fails (a file in the way that cannot
// be read, say) is logged (with `reason`) and the others go on; the answer is then the error
// "<app>: <error>", the apps' refusals joined by "; ".
oxv::Result<orchestrator::RuntimeStatus> auto_maintain_profiles(const orchestrator::Orchestrator& orc,
                                                                const std::string& reason);

}  // namespace profile_operations
