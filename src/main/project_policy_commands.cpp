/*
 * Binds the policy and collaboration commands to two stores that are looked up afresh on each
 * call. A policy handler gets the module store, reads its arguments and returns the store's answer
 * as JSON; a collaboration handler does the same with the collaboration store. The handlers hold
 * no state, so what one command changes reaches the next one through the stores alone.
 */
#include "main/project_policy_commands.h"

#include <optional>
#include <string>

#include "main/module_commands.h"
#include "module_market/project_policy.h"

namespace main_app {

namespace {

// Common ending of the three commands that answer with a policy: the store's error is passed on
// unchanged, a success becomes JSON.
oxv::Result<oxv::Json> policy_reply(const oxv::Result<module_market::ProjectAgentPolicyResult>& result) {
  if (!result) return oxv::fail(result.error());
  return result->to_json_value();
}

}  // namespace

// Returns a store object by value in both cases, so the caller holds no pointer into the shared
// state. Without a registered store a default-constructed one is used instead of failing the
// command.
collaboration::CollaborationStore collaboration_state(const CommandCall& call) {
  if (auto* registered = call.app.state().try_get<collaboration::CollaborationStore>()) return *registered;
  return collaboration::CollaborationStore();
}

void add_project_policy_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["agent_project_policy_get"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    return policy_reply(modules.project_policy_get(project_id));
  };
  bodies["agent_project_policy_set"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(auto policy, arg<module_market::ProjectAgentPolicy>(call, "policy"));
    // The policy is moved into the store, so it must not be used after this call.
    return policy_reply(modules.project_policy_set(std::move(policy)));
  };
  bodies["project_agent_set_enabled"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    OXV_TRY(const std::string agent_id, arg<std::string>(call, "agentId"));
    OXV_TRY(const bool enabled, arg<bool>(call, "enabled"));
    return policy_reply(modules.project_agent_set_enabled(project_id, agent_id, enabled));
  };
  bodies["agent_executor_resolve"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    OXV_TRY(const std::string agent_id, arg<std::string>(call, "agentId"));
    // The stored policy is read on each call, so a change made by the two editing commands counts
    // at the next resolve. If it can't be read, no executor is looked for.
    OXV_TRY(const auto policy, modules.project_policy_get(project_id));
    OXV_TRY(const auto executor, modules.resolve_executor(policy, agent_id));
    return executor.to_json_value();
  };
}

void add_collaboration_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["collaboration_event_append"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto store = collaboration_state(call);
    OXV_TRY(const auto input, arg<collaboration::CollaborationEventInput>(call, "input"));
    // The origin is set here and not taken from the caller's input, so events appended through
    // this command are marked as coming from the front end.
    OXV_TRY(const auto event, store.append(input, collaboration::EventOrigin::kFrontEnd));
    return event.to_json_value();
  };
  bodies["collaboration_events"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto store = collaboration_state(call);
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    OXV_TRY(const auto after, arg<std::optional<uint64_t>>(call, "afterSequence"));
    OXV_TRY(const auto limit, arg<std::optional<uint64_t>>(call, "limit"));
    // A missing afterSequence is passed as 0, while a missing limit stays empty and is left to the
    // store to handle.
    OXV_TRY(const auto page, store.list(project_id, after.value_or(0), limit));
    return page.to_json_value();
  };
}

}  // namespace main_app
