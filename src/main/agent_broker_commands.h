// The IPC commands that carry the user's answers to runs parked in a broker: "agent_approve" (approval
// cards), "agent_answer_question" (question cards) and "agent_ppt_checkpoint_resolve" (design
// checkpoints). Each hands the answer over and replies at once. Start-up registers the brokers as shared
// state and adds the bodies to the dispatcher.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "main/dispatch.h"
#include "platform/state_registry.h"

namespace agent::approval {
class ApprovalBroker;
}

namespace main_app {

// The process-wide approval broker, then the design checkpoint broker, in the start-up order.
void register_agent_brokers(platform::StateRegistry& state);

// Nobody can answer any more (the shell's input ended): the registered brokers, and the process-wide
// question broker, settle every card waiting now or asked later as cancelled.
void end_broker_answers(platform::StateRegistry& state);

// The approval broker registered at start-up, else the process-wide one.
std::shared_ptr<agent::approval::ApprovalBroker> broker_approvals(const CommandCall& call);

void add_agent_broker_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
