#include "codex_bundle/app_operations.h"

#include <mutex>

#include <fmt/format.h>

#include "codex_bundle/app_config.h"
#include "codex_bundle/bundle_lifecycle.h"
#include "codex_bundle/inspection.h"
#include "codex_bundle/install_plan.h"
#include "codex_bundle/proxy_core.h"
#include "common/crypto.h"
#include "common/process.h"
#include "common/sealed_program.h"
#include "common/settings.h"
#include "common/text.h"
#include "profiles/codex_provider.h"
#include "profiles/openclaw_profile.h"
#include "profiles/profile_operations.h"

namespace app_operations {

namespace {

using orchestrator::Orchestrator;
using orchestrator::RuntimeStatus;

constexpr const char* kNotInstalledSuffix = "尚未安装，请先在应用市场安装。";

std::string apo_join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// The launch-ready command of an app and, for an app whose bundle is itself the program, that file held
// open on the descriptor its pinned digest was checked on: the bytes checked are the bytes that run,
// whatever is renamed over the path in between.
struct ApoLaunch {
  std::vector<std::string> command;  // as the status names it
  std::vector<std::string> argv;     // what starts
  process_task::CheckedStart start;
};

oxv::Result<ApoLaunch> apo_launch_command(const codex_bundle::MarketAppConfig& config) {
  const std::string refusal = config.app_id == "openclaw" ? std::string("OpenClaw ") + kNotInstalledSuffix
                                                          : config.display_name + kNotInstalledSuffix;
  auto status = codex_bundle::inspect_config(config);
  if (!status || !status->launch_ready || status->command.empty() || status->fallback) return oxv::fail(refusal);
  ApoLaunch launch{status->command, status->command, {}};
  const bool runs_the_bundle = config.bundle_kind == codex_bundle::MarketBundleKind::executable &&
                               status->verified && status->executable_path;
  if (!runs_the_bundle || !config.sha256) return launch;
  const std::string refused =
      fmt::format("installed {} bundle is present but checksum is not verified", config.display_name);
  auto checked =
      oxv::sealed_program::check_served_program(*status->executable_path, oxv::text::ascii_lower(*config.sha256));
  if (!checked) {
    if (checked.error().failure == oxv::sealed_program::CheckFailure::changed) return oxv::fail(refused);
    return oxv::fail(fmt::format("failed to read {}: {}", *status->executable_path, checked.error().cause()));
  }
  if (!codex_bundle::same_digest(checked->sha256, *config.sha256)) return oxv::fail(refused);
  // The bundle runs from the bytes just hashed (a sealed copy where anyone but root could change the
  // file); a `#!` bundle under its own path, served to its interpreter, with no descriptor of ours.
  const std::filesystem::path bundle = *status->executable_path;
  auto start = process_task::checked_start(bundle, *checked, bundle.parent_path(),
                                           oxv::settings::get("PATH").value_or("/usr/bin:/bin"));
  if (!start) return oxv::fail(start.error().changed ? refused : start.error().reason());
  launch.start = std::move(*start);
  // A launcher script in front of the bundle (Claude Code's, which only passes its arguments on) would
  // start the bundle by its path again: the bundle itself starts in its place.
  launch.argv.front() = *status->executable_path;
  return launch;
}

// Signed in and managed: the app's managed profile is written before it starts.
oxv::Status apo_apply_managed_profile(const Orchestrator& orc, const std::string& app_id) {
  if (!orc.current_session()) return {};
  if (app_id == "codex") {
    if (!codex_provider::codex_profile_is_oxvantis_managed()) return {};
    OXV_TRY_VOID(profile_operations::apply_current_codex_profile(orc));
    return {};
  }
  if (app_id == "openclaw") {
    if (!openclaw_profile::openclaw_profile_is_oxvantis_managed()) return {};
    OXV_TRY_VOID(profile_operations::apply_current_openclaw_profile(orc));
    return {};
  }
  auto managed = market_profile::market_profile_is_oxvantis_managed(app_id);
  if (!managed || !*managed) return {};
  OXV_TRY_VOID(profile_operations::apply_current_market_profile(orc, app_id));
  return {};
}

oxv::Result<RuntimeStatus> apo_launch(const Orchestrator& orc, const codex_bundle::MarketAppConfig& config) {
  OXV_TRY(const ApoLaunch launch, apo_launch_command(config));
  if (orc.children().running(config.app_id)) return orc.status();
  OXV_TRY_VOID(apo_apply_managed_profile(orc, config.app_id));
  OXV_TRY(const auto started, orc.children().start(config.app_id, launch.argv, launch.start));
  if (!started.already_running) {
    (void)orc.append_log(fmt::format("launched {} pid={}", config.app_id, started.pid));
  }
  return orc.status();
}

}  // namespace

oxv::Result<orchestrator::ProxyCoreLaunch> proxy_core_launch() {
  OXV_TRY(const proxy_core::ProxyCoreApplyResult result, proxy_core::apply_proxy_policy());
  orchestrator::ProxyCoreLaunch launch;
  launch.status = result.to_json_value();
  launch.command = result.command;
  launch.start = result.start;
  launch.log_line = fmt::format("proxy core policy applied installed={} verified={} fallback={} config={}",
                                result.installed, result.verified, result.fallback, result.config_path);
  return launch;
}

oxv::Result<RuntimeStatus> install_openclaw(const Orchestrator& orc) {
  if (!orc.current_session()) return oxv::fail("please login first");
  {
    std::lock_guard store(codex_bundle::app_store_lock("openclaw"));
    OXV_TRY(const auto status, codex_bundle::install_openclaw_bundle());
    (void)orc.append_log(fmt::format("OpenClaw bundle installed: {}", status.message));
  }
  OXV_TRY_VOID(profile_operations::apply_current_openclaw_profile(orc));
  return orc.status();
}

oxv::Result<RuntimeStatus> launch_openclaw(const Orchestrator& orc) {
  return apo_launch(orc, codex_bundle::openclaw_config(true));
}

oxv::Result<RuntimeStatus> launch_market_app(const Orchestrator& orc, const std::string& app_id) {
  OXV_TRY(const codex_bundle::MarketAppConfig config, codex_bundle::market_app_config(app_id, true));
  return apo_launch(orc, config);
}

oxv::Result<RuntimeStatus> restart_codex(const Orchestrator& orc) {
  if (auto stopped = orc.children().stop("codex"); !stopped) {
    return oxv::fail(fmt::format("failed to request Codex shutdown: {}", stopped.error()));
  }
  return apo_launch(orc, codex_bundle::codex_config());
}

oxv::Result<RuntimeStatus> restart_external_app(const Orchestrator& orc, const std::string& app_id) {
  if (app_id == "codex") return restart_codex(orc);
  OXV_TRY(const codex_bundle::MarketAppConfig config, codex_bundle::market_app_config(app_id, true));
  OXV_TRY_VOID(orc.children().stop(config.app_id));
  return apo_launch(orc, config);
}

oxv::Result<market_profile::MarketProfileApplyResult> apply_current_market_profile(const Orchestrator& orc,
                                                                                   const std::string& app_id) {
  OXV_TRY(market_profile::MarketProfileApplyResult result, profile_operations::apply_current_market_profile(orc, app_id));
  if (auto config = codex_bundle::market_app_config(result.app_id, true)) {
    if (auto command = apo_launch_command(*config)) {
      result.managed_command = apo_join(command->command);
      result.command_ready = true;
      result.command_hint.reset();
    }
  }
  return result;
}

}  // namespace app_operations
