// Runs the product's agent-run job once, with a run engine of its own that returns a scripted
// transcript (office_job calls and their results for real deck files), so the trusted deck step runs
// against the real stores of the home the environment names. Reads from standard input:
//   {"session_id", "workspace", "transcript": [AgentMessage...], "overwrite"?: {"path", "from"}}
// "overwrite" copies another file over a deck while the engine returns, after its result reported the old digest.
// Prints one line: {"ok": true} or {"error": "<text>"}, then "artifact_ids" as the run registry holds
// them.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "agent/run/run_registry.h"
#include "artifact_store/store.h"
#include "common/json.h"
#include "main/agent_run_worker.h"
#include "office_store/message.h"
#include "office_store/services.h"
#include "office_store/store.h"

int main() {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto script = oxv::json::parse(input);
  if (!script || !script->is_object()) {
    std::fprintf(stderr, "trusted_deck_run: bad script\n");
    return 2;
  }
  office_store::StoreServices services = office_store::store_services();
  services.append_artifact_message = office_store::append_artifact_message;
  office_store::set_store_services(services);

  const std::string session_id = script->value("session_id", "");
  agent::AgentOutcome outcome;
  outcome.reply = "完成";
  outcome.steps_used = 2;
  for (const auto& message : (*script)["transcript"]) {
    auto decoded = agent_records::message::agent_message_from_value(message);
    if (!decoded) {
      std::fprintf(stderr, "trusted_deck_run: bad message: %s\n", decoded.error().c_str());
      return 2;
    }
    outcome.transcript.push_back(std::move(*decoded));
  }

  auto runs = std::make_shared<agent::run::RunRegistry>();
  agent_records::run::RunSpec spec;
  spec.scope.session_id = session_id;
  spec.max_steps = 4;
  auto ticket = runs->try_begin_root(spec, std::nullopt);
  if (!ticket) {
    std::fprintf(stderr, "trusted_deck_run: %s\n", ticket.error().c_str());
    return 2;
  }

  main_app::AgentRunJobInput job;
  job.orc = std::make_shared<const orchestrator::Orchestrator>(
      orchestrator::Orchestrator::app_options(office_store::office_root() / "logs"));
  job.artifacts = artifact_store::shared_store();
  job.prompt = "做一份发布会 PPT";
  job.approval_mode = agent::registry::AgentMode::automatic;
  job.session_id = session_id;
  job.workspace = script->value("workspace", "");
  job.model = "m1";
  job.reasoning_effort = "medium";
  job.agent_id = "com.oxvantis.agent.general";
  job.identity.run_id = ticket->run_id;
  job.identity.session_id = session_id;
  job.identity.root_run_id = ticket->run_id;
  job.cancel = ticket->cancel;
  job.runs = runs;
  const oxv::Json overwrite = script->value("overwrite", oxv::Json());
  job.engine = [outcome, overwrite](agent::RunRequest) -> oxv::Result<agent::AgentOutcome> {
    if (overwrite.is_object()) {
      std::error_code ec;
      std::filesystem::copy_file(overwrite.value("from", ""), overwrite.value("path", ""),
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return oxv::fail("overwrite failed: " + ec.message());
    }
    return outcome;
  };
  const std::string run_id = ticket->run_id;
  main_app::agent_run_job(std::move(job));

  oxv::Json out = oxv::Json::object();
  auto result = runs->result(run_id);
  if (result && *result) {
    out["ok"] = true;
  } else {
    out["error"] = result ? result->error() : std::string("no result");
  }
  auto state = runs->state(run_id);
  out["artifact_ids"] = state ? oxv::Json(state->result_artifact_ids) : oxv::Json::array();
  std::printf("%s\n", oxv::json::compact(out).c_str());
  return 0;
}
