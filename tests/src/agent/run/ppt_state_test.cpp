// The deck state of a run on real decks written by the PPTX engine, with hand-written sidecars and tool
// results as JSON: the readers and their refusals, the history replay, acceptance and its double hash,
// the delivery failures, the external-conditions notice, the texts and contracts derived from the state,
// the call guard, the surface restriction and narrowing, the deterministic reports, request compaction
// and the binding of a continuation to the session's deck.
#include "agent/run/ppt_state.h"

#include <gtest/gtest.h>

#include <map>

#include "agent/run/deck_services.h"
#include "agent/run/loop_hooks.h"
#include "agent/run/ppt_driver.h"
#include "agent/run/run_intent.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "main/app.h"
#include "office_store/deck_origin.h"
#include "office_store/message.h"
#include "office_store/refused_edits.h"
#include "office_store/session.h"
#include "office_store/sidecar_ledger.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using agent::PptContinuationState;
using agent_records::message::AgentMessage;
using agent_records::message::ToolCall;
using oxv::Json;
namespace fs = std::filesystem;

// A deck the engine wrote, with its sidecars beside it as the program writes them: noted in the
// session's sidecar ledger.
struct PsDeck {
  oxv::testing::TempHome home;
  fs::path workspace;
  fs::path deck;
  std::string sha;
  std::string session = "ses_ps";

  explicit PsDeck(int pages = 2, std::string name = "deck.pptx") {
    workspace = *oxv::fs::canonical(home.root()) / "ws";
    fs::create_directories(workspace);
    deck = workspace / name;
    Json outline = Json::array();
    for (int i = 0; i < pages; ++i) outline.push_back({{"page_type", i == 0 ? "cover" : "content"}, {"title", "页 " + std::to_string(i + 1)}});
    auto made = pptx_gen::engine::create_deck(Json{{"outline", outline}}, deck);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    sha = *agent::file_sha256_hex(deck);
  }
  // A run state bound to the deck as it is now, with the members given.
  void run_state(Json members) const {
    Json state{{"schema", "oxvantis.ppt_run_state.v1"}, {"qa_accepted", false}, {"artifacts", {{"pptx_sha256", sha}}}};
    for (auto& [k, v] : members.items()) state[k] = v;
    program_wrote(agent::deck_sidecar(deck, "run_state.json"), oxv::json::compact(state));
  }
  void resolved(Json members) const {
    Json resolved{{"pptx_sha256", sha}};
    for (auto& [k, v] : members.items()) resolved[k] = v;
    program_wrote(agent::deck_sidecar(deck, "resolved.json"), oxv::json::compact(resolved));
  }
  void program_wrote(const fs::path& sidecar, const std::string& bytes) const {
    oxv::testing::write_file(sidecar, bytes);
    ASSERT_TRUE(office_store::record_sidecar_write(session, sidecar, bytes));
  }
  std::string created() const { return oxv::json::compact(Json{{"ok", true}, {"output_path", deck.string()}}); }
  std::string inspected() const {
    return oxv::json::compact(Json{{"status", "finished"}, {"input_sha256", sha}, {"result", {{"slide_count", 2}, {"path", deck.string()}}}});
  }
  PptContinuationState made_and_read(bool read_back, Json create_params = Json::object()) const {
    PptContinuationState s;
    s.session_id = session;
    s.deck_requested = true;
    s.observe_tool_exchange("office_job", Json{{"action", "ppt_create"}, {"params", create_params}},
                            AgentMessage::tool_result("c1", "office_job", created()));
    if (read_back) {
      s.observe_tool_exchange("office_job", Json{{"action", "inspect_ppt"}, {"params", {{"target", deck.string()}}}},
                              AgentMessage::tool_result("c2", "office_job", inspected()));
    }
    return s;
  }
};

AgentMessage ps_call(const std::string& id, const std::string& name, const Json& args) {
  AgentMessage m;
  m.role = "assistant";
  m.content = "";
  m.tool_calls.push_back(ToolCall{.id = id, .function = {name, oxv::json::compact(args)}});
  return m;
}

// Stands in for the owners of native editing, page repair, the QA gate's text check and the artifact state.
struct PsServices final : agent::DeckServices {
  std::optional<Json> existing;
  std::function<void()> on_refresh;
  std::optional<std::vector<std::size_t>> text_fix;
  std::optional<Json> artifact;
  // The ops the native editor refuses, by op name, with the reason.
  std::map<std::string, std::string> refusals;
  std::optional<std::string> native_op_refusal(const Json&, const Json& op) const override {
    auto found = refusals.find(op.value("op", ""));
    if (found == refusals.end()) return std::nullopt;
    return found->second;
  }
  bool is_native(const Json& value) const override { return value.is_object() && value.value("native", false); }
  oxv::Result<Json> read_existing(const fs::path&) const override {
    if (!existing) return oxv::fail("not native");
    return *existing;
  }
  bool refresh_run_state(Json& run_state, const pptx_gen::PptxDocument&, const Json&) const override {
    if (on_refresh) on_refresh();
    run_state["refreshed"] = true;
    return true;
  }
  std::optional<std::vector<std::size_t>> pages_needing_text_fix(const pptx_gen::PptxDocument&) const override { return text_fix; }
  oxv::Result<std::optional<Json>> artifact_state(std::string_view) const override { return artifact; }
};

struct PsRegistered {
  std::shared_ptr<PsServices> services = std::make_shared<PsServices>();
  PsRegistered() { agent::register_deck_services(services); }
  ~PsRegistered() { agent::register_deck_services(nullptr); }
};

TEST(PptState, Readers) {
  PsDeck d;
  oxv::testing::write_file(d.workspace / "x.PDF", "%PDF");
  fs::create_directories(d.workspace / "folder.pptx");
  struct Target {
    Json args;
    std::optional<fs::path> path;
  } targets[] = {
      {{{"params", {{"target", " " + d.deck.string() + " "}}}}, d.deck},
      {{{"target", d.deck.string()}}, d.deck},
      {{{"params", {{"target", "Active"}}}}, std::nullopt},
      {{{"params", {{"target", "  "}}}}, std::nullopt},
      {{{"action", "inspect_ppt"}, {"params", {{"path", d.deck.string()}}}}, d.deck},
      {{{"action", "ppt_edit"}, {"params", {{"path", d.deck.string()}}}}, std::nullopt},
      {{{"params", {{"target", (d.workspace / "missing.pptx").string()}}}}, std::nullopt},
  };
  for (const auto& t : targets) EXPECT_EQ(agent::office_job_target_path(t.args), t.path) << t.args;
  // A relative target names the file in the session's workspace, where office_job resolves it.
  const Json relative = {{"params", {{"target", d.deck.filename().string()}}}};
  EXPECT_EQ(agent::office_job_target_path(relative, d.workspace), d.deck);
  EXPECT_EQ(agent::office_job_target_path(relative, d.workspace / "elsewhere"), std::nullopt);

  struct Created {
    std::string result;
    bool deck;
  } created[] = {
      {d.created(), true},
      {R"({"ok":true,"output_path":")" + (d.workspace / "gone.pptx").string() + "\"}", false},
      {R"({"ok":true,"output_path":")" + (d.workspace / "folder.pptx").string() + "\"}", false},
      {R"({"ok":true,"output_path":")" + (d.workspace / "x.PDF").string() + "\"}", false},
      {R"({"ok":false,"output_path":")" + d.deck.string() + "\"}", false},
      {"not json", false},
  };
  for (const auto& c : created) EXPECT_EQ(agent::created_deck_path(c.result).has_value(), c.deck) << c.result;
  fs::copy_file(d.deck, d.workspace / "UPPER.PPTX");
  EXPECT_TRUE(agent::created_deck_path(R"({"ok":true,"output_path":")" + (d.workspace / "UPPER.PPTX").string() + "\"}"));

  auto inspected = [&](Json slides, const fs::path& path) {
    return oxv::json::compact(Json{{"status", "finished"}, {"result", {{"slide_count", slides}, {"path", path.string()}}}});
  };
  EXPECT_TRUE(agent::inspect_ppt_succeeded(inspected(" 12 ", d.deck), d.deck));
  EXPECT_TRUE(agent::inspect_ppt_succeeded(inspected("+3", d.deck), d.deck));
  for (const Json& bad : {Json(0), Json(-1), Json("abc"), Json(2.5)}) {
    EXPECT_FALSE(agent::inspect_ppt_succeeded(inspected(bad, d.deck), d.deck)) << bad;
  }
  EXPECT_FALSE(agent::inspect_ppt_succeeded(inspected(2, d.workspace / "UPPER.PPTX"), d.deck));
  EXPECT_TRUE(agent::inspect_ppt_succeeded(R"({"ok":true})", d.deck));
  EXPECT_FALSE(agent::tool_result_ok(R"({"ok":"true"})"));
}

TEST(PptState, HistoryReplayAndDeliveryFailures) {
  PsDeck d;
  // A created deck that was never read back; a read-back of another file changes nothing.
  std::vector<AgentMessage> history = {
      AgentMessage::user("做一份PPT"),
      ps_call("c1", "office_job", {{"action", "ppt_create"}, {"params", {{"qa_policy", "required"}}}}),
      AgentMessage::tool_result("c1", "office_job", d.created()),
      ps_call("c2", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", d.workspace.string()}}}}),
      AgentMessage::tool_result("c2", "office_job", R"({"ok":true})"),
      // A result whose call never appeared is ignored.
      AgentMessage::tool_result("c9", "office_job", d.inspected()),
  };
  auto s = PptContinuationState::from_prompt_and_history(false, "继续", history, d.session);
  EXPECT_EQ(s.deck_path, d.deck);
  EXPECT_EQ(s.deck_sha256, d.sha);
  EXPECT_TRUE(s.deck_attempted && s.qa_required);
  EXPECT_FALSE(s.structure_verified);
  EXPECT_FALSE(s.run_state_open);
  EXPECT_TRUE(s.delivery_failure()->find("尚未对同一经验证 PPTX 成功执行") != std::string::npos);
  EXPECT_TRUE(s.gate_prompt()->starts_with("# PPT 交付完整性门禁\n当前 PPTX 尚未被结构读取验证。"));

  // A ppt_create whose output is not a saved .pptx: attempted, no deck, T1.
  PptContinuationState none;
  none.observe_tool_exchange("office_job", {{"action", "ppt_create"}},
                             AgentMessage::tool_result("c", "office_job", R"({"ok":true,"output_path":"x.PDF"})"));
  EXPECT_TRUE(none.deck_attempted);
  EXPECT_FALSE(none.deck_path);
  EXPECT_NE(none.delivery_failure()->find("没有返回成功且已落盘的 .pptx 文件"), std::string::npos);
  EXPECT_TRUE(none.gate_prompt()->starts_with("# PPT 交付完整性门禁\n尚未得到成功且已落盘的"));
  EXPECT_FALSE(PptContinuationState{}.delivery_failure());

  // A deck asked for that stops at a refused preflight is told the preflight refused, with its reason;
  // a preflight that passes afterwards leaves the plain failure of a deck never made.
  PptContinuationState stopped;
  stopped.deck_requested = true;
  stopped.observe_tool_exchange("ppt_preflight", Json::object(), AgentMessage::tool_result("p", "ppt_preflight",
      R"({"ok":false,"status":"needs_fix","errors":[{"page":2,"code":"page_ir_empty_page","message":"x"}]})"));
  EXPECT_NE(stopped.delivery_failure()->find("ppt_preflight 预检未通过（page_ir_empty_page），尚未调用 office_job(action=ppt_create)"),
            std::string::npos) << *stopped.delivery_failure();
  stopped.observe_tool_exchange("ppt_preflight", Json::object(), AgentMessage::tool_result("p", "ppt_preflight", "错误：expected_pages 必须为 1..500"));
  EXPECT_NE(stopped.delivery_failure()->find("（expected_pages 必须为 1..500）"), std::string::npos) << *stopped.delivery_failure();
  stopped.observe_tool_exchange("ppt_preflight", Json::object(), AgentMessage::tool_result("p", "ppt_preflight", R"({"ok":true})"));
  EXPECT_NE(stopped.delivery_failure()->find("没有返回成功且已落盘的 .pptx 文件"), std::string::npos);

  // Read back: without the QA gate the deck passes; with it, acceptance needs the run state of this file.
  auto plain = d.made_and_read(true);
  EXPECT_TRUE(plain.structure_verified);
  EXPECT_FALSE(plain.delivery_failure());
  auto gated = d.made_and_read(true, {{"template", {{"mode", "clone"}}}});
  ASSERT_TRUE(gated.qa_required);
  const std::string unaccepted = "本次 PPT 的文件已生成，但同一文件版本尚未通过完整验收。请读取 run_state 的 next_step 继续检查或修复，不能标记任务完成。";
  EXPECT_EQ(gated.delivery_failure(), unaccepted);
  EXPECT_TRUE(gated.gate_prompt()->starts_with("# PPT 验收门禁\n"));  // no run state: T3
  d.run_state({{"qa_accepted", true}});
  EXPECT_TRUE(gated.run_state_accepted());
  EXPECT_FALSE(gated.delivery_failure());
  // Accepted for another revision of the file.
  oxv::testing::write_file(agent::deck_sidecar(d.deck, "run_state.json"),
                           R"({"schema":"oxvantis.ppt_run_state.v1","qa_accepted":true,"artifacts":{"pptx_sha256":")" +
                               std::string(64, 'a') + "\"}}");
  EXPECT_EQ(gated.delivery_failure(), unaccepted);
}

TEST(PptState, OnlyTheProgramsRunStateIsProof) {
  // An accepted run state proves the deck checked only while its bytes are the ones the program noted for
  // the run's session; the same text written by anybody else, or a session with no note, proves nothing.
  PsDeck d;
  const fs::path sidecar = agent::deck_sidecar(d.deck, "run_state.json");
  d.run_state({{"qa_accepted", true}});
  const std::string accepted = oxv::testing::read_file(sidecar);
  auto s = d.made_and_read(true, {{"qa_policy", "required"}});
  ASSERT_TRUE(s.run_state_accepted());
  EXPECT_EQ(s.run_state_trust(), office_store::SidecarTrust::recorded);
  EXPECT_FALSE(s.delivery_failure());

  d.run_state({{"qa_accepted", false}, {"next_step", "inspect_deck"}});
  oxv::testing::write_file(sidecar, accepted);
  struct Case {
    std::optional<std::string> session;
    office_store::SidecarTrust trust;
  } cases[] = {{d.session, office_store::SidecarTrust::altered},
               {"ses_other", office_store::SidecarTrust::unrecorded},
               {std::nullopt, office_store::SidecarTrust::unrecorded}};
  for (const auto& c : cases) {
    s.session_id = c.session;
    EXPECT_FALSE(s.run_state_accepted()) << c.session.value_or("none");
    EXPECT_FALSE(s.current_run_state()) << c.session.value_or("none");
    EXPECT_EQ(s.run_state_trust(), c.trust) << c.session.value_or("none");
    EXPECT_EQ(s.delivery_failure(), "本次 PPT 的文件已生成，但同一文件版本尚未通过完整验收。请读取 run_state 的 next_step 继续检查或修复，不能标记任务完成。");
  }
}

TEST(PptState, RunStateSidecars) {
  PsDeck d;
  auto s = d.made_and_read(true, {{"qa_policy", "required"}});
  const fs::path sidecar = agent::deck_sidecar(d.deck, "run_state.json");
  EXPECT_EQ(sidecar.filename(), "deck.run_state.json");
  for (const std::string& bad : {std::string("{not json"), std::string(R"({"schema":"oxvantis.ppt_run_state.v1"})"),
                                R"({"schema":"other","artifacts":{"pptx_sha256":")" + d.sha + "\"}}"}) {
    d.program_wrote(sidecar, bad);
    EXPECT_FALSE(s.current_run_state()) << bad;
    EXPECT_FALSE(s.run_state_accepted()) << bad;
  }
  d.run_state({{"next_step", "inspect_deck"}});
  ASSERT_TRUE(s.current_run_state());

  // The page-repair refresh runs only with a resolved.json of this file; a deck rewritten while it
  // runs gives no run state, and nothing is written to the sidecars.
  PsRegistered registered;
  EXPECT_FALSE(s.current_run_state()->contains("refreshed"));
  d.resolved({{"template", {{"mode", "clone"}}}});
  EXPECT_EQ(s.current_run_state()->value("refreshed", false), true);
  const std::string before = oxv::testing::read_file(sidecar);
  registered.services->on_refresh = [&] { oxv::testing::write_file(d.deck, "rewritten"); };
  EXPECT_FALSE(s.current_run_state());
  EXPECT_EQ(oxv::testing::read_file(sidecar), before);
}

// With the application's deck services, a run state loaded for the current deck is refreshed from the
// deck and then reconciled: a record claiming acceptance without a page IR contract check loses it.
TEST(PptState, LoadedRunStateIsRefreshedAndReconciled) {
  PsDeck d;
  auto s = d.made_and_read(true, {{"qa_policy", "required"}});
  const auto document = pptx_gen::PptxDocument::open(d.deck).value();
  Json pages = Json::array();
  for (std::size_t i = 0; i < 2; ++i)
    pages.push_back({{"page", i + 1},
                     {"edit_index", i},
                     {"page_xml_sha256", oxv::crypto::sha256_hex(*document.slide_xml(i))},
                     {"qa_status", "passed"}});
  d.run_state({{"qa_accepted", true},
               {"qa_status", "passed"},
               {"next_step", "done"},
               {"completed_steps", {"page_ir_contract", "pptx_package", "source_page_order", "page_roles",
                                    "placeholder_residue", "pdf_render", "png_render", "geometric_qa", "font_audit",
                                    "visual_qa", "host_repair_dialog"}},
               {"open_steps", Json::array()},
               {"pages", pages}});
  d.resolved({{"outline", Json::array({Json::object(), Json::object()})}});
  agent::register_deck_services(main_app::make_app_deck_services());
  const auto state = s.current_run_state();
  agent::register_deck_services(nullptr);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["qa_accepted"], false);
  EXPECT_EQ((*state)["qa_status"], "not_run");
  EXPECT_EQ((*state)["next_step"], "page_ir_contract");
  ASSERT_EQ((*state)["open_steps"].size(), 1u);
  EXPECT_EQ((*state)["open_steps"][0]["detail"], "未提供 PageIR，合同检查未运行");
}

TEST(PptState, EditsAndNativeBinding) {
  PsDeck d;
  PsRegistered registered;
  d.run_state({{"next_step", "ppt_edit"}});
  auto s = d.made_and_read(true);
  auto edit = [&](PptContinuationState& state, Json ops, const std::string& result) {
    state.observe_tool_exchange("office_job", {{"action", "ppt_edit"}, {"params", {{"target", d.deck.string()}, {"ops", ops}}}},
                                AgentMessage::tool_result("e", "office_job", result));
  };
  struct Case {
    Json ops;
    std::vector<uint64_t> pages;
  } cases[] = {{Json::array({{{"index", 2}}, {{"index", 0}}}), {3, 1}},
               {Json::array({{{"index", 2}}, Json::object()}), {}},
               {Json::array({{{"index", -1}}}), {}},
               {Json::array({{{"index", 18446744073709551615ull}}}), {}}};
  for (const auto& c : cases) {
    auto state = s;
    edit(state, c.ops, R"({"ok":true})");
    EXPECT_EQ(state.edited_pages, c.pages) << c.ops;
    EXPECT_TRUE(state.edited && !state.structure_verified && state.qa_required);
  }
  // A failed edit or one of another file changes nothing.
  auto unchanged = s;
  edit(unchanged, Json::array(), R"({"ok":false})");
  EXPECT_FALSE(unchanged.edited);

  // A new file is adopted only when its binding names the deck it was edited from.
  const fs::path next = d.workspace / "deck-v2.pptx";
  fs::copy_file(d.deck, next);
  const std::string moved = oxv::json::compact(Json{{"ok", true}, {"output_path", next.string()}});
  registered.services->existing = Json{{"native_pptx_binding", {{"previous_path", (d.workspace / "other.pptx").string()}, {"previous_sha256", d.sha}}}};
  auto other = s;
  edit(other, Json::array(), moved);
  EXPECT_EQ(other.deck_path, d.deck);
  EXPECT_TRUE(other.structure_verified);
  registered.services->existing = Json{{"native_pptx_binding", {{"previous_path", d.deck.string()}, {"previous_sha256", d.sha}}}};
  auto adopted = s;
  edit(adopted, Json::array(), moved);
  EXPECT_EQ(adopted.deck_path, next);
  EXPECT_FALSE(adopted.structure_verified);
}

// Edits the deck's editor refused are kept with their reasons until the same op on the same page is
// applied; the report names them and the edits that stand. Failures that are not refusals (a text too
// long), and decks the native editor does not own, record nothing.
TEST(PptState, RefusedEditsAreNamedUntilApplied) {
  PsDeck d;
  PsRegistered registered;
  registered.services->refusals = {{"set_chart_data", "native_pptx_object_capability_denied"},
                                   {"delete_slide", "native_pptx_object_capability_denied"}};
  const std::string refused = R"({"ok":false,"error":{"code":"native_pptx_object_capability_denied"}})";
  const auto edit = [&](PptContinuationState& state, Json ops, const std::string& result) {
    state.observe_tool_exchange("office_job", {{"action", "ppt_edit"}, {"params", {{"target", d.deck.string()}, {"ops", ops}}}},
                                AgentMessage::tool_result("e", "office_job", result));
  };
  const Json chart{{"op", "set_chart_data"}, {"index", 1}, {"object_id", "s2:chart"}};
  const Json remove{{"op", "delete_slide"}, {"index", 0}};
  const Json title{{"op", "set_object_text"}, {"index", 1}, {"object_id", "s2:title"}, {"text", "新标题"}};

  // The program's own deck: the refusal's text decides (it names no op here, so the whole call).
  auto not_native = d.made_and_read(true);
  edit(not_native, Json::array({chart, remove}), refused);
  ASSERT_EQ(not_native.refused_edits.size(), 2u);
  EXPECT_EQ(not_native.refused_edits[0]["reason"], "native_pptx_object_capability_denied");

  registered.services->existing = Json{{"native_pptx_binding", {{"id", 1}}}};
  auto s = d.made_and_read(true);
  EXPECT_FALSE(s.refused_edits_report());
  // One batch with a refused op and one the editor would attempt: only the refused ones are recorded;
  // the same refusal twice is recorded once; a fixable failure records nothing.
  edit(s, Json::array({chart, remove, title}), refused);
  edit(s, Json::array({chart}), refused);
  edit(s, Json::array({title}), R"({"ok":false,"error":{"code":"native_pptx_text_capacity_exceeded"}})");
  ASSERT_EQ(s.refused_edits.size(), 2u);
  EXPECT_EQ(s.refused_edits[0], (Json{{"op", "set_chart_data"}, {"page", 2}, {"object_id", "s2:chart"},
                                      {"reason", "native_pptx_object_capability_denied"}}));
  EXPECT_EQ(s.refused_edits[1]["page"], 1);
  EXPECT_TRUE(s.refused_edits[1]["object_id"].is_null());
  auto report = s.refused_edits_report();
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("第 2 页 set_chart_data（对象 s2:chart）：native_pptx_object_capability_denied"), std::string::npos) << *report;
  EXPECT_NE(report->find("第 1 页 delete_slide：native_pptx_object_capability_denied"), std::string::npos) << *report;
  EXPECT_NE(report->find("已生效的编辑：无"), std::string::npos) << *report;

  // A run that follows no deck (a user's deck opened in the session, edited on request) keeps them too,
  // and the edits it applied.
  PptContinuationState deckless;
  edit(deckless, Json::array({chart}), refused);
  edit(deckless, Json::array({title}), R"({"ok":true})");
  EXPECT_EQ(deckless.refused_edits.size(), 1u);
  EXPECT_EQ(deckless.standing_edits.size(), 1u);

  // A signed package refuses the whole batch, whatever each op is.
  auto signed_deck = d.made_and_read(true);
  edit(signed_deck, Json::array({title}), R"({"ok":false,"error":{"code":"native_pptx_signed_edit_refused"}})");
  ASSERT_EQ(signed_deck.refused_edits.size(), 1u);
  EXPECT_EQ(signed_deck.refused_edits[0]["reason"], "native_pptx_signed_edit_refused");

  // The title edit is applied: it stands, and the refusals of other ops stay.
  edit(s, Json::array({title}), R"({"ok":true})");
  ASSERT_EQ(s.standing_edits.size(), 1u);
  EXPECT_EQ(s.standing_edits[0], (Json{{"op", "set_object_text"}, {"page", 2}, {"object_id", "s2:title"}}));
  EXPECT_EQ(s.refused_edits.size(), 2u);
  report = s.refused_edits_report();
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("已生效的编辑：\n- 第 2 页 set_object_text（对象 s2:title）"), std::string::npos) << *report;
  // The same op on the same page applied after its refusal settles it.
  registered.services->refusals.clear();
  edit(s, Json::array({Json{{"op", "set_chart_data"}, {"index", 1}, {"object_id", "s2:chart-1"}}}), R"({"ok":true})");
  ASSERT_EQ(s.refused_edits.size(), 1u);
  EXPECT_EQ(s.refused_edits[0]["op"], "delete_slide");

  // A continuation of the run replays the refusal from the history.
  const std::vector<AgentMessage> history = {
      ps_call("c1", "office_job", {{"action", "ppt_create"}, {"params", Json::object()}}),
      AgentMessage::tool_result("c1", "office_job", d.created()),
      ps_call("e1", "office_job", {{"action", "ppt_edit"}, {"params", {{"target", d.deck.string()}, {"ops", {remove}}}}}),
      AgentMessage::tool_result("e1", "office_job", refused)};
  registered.services->refusals = {{"delete_slide", "native_pptx_object_capability_denied"}};
  auto resumed = PptContinuationState::from_prompt_and_history(false, "继续", history, d.session);
  // The earlier run reported its refusal; a later run reports only its own.
  EXPECT_TRUE(resumed.refused_edits.empty());
  EXPECT_FALSE(resumed.refused_edits_report());
  // Without a stored entry the deck version it was refused on is unknown: no repeat is turned away.
  EXPECT_FALSE(resumed.repeated_refusal({{"action", "ppt_edit"}, {"params", {{"target", d.deck.string()}, {"ops", {remove}}}}}));
}

// A native batch the editor refused for one op: that op is refused with its own reason and named as the
// user sees it; the others were not applied only because the batch is one transaction, and sending them
// again without it settles them. A run whose last edits changed nothing and whose reply claims a repair
// is questioned.
TEST(PptState, EachOpOfARefusedBatchIsAnsweredForItself) {
  PsDeck d;
  PsRegistered registered;
  registered.services->existing = Json{{"native_pptx_binding", {{"id", 1}}}};
  const Json title{{"op", "set_object_text"}, {"index", 2}, {"object_id", "s3:title"}, {"text", "很长的标题"}};
  const Json cell{{"op", "set_object_text"}, {"index", 17}, {"object_id", "s18:cell"}, {"text", "1,250"}};
  const Json notes{{"op", "set_notes"}, {"index", 32}, {"object_id", "s33:notes"}, {"text", "讲稿"}};
  const std::string capacity = "template_clone_text_capacity: shape:2/p:1 保持源字号时需 616.0×105.6pt，文本框仅 633.6×82.8pt";
  const Json answer{{"ok", false}, {"status", "failed"}, {"engine", "native_pptx"},
                    {"error", {{"code", "template_clone_text_capacity"}, {"message", "这批 3 项编辑是一个事务"}}},
                    {"ops", Json::array({{{"position", 0}, {"status", "refused"}, {"reason", capacity}, {"object", "标题「技术路线」"}},
                                         {{"position", 1}, {"status", "not_applied"}, {"reason", "batch_transaction"}, {"object", "表格第 2 行第 3 列单元格「1,235」"}},
                                         {{"position", 2}, {"status", "not_applied"}, {"reason", "batch_transaction"}, {"object", "讲稿"}}})}};
  auto s = d.made_and_read(true);
  const auto edit = [&](Json ops, const std::string& result) {
    s.observe_tool_exchange("office_job", {{"action", "ppt_edit"}, {"params", {{"target", d.deck.string()}, {"ops", ops}}}},
                            AgentMessage::tool_result("e", "office_job", result));
  };
  edit(Json::array({title, cell, notes}), answer.dump());
  ASSERT_EQ(s.refused_edits.size(), 1u);
  EXPECT_EQ(s.refused_edits[0]["reason"], capacity);
  EXPECT_EQ(s.unapplied_edits.size(), 2u);
  EXPECT_EQ(s.unstored_refusals.size(), 1u) << "only the refused op turns a repeat away";
  auto report = s.refused_edits_report();
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("第 3 页标题「技术路线」（set_object_text）：" + capacity), std::string::npos) << *report;
  EXPECT_NE(report->find("只因与被拒绝的编辑同在一批、整批编辑是一个事务而没有应用"), std::string::npos) << *report;
  EXPECT_NE(report->find("- 第 18 页表格第 2 行第 3 列单元格「1,235」（set_object_text）\n- 第 33 页讲稿（set_notes）"), std::string::npos) << *report;
  EXPECT_EQ(report->find("第 18 页表格第 2 行第 3 列单元格「1,235」（set_object_text）："), std::string::npos)
      << "no op is reported with another op's reason\n" << *report;
  // The two sent again without the title: they stand; the title stays refused.
  edit(Json::array({cell, notes}), R"({"ok":true})");
  EXPECT_TRUE(s.unapplied_edits.empty());
  ASSERT_EQ(s.refused_edits.size(), 1u);
  report = s.refused_edits_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->find("没有应用的编辑"), std::string::npos) << *report;
  EXPECT_NE(report->find("已生效的编辑：\n- 第 18 页 set_object_text（对象 s18:cell）\n- 第 33 页 set_notes（对象 s33:notes）"), std::string::npos) << *report;

  // An op the canvas refuses before the editor sees the batch leaves the others unapplied as well.
  registered.services->refusals = {{"delete_slide", "native_pptx_object_capability_denied"}};
  auto t = d.made_and_read(true);
  t.observe_tool_exchange("office_job",
                          {{"action", "ppt_edit"}, {"params", {{"target", d.deck.string()}, {"ops", {{{"op", "delete_slide"}, {"index", 4}}, notes}}}}},
                          AgentMessage::tool_result("e", "office_job", R"({"ok":false,"error":{"code":"native_pptx_object_capability_denied"}})"));
  EXPECT_EQ(t.refused_edits.size(), 1u);
  EXPECT_EQ(t.unapplied_edits.size(), 1u);

  // Three edits that changed nothing, then a reply that claims a repair: questioned; an honest reply is not.
  auto u = d.made_and_read(true);
  const Json unchanged{{"ok", false}, {"status", "failed"}, {"output_path", d.deck.string()}, {"output_sha256", d.sha},
                       {"skipped", Json::array()}, {"changed", false},
                       {"error", {{"code", "ppt_edit_no_changes"}, {"message", "没有任何编辑成功执行，文件保持不变。"}}}};
  for (int i = 0; i < 3; ++i) {
    Json op = title;
    op["text"] = "标题 " + std::to_string(i);
    u.observe_tool_exchange("office_job", {{"action", "ppt_edit"}, {"params", {{"target", d.deck.string()}, {"ops", {op}}}}},
                            AgentMessage::tool_result("n" + std::to_string(i), "office_job", unchanged.dump()));
  }
  EXPECT_FALSE(u.refused_edits_report());
  u.observe_final_reply("本页文字没有改变，修复未生效。");
  EXPECT_FALSE(u.unchanged_edits_report());
  u.observe_final_reply("Repaired.");
  auto questioned = u.unchanged_edits_report();
  ASSERT_TRUE(questioned);
  EXPECT_NE(questioned->find("本轮最后 3 次编辑都没有改变文件"), std::string::npos) << *questioned;
  EXPECT_NE(questioned->find("第 3 页 set_object_text（对象 s3:title）"), std::string::npos) << *questioned;
  EXPECT_NE(questioned->find(d.sha), std::string::npos) << *questioned;
  // An edit that then changes the deck answers the claim.
  u.observe_tool_exchange("office_job", {{"action", "ppt_edit"}, {"params", {{"target", d.deck.string()}, {"ops", {title}}}}},
                          AgentMessage::tool_result("ok", "office_job", R"({"ok":true})"));
  EXPECT_FALSE(u.unchanged_edits_report());
}

// A natively edited deck: its run state (no schema of a generated deck) proves acceptance while it is
// bound to the deck version as it is now; the host step it waits for is an outside condition only until
// the host check ran.
TEST(PptState, NativeRunStateAcceptanceAndTheHostStep) {
  PsDeck d;
  PsRegistered registered;
  const Json binding{{"id", 1}};
  const auto native_state = [&](Json members) {
    Json state{{"native", true}, {"qa_accepted", false}, {"artifacts", {{"pptx_sha256", d.sha}}},
               {"native_pptx_binding", binding}};
    for (auto& [k, v] : members.items()) state[k] = v;
    d.program_wrote(agent::deck_sidecar(d.deck, "run_state.json"), oxv::json::compact(state));
  };
  auto s = d.made_and_read(true, {{"qa_policy", "required"}});
  s.deck_sha256 = d.sha;
  struct Case {
    const char* name;
    Json state;
    std::optional<Json> existing;
    bool accepted;
    bool notice;
  } cases[] = {
      {"host check passed", {{"qa_accepted", true}, {"qa_status", "passed"}, {"next_step", "done"}, {"visual_accepted", true}},
       Json{{"pptx_sha256", d.sha}, {"native_pptx_binding", binding}}, true, false},
      {"another binding", {{"qa_accepted", true}, {"next_step", "done"}, {"visual_accepted", true}},
       Json{{"pptx_sha256", d.sha}, {"native_pptx_binding", {{"id", 2}}}}, false, false},
      {"another version's digest", {{"qa_accepted", true}, {"next_step", "done"}, {"visual_accepted", true}},
       Json{{"pptx_sha256", std::string(64, 'b')}, {"native_pptx_binding", binding}}, false, false},
      {"not a native deck", {{"qa_accepted", true}, {"native", false}}, std::nullopt, false, false},
      {"host check not run", {{"qa_status", "not_run"}, {"next_step", "host_open"}, {"visual_accepted", true}},
       Json{{"pptx_sha256", d.sha}, {"native_pptx_binding", binding}}, false, true},
      {"host check failed", {{"qa_status", "failed"}, {"next_step", "host_open"}, {"visual_accepted", true}},
       Json{{"pptx_sha256", d.sha}, {"native_pptx_binding", binding}}, false, false},
  };
  for (const auto& c : cases) {
    native_state(c.state);
    registered.services->existing = c.existing;
    EXPECT_EQ(s.run_state_accepted(), c.accepted) << c.name;
    EXPECT_EQ(s.external_conditions_notice().has_value(), c.notice) << c.name;
  }
}

TEST(PptState, RejectionValidation) {
  const std::string prompt =
      "继续隔离诊断：拒绝验证，期望 content_revision_body_page_required 与 clone_plan_source_role_conflict，不是重新制作，之后汇总结果并停止";
  auto s = PptContinuationState::from_prompt_and_history(true, prompt, {});
  ASSERT_TRUE(s.rejection_validation);
  auto attempt = [&](PptContinuationState& state, const char* action, const std::string& result) {
    state.observe_tool_exchange("office_job", {{"action", action}}, AgentMessage::tool_result("r", "office_job", result));
  };
  EXPECT_FALSE(agent::ppt_deterministic_report(s));
  attempt(s, "ppt_edit", "错误：content_revision_body_page_required: 第 2 页");
  EXPECT_FALSE(agent::ppt_deterministic_report(s));  // E true, C absent: wait for the second attempt
  attempt(s, "ppt_create", R"({"ok":false,"error":{"code":"clone_plan_source_role_conflict"}})");
  EXPECT_FALSE(s.delivery_failure());
  auto report = agent::ppt_deterministic_report(s);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->reply.starts_with("本轮模板页型拒绝验证通过。\n封面正文修订拒绝：符合预期。\n克隆源页改标拒绝：符合预期。"));
  EXPECT_EQ(report->stop, agent::StopReason::finished);
  EXPECT_EQ(report->metadata["completion_state"], "complete");
  // A second edit attempt, even with the right code, spoils its receipt.
  attempt(s, "ppt_edit", "错误：content_revision_body_page_required");
  EXPECT_EQ(s.edit_rejection_receipt, false);
  EXPECT_TRUE(s.delivery_failure());
  EXPECT_TRUE(agent::ppt_deterministic_report(s)->reply.starts_with("本轮模板页型拒绝验证未通过。\n封面正文修订拒绝：不符合预期。"));
  // Only template_probe and office_job reach the model, with the three actions.
  std::vector<Json> tools = {{{"type", "function"}, {"function", {{"name", "read"}}}},
                             {{"type", "function"},
                              {"function", {{"name", "office_job"}, {"parameters", {{"properties", {{"action", {{"type", "string"}}}}}}}}}}};
  agent::restrict_ppt_tool_surface(s, tools);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["function"]["parameters"]["properties"]["action"]["enum"], Json({"inspect_ppt", "ppt_edit", "ppt_create"}));
}

TEST(PptState, ExternalConditionsAndReviewReport) {
  PsDeck d;
  Json completed = Json::array();
  for (std::string_view step : agent::kPptPipelineSteps) {
    if (step != "font_audit" && step != "host_repair_dialog") completed.push_back(step);
  }
  const Json pages = Json::array({{{"page", 1}, {"qa_status", "passed"}}, {{"page", 2}, {"qa_status", "passed"}}});
  d.run_state({{"next_step", "font_audit"},
               {"open_steps", Json::array({{{"id", "font_audit"}}, {{"id", "host_repair_dialog"}}})},
               {"completed_steps", completed},
               {"pages", pages}});
  auto s = d.made_and_read(true, {{"qa_policy", "required"}});
  // Without the QA gate's text check nobody can say the text is clean.
  EXPECT_FALSE(s.external_conditions_notice());
  PsRegistered registered;
  registered.services->text_fix = std::vector<std::size_t>{};
  const auto notice = s.external_conditions_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, "PPTX 已保存，仍未通过完整验收。当前只剩外部条件：模板字体可用性检查、PowerPoint/其他宿主修复对话框确认。"
                     "保留原模板和字体，不用替代字体或虚假宿主证据绕过门禁。文件：" + d.deck.string());
  registered.services->text_fix = std::vector<std::size_t>{2};
  EXPECT_FALSE(s.external_conditions_notice());
  registered.services->text_fix = std::vector<std::size_t>{};

  // A current review with only external conditions left: the report, and every further call refused.
  s.observe_tool_exchange("inspect_deck", {{"path", d.deck.string()}},
                          AgentMessage::tool_result("i", "inspect_deck",
                                                    oxv::json::compact(Json{{"status", "inspected"}, {"pptx_sha256", d.sha},
                                                                            {"summary", {{"inspection_complete", true}, {"passed", 2}, {"warned", 0}, {"failed", 0}}}})));
  const auto report = s.review_complete_report();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->starts_with("本轮已完成当前版本的逐页视觉审校，同版本文件结构读回已核实。\n当前 SHA-256：" + d.sha +
                                  "\n视觉结果：通过 2 页、警告 0 页、失败 0 页。\nPPTX 已保存"));
  EXPECT_TRUE(s.check_tool_call("read", Json::object())->starts_with("当前版本已完成结构读回与逐页视觉审校"));
  EXPECT_EQ(agent::ppt_deterministic_report(s)->kind, "ppt_fresh_review_external_blockers");

  // One page that still needs fixing: no notice.
  Json one_open = pages;
  one_open[1]["qa_status"] = "needs_fix";
  d.run_state({{"open_steps", Json::array({{{"id", "font_audit"}}})}, {"completed_steps", completed}, {"pages", one_open}});
  EXPECT_FALSE(s.external_conditions_notice());
}

TEST(PptState, ResidueContractAndGuard) {
  PsDeck d;
  d.resolved({{"template", {{"mode", "clone"}}}});
  const Json slots = Json::array({{{"replacement_key", "@shape:4/p:1"}, {"text", "在此输入标题"}},
                                  {{"replacement_key", "@shape:5/p:2"}, {"text", "请填写要点"}}});
  d.run_state({{"next_step", "placeholder_residue"},
               {"pages", Json::array({{{"page", 1}, {"qa_status", "passed"}},
                                      {{"page", 2}, {"qa_status", "needs_fix"}, {"edit_index", 1}, {"text_residual_slots", slots}}})}});
  const std::vector<AgentMessage> history = {
      ps_call("c1", "office_job", {{"action", "ppt_create"}, {"params", {{"template", {{"mode", "clone"}}}}}}),
      AgentMessage::tool_result("c1", "office_job", d.created())};
  auto s = PptContinuationState::from_prompt_and_history(false, "继续", history, d.session);
  ASSERT_TRUE(s.run_state_open);
  const auto contract = s.residue_repair_contract();
  ASSERT_TRUE(contract);
  const Json& variants = (*contract)["properties"]["params"]["properties"]["ops"]["items"]["anyOf"];
  ASSERT_EQ(variants.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : variants[0]["properties"]["template_text_replacements"]["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"@shape:4/p:1", "@shape:5/p:2"}));
  std::vector<std::string> order;
  for (auto& [k, v] : contract->items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"type", "properties", "required", "additionalProperties"}));
  EXPECT_EQ(s.required_next_tool(false), "office_job");

  auto edit = [&](Json replacements, Json index = 1) {
    return Json{{"action", "ppt_edit"},
                {"params", {{"target", d.deck.string()},
                            {"ops", Json::array({{{"op", "replace_template_text"}, {"index", index}, {"template_text_replacements", replacements}}})}}}};
  };
  struct Call {
    std::string tool;
    Json args;
    std::optional<std::string> refusal_start;
  } calls[] = {
      {"office_job", edit({{"@shape:4/p:1", "季度营收增长 12%"}}), std::nullopt},
      {"office_job", edit({{"@shape:9/p:1", "x"}}), "克隆页残留修复参数格式或未命中槽："},
      {"office_job", edit({{"@shape:4/p:1", "x"}}, 0), "克隆页残留修复参数格式或未命中槽："},
      {"office_job", {{"action", "inspect_ppt"}, {"params", {{"target", d.deck.string()}}}}, "当前真实断点是克隆页提示残留"},
      {"template_probe", Json::object(), "继续任务须复用 " + d.deck.string()},
      {"read", Json::object(), std::nullopt},
  };
  for (const auto& c : calls) {
    const auto refusal = s.check_tool_call(c.tool, c.args);
    if (!c.refusal_start) EXPECT_FALSE(refusal) << c.args << *refusal;
    else EXPECT_TRUE(refusal && refusal->starts_with(*c.refusal_start)) << c.args << refusal.value_or("(allowed)");
  }
  // The office tool offered for this request is the contract, forced.
  std::vector<Json> tools = {{{"type", "function"}, {"function", {{"name", "office_job"}, {"description", "d"}, {"parameters", Json::object()}}}}};
  EXPECT_TRUE(agent::narrow_office_job(s, tools));
  EXPECT_EQ(tools[0]["function"]["parameters"], *contract);
  // The breakpoint shows the hash of the file now.
  const auto breakpoint = s.breakpoint_prompt();
  ASSERT_TRUE(breakpoint);
  EXPECT_NE(breakpoint->find("\"pptx_sha256\":\"" + d.sha + "\""), std::string::npos);
  EXPECT_NE(breakpoint->find("当前模板提示残留尚未清除"), std::string::npos);

  // A run state whose next step is the contract check asks for the preflight first.
  d.run_state({{"next_step", "page_ir_contract"}, {"pages", Json::array()}});
  EXPECT_EQ(s.required_next_tool(false), "ppt_preflight");
  EXPECT_EQ(s.required_next_tool(true), std::nullopt);
}

// The editor's unchanged answer to an edit that ran and changed nothing: no refusal, no edit that stands,
// no progress. The same edit on the same deck version, in the run or replayed from the history of an
// earlier process, gets the earlier answer with a stop hint; the breakpoint names the measure the answer
// gave, never the edit that changed nothing.
TEST(PptState, AnEditThatChangedNothingIsNotRepeated) {
  PsDeck d;
  d.run_state({{"next_step", "ppt_edit"},
               {"pages", Json::array({{{"page", 1}, {"qa_status", "passed"}}, {{"page", 2}, {"qa_status", "failed"}, {"edit_index", 1}}})}});
  const Json repair = Json::array({{{"op", "repair_marked_pages"}}});
  const Json args{{"action", "ppt_edit"}, {"params", {{"target", d.deck.string()}, {"expected_sha256", d.sha}, {"ops", repair}}}};
  const auto answer = [&](const std::string& next, Json skipped = Json::array()) {
    return Json{{"v", 1}, {"status", "failed"}, {"ok", false}, {"engine", "direct"}, {"output_path", d.deck.string()},
                {"applied_ops", 0}, {"applied", Json::array()}, {"skipped", std::move(skipped)}, {"output_sha256", d.sha},
                {"artifact_revision", d.sha},
                {"error", {{"code", "ppt_edit_no_changes"}, {"message", "repair_marked_pages 已执行，但结果与原文件相同。下一步：" + next}}},
                {"changed", false}, {"next_step", next},
                {"run_state_sha256", *agent::file_sha256_hex(agent::deck_sidecar(d.deck, "run_state.json"))}};
  };
  auto s = d.made_and_read(true);
  s.workspace = d.workspace;
  s.observe_tool_exchange("office_job", args, AgentMessage::tool_result("e1", "office_job", answer("patch_page_ir").dump()));
  EXPECT_TRUE(s.refused_edits.empty());
  EXPECT_FALSE(s.refused_edits_report());
  EXPECT_TRUE(s.unstored_refusals.empty());
  EXPECT_TRUE(s.standing_edits.empty());
  EXPECT_FALSE(s.edited);
  EXPECT_TRUE(s.structure_verified) << "nothing changed: the read-back still holds";
  ASSERT_EQ(s.unchanged_edits.size(), 1u);

  // The same edit, named relative to the workspace and without the revision: the earlier answer and the
  // stop hint. Its own answer, observed, adds nothing.
  const Json same{{"action", "ppt_edit"}, {"params", {{"target", "deck.pptx"}, {"ops", repair}}}};
  auto repeated = s.repeated_no_op("office_job", same);
  ASSERT_TRUE(repeated);
  EXPECT_EQ((*repeated)["error"], answer("patch_page_ir")["error"]);
  EXPECT_EQ((*repeated)["repeated_no_op"], true);
  const std::string hint = (*repeated)["stop_hint"];
  EXPECT_NE(hint.find("不要再重复它，按 next_step（patch_page_ir）改用下一项办法"), std::string::npos) << hint;
  EXPECT_NE(hint.find(d.sha), std::string::npos) << hint;
  s.observe_tool_exchange("office_job", same, AgentMessage::tool_result("e2", "office_job", repeated->dump()));
  EXPECT_EQ(s.unchanged_edits.size(), 1u);
  EXPECT_TRUE(s.refused_edits.empty());
  // Not a repeat: another tool, another op, another deck version.
  EXPECT_FALSE(s.repeated_no_op("inspect_deck", same));
  Json other = same;
  other["params"]["ops"][0]["op"] = "rebuild_marked_pages";
  EXPECT_FALSE(s.repeated_no_op("office_job", other));

  // The breakpoint names the answer's measure, not the repair.
  auto breakpoint = s.breakpoint_prompt();
  ASSERT_TRUE(breakpoint);
  EXPECT_NE(breakpoint->find("\"next_step\":\"patch_page_ir\""), std::string::npos) << *breakpoint;
  EXPECT_NE(breakpoint->find("上一次 ppt_edit（repair_marked_pages）在当前文件版本上没有改变任何内容"), std::string::npos) << *breakpoint;
  // An answer that leaves only the report of the page forces no tool.
  auto reported = d.made_and_read(true);
  reported.run_state_open = true;
  EXPECT_EQ(reported.required_next_tool(false), "office_job");
  reported.observe_tool_exchange("office_job", args, AgentMessage::tool_result("e1", "office_job", answer("report_unresolved").dump()));
  EXPECT_EQ(reported.required_next_tool(false), std::nullopt);

  // An unchanged answer with skipped ops is a refusal of those edits.
  auto refused = d.made_and_read(true);
  refused.observe_tool_exchange("office_job", args,
                                AgentMessage::tool_result("e1", "office_job", answer("x", Json::array({{{"op", "repair_marked_pages"}, {"error", "e"}}})).dump()));
  EXPECT_TRUE(refused.unchanged_edits.empty());
  EXPECT_EQ(refused.refused_edits.size(), 1u);

  // A later process replays the answer from the stored messages: the same edit is recognised there too.
  const std::vector<AgentMessage> history = {
      ps_call("c1", "office_job", {{"action", "ppt_create"}, {"params", Json::object()}}),
      AgentMessage::tool_result("c1", "office_job", d.created()), ps_call("e1", "office_job", args),
      AgentMessage::tool_result("e1", "office_job", answer("patch_page_ir").dump())};
  auto resumed = PptContinuationState::from_prompt_and_history(false, "继续", history, d.session, d.workspace);
  ASSERT_TRUE(resumed.repeated_no_op("office_job", same));
  EXPECT_TRUE(resumed.refused_edits.empty());
  // So is a run of the session that does not continue the deck, before it takes the deck over.
  PptContinuationState other_run;
  other_run.workspace = d.workspace;
  other_run.carried = std::make_shared<const PptContinuationState>(resumed);
  EXPECT_TRUE(other_run.repeated_no_op("office_job", same));

  // Once the run state was written anew (a review of the same bytes) or the deck changed, the edit may
  // change the deck: it runs again.
  const std::string state_bytes = oxv::testing::read_file(agent::deck_sidecar(d.deck, "run_state.json"));
  d.run_state({{"next_step", "ppt_edit"}, {"pages", Json::array({{{"page", 2}, {"qa_status", "needs_fix"}, {"edit_index", 1}}})}});
  EXPECT_FALSE(s.repeated_no_op("office_job", same));
  EXPECT_FALSE(s.unchanged_on_current_deck());
  d.program_wrote(agent::deck_sidecar(d.deck, "run_state.json"), state_bytes);
  ASSERT_TRUE(s.repeated_no_op("office_job", same));
  oxv::testing::write_file(d.deck, oxv::testing::read_file(d.deck) + " ");
  EXPECT_FALSE(s.repeated_no_op("office_job", same));
  EXPECT_FALSE(s.unchanged_on_current_deck());
}

TEST(PptState, TurnsSurfaceAndReports) {
  PsDeck d;
  d.run_state({{"next_step", "inspect_deck"}});
  const std::vector<AgentMessage> history = {
      ps_call("c1", "office_job", {{"action", "ppt_create"}, {"params", {{"qa_policy", "required"}}}}),
      AgentMessage::tool_result("c1", "office_job", d.created())};
  auto tools_named = [](std::initializer_list<const char*> names) {
    std::vector<Json> tools;
    for (const char* n : names) tools.push_back({{"type", "function"}, {"function", {{"name", n}, {"description", "d"}, {"parameters", Json::object()}}}});
    return tools;
  };
  auto names = [](const std::vector<Json>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t["function"]["name"]);
    return out;
  };
  const auto all = tools_named({"read", "office_job", "ppt_preflight", "inspect_deck", "write", "grep", "plan"});

  // Read-only diagnosis: the listed tools, office_job limited to inspect_ppt of the deck by target or path.
  auto diag = PptContinuationState::from_prompt_and_history(false, "继续，只读诊断一下当前PPT", history, d.session);
  ASSERT_TRUE(diag.read_only_diagnosis);
  auto offered = all;
  agent::restrict_ppt_tool_surface(diag, offered);
  EXPECT_EQ(names(offered), (std::vector<std::string>{"read", "office_job", "ppt_preflight", "grep", "plan"}));
  const Json& params = offered[1]["function"]["parameters"]["properties"]["params"];
  EXPECT_EQ(params["oneOf"], Json::parse(R"([{"required":["target"]},{"required":["path"]}])"));
  EXPECT_EQ(params["properties"]["path"]["enum"][0], d.deck.string());
  EXPECT_EQ(diag.check_tool_call("inspect_deck", {{"path", d.deck.string()}})->substr(0, 30), std::string("本次用户仅授权只读诊断。").substr(0, 30));
  EXPECT_FALSE(diag.check_tool_call("office_job", {{"action", "inspect_ppt"}, {"params", {{"path", d.deck.string()}}}}));
  EXPECT_FALSE(diag.gate_prompt());

  // A bounded review turn: read back once, then one review, then no tools at all.
  auto review = PptContinuationState::from_prompt_and_history(
      false, "继续：一次inspect_ppt，再一次inspect_deck，然后停止，不编辑", history, d.session);
  ASSERT_TRUE(review.readback_review_turn);
  offered = all;
  agent::restrict_ppt_tool_surface(review, offered);
  EXPECT_EQ(names(offered), (std::vector<std::string>{"office_job"}));
  EXPECT_EQ(offered[0]["function"]["parameters"]["properties"]["params"]["oneOf"][0]["required"][0], "path");
  EXPECT_TRUE(review.check_tool_call("inspect_deck", {{"path", d.deck.string()}}));
  EXPECT_FALSE(agent::ppt_deterministic_report(review));
  review.observe_tool_exchange("office_job", {{"action", "inspect_ppt"}, {"params", {{"path", d.deck.string()}}}},
                               AgentMessage::tool_result("r", "office_job", d.inspected()));
  offered = all;
  agent::restrict_ppt_tool_surface(review, offered);
  EXPECT_EQ(names(offered), (std::vector<std::string>{"inspect_deck"}));
  EXPECT_FALSE(review.check_tool_call("inspect_deck", {{"path", d.deck.string()}}));
  review.observe_tool_exchange("inspect_deck", {{"path", d.deck.string()}},
                               AgentMessage::tool_result("i", "inspect_deck",
                                                         oxv::json::compact(Json{{"status", "inspected"}, {"pptx_sha256", d.sha},
                                                                                 {"summary", {{"inspection_complete", true}, {"passed", 1}, {"warned", 1}, {"failed", 0}}}})));
  offered = all;
  agent::restrict_ppt_tool_surface(review, offered);
  EXPECT_TRUE(offered.empty());
  EXPECT_TRUE(review.check_tool_call("inspect_deck", {{"path", d.deck.string()}}));
  auto report = agent::ppt_deterministic_report(review);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->kind, "ppt_bounded_readback_review_report");
  EXPECT_TRUE(report->reply.starts_with("本轮已成功结构读回当前文件，并已执行一次 inspect_deck，当前版本的逐页视觉审校已完成。\n文件：" + d.deck.string()));
  EXPECT_NE(report->reply.find("当前整稿 qa_accepted=false，下一步=inspect_deck"), std::string::npos);
  EXPECT_EQ(report->stop, agent::StopReason::error);

  // A single visual review turn: only inspect_deck until the review is recorded.
  auto single = PptContinuationState::from_prompt_and_history(false, "继续，只调用一次inspect_deck，不编辑", history, d.session);
  ASSERT_TRUE(single.single_review_turn);
  offered = all;
  agent::restrict_ppt_tool_surface(single, offered);
  EXPECT_EQ(names(offered), (std::vector<std::string>{"inspect_deck"}));

  // A deck created in this run but not read back: office_job narrowed to inspect_ppt of that deck.
  auto fresh = d.made_and_read(false);
  offered = all;
  agent::restrict_ppt_tool_surface(fresh, offered);
  EXPECT_EQ(offered.size(), all.size());
  ASSERT_TRUE(agent::narrow_office_job(fresh, offered));
  EXPECT_EQ(offered[1]["function"]["parameters"]["properties"]["action"]["enum"], Json({"inspect_ppt"}));
  EXPECT_EQ(offered[1]["function"]["parameters"]["properties"]["params"]["properties"]["target"]["enum"], Json({d.deck.string()}));
  EXPECT_TRUE(offered[1]["function"]["description"].get<std::string>().starts_with("当前 PPTX 尚未完成同一文件版本的结构读取。"));
  fresh.observe_tool_exchange("office_job", {{"action", "ppt_create"}},
                              AgentMessage::tool_result("x", "office_job", d.created()));
  EXPECT_EQ(fresh.check_tool_call("office_job", {{"action", "ppt_create"}}), std::nullopt);  // run state not open
}

TEST(PptState, RequestCompaction) {
  auto exchange = [](const std::string& id, const std::string& name, Json args, const std::string& result) {
    return std::vector<AgentMessage>{ps_call(id, name, args), AgentMessage::tool_result(id, name, result)};
  };
  std::vector<AgentMessage> messages = {AgentMessage::system("s"), AgentMessage::user("u")};
  auto add = [&](std::vector<AgentMessage> more) { messages.insert(messages.end(), more.begin(), more.end()); };
  add(exchange("a", "office_job", {{"action", "ppt_create"}}, R"({"ok":true})"));
  add(exchange("b", "read", Json::object(), "old"));
  add(exchange("c", "read", Json::object(), "older"));
  add(exchange("d", "read", Json::object(), "new"));
  std::vector<std::size_t> sizes(messages.size(), 0);
  auto size_of = [&](std::size_t i) { return sizes[i]; };
  // Exactly at the budget nothing is left out; one byte more compacts.
  sizes[2] = 60'000;
  sizes[4] = 38'304;
  EXPECT_FALSE(agent::ppt_compaction_keep(messages, size_of));
  sizes[6] = 1;
  sizes[8] = 98'000;
  const auto keep = agent::ppt_compaction_keep(messages, size_of);
  ASSERT_TRUE(keep);
  // The newest exchange and the successful ppt_create survive although each is large; the exchange
  // that no longer fits after them stops the walk back.
  EXPECT_EQ(*keep, (std::vector<char>{1, 1, 1, 1, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(agent::kPptCompactionNotice.size(), 301u);
}

// Every layer's refusal of an edit of the program's own deck counts: the office_job canvas gate, the
// engine's object binding check and its error codes; the run's own call guard does not. The ops the
// refusal names are refused, else every op of the call; an applied op of the same change settles one.
TEST(PptState, RefusalsOfEveryLayerCount) {
  PsDeck d;
  const Json chart{{"op", "set_chart_data"}, {"index", 1}, {"object_id", "s2:chart"}, {"chart", {{"series", Json::array()}}}};
  const Json other_chart{{"op", "set_chart_data"}, {"index", 2}, {"object_id", "s3:chart"}};
  const Json repair{{"op", "repair_marked_pages"}};
  const Json title{{"op", "set_object_text"}, {"index", 1}, {"object_id", "s2:title"}, {"text", "新标题"}};
  struct Case {
    std::string name;
    Json ops;
    std::string result;
    std::vector<std::string> refused;  // "op@object_id" (or "op@") of each refused op, in order
    std::string reason;                // the first refusal's reason
  } cases[] = {
      {"canvas gate", Json::array({repair, title}), "错误：当前演示画布不允许 `repair_marked_pages`；可用能力：set_object_text",
       {"repair_marked_pages@"}, "当前演示画布不允许 `repair_marked_pages`；可用能力：set_object_text"},
      {"object binding", Json::array({chart, other_chart, title}),
       "错误：canvas_object_mismatch: 对象 `s2:chart` 不属于第 2 页或不允许 `set_chart_data`", {"set_chart_data@s2:chart"},
       "canvas_object_mismatch: 对象 `s2:chart` 不属于第 2 页或不允许 `set_chart_data`"},
      {"engine code", Json::array({title}), R"({"ok":false,"error":{"code":"deck_patch_invalid","message":"坏补丁"}})",
       {"set_object_text@s2:title"}, "deck_patch_invalid: 坏补丁"},
      {"run's own guard", Json::array({title}), R"({"ok":false,"error":"ppt_resume_restart_forbidden","message":"x"})", {}, ""},
      {"not a refusal", Json::array({title}), R"({"status":"running"})", {}, ""},
  };
  for (const auto& c : cases) {
    auto s = d.made_and_read(true);
    const Json args{{"action", "ppt_edit"}, {"params", {{"target", d.deck.string()}, {"ops", c.ops}}}};
    s.observe_tool_exchange("office_job", args, AgentMessage::tool_result("e1", "office_job", c.result));
    std::vector<std::string> got;
    for (const Json& entry : s.refused_edits)
      got.push_back(entry["op"].get<std::string>() + "@" + (entry["object_id"].is_string() ? entry["object_id"].get<std::string>() : ""));
    EXPECT_EQ(got, c.refused) << c.name;
    EXPECT_EQ(s.unstored_refusals.size(), c.refused.size()) << c.name;
    if (c.refused.empty()) {
      EXPECT_FALSE(s.refused_edits_report()) << c.name;
      EXPECT_FALSE(s.repeated_refusal(args)) << c.name;
      continue;
    }
    EXPECT_EQ(s.refused_edits[0]["reason"], c.reason) << c.name;
    EXPECT_EQ(s.unstored_refusals[0]["deck_sha256"], d.sha) << c.name;
    EXPECT_EQ(s.unstored_refusals[0]["tool_call_id"], "e1") << c.name;
    EXPECT_NE(s.refused_edits_report()->find(c.reason), std::string::npos) << c.name;
    // The same call again on the same deck version is turned away with the earlier refusal; the guard
    // does so before the call runs.
    auto again = s.check_tool_call("office_job", args);
    ASSERT_TRUE(again) << c.name;
    EXPECT_NE(again->find(c.reason), std::string::npos) << *again;
    EXPECT_NE(again->find("不要再重复同一操作"), std::string::npos) << *again;
    EXPECT_EQ(again, s.repeated_refusal(args));
    // Its result, the guard's, changes nothing.
    s.observe_tool_exchange("office_job", args,
                            AgentMessage::tool_result("e2", "office_job", oxv::json::compact(Json{{"ok", false}, {"error", "ppt_resume_restart_forbidden"}, {"message", *again}})));
    EXPECT_EQ(s.refused_edits[0]["reason"], c.reason) << c.name;
    // Another op is not a repeat.
    Json changed = args;
    changed["params"]["ops"][0]["extra"] = 1;
    EXPECT_FALSE(s.repeated_refusal(changed)) << c.name;
  }

  // A whole-deck op is settled by the same op applied later; an object's op by the same op on that object.
  auto s = d.made_and_read(true);
  const auto edit = [&](Json ops, const std::string& result) {
    s.observe_tool_exchange("office_job", {{"action", "ppt_edit"}, {"params", {{"target", d.deck.string()}, {"ops", ops}}}},
                            AgentMessage::tool_result("e", "office_job", result));
  };
  edit(Json::array({repair}), "错误：当前演示画布不允许 `repair_marked_pages`");
  edit(Json::array({chart}), "错误：canvas_object_mismatch: 对象 `s2:chart` 不属于第 2 页或不允许 `set_chart_data`");
  ASSERT_EQ(s.refused_edits.size(), 2u);
  Json moved = chart;
  moved.erase("index");
  edit(Json::array({moved}), R"({"ok":true})");
  ASSERT_EQ(s.refused_edits.size(), 1u);
  EXPECT_EQ(s.refused_edits[0]["op"], "repair_marked_pages");
  edit(Json::array({repair}), R"({"ok":true})");
  EXPECT_TRUE(s.refused_edits.empty());
  // The deck changed: the op is no longer a repeat on the same version.
  auto r = d.made_and_read(true);
  const Json args{{"action", "ppt_edit"}, {"params", {{"target", d.deck.string()}, {"ops", Json::array({repair})}}}};
  r.observe_tool_exchange("office_job", args, AgentMessage::tool_result("e", "office_job", "错误：当前演示画布不允许 `repair_marked_pages`"));
  ASSERT_TRUE(r.repeated_refusal(args));
  oxv::testing::write_file(d.deck, oxv::testing::read_file(d.deck) + " ");
  EXPECT_FALSE(r.repeated_refusal(args));
}

// The session's records in a later process: its stored messages, the deck's run-state file that no seal
// of this process vouches for, and the stored refusals. A continuation binds the deck and stays held; a
// run that does not continue it is held only once it touches or claims the deck; a review that fails
// within the run holds it even without a deck.
TEST(PptState, RecordSurvivesARestart) {
  PsDeck d;
  auto session = office_store::office_session_create_for_agent(d.workspace.string(), std::string("deck"), "agent", true,
                                                                false, "");
  ASSERT_TRUE(session) << session.error();
  d.session = session->id;
  // Written by the program before the restart: the ledger's seal of that process no longer verifies,
  // which is the same as no entry.
  const fs::path run_state = agent::deck_sidecar(d.deck, "run_state.json");
  oxv::testing::write_file(run_state, oxv::json::compact(Json{{"schema", "oxvantis.ppt_run_state.v1"}, {"qa_accepted", false},
                                                               {"qa_status", "failed"}, {"next_step", "ppt_edit"},
                                                               {"artifacts", {{"pptx_sha256", d.sha}}}}));
  const Json refused_op{{"op", "repair_marked_pages"}};
  std::vector<office_store::StoredMessageInput> stored(6);
  stored[0].msg = ps_call("c1", "office_job", {{"action", "ppt_create"}, {"params", {{"qa_policy", "required"}}}});
  stored[1].msg = AgentMessage::tool_result("c1", "office_job", d.created());
  stored[2].msg = ps_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", d.deck.string()}}}});
  stored[3].msg = AgentMessage::tool_result("i1", "office_job", d.inspected());
  stored[4].msg = ps_call("e1", "office_job", {{"action", "ppt_edit"}, {"params", {{"target", "deck.pptx"}, {"ops", {refused_op}}}}});
  stored[5].msg = AgentMessage::tool_result("e1", "office_job", "错误：当前演示画布不允许 `repair_marked_pages`");
  ASSERT_TRUE(office_store::office_messages_append_batch(session->id, stored));
  // What the earlier process stored for the refused call (its reason as that process judged it).
  EXPECT_TRUE(office_store::stored_refused_edits(session->id).empty()) << "a store without the file loads as before";
  ASSERT_TRUE(office_store::record_refused_edits(
      session->id, {Json{{"tool_call_id", "e1"}, {"target", d.deck.string()}, {"deck_sha256", d.sha}, {"op", refused_op},
                         {"refusal", {{"op", "repair_marked_pages"}, {"page", nullptr}, {"object_id", nullptr}, {"reason", "stored reason"}}}}}));

  // A continuation: the deck, its read-back and the refusal come back; the untrusted run state keeps it open.
  auto resumed = agent::bind_ppt_continuation(false, "继续", {}, session->id, d.workspace);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->deck_path, d.deck);
  EXPECT_TRUE(resumed->structure_verified && resumed->qa_required && resumed->run_state_open);
  EXPECT_EQ(resumed->run_state_trust(), office_store::SidecarTrust::unrecorded);
  EXPECT_EQ(resumed->delivery_failure(), "本次 PPT 的文件已生成，但同一文件版本尚未通过完整验收。请读取 run_state 的 next_step 继续检查或修复，不能标记任务完成。");
  EXPECT_NE(resumed->gate_prompt()->find("重新调用 inspect_deck"), std::string::npos) << *resumed->gate_prompt();
  // The refusal is the earlier run's to report; it still turns the same op on the same version away, with
  // the reason stored, and the repeat turned away is this run's refused edit.
  EXPECT_TRUE(resumed->refused_edits.empty());
  EXPECT_TRUE(resumed->unstored_refusals.empty());
  const Json repeat_args{{"action", "ppt_edit"}, {"params", {{"target", d.deck.string()}, {"ops", {refused_op}}}}};
  const auto repeat = resumed->repeated_refusal(repeat_args);
  ASSERT_TRUE(repeat);
  EXPECT_NE(repeat->find("stored reason"), std::string::npos) << *repeat;
  {
    auto again = *resumed;
    again.observe_tool_exchange("office_job", repeat_args,
                                AgentMessage::tool_result("e9", "office_job", oxv::json::compact(Json{{"ok", false}, {"error", "ppt_resume_restart_forbidden"}, {"message", *repeat}})));
    ASSERT_EQ(again.refused_edits.size(), 1u);
    EXPECT_EQ(again.refused_edits[0]["reason"], "stored reason");
  }

  // A run that does not continue the deck.
  const Json read_run_state{{"path", "./" + run_state.filename().string()}};
  const Json failing_review = Json{{"status", "inspected"}, {"pptx_sha256", d.sha}, {"summary", {{"inspection_complete", true}, {"failed", 1}}}};
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, Json>> call;  // a tool call of the run, its result "{}"
    std::string reply;
    bool held;
  } cases[] = {
      {"neither touched nor claimed", std::nullopt, "这是你要的诗", false},
      {"a call on another file", std::pair<std::string, Json>{"read", Json{{"path", "notes-deck.pptx.txt"}}}, "好的", false},
      {"run state read", std::pair<std::string, Json>{"read", read_run_state}, "好的", true},
      {"deck named in a command", std::pair<std::string, Json>{"bash", Json{{"command", "ls -l deck.pptx"}}}, "好的", true},
      {"claimed", std::nullopt, "上次的 PPT 已经通过验收", true},
      {"denied", std::nullopt, "上次的 PPT 尚未通过验收", false},
  };
  for (const auto& c : cases) {
    auto s = agent::bind_ppt_continuation(false, "写一首关于春天的诗", {}, session->id, d.workspace);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->carried) << c.name;
    EXPECT_FALSE(s->deck_path) << c.name;
    EXPECT_FALSE(s->check_tool_call("office_job", {{"action", "ppt_create"}, {"params", Json::object()}})) << c.name;
    if (c.call) s->observe_tool_exchange(c.call->first, c.call->second, AgentMessage::tool_result("t1", c.call->first, "{}"));
    s->observe_final_reply(c.reply);
    EXPECT_EQ(s->delivery_failure().has_value(), c.held) << c.name;
    EXPECT_FALSE(s->refused_edits_report()) << c.name << ": the earlier run's refusal is not this run's";
    EXPECT_EQ(s->deck_path == d.deck, c.held) << c.name;
  }

  // A review that fails within the run holds it whatever the record follows, when the deck needs the
  // full acceptance gate by the program's record of the call that made it; the same file passing a later
  // review releases it. A best-effort deck's failing review holds nothing, as within the session that
  // made it. The resolved sidecar beside the deck, which a command can rewrite, decides nothing; a deck
  // changed since it was made is held to the default policy, one the program never made holds nothing.
  const Json review{{"path", "deck.pptx"}};
  struct Review {
    std::string name;
    std::optional<std::string> made_under;  // the policy of the making call; none: no record
    std::string sidecar_says;
    bool changed_since;
    bool held;
  } reviews[] = {
      {"made best-effort", "best_effort", "best_effort", false, false},
      {"made required, sidecar rewritten", "required", "best_effort", false, true},
      {"never made here, sidecar says required", std::nullopt, "required", false, false},
      {"made best-effort, changed since", "best_effort", "best_effort", true, true},
  };
  const std::string made_bytes = oxv::testing::read_file(d.deck);
  for (const auto& c : reviews) {
    oxv::testing::write_file(d.deck, made_bytes);
    std::error_code ec;
    fs::remove(office_store::deck_origin_path(d.deck), ec);
    if (c.made_under) {
      ASSERT_TRUE(office_store::record_deck_origin({d.deck, d.sha, *c.made_under, "", std::string("ses_made")}));
    }
    d.resolved({{"qa_policy", c.sidecar_says}});
    if (c.changed_since) oxv::testing::write_file(d.deck, made_bytes + " ");
    PptContinuationState one;
    one.workspace = d.workspace;
    one.observe_tool_exchange("inspect_deck", review, AgentMessage::tool_result("r0", "inspect_deck", failing_review.dump()));
    EXPECT_EQ(one.delivery_failure().has_value(), c.held) << c.name;
  }
  oxv::testing::write_file(d.deck, made_bytes);
  ASSERT_TRUE(office_store::record_deck_origin({d.deck, d.sha, "required", "", std::string("ses_made")}));
  PptContinuationState fresh;
  fresh.workspace = d.workspace;
  fresh.observe_tool_exchange("inspect_deck", review, AgentMessage::tool_result("r1", "inspect_deck", failing_review.dump()));
  ASSERT_TRUE(fresh.delivery_failure());
  EXPECT_NE(fresh.delivery_failure()->find("inspect_deck 审校未通过"), std::string::npos);
  EXPECT_TRUE(fresh.gate_prompt()->starts_with("# PPT 验收门禁\n"));
  Json passing = failing_review;
  passing["summary"]["failed"] = 0;
  fresh.observe_tool_exchange("inspect_deck", review, AgentMessage::tool_result("r2", "inspect_deck", passing.dump()));
  EXPECT_FALSE(fresh.delivery_failure());
}

TEST(PptState, ContinuationBinding) {
  PsDeck d;
  PsRegistered registered;
  // The session's own stored messages are the history of a continuation.
  auto session = office_store::office_session_create_for_agent(d.workspace.string(), std::string("deck"), "agent", true,
                                                                false, "");
  ASSERT_TRUE(session) << session.error();
  d.session = session->id;
  d.run_state({{"next_step", "inspect_deck"}});
  std::vector<office_store::StoredMessageInput> stored(2);
  stored[0].msg = ps_call("c1", "office_job", {{"action", "ppt_create"}});
  stored[1].msg = AgentMessage::tool_result("c1", "office_job", d.created());
  ASSERT_TRUE(office_store::office_messages_append_batch(session->id, stored));
  auto bound = agent::bind_ppt_continuation(false, "继续", {}, session->id, d.workspace);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(bound->deck_path, d.deck);
  EXPECT_TRUE(bound->run_state_open);
  // The same deck seen from another workspace lies outside it.
  const fs::path elsewhere = d.home.root() / "elsewhere";
  fs::create_directories(elsewhere);
  EXPECT_EQ(agent::bind_ppt_continuation(false, "继续", {}, session->id, elsewhere).error(),
            "ppt_continuation_target_outside_workspace");
  // A native deck changed by another application no longer matches its artifact state.
  registered.services->artifact = Json{{"output_path", d.deck.string()}, {"artifact_revision", d.sha},
                                       {"canvas_mode", "editable_ooxml"}, {"resolved_params", {{"native", true}, {"native_pptx_binding", {{"id", 1}}}}}};
  registered.services->existing = Json{{"pptx_sha256", std::string(64, 'b')}, {"native_pptx_binding", {{"id", 1}}}};
  EXPECT_EQ(agent::bind_ppt_continuation(false, "继续", {}, session->id, d.workspace).error(),
            "native_pptx_continuation_binding_conflict");
  registered.services->artifact->operator[]("canvas_mode") = "read_only_external";
  EXPECT_EQ(agent::bind_ppt_continuation(false, "继续", {}, session->id, d.workspace).error(),
            "native_pptx_continuation_target_unavailable");
  // A run without the session's deck services finds no native deck.
  agent::register_deck_services(nullptr);
  EXPECT_TRUE(agent::bind_ppt_continuation(false, "继续", {}, session->id, d.workspace));
}

}  // namespace

namespace {

// A deck that LibreOffice wrote from the engine's deck: its package opens for the page count of the
// external-conditions notice and the residue scan of the breakpoint.
TEST(LibreOffice, DeckWrittenByLibreOffice) {
  PsDeck engine;
  pptx_test::LibreOfficeRunner office(engine.home);
  if (!office.available()) return;
  const fs::path out = engine.workspace / "lo";
  fs::create_directories(out);
  const fs::path written = office.convert(engine.deck, "pptx", out);
  ASSERT_TRUE(fs::exists(written)) << written;
  const std::string sha = *agent::file_sha256_hex(written);
  ASSERT_NE(sha, engine.sha);

  Json completed = Json::array();
  for (std::string_view step : agent::kPptPipelineSteps) {
    if (step != "font_audit" && step != "host_repair_dialog") completed.push_back(step);
  }
  engine.program_wrote(
      agent::deck_sidecar(written, "run_state.json"),
      oxv::json::compact(Json{{"schema", "oxvantis.ppt_run_state.v1"}, {"qa_accepted", false}, {"artifacts", {{"pptx_sha256", sha}}},
                              {"next_step", "font_audit"}, {"open_steps", Json::array({{{"id", "font_audit"}}})},
                              {"completed_steps", completed},
                              {"pages", Json::array({{{"page", 1}, {"qa_status", "passed"}}, {{"page", 2}, {"qa_status", "passed"}}})}}));
  PptContinuationState s;
  s.session_id = engine.session;
  s.observe_tool_exchange("office_job", {{"action", "ppt_open_existing"}},
                          AgentMessage::tool_result("o", "office_job", oxv::json::compact(Json{{"ok", true}, {"output_path", written.string()}})));
  s.observe_tool_exchange("office_job", {{"action", "inspect_ppt"}, {"params", {{"target", written.string()}}}},
                          AgentMessage::tool_result("i", "office_job", R"({"ok":true})"));
  ASSERT_EQ(s.deck_path, written);
  EXPECT_TRUE(s.qa_required && s.run_state_open && s.structure_verified);
  PsRegistered registered;
  registered.services->text_fix = std::vector<std::size_t>{};
  const auto notice = s.external_conditions_notice();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("当前只剩外部条件：模板字体可用性检查。"), std::string::npos);
  const auto breakpoint = s.breakpoint_prompt();
  ASSERT_TRUE(breakpoint);
  EXPECT_NE(breakpoint->find("\"current_text_residue\":[]"), std::string::npos);
  EXPECT_NE(breakpoint->find("当前只剩字体或宿主条件。"), std::string::npos);
}

}  // namespace
