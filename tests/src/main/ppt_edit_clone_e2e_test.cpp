// "ppt_edit" of a deck cloned from the six-slide template LibreOffice wrote (in the office template
// library), through `oxvantis --headless`: the print-settings restore (restoration record, the "not_run"
// gate placeholder, run state and sidecar rebound, or the no-change answer), a content revision of a
// body page's prompt slot, a template source restore of the cover title, the refusals of those gates,
// a prompt contrast repair on evidence the test writes into the run state, a run state whose pages are out
// of order, and the template edited after the deck was built.
#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "common/text.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx-core/pptx_gen/template/six_slide_template.h"
#include "pptx_gen/document.h"
#include "pptx_gen/template/slot_edit.h"
#include "pptx_gen/template_contract/derive.h"
#include "support/headless.h"

namespace {

namespace fs = std::filesystem;
namespace six = six_slide_template;
using oxv::Json;
using oxv::testing::HeadlessApp;

std::string pce_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path pce_side(const fs::path& deck, const char* ext) {
  fs::path out = deck;
  out.replace_extension(ext);
  return out;
}

std::string pce_slot_key(const Json& contract, int slide, const std::string& text) {
  for (const auto& slot : contract["source_pages"][slide - 1]["text_slots"])
    if (slot["text"] == text) return slot["replacement_key"];
  ADD_FAILURE() << "no slot holds " << text << " on slide " << slide;
  return {};
}

Json pce_edit(HeadlessApp& app, const fs::path& deck, Json params) {
  params["target"] = deck.string();
  return app.request("office_job", {{"action", "ppt_edit"}, {"params", std::move(params)}}).line;
}

std::string pce_sha(const fs::path& deck) { return oxv::crypto::sha256_hex(pce_read(deck)); }

TEST(LibreOffice, EditsOfACloneDeck) {
  HeadlessApp app;
  pptx_test::LibreOfficeRunner office(app.home());
  const auto made = six::made(app.home());
  ASSERT_TRUE(office.available() && fs::exists(made.pptx)) << "LibreOffice is needed: apt-get install libreoffice-impress-nogui";
  app.set_timeout(std::chrono::seconds(300));
  const fs::path library = app.home().app_home() / "office" / "templates";
  fs::create_directories(library);
  fs::copy_file(made.pptx, library / "six.pptx");
  const fs::path tpl = fs::canonical(library / "six.pptx");
  const fs::path workspace = app.home().root() / "workspace";
  fs::create_directories(workspace);
  const fs::path deck = workspace / "clone.pptx";

  auto contract = pptx_gen::template_contract::derive(tpl.string(), {{"template", {{"path", tpl.string()}, {"mode", "clone"}}}});
  ASSERT_TRUE(contract) << contract.error();
  const std::string cover_key = pce_slot_key(*contract, 1, six::kCoverTitle);
  const std::string prompt_key = pce_slot_key(*contract, 4, six::kRoutePrompt);
  const Json outline = Json::array({{{"source_slide", 1}, {"template_text_replacements", {{cover_key, "《园区能源管理平台》开题报告"}}}},
                                    {{"source_slide", 4}, {"template_text_replacements", {{prompt_key, "采用三层协同架构"}}}},
                                    {{"source_slide", 6}}});
  Json ir_pages = Json::array();
  for (const auto& page : outline) ir_pages.push_back({{"source_slide", page["source_slide"]}, {"elements", Json::array()}});
  const Json params = {{"save_path", deck.string()}, {"qa_policy", "best_effort"},
                       {"template", {{"path", "six.pptx"}, {"mode", "clone"}}}, {"outline", outline},
                       {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", ir_pages}}}};
  const Json created = app.ok("office_job", {{"action", "ppt_create"}, {"params", params}});
  ASSERT_EQ(created["slide_count"], 3) << created.dump();
  ASSERT_TRUE(fs::exists(pce_side(deck, "run_state.json")));

  // Restore refusals first: a second op, then a template digest that is not the template's.
  const std::string template_sha = pce_sha(tpl);
  EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", pce_sha(deck)},
                                 {"ops", {{{"op", "restore_template_print_settings"}, {"expected_template_sha256", template_sha}},
                                          {{"op", "set_notes"}, {"index", 0}}}}})["err"],
            "template_media_exclusive_operation_required");
  EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", pce_sha(deck)},
                                 {"ops", {{{"op", "restore_template_print_settings"},
                                           {"expected_template_sha256", std::string(64, 'a')}}}}})["err"],
            "template_media_source_revision_conflict");

  // The print-settings restore.
  const std::string before_restore = pce_sha(deck);
  const Json restored = pce_edit(app, deck, {{"expected_sha256", before_restore},
                                             {"ops", {{{"op", "restore_template_print_settings"},
                                                       {"expected_template_sha256", oxv::text::ascii_upper(template_sha)}}}}});
  ASSERT_TRUE(restored.contains("ok")) << restored.dump();
  const Json& restore = restored["ok"];
  if (restore.value("no_changes", false)) {
    EXPECT_EQ(restore["output_sha256"], before_restore);
    EXPECT_EQ(pce_sha(deck), before_restore);
  } else {
    const std::string after = pce_sha(deck);
    EXPECT_EQ(restore["output_sha256"], after);
    EXPECT_EQ(restore["applied_details"][0]["scope"], "original_handout_dependencies_and_notes_canvas");
    EXPECT_EQ(restore["qa_gate"]["status"], "not_run");
    EXPECT_EQ(restore["commit_state"], "durable");
    const Json sidecar = oxv::json::parse(pce_read(pce_side(deck, "resolved.json"))).value();
    EXPECT_EQ(sidecar["pptx_sha256"], after);
    EXPECT_EQ(sidecar["template_print_restoration"]["source_sha256"], template_sha);
    EXPECT_EQ(sidecar["qa_gate"]["claim"], "未验收");
    const Json state = oxv::json::parse(pce_read(pce_side(deck, "run_state.json"))).value();
    EXPECT_EQ(state["artifacts"]["pptx_sha256"], after);
  }

  // A content revision of page 2's prompt slot; refused first when the pages do not match the ops.
  const Json revise = {{"op", "replace_template_text"}, {"index", 1}, {"template_text_replacements", {{prompt_key, "改为按季度推广"}}}};
  EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", pce_sha(deck)}, {"edit_mode", "content_revision"},
                                 {"revision_pages", {2, 3}}, {"ops", {revise}}})["err"],
            "content_revision_scope_mismatch");
  EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", pce_sha(deck)}, {"edit_mode", "content_revision"},
                                 {"revision_pages", {2, 2}}, {"ops", {revise}}})["err"],
            "content_revision_page_invalid");
  EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", pce_sha(deck)}, {"edit_mode", "content_revision"},
                                 {"revision_pages", {0}}, {"ops", {revise}}})["err"],
            "content_revision_page_invalid");
  Json unstable = revise;
  unstable["template_text_replacements"] = {{six::kRoutePrompt, "按原文匹配"}};
  EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", pce_sha(deck)}, {"edit_mode", "content_revision"},
                                 {"revision_pages", {2}}, {"ops", {unstable}}})["err"],
            "content_revision_current_stable_slot_required");
  Json extra = revise;
  extra["text"] = "x";
  EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", pce_sha(deck)}, {"edit_mode", "content_revision"},
                                 {"revision_pages", {2}}, {"ops", {extra}}})["err"],
            "content_revision_text_only");
  Json cover_revision = revise;
  cover_revision["index"] = 0;
  cover_revision["template_text_replacements"] = {{cover_key, "x"}};
  EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", pce_sha(deck)}, {"edit_mode", "content_revision"},
                                 {"revision_pages", {1}}, {"ops", {cover_revision}}})["err"],
            "content_revision_body_page_required");
  const std::string before_revision = pce_sha(deck);
  const Json revised = pce_edit(app, deck, {{"expected_sha256", before_revision}, {"edit_mode", "content_revision"},
                                            {"revision_pages", {2}}, {"ops", {revise}}});
  ASSERT_TRUE(revised.contains("ok")) << revised.dump();
  EXPECT_EQ(revised["ok"]["status"], "done") << revised.dump();
  EXPECT_EQ(revised["ok"]["resolved_params"]["template_edit_overrides"]["1"][prompt_key], "改为按季度推广");
  auto doc = pptx_gen::PptxDocument::open(deck).value();
  EXPECT_NE(std::string(*doc.slide_xml(1)).find("改为按季度推广"), std::string::npos);

  // A source restore of the cover title: only the template's exact text is accepted.
  Json restore_cover = {{"op", "replace_template_text"}, {"index", 0}, {"template_text_replacements", {{cover_key, "别的标题"}}}};
  EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", pce_sha(deck)}, {"ops", {restore_cover}}})["err"],
            "template_source_restore_exact_original_text_required");
  restore_cover["template_text_replacements"] = {{cover_key, six::kCoverTitle}};
  const Json cover = pce_edit(app, deck, {{"expected_sha256", pce_sha(deck)}, {"ops", {restore_cover}}});
  ASSERT_TRUE(cover.contains("ok")) << cover.dump();
  EXPECT_EQ(cover["ok"]["status"], "done") << cover.dump();
  doc = pptx_gen::PptxDocument::open(deck).value();
  const auto slots = pptx_gen::tmpl::current_document_text_slots(doc, 0).value();
  bool restored_title = false;
  for (const Json& slot : slots) restored_title |= slot["replacement_key"] == cover_key && slot["text"] == six::kCoverTitle;
  EXPECT_TRUE(restored_title);

  // A prompt contrast repair on page 2 with visual evidence written into the run state for this revision,
  // as an inspection of the current file would leave it.
  const std::string current = pce_sha(deck);
  Json state = oxv::json::parse(pce_read(pce_side(deck, "run_state.json"))).value();
  state["artifacts"]["pptx_sha256"] = current;
  state["post_edit_inspection_required"] = false;
  state["pages"][1]["qa_status"] = "needs_fix";
  state["pages"][1]["visual_issues"] = {"low_contrast"};
  state["pages"][1]["page_xml_sha256"] = oxv::crypto::sha256_hex(*doc.slide_xml(1));
  std::ofstream(pce_side(deck, "run_state.json"), std::ios::trunc) << oxv::json::pretty(state);
  const Json repair = {{"op", "repair_template_prompt_contrast"}, {"index", 1}, {"slots", {prompt_key}}};
  EXPECT_EQ(pce_edit(app, deck, {{"ops", {repair}}})["err"], "template_contrast_expected_revision_required");
  const Json repaired = pce_edit(app, deck, {{"expected_sha256", current}, {"ops", {repair}}});
  ASSERT_TRUE(repaired.contains("ok")) << repaired.dump();
  // The gates passed; the repair either recoloured the slot or was skipped with its own reason.
  if (repaired["ok"]["status"] == "done") {
    EXPECT_EQ(repaired["ok"]["resolved_params"]["template_contrast_repairs"]["1"]["scope"], "faded_prompt_fill_only");
  } else {
    EXPECT_EQ(repaired["ok"]["skipped"][0]["op"], "repair_template_prompt_contrast") << repaired.dump();
    EXPECT_EQ(pce_sha(deck), current);
  }

  // While the QA has not accepted the deck, automatic edits keep to template body pages: the cover,
  // planned for repair, is refused.
  {
    const std::string sha = pce_sha(deck);
    const std::string saved_state = pce_read(pce_side(deck, "run_state.json"));
    Json planned = oxv::json::parse(saved_state).value();
    planned["pages"][0]["qa_status"] = "needs_fix";
    planned["pages"][0]["page_xml_sha256"] = oxv::crypto::sha256_hex(*doc.slide_xml(0));
    std::ofstream(pce_side(deck, "run_state.json"), std::ios::trunc) << oxv::json::pretty(planned);
    EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", sha}, {"ops", {{{"op", "set_title"}, {"index", 0}, {"text", "新封面"}}}}})["err"],
              "template_clone_protected_page: 自动视觉修复只能修改原模板正文页，封面、目录、章节和结束页须保留原文；"
              "字体替代造成的断行应留待原生宿主核验");
    EXPECT_EQ(pce_sha(deck), sha);
    std::ofstream(pce_side(deck, "run_state.json"), std::ios::trunc) << saved_state;
  }

  // A run state whose pages are out of order is stale for a restore; nothing changes.
  {
    const std::string sha = pce_sha(deck);
    Json swapped = oxv::json::parse(pce_read(pce_side(deck, "run_state.json"))).value();
    swapped["artifacts"]["pptx_sha256"] = sha;
    std::swap(swapped["pages"][0], swapped["pages"][1]);
    std::ofstream(pce_side(deck, "run_state.json"), std::ios::trunc) << oxv::json::pretty(swapped);
    EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", sha},
                                   {"ops", {{{"op", "restore_template_print_settings"}, {"expected_template_sha256", template_sha}}}}})["err"],
              "template_media_stale_run_state");
    EXPECT_EQ(pce_sha(deck), sha);
    std::swap(swapped["pages"][0], swapped["pages"][1]);
    std::ofstream(pce_side(deck, "run_state.json"), std::ios::trunc) << oxv::json::pretty(swapped);
  }

  // The template edited after the deck was built: its source pages no longer prove the clone.
  {
    auto edited_template = pptx_gen::PptxDocument::open(tpl).value();
    for (std::size_t slide : {0u, 3u})
      ASSERT_TRUE(edited_template.replace_slide_xml(slide, std::string(*edited_template.slide_xml(slide)) + "<!-- edited -->"));
    ASSERT_TRUE(edited_template.save(tpl));
    const std::string sha = pce_sha(deck);
    Json revise_again = revise;
    revise_again["template_text_replacements"] = {{prompt_key, "再次修订"}};
    EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", sha}, {"edit_mode", "content_revision"},
                                   {"revision_pages", {2}}, {"ops", {revise_again}}})["err"],
              "content_revision_source_slide_conflict");
    Json cover_again = {{"op", "replace_template_text"}, {"index", 0}, {"template_text_replacements", {{cover_key, six::kCoverTitle}}}};
    const Json changed = pce_edit(app, deck, {{"expected_sha256", sha}, {"ops", {cover_again}}});
    EXPECT_EQ(changed["err"], "template_source_restore_source_changed") << changed.dump();
    EXPECT_EQ(pce_sha(deck), sha);
  }
}

}  // namespace
