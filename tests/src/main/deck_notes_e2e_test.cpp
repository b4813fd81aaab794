// Speaker notes read back through `oxvantis --headless` and the agent's own "office_job" call, signed in,
// the scripted gateway program as the model: a deck whose notes split a word across runs, hold a blank
// paragraph, a line break, digits and the page's slide-number field is read with "inspect_ppt", and the
// notes reach the model as they were written.
#include <gtest/gtest.h>

#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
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

  Json done_reply = script::text_stream({"第 1 页的备注已读回"});
  done_reply["times"] = 4;
  oxv::testing::ScriptedDeckRun run(
      home,
      Json::array({script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", "deck.pptx"}}}}),
                   done_reply}),
      kDnToken);
  const std::string session = run.create_session(workspace);
  ASSERT_FALSE(session.empty());
  run.run(session, "读一下 deck.pptx 第 1 页的演讲者备注");
  auto results = run.tool_results(session);
  const Json& inspected = results["i1"];
  ASSERT_EQ(inspected.value("ok", false), true) << oxv::json::compact(inspected).substr(0, 2000);
  const Json* notes = oxv::json::pointer(inspected, "/data/slides/0/notes");
  ASSERT_TRUE(notes) << oxv::json::compact(inspected).substr(0, 2000);
  EXPECT_EQ(*notes, "See the 2nd slide\n\nRevenue\nup 12\n2026");
}

}  // namespace
