#include "main/cloud_bot_commands.h"

#include "cloud_bot/cloud_bot.h"
#include "main/account_commands.h"
#include "main/bot_context.h"
#include "platform/app_home.h"

namespace main_app {

const oxv::Record<CloudSendRequest>& record_fields(oxv::Of<CloudSendRequest>) {
  using R = CloudSendRequest;
  static const oxv::Record<R> record("CloudSendRequest", {}, oxv::required("session_id", &R::session_id),
                                     oxv::required("idempotency_key", &R::idempotency_key),
                                     oxv::required("prompt", &R::prompt), oxv::optional("title", &R::title),
                                     oxv::optional("deadline_seconds", &R::deadline_seconds),
                                     oxv::optional("body", &R::body));
  return record;
}

void add_cloud_bot_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["cloud_session_send"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    // Decoded for their errors only: a malformed call is told what is wrong before the refusal.
    OXV_TRY_VOID(account_orchestrator(call));
    OXV_TRY_VOID(arg<CloudSendRequest>(call, "request"));
    OXV_TRY_VOID(cloud_bot::require_public_bot());
    return oxv::Json(nullptr);
  };

  bodies["cloud_bot_panel_config"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    const auto config = cloud_bot::BotPanelConfig::load(platform::app_home());
    const auto session = orc.current_session();
    oxv::Json reply = oxv::Json::object();
    reply["enabled"] = config.enabled;
    reply["available"] = false;
    reply["context"] = session ? cloud_bot::context_view(cloud_bot::BotAccount{session->user_id}, config)
                               : bot_signed_out_view();
    return reply;
  };

  // No account session is asked for, no settings are read and nothing is queued: the route is closed.
  bodies["cloud_bot_panel"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY_VOID(account_orchestrator(call));
    OXV_TRY_VOID(arg<std::string>(call, "action"));
    OXV_TRY_VOID(arg<std::optional<oxv::Json>>(call, "payload"));
    OXV_TRY_VOID(cloud_bot::require_public_bot());
    return oxv::Json(nullptr);
  };
}

}  // namespace main_app
