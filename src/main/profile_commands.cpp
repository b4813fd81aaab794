/*
 * Fills the dispatcher's map with handlers that turn a front end call into one profile operation
 * and its record into JSON. A typical handler takes the account orchestrator, reads its arguments
 * by their camelCase names, calls the operation and converts the result; the first step that fails
 * ends the handler with its error, so nothing is applied on incomplete arguments. The handlers
 * keep no state between calls. The external app command leads to the same operations as the single
 * commands, choosing by a normalised app id and source.
 */
#include "main/profile_commands.h"

#include "codex_bundle/app_operations.h"
#include "common/text.h"
#include "main/account_commands.h"
#include "main/arg_utils.h"
#include "profiles/profile_operations.h"

namespace main_app {

namespace {

// The reason the desktop's periodic upkeep gives.
constexpr const char* kDesktopAutoMaintain = "desktop_auto_maintain";

// Takes the orchestrator itself, so it has the shape of a command body: one command is bound
// straight to it and another calls it after its own argument checks.
oxv::Result<oxv::Json> profile_apply_current_codex(const CommandCall& call) {
  OXV_TRY(const auto orc, account_orchestrator(call));
  OXV_TRY(const auto result, profile_operations::apply_current_codex_profile(orc));
  return result.to_json_value();
}

}  // namespace

// The description by which the argument reader fills the configuration. It is a function-local
// static, built once on the first call even when threads race for it, so the returned reference
// stays valid for later calls.
const oxv::Record<ExternalAppConfigureInput>& record_fields(oxv::Of<ExternalAppConfigureInput>) {
  using R = ExternalAppConfigureInput;
  // The order of the fields is part of the interface, because an array argument is read by
  // position: ["custom", "p1", "m1"] sets source, provider_id and model and leaves the other three
  // at their defaults. Moving a field here changes what such callers send.
  static const oxv::Record<R> record("ExternalAppConfigureInput", {}, oxv::required("source", &R::source),
                                     oxv::defaulted("provider_id", &R::provider_id),
                                     oxv::defaulted("model", &R::model), oxv::defaulted("base_url", &R::base_url),
                                     oxv::defaulted("api_key", &R::api_key), oxv::defaulted("protocol", &R::protocol));
  return record;
}

void add_profile_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  // The profile's value is required but not used: the plan comes from the signed-in account.
  bodies["apply_codex_profile"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    // The helper fetches the orchestrator again. Asking here first fixes the order of errors:
    // without an orchestrator the caller hears of that, not of a missing profile.
    OXV_TRY_VOID(account_orchestrator(call));
    OXV_TRY_VOID(arg<std::string>(call, "profile"));
    return profile_apply_current_codex(call);
  };
  bodies["apply_current_codex_profile"] = profile_apply_current_codex;

  bodies["apply_vantis_codex_model"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    OXV_TRY(std::string model, arg<std::string>(call, "model"));
    // The work goes to the blocking pool, so the lambda owns what it uses: a copy of the
    // orchestrator and the moved model text. It must not capture the call by reference.
    return run_blocking([orc, model = std::move(model)]() -> oxv::Result<oxv::Json> {
      OXV_TRY(const auto result, profile_operations::apply_vantis_codex_model(orc, model));
      return result.to_json_value();
    });
  };

  bodies["apply_custom_codex_profile"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    // The request is filled completely before the operation sees it. Here the provider's display
    // name is an argument of its own, unlike in the external app command, which has just the id.
    codex_provider::CodexCustomProfileRequest request;
    OXV_TRY(request.provider_id, arg<std::string>(call, "providerId"));
    OXV_TRY(request.provider_name, arg<std::string>(call, "providerName"));
    OXV_TRY(request.model, arg<std::string>(call, "model"));
    OXV_TRY(request.base_url, arg<std::string>(call, "baseUrl"));
    OXV_TRY(request.api_key, arg<std::string>(call, "apiKey"));
    OXV_TRY(request.protocol, arg<std::string>(call, "protocol"));
    OXV_TRY(const auto result, profile_operations::apply_custom_codex_profile(orc, request));
    return result.to_json_value();
  };

  // Needs neither orchestrator nor arguments, so the route can be read even when no account
  // service is available.
  bodies["codex_route_status"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    return codex_provider::current_codex_route().to_json_value();
  };

  bodies["apply_current_openclaw_profile"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    OXV_TRY(const auto result, profile_operations::apply_current_openclaw_profile(orc));
    return result.to_json_value();
  };

  bodies["apply_current_market_profile"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    // The app id is handed on as the caller wrote it; the external app command normalises it
    // before calling the same operation.
    OXV_TRY(const std::string app_id, arg<std::string>(call, "appId"));
    OXV_TRY(const auto result, app_operations::apply_current_market_profile(orc, app_id));
    return result.to_json_value();
  };

  bodies["apply_custom_openclaw_profile"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    openclaw_profile::OpenClawCustomProfileInput input;
    OXV_TRY(input.provider_id, arg<std::string>(call, "providerId"));
    OXV_TRY(input.model, arg<std::string>(call, "model"));
    OXV_TRY(input.base_url, arg<std::string>(call, "baseUrl"));
    OXV_TRY(input.api_key, arg<std::string>(call, "apiKey"));
    OXV_TRY(input.api_mode, arg<std::string>(call, "apiMode"));
    OXV_TRY(const auto result, profile_operations::apply_custom_openclaw_profile(orc, input));
    return result.to_json_value();
  };

  bodies["apply_custom_market_profile"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    market_profile::MarketCustomProfileInput input;
    OXV_TRY(input.app_id, arg<std::string>(call, "appId"));
    OXV_TRY(input.provider_id, arg<std::string>(call, "providerId"));
    OXV_TRY(input.model, arg<std::string>(call, "model"));
    OXV_TRY(input.base_url, arg<std::string>(call, "baseUrl"));
    OXV_TRY(input.api_key, arg<std::string>(call, "apiKey"));
    OXV_TRY(input.protocol, arg<std::string>(call, "protocol"));
    OXV_TRY(const auto result, profile_operations::apply_custom_market_profile(orc, input));
    return result.to_json_value();
  };

  bodies["auto_maintain_profiles"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    // The reason text tells the operation which caller asked for the upkeep.
    OXV_TRY(const auto status, profile_operations::auto_maintain_profiles(orc, kDesktopAutoMaintain));
    return status.to_json();
  };

  bodies["external_app_configure"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    OXV_TRY(const std::string app_id, arg<std::string>(call, "appId"));
    OXV_TRY(const ExternalAppConfigureInput input, arg<ExternalAppConfigureInput>(call, "configuration"));
    // The branches below compare the normalised id, so they must not use app_id. An id that is
    // refused here fails before the source is looked at: with both wrong, the caller gets the app
    // id's error.
    OXV_TRY(const std::string app, normalize_external_app_id(app_id));
    // Case and surrounding blanks do not matter: " Official " becomes "official" and takes the
    // managed branch.
    const std::string source = oxv::text::ascii_lower(oxv::text::trim(input.source));
    // Both names mean the managed profile. The provider, model, address, key and protocol of the
    // configuration are ignored in this branch, even when they are filled in.
    if (source == "oxvantis" || source == "official") {
      if (app == "codex") {
        OXV_TRY(const auto result, profile_operations::apply_current_codex_profile(orc));
        return result.to_json_value();
      }
      if (app == "openclaw") {
        OXV_TRY(const auto result, profile_operations::apply_current_openclaw_profile(orc));
        return result.to_json_value();
      }
      // What is neither codex nor openclaw is treated as a market app, so a new app with an
      // operation of its own needs its test above this line.
      OXV_TRY(const auto result, app_operations::apply_current_market_profile(orc, app));
      return result.to_json_value();
    }
    if (source == "custom") {
      if (app == "codex") {
        // The braces fill the request by position, and since the values are all texts, a swapped
        // pair would still compile. The provider id stands twice because the configuration has no
        // display name: it serves as id and as name.
        OXV_TRY(const auto result,
                profile_operations::apply_custom_codex_profile(
                    orc, {input.provider_id, input.provider_id, input.model, input.base_url, input.api_key,
                          input.protocol}));
        return result.to_json_value();
      }
      if (app == "openclaw") {
        // The last value is the configuration's protocol; the single OpenClaw command takes that
        // setting from its apiMode argument.
        OXV_TRY(const auto result,
                profile_operations::apply_custom_openclaw_profile(
                    orc, {input.provider_id, input.model, input.base_url, input.api_key, input.protocol}));
        return result.to_json_value();
      }
      // The first value is the normalised app id, not the text the caller sent.
      OXV_TRY(const auto result,
              profile_operations::apply_custom_market_profile(
                  orc, {app, input.provider_id, input.model, input.base_url, input.api_key, input.protocol}));
      return result.to_json_value();
    }
    // Reached by an unknown source and also by an empty or blank one, since the record requires
    // the key but not a value in it.
    return oxv::fail("external app configuration source must be oxvantis or custom");
  };
}

}  // namespace main_app
