#include "profiles/profile_operations.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.h"
#include "profiles/catalog_source.h"

namespace profile_operations {

namespace {

using account_gateway::GatewayAccountSession;

oxv::Result<GatewayAccountSession> po_signed_in(const orchestrator::Orchestrator& orc) {
  auto session = orc.current_session();
  if (!session) return oxv::fail("please login first");
  return std::move(*session);
}

// ---- Codex history status refresh (wired at integration) ----
// After a model switch the orchestrator rescans the Codex history (with every other status source) and
// waits for it, so that the status read next shows the new provider; `source` tags the scan in the error.
oxv::Status po_refresh_codex_history_status(const orchestrator::Orchestrator& orc, std::string_view source) {
  auto done = orc.refresh_status_sources().join();
  if (!done) return oxv::fail(fmt::format("codex history refresh ({}) failed: {}", source, done.error()));
  return {};
}

}  // namespace

oxv::Result<switch_core::SwitchCoreResult> apply_current_codex_profile(const orchestrator::Orchestrator& orc) {
  OXV_TRY(const GatewayAccountSession session, po_signed_in(orc));
  return switch_core::apply_codex_switch_to_dir(session.plan, session.session_token, switch_core::default_codex_home());
}

oxv::Result<switch_core::SwitchCoreResult> apply_vantis_codex_model(const orchestrator::Orchestrator& orc,
                                                                    const std::string& model) {
  const std::string id(oxv::text::trim(model));
  OXV_TRY(const GatewayAccountSession session, po_signed_in(orc));
  OXV_TRY(const model_catalog::SessionModelCatalog loaded, model_catalog::model_catalog_for_session(session));
  const auto& models = loaded.catalog.models;
  const bool offered =
      std::any_of(models.begin(), models.end(), [&](const auto& option) { return option.enabled && option.id == id; });
  if (!offered) return oxv::fail("unsupported OXVANTIS Codex model: " + id);
  OXV_TRY(switch_core::SwitchCoreResult result,
          switch_core::apply_codex_switch_to_dir_with_model(session.plan, session.session_token, id,
                                                            switch_core::default_codex_home()));
  OXV_TRY_VOID(orc.append_log(fmt::format("switch-core applied OXVANTIS model={} provider={} plan={} config={}",
                                          result.model, result.provider_id, result.plan, result.config_path)));
  OXV_TRY_VOID(po_refresh_codex_history_status(orc, "vantis-model"));
  return result;
}

oxv::Result<codex_provider::CodexCustomProfileApplyResult> apply_custom_codex_profile(
    const orchestrator::Orchestrator&, const codex_provider::CodexCustomProfileRequest& request) {
  return codex_provider::apply_custom_codex_profile(request);
}

oxv::Result<openclaw_profile::OpenClawProfileApplyResult> apply_current_openclaw_profile(
    const orchestrator::Orchestrator& orc) {
  OXV_TRY(const GatewayAccountSession session, po_signed_in(orc));
  return openclaw_profile::apply_openclaw_profile(session.plan, session.session_token);
}

oxv::Result<openclaw_profile::OpenClawCustomProfileApplyResult> apply_custom_openclaw_profile(
    const orchestrator::Orchestrator&, const openclaw_profile::OpenClawCustomProfileInput& input) {
  return openclaw_profile::apply_openclaw_custom_profile(input);
}

oxv::Result<market_profile::MarketProfileApplyResult> apply_current_market_profile(const orchestrator::Orchestrator& orc,
                                                                                   const std::string& app_id) {
  OXV_TRY(const GatewayAccountSession session, po_signed_in(orc));
  return market_profile::apply_market_profile(app_id, session.plan, session.session_token);
}

oxv::Result<market_profile::MarketCustomProfileApplyResult> apply_custom_market_profile(
    const orchestrator::Orchestrator&, const market_profile::MarketCustomProfileInput& input) {
  return market_profile::apply_market_custom_profile(input);
}

oxv::Result<orchestrator::RuntimeStatus> auto_maintain_profiles(const orchestrator::Orchestrator& orc,
                                                                const std::string& reason) {
  if (auto session = orc.current_session()) {
    // Every managed app is looked after even when another refuses; the refusals are the answer.
    std::vector<std::string> refusals;
    const auto refuse = [&](std::string_view app, const std::string& error) {
      // Error texts name files and causes, never the token.
      (void)orc.append_log(fmt::format("profile maintenance reason={} app={} failed: {}", reason, app, error));
      refusals.push_back(fmt::format("{}: {}", app, error));
    };
    const auto upkeep = [&](std::string_view app, const oxv::Result<bool>& managed, const auto& apply) {
      if (!managed) return refuse(app, managed.error());
      if (!*managed) return;
      if (auto applied = apply(); !applied) refuse(app, applied.error());
    };
    upkeep("codex", codex_provider::read_codex_profile_managed(), [&] {
      return switch_core::apply_codex_switch_to_dir(session->plan, session->session_token,
                                                    switch_core::default_codex_home());
    });
    upkeep("openclaw", openclaw_profile::read_openclaw_profile_managed(),
           [&] { return openclaw_profile::apply_openclaw_profile(session->plan, session->session_token); });
    for (const char* app : {"claude_code", "hermes_agent", "zerak"}) {
      upkeep(app, market_profile::market_profile_is_oxvantis_managed(app),
             [&] { return market_profile::apply_market_profile(app, session->plan, session->session_token); });
    }
    if (!refusals.empty()) return oxv::fail(fmt::format("{}", fmt::join(refusals, "; ")));
  }
  return orc.status();
}

}  // namespace profile_operations
