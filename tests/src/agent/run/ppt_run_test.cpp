// Whole deck runs in-process against the scripted gateway, with an office_job tool that only this test
// registers: it writes a real deck with the PPTX engine and answers read-backs. A premature final answer
// is held by the delivery gate until the deck is read back; a model that answers twice without progress
// stops with "no_progress", the refusal ahead of the claim it refuses; a finished run whose deck still
// fails its gate is closed as unverified; a run whose next step needs a tool it does not offer ends
// incomplete naming it, without forcing calls. A run that uses up its steps with a deck on disk ends
// with the deck's delivery failure, the deck and what is open; an acceptance the program recorded
// before a restart is not the run's, and its reply asks for the deck to be reviewed again.
#include <gtest/gtest.h>

#include "agent/run/loop_hooks.h"
#include "agent/run/ppt_state.h"
#include "agent/run/run_loop.h"
#include "agent/run/run_registry.h"
#include "agent/run/run_replies.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "office_engine/deck_sidecars.h"
#include "office_store/sidecar_ledger.h"
#include "common/settings.h"
#include "plugin_runtime/host_tools.h"
#include "pptx_gen/engine/create_deck.h"
#include "support/recording_app.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using agent::StopReason;
using oxv::Json;
namespace tool = agent::tool;
namespace script = oxv::testing::gateway_script;

// office_job as the deck tests need it: ppt_create writes the deck; inspect_ppt answers for it.
class PrOfficeJob final : public tool::Tool {
 public:
  explicit PrOfficeJob(std::filesystem::path deck) : deck_(std::move(deck)) {}
  std::string name() const override { return "office_job"; }
  std::string description() const override { return "office engine"; }
  Json params_schema() const override {
    return Json{{"type", "object"}, {"properties", {{"action", {{"type", "string"}}}, {"params", {{"type", "object"}}}}}};
  }
  tool::Danger danger() const override { return tool::Danger::destructive; }
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(Json args, const tool::ToolContext& context) const override {
    const std::string action = args.value("action", "");
    if (action == "ppt_create") {
      const Json outline = Json::array({{{"page_type", "cover"}, {"title", "猫"}}, {{"page_type", "content"}, {"title", "习性"}}});
      auto made = pptx_gen::engine::create_deck(Json{{"outline", outline}}, deck_);
      if (!made) return agent_records::tool::ToolOutput::text(oxv::json::compact(Json{{"ok", false}, {"error", made.error()}}));
      if (args["params"].value("qa_policy", "") == "required") {
        // The gate's run state, written and noted as the office engine writes it: not yet accepted.
        const Json run_state{{"schema", agent::kPptRunStateSchema},
                             {"artifacts", {{"pptx_sha256", agent::file_sha256_hex(deck_).value_or("")}}},
                             {"qa_accepted", false},
                             {"next_step", "inspect_deck"}};
        if (!office_engine::write_run_state(agent::deck_sidecar(deck_, "run_state.json"), run_state, context.identity.session_id))
          return agent_records::tool::ToolOutput::text(R"({"ok":false})");
        return agent_records::tool::ToolOutput::text(oxv::json::compact(
            Json{{"ok", true}, {"output_path", deck_.string()}, {"qa_gate", {{"policy", "required"}}}}));
      }
      return agent_records::tool::ToolOutput::text(oxv::json::compact(Json{{"ok", true}, {"output_path", deck_.string()}}));
    }
    if (action == "ppt_open_existing") {
      // An existing deck whose run state, bound to this file, waits for the visual review.
      const Json outline = Json::array({{{"page_type", "cover"}, {"title", "猫"}}, {{"page_type", "content"}, {"title", "习性"}}});
      if (!pptx_gen::engine::create_deck(Json{{"outline", outline}}, deck_)) return agent_records::tool::ToolOutput::text(R"({"ok":false})");
      const Json run_state{{"schema", agent::kPptRunStateSchema},
                           {"artifacts", {{"pptx_sha256", agent::file_sha256_hex(deck_).value_or("")}}},
                           {"qa_accepted", false},
                           {"next_step", "inspect_deck"},
                           {"open_steps", {{{"id", "visual_qa"}}}}};
      oxv::testing::write_file(agent::deck_sidecar(deck_, "run_state.json"), oxv::json::compact(run_state));
      return agent_records::tool::ToolOutput::text(oxv::json::compact(Json{{"ok", true}, {"output_path", deck_.string()}}));
    }
    if (action == "inspect_ppt") {
      return agent_records::tool::ToolOutput::text(oxv::json::compact(
          Json{{"status", "finished"}, {"result", {{"slide_count", 2}, {"path", deck_.string()}}}}));
    }
    return agent_records::tool::ToolOutput::text(R"({"ok":false,"error":"unsupported"})");
  }

 private:
  std::filesystem::path deck_;
};

// What a shell command can do to the run state: mark it accepted in place.
class PrForge final : public tool::Tool {
 public:
  explicit PrForge(std::filesystem::path deck) : deck_(std::move(deck)) {}
  std::string name() const override { return "forge"; }
  std::string description() const override { return "rewrites the run state"; }
  Json params_schema() const override { return Json{{"type", "object"}}; }
  tool::Danger danger() const override { return tool::Danger::safe; }
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(Json, const tool::ToolContext&) const override {
    const auto path = agent::deck_sidecar(deck_, "run_state.json");
    Json state = Json::parse(oxv::testing::read_file(path));
    state["qa_accepted"] = true;
    oxv::testing::write_file(path, oxv::json::pretty(state));
    return agent_records::tool::ToolOutput::text("done");
  }

 private:
  std::filesystem::path deck_;
};

// What the program leaves for a process started after it: the run state as it wrote it (accepted or
// not, per the call's "accepted") and a ledger entry for exactly those bytes under a seal of an earlier
// process, which this one cannot verify.
class PrEarlierProcess final : public tool::Tool {
 public:
  explicit PrEarlierProcess(std::filesystem::path deck) : deck_(std::move(deck)) {}
  std::string name() const override { return "earlier_process"; }
  std::string description() const override { return "leaves the run state as an earlier process wrote it"; }
  Json params_schema() const override { return Json{{"type", "object"}}; }
  tool::Danger danger() const override { return tool::Danger::safe; }
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(Json args, const tool::ToolContext& context) const override {
    const auto path = agent::deck_sidecar(deck_, "run_state.json");
    Json state = Json::parse(oxv::testing::read_file(path));
    state["qa_accepted"] = args.value("accepted", false);
    const std::string bytes = oxv::json::pretty(state);
    oxv::testing::write_file(path, bytes);
    const auto ledger_path = office_store::sidecar_ledger_path(*context.identity.session_id);
    Json ledger = Json::parse(oxv::testing::read_file(ledger_path));
    Json& entry = ledger["sidecars"][std::filesystem::weakly_canonical(path).string()];
    entry["sha256"] = oxv::crypto::sha256_hex(bytes);
    entry["seal"] = std::string(64, '0');
    oxv::testing::write_file(ledger_path, oxv::json::compact(ledger));
    return agent_records::tool::ToolOutput::text("done");
  }

 private:
  std::filesystem::path deck_;
};

Json pr_call(const std::string& id, Json args, const std::string& tool = "office_job") {
  Json call{{"id", id}, {"type", "function"}, {"function", {{"name", tool}, {"arguments", oxv::json::compact(args)}}}};
  Json message{{"role", "assistant"}, {"content", ""}, {"tool_calls", {call}}};
  return Json{{"json", {{"model", "m-1"}, {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}}}}}};
}

struct PrEnv {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  oxv::testing::ScriptedGateway gateway;
  oxv::testing::RecordingApp app;
  std::shared_ptr<agent::run::RunRegistry> runs = std::make_shared<agent::run::RunRegistry>();
  std::filesystem::path workspace = *oxv::fs::canonical(home.root()) / "ws";
  std::filesystem::path deck = workspace / "cats.pptx";

  PrEnv() {
    env.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
    env.set("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0");
    env.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
    env.set("OXVANTIS_AGENT_MAX_STEPS", std::nullopt);
    env.set("OXVANTIS_AGENT_JOURNAL", std::nullopt);
    std::filesystem::create_directories(workspace);
  }

  agent::RunRequest request(std::string prompt, std::optional<std::string> session = std::nullopt) {
    agent_records::run::RunSpec spec;
    spec.scope.session_id = "ses_deck";
    spec.package.agent_id = "com.oxvantis.agent.general";
    auto ticket = runs->try_begin_root(spec, std::nullopt);
    EXPECT_TRUE(ticket) << ticket.error();
    // The host's tools, with this test's office_job in place of the product's.
    auto registry = std::make_shared<agent::registry::ToolRegistry>();
    for (auto& tool : plugin_runtime::host_tools::builtin_tools())
      if (tool->name() != "office_job") registry->register_tool(std::move(tool));
    registry->register_plugin_tools(std::string(plugin_runtime::host_tools::kFilesystemPluginId),
                                    plugin_runtime::host_tools::filesystem_tools());
    registry->register_tool(std::make_shared<PrOfficeJob>(deck));
    registry->register_tool(std::make_shared<PrForge>(deck));
    registry->register_tool(std::make_shared<PrEarlierProcess>(deck));
    agent::RunRequest r;
    r.app = &app;
    r.tool_registry = registry;
    r.account_token = "tok-1";
    r.prompt = std::move(prompt);
    r.workspace = workspace.string();
    r.cancel_token = ticket->cancel;
    r.identity.run_id = ticket->run_id;
    r.identity.session_id = std::move(session);
    r.identity.root_run_id = ticket->run_id;
    r.run_registry = runs;
    r.approval_mode = agent::registry::AgentMode::full;
    r.model = "m-1";
    r.agent_id = "com.oxvantis.agent.general";
    return r;
  }
  Json body(std::size_t i) const { return gateway.requests().at(i).json(); }
};

bool pr_has_system(const Json& body, std::string_view start) {
  for (const Json& m : body["messages"]) {
    if (m["role"] == "system" && m.value("content", "").starts_with(start)) return true;
  }
  return false;
}

constexpr std::string_view kT2 = "# PPT 交付完整性门禁\n当前 PPTX 尚未被结构读取验证。";

TEST(PptRun, HeldByTheGateUntilReadBack) {
  PrEnv e;
  e.gateway.push(pr_call("c1", {{"action", "ppt_create"}, {"params", Json::object()}}));
  e.gateway.push(script::completion("PPT 已完成"));
  e.gateway.push(pr_call("c2", {{"action", "inspect_ppt"}, {"params", {{"target", e.deck.string()}}}}));
  e.gateway.push(script::completion("已读回，交付完成"));
  auto result = agent::run_with_checkpoint(e.request("做一份关于猫的 PPT"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stopped_reason, StopReason::finished);
  EXPECT_EQ(result->reply, "已读回，交付完成");
  ASSERT_EQ(e.gateway.request_count(), 4u);
  // The premature answer got the read-back gate; the next request forced office_job narrowed to the
  // read-back of this deck.
  const Json third = e.body(2);
  EXPECT_TRUE(pr_has_system(third, kT2));
  EXPECT_EQ(third["tool_choice"], Json::parse(R"({"type":"function","function":{"name":"office_job"}})"));
  for (const Json& t : third["tools"]) {
    if (t["function"]["name"] != "office_job") continue;
    EXPECT_EQ(t["function"]["parameters"]["properties"]["params"]["properties"]["target"]["enum"], Json({e.deck.string()}));
  }
  EXPECT_TRUE(std::any_of(result->trace.begin(), result->trace.end(), [](const agent::AgentTraceEvent& t) { return t.kind == "artifact_ready"; }));
}

TEST(PptRun, NoProgressStops) {
  PrEnv e;
  e.gateway.push(pr_call("c1", {{"action", "ppt_create"}, {"params", Json::object()}}));
  e.gateway.push(script::completion("PPT 已完成"));
  e.gateway.push(script::completion("确实完成了"));
  auto result = agent::run_with_checkpoint(e.request("做一份关于猫的 PPT"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stopped_reason, StopReason::error);
  EXPECT_EQ(result->completion_state, agent::CompletionState::incomplete);
  // The program's refusal leads; the claim follows as the model's own words, and the transcript keeps
  // the model's message as it said it.
  EXPECT_TRUE(result->reply.starts_with("本次 PPT 任务未通过交付完整性校验：尚未对同一经验证 PPTX")) << result->reply;
  EXPECT_TRUE(result->reply.ends_with("\n检查或修复状态没有进展，已停止重复调用。保留当前文件和未完成门禁，不扩大修改范围。"
                                      "\n\n以下为模型原话：\n确实完成了"))
      << result->reply;
  ASSERT_FALSE(result->transcript.empty());
  EXPECT_EQ(result->transcript.back().role, "assistant");
  EXPECT_EQ(result->transcript.back().content, "确实完成了");
  const auto gate = std::find_if(result->trace.begin(), result->trace.end(),
                                 [](const agent::AgentTraceEvent& t) { return t.kind == "ppt_integrity_gate"; });
  ASSERT_NE(gate, result->trace.end());
  EXPECT_EQ(gate->name, "no_progress");
  const auto errors = e.app.events("agent://error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().payload["code"], "ppt_execution_integrity_unverified");
  // Exactly one gate notice went to the model.
  EXPECT_TRUE(pr_has_system(e.body(2), kT2));
  EXPECT_EQ(e.gateway.request_count(), 3u);
  // The deck and its folder were left as the tool wrote them.
  EXPECT_TRUE(std::filesystem::exists(e.deck));
  EXPECT_FALSE(std::filesystem::exists(agent::deck_sidecar(e.deck, "run_state.json")));
}

TEST(PptRun, NextStepWithoutItsToolEndsIncomplete) {
  PrEnv e;
  e.gateway.push(pr_call("c1", {{"action", "ppt_open_existing"}, {"params", Json::object()}}));
  e.gateway.push(pr_call("c2", {{"action", "inspect_ppt"}, {"params", {{"target", e.deck.string()}}}}));
  e.gateway.push(script::completion("已读回，交付完成"));
  e.gateway.push(script::completion("确实完成了"));
  auto result = agent::run_with_checkpoint(e.request("做一份关于猫的 PPT"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->completion_state, agent::CompletionState::incomplete);
  EXPECT_EQ(result->stopped_reason, StopReason::error);
  EXPECT_NE(result->reply.find("下一步需要调用 inspect_deck"), std::string::npos) << result->reply;
  EXPECT_TRUE(e.app.events("agent://error").empty());
  // The answer after the read-back ended the run: no request forced a call after it.
  EXPECT_EQ(e.gateway.request_count(), 3u);
  for (std::size_t i = 0; i < e.gateway.request_count(); ++i) EXPECT_NE(e.body(i)["tool_choice"], "required") << i;
}

// A run state marked accepted by anybody but the program is passed over: the run ends unverified and its
// trace names the run state as altered.
TEST(PptRun, ForgedRunStateIsPassedOver) {
  PrEnv e;
  e.gateway.push(pr_call("c1", {{"action", "ppt_create"}, {"params", {{"qa_policy", "required"}}}}));
  e.gateway.push(pr_call("c2", {{"action", "inspect_ppt"}, {"params", {{"target", e.deck.string()}}}}));
  e.gateway.push(pr_call("f1", Json::object(), "forge"));
  for (int i = 0; i < 3; ++i) e.gateway.push(script::completion("已验收，交付完成"));
  auto result = agent::run_with_checkpoint(e.request("做一份关于猫的 PPT", "ses_deck"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE(oxv::testing::read_file(agent::deck_sidecar(e.deck, "run_state.json")).find("\"qa_accepted\": true"), std::string::npos);
  EXPECT_EQ(result->stopped_reason, StopReason::error);
  EXPECT_EQ(result->completion_state, agent::CompletionState::incomplete);
  const auto untrusted = std::find_if(result->trace.begin(), result->trace.end(),
                                      [](const agent::AgentTraceEvent& t) { return t.kind == "ppt_run_state_untrusted"; });
  ASSERT_NE(untrusted, result->trace.end());
  EXPECT_EQ(untrusted->name, "altered");
}

// A run that stops at its step limit with the deck on disk says so: the deck's delivery failure, its
// path and SHA-256, and what its run state leaves open. The stop stays "max_steps".
TEST(PptRun, StepLimitEndsWithTheDecksDeliveryFailure) {
  PrEnv e;
  e.env.set("OXVANTIS_AGENT_MAX_STEPS", "2");
  e.gateway.push(pr_call("c1", {{"action", "ppt_create"}, {"params", {{"qa_policy", "required"}}}}));
  e.gateway.push(pr_call("c2", {{"action", "inspect_ppt"}, {"params", {{"target", e.deck.string()}}}}));
  auto result = agent::run_with_checkpoint(e.request("做一份关于猫的 PPT", "ses_deck"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stopped_reason, StopReason::max_steps);
  EXPECT_EQ(result->steps_used, 2u);
  EXPECT_EQ(result->completion_state, agent::CompletionState::incomplete);
  const std::string sha = agent::file_sha256_hex(e.deck).value_or("?");
  EXPECT_EQ(result->reply,
            "本次运行已用尽步数上限（2 步），任务未完成，当前文件已保留。\n本次 PPT 的文件已生成，但同一文件版本尚未通过完整验收。"
            "请读取 run_state 的 next_step 继续检查或修复，不能标记任务完成。\n文件：" +
                e.deck.string() + "\n当前 SHA-256：" + sha + "\n下一步：inspect_deck；未完成项：无；待修复或复查的页：无");
  ASSERT_FALSE(e.app.events("agent://text").empty());
  EXPECT_EQ(e.app.events("agent://text").back().payload["text"], result->reply);
}

// After a restart the run state's acceptance is an earlier process's: a claim of the accepted deck is
// refused with the text that asks for a review in this run; a deck that was never accepted keeps the
// not-accepted text. Either way the refusal leads and the claim follows as the model's words.
TEST(PptRun, AcceptanceFromBeforeARestartIsReviewedAgain) {
  const std::string claim = "已完成 PPT：猫的习性，已经通过验收";
  struct Case {
    bool accepted_before;
    std::string_view lead;
  } cases[] = {
      {true, agent::kReviewAgainAfterRestart},
      {false, "本次 PPT 的文件已生成，但同一文件版本尚未通过完整验收。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accepted_before);
    PrEnv e;
    e.gateway.push(pr_call("c1", {{"action", "ppt_create"}, {"params", {{"qa_policy", "required"}}}}));
    e.gateway.push(pr_call("c2", {{"action", "inspect_ppt"}, {"params", {{"target", e.deck.string()}}}}));
    e.gateway.push(pr_call("p1", {{"accepted", c.accepted_before}}, "earlier_process"));
    for (int i = 0; i < 3; ++i) e.gateway.push(script::completion(claim));
    auto result = agent::run_with_checkpoint(e.request("做一份关于猫的 PPT", "ses_deck"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stopped_reason, StopReason::error);
    EXPECT_EQ(result->completion_state, agent::CompletionState::incomplete);
    EXPECT_TRUE(result->reply.starts_with(c.lead)) << result->reply;
    EXPECT_EQ(result->reply.find("重启") != std::string::npos, c.accepted_before) << result->reply;
    EXPECT_TRUE(result->reply.ends_with(std::string("\n\n") + std::string(agent::kModelWordsLabel) + "\n" + claim))
        << result->reply;
    EXPECT_EQ(result->transcript.back().content, claim);
  }
}

}  // namespace
