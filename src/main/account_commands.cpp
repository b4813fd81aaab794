/*
 * Fills the command table with the account operations, each a small function that takes a copy of
 * the orchestrator, binds its arguments and turns the resulting runtime status into a JSON reply.
 * The first step that fails ends the command with its error, so the operation runs only once the
 * orchestrator and the arguments are there. Registration, sign-in and sign-out also pass through a
 * wrapper that clears the bot's context selection before the operation and publishes the context
 * after it.
 */
#include "main/account_commands.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "cloud_bot/cloud_bot.h"
#include "deck_render/render.h"
#include "main/bot_context.h"

namespace main_app {

oxv::Result<orchestrator::Orchestrator> account_orchestrator(const CommandCall& call) {
  auto* orc = call.app.state().try_get<orchestrator::Orchestrator>();
  if (orc == nullptr) return oxv::fail(fmt::format("state not managed for field `orc` on command `{}`", call.command));
  // Hands out a copy, so a command holds no pointer into the shared values while its operation
  // runs.
  return *orc;
}

namespace {

// Beside the status's own keys: when the checks of decks are not shielded from the commands a run
// starts (no namespace for them here, or a converter they could replace), why.
oxv::Result<oxv::Json> account_reply(const oxv::Result<orchestrator::RuntimeStatus>& status) {
  // A failed status is passed on as the bare error; the note on shielding is added to successful
  // replies only.
  if (!status) return oxv::fail(status.error());
  oxv::Json reply = status->to_json();
  if (auto why = deck_render::review_not_shielded_reason()) reply["review_not_shielded"] = *why;
  return reply;
}

// Sign-in and sign-out reset the bot context: the selection is forgotten before the account step and
// the account's context is published after it, whatever the step answered.
template <class Step>
oxv::Result<oxv::Json> account_with_bot_context(const CommandCall& call, const orchestrator::Orchestrator& orc,
                                                Step&& step) {
  // Callers bind their arguments before they come here, so an argument that fails to bind ends the
  // command with the selection still in place.
  cloud_bot::clear_context_selection();
  // The result is held rather than unwrapped with OXV_TRY, because an early return on failure
  // would skip the publishing step below.
  const oxv::Result<orchestrator::RuntimeStatus> status = step();
  cloud_bot_context_status(call.app, orc);
  return account_reply(status);
}

}  // namespace

void add_account_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  using orchestrator::Orchestrator;
  // Commands whose operation takes no argument.
  using Operation = oxv::Result<orchestrator::RuntimeStatus> (Orchestrator::*)() const;
  // A row fits here only if its operation is a const member without parameters; the others need a
  // body of their own further down.
  const std::pair<const char*, Operation> plain[] = {{"get_status", &Orchestrator::status},
                                                     {"start", &Orchestrator::start},
                                                     {"stop", &Orchestrator::stop},
                                                     {"refresh_account", &Orchestrator::refresh_account}};
  for (const auto& [name, operation] : plain) {
    // The table is a local array that is gone when this function returns, so each body keeps its
    // own copy of the member pointer. A body already stored under the name is replaced.
    bodies[name] = [operation = operation](const CommandCall& call) -> oxv::Result<oxv::Json> {
      OXV_TRY(const Orchestrator orc, account_orchestrator(call));
      return account_reply((orc.*operation)());
    };
  }

  // Arguments are bound one after the other, so if both fail to bind, the error is the one about
  // phone.
  bodies["send_sms_code"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    OXV_TRY(const std::string phone, arg<std::string>(call, "phone"));
    OXV_TRY(const std::string scene, arg<std::string>(call, "scene"));
    return account_reply(orc.send_sms_code(phone, scene));
  };
  bodies["register"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    OXV_TRY(const std::string phone, arg<std::string>(call, "phone"));
    OXV_TRY(const std::string password, arg<std::string>(call, "password"));
    OXV_TRY(const std::string sms_code, arg<std::string>(call, "smsCode"));
    // The invite code may be absent and then reaches the operation as an empty optional.
    OXV_TRY(const auto invite_code, arg<std::optional<std::string>>(call, "inviteCode"));
    return account_with_bot_context(
        call, orc, [&] { return orc.register_with_credentials(phone, password, sms_code, invite_code); });
  };
  bodies["login"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    OXV_TRY(const std::string phone, arg<std::string>(call, "phone"));
    OXV_TRY(const std::string password, arg<std::string>(call, "password"));
    // The lambda borrows phone and password by reference, which holds because the wrapper runs it
    // before it returns.
    return account_with_bot_context(call, orc, [&] { return orc.login_with_credentials(phone, password); });
  };
  // Takes no argument, yet it is kept out of the table above because it has to go through the
  // context wrapper.
  bodies["logout"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    return account_with_bot_context(call, orc, [&] { return orc.logout(); });
  };
  // Identifies the account by phone and code instead of the old password. Like change_password, it
  // replies without touching the bot context.
  bodies["reset_password"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    OXV_TRY(const std::string phone, arg<std::string>(call, "phone"));
    OXV_TRY(const std::string sms_code, arg<std::string>(call, "smsCode"));
    OXV_TRY(const std::string new_password, arg<std::string>(call, "newPassword"));
    return account_reply(orc.reset_password(phone, sms_code, new_password));
  };
  bodies["change_password"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    OXV_TRY(const std::string old_password, arg<std::string>(call, "oldPassword"));
    OXV_TRY(const std::string sms_code, arg<std::string>(call, "smsCode"));
    OXV_TRY(const std::string new_password, arg<std::string>(call, "newPassword"));
    return account_reply(orc.change_password(old_password, sms_code, new_password));
  };
  bodies["recharge"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    // The amount goes to the orchestrator exactly as bound, with no rounding or limit applied
    // here.
    OXV_TRY(const double amount, arg<double>(call, "amount"));
    return account_reply(orc.recharge(amount));
  };
  bodies["refresh_recharge"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    OXV_TRY(const std::string order_id, arg<std::string>(call, "orderId"));
    // The reply is again the whole account status, not just the state of this order.
    return account_reply(orc.refresh_recharge(order_id));
  };
  bodies["redeem_invitation"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    OXV_TRY(const std::string code, arg<std::string>(call, "code"));
    return account_reply(orc.redeem_invitation(code));
  };
  bodies["set_profile"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    OXV_TRY(const std::string profile, arg<std::string>(call, "profile"));
    return account_reply(orc.set_profile(profile));
  };
}

}  // namespace main_app
