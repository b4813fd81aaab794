// The IPC commands of the account and of the model choices it may use: the account status, sign-out,
// start and stop, the account service operations, the one-shot chat, the account's model catalog and
// the model options of an office session. The start-up routine adds them to the dispatcher; each takes
// the orchestrator from the shared values.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "account/orchestrator.h"
#include "common/result.h"
#include "main/dispatch.h"

namespace main_app {

// The orchestrator registered at start-up ("state not managed for field `orc` on command `<cmd>`").
oxv::Result<orchestrator::Orchestrator> account_orchestrator(const CommandCall& call);

void add_account_commands(std::map<std::string, CommandBody, std::less<>>& bodies);
void add_model_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
