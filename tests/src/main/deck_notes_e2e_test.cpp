// Speaker notes read back through `oxvantis --headless` and the agent's own "office_job" call, signed in,
// the scripted gateway program as the model: a deck whose notes split a word across runs, hold a blank
// paragraph, a line break, digits and the page's slide-number field is read with "inspect_ppt", and the
// notes reach the model as they were written. Notes pages carrying a header, a date, a footer and a page
// number reach the model with the notes body alone, through "inspect_ppt" and the engine's slides_read.
#include <gtest/gtest.h>

#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "support/notes_pages.h"
#include "support/quillmark_agent_run.h"
#include "support/quillmark_engine.h"
#include "support/scripted_deck_run.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kDnToken = "tok-deck-notes-E2E";
constexpr const char* kDnNs =
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";

std::string dn_run(const std::string& text, const std::string& props = "") {
  return R"(<a:r><a:rPr lang="en-US")" + props + "/><a:t>" + text + "</a:t></a:r>";
}

std::string dn_shape(int id, const std::string& ph, const std::string& paragraphs) {
  return R"(<p:sp><p:nvSpPr><p:cNvPr id=")" + std::to_string(id) + R"(" name="Shape )" + std::to_string(id) +
         R"("/><p:cNvSpPr/><p:nvPr>)" + ph + R"(</p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>)" +
         paragraphs + "</p:txBody></p:sp>";
}

// What the agent's own inspect_ppt of the workspace's deck.pptx answers, asked with `prompt` and ending
// with `reply`.
Json dn_inspected(oxv::testing::TempHome& home, const fs::path& workspace, const std::string& reply,
                  const std::string& prompt) {
  Json done_reply = script::text_stream({reply});
  done_reply["times"] = 4;
  oxv::testing::ScriptedDeckRun run(
      home,
      Json::array({script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", "deck.pptx"}}}}),
                   done_reply}),
      kDnToken);
  const std::string session = run.create_session(workspace);
  EXPECT_FALSE(session.empty());
  if (session.empty()) return Json();
  run.run(session, prompt);
  return run.tool_results(session)["i1"];
}

// A notes slide as an office suite writes it: the slide picture, the notes and the page number.
std::string dn_notes_xml() {
  const std::string notes =
      "<a:p>" + dn_run("See the 2") + dn_run("nd", R"( baseline="30000")") + dn_run(" slide") + "</a:p>" +
      R"(<a:p><a:endParaRPr lang="en-US"/></a:p>)" + "<a:p>" + dn_run("Revenue") + "<a:br/>" + dn_run("up 12") + "</a:p>" +
      "<a:p>" + dn_run("2026") + "</a:p>";
  const std::string number =
      R"(<a:p><a:fld id="{0C2F53C8-4F57-4C47-9B6C-8A4E4C70A1D2}" type="slidenum"><a:rPr lang="en-US"/><a:t>1</a:t></a:fld></a:p>)";
  return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:notes )") + kDnNs +
         R"(><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>)" +
         R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="Slide Image"/><p:cNvSpPr/><p:nvPr><p:ph type="sldImg"/></p:nvPr></p:nvSpPr><p:spPr/></p:sp>)" +
         dn_shape(3, R"(<p:ph type="body" idx="1"/>)", notes) + dn_shape(4, R"(<p:ph type="sldNum" sz="quarter" idx="5"/>)", number) +
         "</p:spTree></p:cSld></p:notes>";
}

TEST(DeckNotes, InspectPptGivesTheNotesAsWritten) {
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  const fs::path deck = workspace / "deck.pptx";
  // The engine writes the deck with a notes slide; the notes slide is then replaced by the one above.
  const Json outline = Json::parse(R"([{"title":"Review","bullets":["Revenue","Cost"],"notes":"draft"}])");
  ASSERT_TRUE(pptx_gen::engine::create_deck(Json{{"outline", outline}}, deck));
  {
    auto doc = pptx_gen::PptxDocument::open(deck);
    ASSERT_TRUE(doc) << doc.error();
    const auto rels = doc->part_text("ppt/slides/_rels/slide1.xml.rels");
    ASSERT_TRUE(rels);
    const std::size_t at = rels->find("../notesSlides/");
    ASSERT_NE(at, std::string_view::npos) << *rels;
    const std::string notes_part = "ppt/" + std::string(rels->substr(at + 3, rels->find('"', at) - at - 3));
    ASSERT_TRUE(doc->parts.contains(notes_part)) << notes_part;
    doc->replace_part(notes_part, dn_notes_xml());
    ASSERT_TRUE(doc->save(deck));
  }

  const Json inspected = dn_inspected(home, workspace, "第 1 页的备注已读回", "读一下 deck.pptx 第 1 页的演讲者备注");
  ASSERT_EQ(inspected.value("ok", false), true) << oxv::json::compact(inspected).substr(0, 2000);
  const Json* notes = oxv::json::pointer(inspected, "/data/slides/0/notes");
  ASSERT_TRUE(notes) << oxv::json::compact(inspected).substr(0, 2000);
  EXPECT_EQ(*notes, "See the 2nd slide\n\nRevenue\nup 12\n2026");
}

// A deck of the engine's whose four notes pages are replaced by notes pages as office programs write them:
// the notes with the header, date, footer and number after them; empty notes and a date; three
// placeholder lines before the note; a page with a date and no notes body.
void dn_furnished_deck(const fs::path& deck) {
  namespace np = oxv::testing::notes_pages;
  const Json outline = Json::parse(R"([{"title":"One","bullets":["a"],"notes":"draft"},{"title":"Two","bullets":["b"],"notes":"draft"},
    {"title":"Three","bullets":["c"],"notes":"draft"},{"title":"Four","bullets":["d"],"notes":"draft"}])");
  ASSERT_TRUE(pptx_gen::engine::create_deck(Json{{"outline", outline}}, deck));
  auto doc = pptx_gen::PptxDocument::open(deck);
  ASSERT_TRUE(doc) << doc.error();
  const std::string pages[] = {np::powerpoint_page(), np::empty_notes_with_date(), np::placeholders_before_note(),
                               np::without_body()};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto rels = doc->part_text("ppt/slides/_rels/slide" + std::to_string(i + 1) + ".xml.rels");
    ASSERT_TRUE(rels);
    const std::size_t at = rels->find("../notesSlides/");
    ASSERT_NE(at, std::string_view::npos) << *rels;
    const std::string notes_part = "ppt/" + std::string(rels->substr(at + 3, rels->find('"', at) - at - 3));
    ASSERT_TRUE(doc->parts.contains(notes_part)) << notes_part;
    doc->replace_part(notes_part, pages[i]);
  }
  ASSERT_TRUE(doc->save(deck));
}

TEST(DeckNotes, InspectPptLeavesTheNotesPagesFurnitureOut) {
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  ASSERT_NO_FATAL_FAILURE(dn_furnished_deck(workspace / "deck.pptx"));

  const Json inspected = dn_inspected(home, workspace, "备注已读回", "读一下 deck.pptx 的演讲者备注");
  ASSERT_EQ(inspected.value("ok", false), true) << oxv::json::compact(inspected).substr(0, 2000);
  const char* want[] = {oxv::testing::notes_pages::kPowerPointNotes.c_str(), "",
                        oxv::testing::notes_pages::kPlaceholdersBeforeNote.c_str(), ""};
  for (int i = 0; i < 4; ++i) {
    const Json* notes = oxv::json::pointer(inspected, "/data/slides/" + std::to_string(i) + "/notes");
    ASSERT_TRUE(notes) << i << " " << oxv::json::compact(inspected).substr(0, 2000);
    EXPECT_EQ(*notes, want[i]) << "slide " << i + 1;
  }
  EXPECT_EQ(oxv::json::compact(inspected).find("6/18/2008"), std::string::npos);
}

TEST(DeckNotes, SlidesReadLeavesTheNotesPagesFurnitureOut) {
  const fs::path pack = oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const fs::path record = home.root() / "requests.jsonl";
  const Json replies = Json::array(
      {script::tool_calls({{"quillmark_read", {{"action", "slides_read"}, {"file", "deck.pptx"}}}}, "r"),
       script::text_stream({"备注已读回"})});
  // The pack named by the setting, as a user does: the checkout's pack beside the test program is
  // writable, so the program would not take it as its own.
  oxv::testing::QuillmarkAgentRun r(home, replies, record, {"OXVANTIS_QUILLMARK_HEADLESS_DIR=" + pack.string()});
  ASSERT_NO_FATAL_FAILURE(dn_furnished_deck(r.ws / "deck.pptx"));
  const Json done = r.run("读一下 deck.pptx 的演讲者备注", oxv::testing::QuillmarkSessionAccess::kRead);
  EXPECT_EQ(done["reply"], "备注已读回") << done;
  const auto read = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_TRUE(read.contains("r0"));
  const std::string text = read.at("r0");
  EXPECT_NE(text.find("Open with the 2008 numbers.\\nThen take questions."), std::string::npos) << text;
  EXPECT_NE(text.find("The real note."), std::string::npos) << text;
  for (const char* furniture : {"6/18/2008", "Quarterly review", "Company confidential", "Attachment test", "2/28/2011",
                                "Draft only"})
    EXPECT_EQ(text.find(furniture), std::string::npos) << furniture << " in " << text;
}

}  // namespace
