// "office_job" "ppt_edit" through `oxvantis --headless` in a temporary home, on decks "ppt_create" made
// without a QA policy: five deck-editor ops planned on the deck's revision (saved bytes checked against
// sha256sum, the sidecar rebound, the typography property, LibreOffice rendering the new page count and
// pdftotext finding the new title and not the old one); a run state rebound by an accepted op and the
// resume check's refusal; a stale revision, a partial run, a run that changes nothing, a Page IR title
// patch and the same patch rejected with a failing op; pages the run state marks redrawn from their Page IR
// by "rebuild_marked_pages" and cleared of placeholder wording by "repair_marked_pages".
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/crypto.h"
#include "office_engine/custom_properties.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/document.h"
#include "support/headless.h"
#include "support/render_tools.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;

std::string pee_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path pee_sidecar(const fs::path& deck, const char* ext) {
  fs::path out = deck;
  out.replace_extension(ext);
  return out;
}

Json pee_text(const std::string& id, const std::string& text, double y, const std::string& role) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"},
          {"bounds", {{"x", 60}, {"y", y}, {"w", 840}, {"h", 70}}}, {"text", text},
          {"style", {{"role", role}, {"font_size", role == "title" ? 32 : 18}, {"color", "#1F2937"}}}};
}

// Three pages; Page IR when asked (its objects take "patch_page_ir"), else drawn from the outline (title
// and body objects take "set_object_text").
Json pee_request(const fs::path& deck, bool page_ir) {
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"cover", "年度经营回顾"}, {"content", "三个关键结论"}, {"closing", "下一步行动"}};
  Json outline = Json::array(), ir = Json::array();
  for (const auto& [type, title] : pages) {
    outline.push_back({{"page_type", type}, {"title", title}, {"bullets", {"收入增长", "成本下降"}}});
    ir.push_back({{"elements", {pee_text("title", title, 40, "title"), pee_text("body", "收入增长，成本下降", 160, "body")}}});
  }
  Json request = {{"save_path", deck.string()}, {"outline", outline}};
  if (page_ir) request["page_ir"] = {{"schema", "oxvantis.page_ir.v1"}, {"pages", ir}};
  return request;
}

std::string pee_object(const Json& sidecar, std::size_t index, const std::string& key, const std::string& value) {
  for (const Json& object : sidecar["slide_object_manifest"]["slides"][index]["objects"])
    if (object.contains(key) && object[key] == value) return object["object_id"];
  return "";
}

Json pee_edit(HeadlessApp& app, const fs::path& deck, Json params) {
  params["target"] = deck.string();
  return app.request("office_job", {{"action", "ppt_edit"}, {"params", std::move(params)}}).line;
}

// Page `index` drawn with `text` in place of its body text (changed outside the engine) and marked by the
// QA for repair, every other page passed; the run state and the sidecar bound to the changed file, whose
// digest is returned (empty after a failure).
std::string pee_mark_page(const fs::path& deck, std::size_t index, const std::string& text) {
  auto doc = pptx_gen::PptxDocument::open(deck).value();
  std::string xml(*doc.slide_xml(index));
  const std::string body = "收入增长，成本下降";
  if (xml.find(body) == std::string::npos) {
    ADD_FAILURE() << "no body text on page " << index + 1;
    return {};
  }
  xml.replace(xml.find(body), body.size(), text);
  if (!doc.replace_slide_xml(index, xml) || !doc.save(deck)) return {};
  const std::string sha = oxv::crypto::sha256_hex(pee_read(deck));
  Json state = oxv::json::parse(pee_read(pee_sidecar(deck, "run_state.json"))).value();
  state["post_edit_inspection_required"] = false;
  state["next_step"] = "ppt_edit";
  state["artifact_revision"] = sha;
  state["artifacts"]["pptx_sha256"] = sha;
  for (std::size_t i = 0; i < doc.slides.size(); ++i) {
    state["pages"][i]["page_xml_sha256"] = oxv::crypto::sha256_hex(*doc.slide_xml(i));
    state["pages"][i]["qa_status"] = i == index ? "needs_fix" : "passed";
  }
  std::ofstream(pee_sidecar(deck, "run_state.json"), std::ios::trunc) << oxv::json::pretty(state);
  Json resolved = oxv::json::parse(pee_read(pee_sidecar(deck, "resolved.json"))).value();
  resolved["pptx_sha256"] = sha;
  std::ofstream(pee_sidecar(deck, "resolved.json"), std::ios::trunc) << oxv::json::pretty(resolved);
  return sha;
}

TEST(LibreOffice, OfficeJobEditsADeckItMade) {
  HeadlessApp app;
  const auto soffice = pptx_test::program("soffice", "libreoffice-impress-nogui");
  const auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  const auto sha256sum = pptx_test::program("sha256sum", "coreutils");
  ASSERT_TRUE(soffice && pdftotext && sha256sum);
  app.set_timeout(std::chrono::seconds(300));
  const fs::path workspace = app.home().root() / "workspace";
  fs::create_directories(workspace);
  const fs::path deck = workspace / "review.pptx";
  const Json made = app.ok("office_job", {{"action", "ppt_create"}, {"params", pee_request(deck, false)}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  auto sum = [&] { return pptx_test::run({*sha256sum, deck.string()}).out.substr(0, 64); };
  const std::string before = sum();
  const Json sidecar = oxv::json::parse(pee_read(pee_sidecar(deck, "resolved.json"))).value();
  const std::string title_id = pee_object(sidecar, 2, "role", "title");
  ASSERT_FALSE(title_id.empty());

  const Json ops = Json::array({{{"op", "set_object_text"}, {"index", 2}, {"object_id", title_id}, {"text", "明年重点投入"}},
                                {{"op", "set_notes"}, {"index", 0}, {"text", "开场讲稿"}},
                                {{"op", "add_slide"}, {"at", 3}, {"title", "附录数据"}, {"bullets", {"华东", "华南"}}},
                                {{"op", "move_slide"}, {"from_index", 3}, {"to_index", 0}},
                                {{"op", "delete_slide"}, {"index", 2}}});
  const Json r = pee_edit(app, deck, {{"expected_sha256", before}, {"ops", ops}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const Json& edited = r["ok"];
  EXPECT_EQ(edited["status"], "done") << edited.dump();
  EXPECT_EQ(edited["applied_ops"], 5);
  EXPECT_EQ(edited["slide_count"], 3);
  const std::string after = sum();
  EXPECT_EQ(edited["output_sha256"], after);
  EXPECT_NE(after, before);
  const Json rebound = oxv::json::parse(pee_read(pee_sidecar(deck, "resolved.json"))).value();
  EXPECT_EQ(rebound["pptx_sha256"], after);
  EXPECT_EQ(rebound["outline"][0]["title"], "附录数据");
  auto doc = pptx_gen::PptxDocument::open(deck);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_TRUE(office_engine::read_custom_property(*doc, "OXVANTIS_TYPOGRAPHY"));
  EXPECT_EQ(office_engine::read_embedded_semantic_identity(*doc), rebound["semantic_identity"]);

  pptx_test::LibreOfficeRunner office(app.home());
  const fs::path pdf = office.convert(deck, "pdf", app.home().root() / "pdf");
  ASSERT_TRUE(fs::exists(pdf));
  const std::string info = pptx_test::run({*pdftotext, pdf.string(), "-"}).out;
  const std::string text = std::regex_replace(info, std::regex("\\s+"), " ");
  EXPECT_EQ(std::count(info.begin(), info.end(), '\f'), 3) << text;
  for (const char* present : {"明年重点投入", "附录数据", "年度经营回顾"}) EXPECT_NE(text.find(present), std::string::npos) << present << text;
  for (const char* gone : {"下一步行动", "三个关键结论"}) EXPECT_EQ(text.find(gone), std::string::npos) << gone << text;

  // A stale revision: refused, the file unchanged.
  const Json stale = pee_edit(app, deck, {{"expected_sha256", before}, {"ops", {{{"op", "set_notes"}, {"index", 0}, {"text", "x"}}}}});
  EXPECT_EQ(stale["err"], "artifact_revision_conflict");
  EXPECT_EQ(sum(), after);
}

TEST(OfficeJobEdit, OutcomesRunStateAndPageIrPatch) {
  HeadlessApp app;
  const fs::path workspace = app.home().root() / "workspace";
  fs::create_directories(workspace);
  const fs::path deck = workspace / "ir.pptx";
  const Json made = app.ok("office_job", {{"action", "ppt_create"}, {"params", pee_request(deck, true)}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  const Json bad = {{"op", "set_notes"}, {"index", 9}, {"text", "x"}};
  auto notes = [](int index) { return Json{{"op", "set_notes"}, {"index", index}, {"text", "讲稿"}}; };

  // One failing op of three: the others are saved.
  const Json partial = pee_edit(app, deck, {{"ops", {notes(0), bad, notes(1)}}})["ok"];
  EXPECT_EQ(partial["status"], "partial") << partial.dump();
  EXPECT_EQ(partial["applied_ops"], 2);
  EXPECT_EQ(partial["output_sha256"], oxv::crypto::sha256_hex(pee_read(deck)));
  // All failing: nothing is saved.
  const std::string bytes = pee_read(deck);
  const Json none = pee_edit(app, deck, {{"ops", {bad, Json(1)}}})["ok"];
  EXPECT_EQ(none["error"]["code"], "ppt_edit_no_changes") << none.dump();
  EXPECT_EQ(pee_read(deck), bytes);

  // A Page IR title patch, first with a failing op (rejected, nothing saved), then alone.
  const Json sidecar = oxv::json::parse(pee_read(pee_sidecar(deck, "resolved.json"))).value();
  const std::string title_id = pee_object(sidecar, 1, "element_id", "title");
  ASSERT_FALSE(title_id.empty());
  const Json patch = {{"op", "patch_page_ir"}, {"index", 1}, {"object_id", title_id}, {"patch", {{"text", "改写后的结论"}}}};
  const std::string sha = oxv::crypto::sha256_hex(bytes);
  const Json rejected = pee_edit(app, deck, {{"expected_sha256", sha}, {"ops", {patch, bad}}})["ok"];
  EXPECT_EQ(rejected["error"]["code"], "content_revision_rejected") << rejected.dump();
  EXPECT_EQ(pee_read(deck), bytes);
  const Json patched = pee_edit(app, deck, {{"expected_sha256", sha}, {"ops", {patch}}})["ok"];
  EXPECT_EQ(patched["status"], "done") << patched.dump();
  EXPECT_EQ(patched["resolved_params"]["outline"][1]["title"], "改写后的结论");
  EXPECT_EQ(patched["applied_details"][0]["op"], "rebuild_slide");
  auto doc = pptx_gen::PptxDocument::open(deck).value();
  EXPECT_NE(std::string(*doc.slide_xml(1)).find("改写后的结论"), std::string::npos);

  // A run state the QA has not accepted: notes are accepted and the state is rebound to the new digest;
  // a structural op is refused with the resume check's text.
  Json pages = Json::array();
  for (std::size_t i = 0; i < doc.slides.size(); ++i)
    pages.push_back({{"page", i + 1}, {"edit_index", i}, {"page_xml_sha256", oxv::crypto::sha256_hex(*doc.slide_xml(i))},
                     {"qa_status", "not_run"}, {"text_residual_slots", Json::array()}, {"contract_issues", Json::array()}});
  const std::string current = oxv::crypto::sha256_hex(pee_read(deck));
  const Json state = {{"schema", "oxvantis.ppt_run_state.v1"}, {"phase", "qa"}, {"qa_status", "not_run"},
                      {"qa_accepted", false}, {"next_step", "inspect_deck"}, {"completed_steps", Json::array()},
                      {"open_steps", Json::array()}, {"pages", pages}, {"artifact_revision", current},
                      {"canvas_emu", {12192000, 6858000}},
                      {"artifacts", {{"pptx", deck.string()}, {"pptx_sha256", current}, {"resolved", pee_sidecar(deck, "resolved.json").string()}}}};
  std::ofstream(pee_sidecar(deck, "run_state.json")) << oxv::json::pretty(state);
  const Json refused = pee_edit(app, deck, {{"ops", {{{"op", "delete_slide"}, {"index", 0}}}}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_TRUE(refused["err"].get<std::string>().starts_with("page_repair_")) << refused.dump();
  const Json accepted = pee_edit(app, deck, {{"ops", {notes(2)}}})["ok"];
  EXPECT_EQ(accepted["status"], "done") << accepted.dump();
  const Json next = oxv::json::parse(pee_read(pee_sidecar(deck, "run_state.json"))).value();
  EXPECT_EQ(next["artifact_revision"], accepted["output_sha256"]);
  EXPECT_EQ(next["artifacts"]["pptx_sha256"], accepted["output_sha256"]);

  // Page 2 drawn wrong (its body text changed outside the engine) and marked by the QA for a redraw:
  // "rebuild_marked_pages" draws it again from its Page IR, every other page byte for byte as it was; the
  // run state and the sidecar follow the new file.
  const std::string marked_sha = pee_mark_page(deck, 1, "画错的正文");
  ASSERT_FALSE(marked_sha.empty());
  doc = pptx_gen::PptxDocument::open(deck).value();
  const Json resolved = oxv::json::parse(pee_read(pee_sidecar(deck, "resolved.json"))).value();
  const Json rebuilt = pee_edit(app, deck, {{"expected_sha256", marked_sha}, {"resolved_params", resolved},
                                            {"ops", {{{"op", "rebuild_marked_pages"}}}}});
  ASSERT_TRUE(rebuilt.contains("ok")) << rebuilt.dump();
  const Json& rebuild = rebuilt["ok"];
  EXPECT_EQ(rebuild["status"], "done") << rebuild.dump();
  EXPECT_EQ(rebuild["applied"], Json::array({"rebuild_marked_pages"}));
  EXPECT_EQ(rebuild["applied_details"][0]["indexes"], Json::array({1}));
  EXPECT_EQ(rebuild["applied_details"][0]["rebuilt"], Json::parse(R"([{"page":2,"index":1}])"));
  const std::string rebuilt_sha = oxv::crypto::sha256_hex(pee_read(deck));
  EXPECT_EQ(rebuild["output_sha256"], rebuilt_sha);
  auto redrawn = pptx_gen::PptxDocument::open(deck).value();
  const std::string page_two(*redrawn.slide_xml(1));
  EXPECT_NE(page_two.find("收入增长，成本下降"), std::string::npos);
  EXPECT_EQ(page_two.find("画错的正文"), std::string::npos);
  for (std::size_t i : {0u, 2u}) EXPECT_TRUE(*redrawn.slide_xml(i) == *doc.slide_xml(i)) << "page " << i + 1;
  const Json after_rebuild = oxv::json::parse(pee_read(pee_sidecar(deck, "run_state.json"))).value();
  EXPECT_EQ(after_rebuild["artifacts"]["pptx_sha256"], rebuilt_sha);
  EXPECT_EQ(after_rebuild["pages"][1]["page_xml_sha256"], oxv::crypto::sha256_hex(page_two)) << after_rebuild.dump();
  EXPECT_EQ(oxv::json::parse(pee_read(pee_sidecar(deck, "resolved.json"))).value()["pptx_sha256"], rebuilt_sha);

  // Page 3 left with placeholder wording and marked: "repair_marked_pages" puts the page's clean title in
  // the placeholder run, the rest of the page and the other pages as they were.
  const std::string placeholder_sha = pee_mark_page(deck, 2, "待补充");
  ASSERT_FALSE(placeholder_sha.empty());
  doc = pptx_gen::PptxDocument::open(deck).value();
  const Json current_params = oxv::json::parse(pee_read(pee_sidecar(deck, "resolved.json"))).value();
  const Json repaired = pee_edit(app, deck, {{"expected_sha256", placeholder_sha}, {"resolved_params", current_params},
                                             {"ops", {{{"op", "repair_marked_pages"}}}}});
  ASSERT_TRUE(repaired.contains("ok")) << repaired.dump();
  EXPECT_EQ(repaired["ok"]["status"], "done") << repaired.dump();
  EXPECT_EQ(repaired["ok"]["applied_details"][0]["indexes"], Json::array({2})) << repaired.dump();
  auto filled = pptx_gen::PptxDocument::open(deck).value();
  std::string expected_three(*doc.slide_xml(2));
  expected_three.replace(expected_three.find("待补充"), std::string("待补充").size(), "下一步行动");
  EXPECT_EQ(std::string(*filled.slide_xml(2)), expected_three);
  for (std::size_t i : {0u, 1u}) EXPECT_TRUE(*filled.slide_xml(i) == *doc.slide_xml(i)) << "page " << i + 1;
  EXPECT_EQ(repaired["ok"]["output_sha256"], oxv::crypto::sha256_hex(pee_read(deck)));
}

}  // namespace

namespace {

namespace pee_script = oxv::testing::gateway_script;
constexpr const char* kPeeToken = "tok-ppt-edit-E2E-7";

// Needs LibreOffice and pdftoppm (the created deck is rendered for its "required" quality gate). The run's model stops
// after reading the deck back; the delivery rules decide how the run ends.
TEST(LibreOffice, AgentRunEditsTheDeckItCreated) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome home;
  const fs::path workspace = home.root() / "ws";
  fs::create_directories(workspace);
  const fs::path deck = workspace / "deck.pptx";
  Json create = pee_request(deck, true);
  create["save_path"] = "deck.pptx";
  create["qa_policy"] = "required";
  const Json replies = Json::array({
      pee_script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", create}}),
      pee_script::tool_call("e1", "office_job", {{"action", "ppt_edit"},
                                                 {"params", {{"target", "deck.pptx"},
                                                             {"ops", {{{"op", "set_notes"}, {"index", 0}, {"text", "补充讲稿"}}}}}}}),
      pee_script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", deck.string()}}}}),
      pee_script::text_stream({"讲稿已补充并已读回"}),
      pee_script::text_stream({"已按要求停止"}),
      pee_script::text_stream({"已按要求停止"}),
      pee_script::text_stream({"已按要求停止"}),
  });
  oxv::testing::ScriptedDeckRun deck_run(home, replies, kPeeToken, {}, std::chrono::seconds(240));
  HeadlessApp& app = deck_run.app();
  const std::string session = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()},
                                                               {"allowWrite", true}, {"allowBash", false}})
                                  .value("id", "");
  ASSERT_FALSE(session.empty());
  const std::string run_id = app.ok("agent_run", {{"prompt", "做一份 3 页演示，然后给第一页补充讲稿"}, {"sessionId", session}})
                                 .value("run_id", "");
  const Json done = app.done_approving(run_id, [&](const Json& card) {
    app.ok("agent_ppt_checkpoint_resolve",
           {{"requestId", card["request_id"]}, {"runId", run_id}, {"sessionId", session}, {"decision", "continue"}});
  });

  std::vector<Json> results;
  for (const auto& m : app.ok("office_messages", {{"sessionId", session}}))
    if (m["msg"].value("role", "") == "tool") {
      auto parsed = oxv::json::parse(m["msg"].value("content", ""));
      results.push_back(parsed ? *parsed : Json(m["msg"].value("content", "")));
    }
  ASSERT_GE(results.size(), 2u) << done;
  const Json& created = results[0];
  const Json& edited = results[1];
  ASSERT_EQ(edited["ok"], true) << edited;
  const std::string sha = oxv::crypto::sha256_hex(pee_read(fs::canonical(deck)));
  EXPECT_EQ(edited["artifact_hash_status"], "verified");
  EXPECT_EQ(edited["input_sha256"], created["output_sha256"]);
  EXPECT_EQ(edited["output_sha256"], sha);
  EXPECT_EQ(edited["resolved_params"]["outline"][0]["notes"], "补充讲稿");

  // The ready notification of the edit carries the new revision.
  Json ready;
  for (int k = 0; k < 2; ++k) ready = app.wait_event_payload("agent://ppt_ready");
  EXPECT_EQ(ready["tool_call_id"], "e1");
  EXPECT_EQ(ready["output_sha256"], sha);

  // The run read the deck back; the reply claims acceptance only when the run state has it.
  ASSERT_GE(results.size(), 3u) << done;
  EXPECT_EQ(results[2]["input_sha256"], sha);
  const Json state = oxv::json::parse(pee_read(pee_sidecar(fs::canonical(deck), "run_state.json"))).value();
  EXPECT_EQ(state["artifact_revision"], sha);
  const std::string reply = done.value("reply", "");
  if (state["qa_accepted"] == true) {
    EXPECT_EQ(reply, "讲稿已补充并已读回") << done;
  } else {
    EXPECT_EQ(done["completion_state"], "incomplete") << done;
    EXPECT_NE(reply.find("尚未通过完整验收。请读取 run_state 的 next_step"), std::string::npos) << reply;
  }
}

}  // namespace
