// "ppt_edit" of a deck cloned from the six-slide template LibreOffice wrote (in the office template
// library, extended with a table on the route page and a metafile logo on its master), through
// `oxvantis --headless`: the media restore of a deck whose master points at a PNG twin (the template's
// relationship part back byte for byte as python3's zipfile reads it) and the print-settings restore of a
// template that gained a handout master (restoration record, the "not_run" gate placeholder, run state and
// sidecar rebound, then the no-change answer); a content revision of a body page's prompt slot, a template
// source restore of the cover title, the refusals of those gates; prompt and header contrast repairs of
// the table's faded cells on evidence the test writes into the run state (and the skip of a slot outside a
// table); a run state whose pages are out of order, and the template edited after the deck was built. Then a brand
// deck on the same template: an ambiguous object refused, and a brand contrast repair.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>

#include "common/crypto.h"
#include "common/text.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx-core/pptx_gen/template/six_slide_template.h"
#include "common/settings.h"
#include "pptx_gen/document.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/vector_media.h"
#include "pptx_gen/template/slot_edit.h"
#include "pptx_gen/template_contract/derive.h"
#include "support/headless.h"
#include "support/render_tools.h"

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

constexpr const char* kPceCellPrompt = "请填写指标名称";
constexpr const char* kPceHeaderPrompt = "备注";
constexpr const char* kPceFaded =
    R"(<a:solidFill><a:schemeClr val="tx1"><a:lumMod val="50000"/><a:lumOff val="50000"/></a:schemeClr></a:solidFill>)";

std::string pce_cell(const std::string& fill, const std::string& text, const std::string& run_fill) {
  return "<a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang=\"zh-CN\" sz=\"1400\">" + run_fill +
         "</a:rPr><a:t>" + text + "</a:t></a:r></a:p></a:txBody><a:tcPr><a:solidFill><a:srgbClr val=\"" + fill +
         "\"/></a:solidFill></a:tcPr></a:tc>";
}

std::string pce_srgb(const std::string& hex) { return "<a:solidFill><a:srgbClr val=\"" + hex + "\"/></a:solidFill>"; }

void pce_insert_before(std::string& text, const std::string& marker, const std::string& insert) {
  const auto at = text.rfind(marker);
  ASSERT_NE(at, std::string::npos) << marker;
  text.insert(at, insert);
}

// A metafile of the least form the engine recognises: a header record whose signature reads " EMF".
std::string pce_emf() {
  std::string bytes("\x01\0\0\0", 4);
  bytes += std::string(36, '\0') + " EMF" + std::string(20, '\0');
  return bytes;
}

// The template of this test: the six-slide one whose route page (slide 4) also holds a table with a
// writing prompt in faded type in a white cell beside readable white cells (and a faded header beside
// white-on-blue headers), and whose master draws a
// metafile logo; its canvas is the deck's.
void pce_extend_template(const fs::path& tpl) {
  auto doc = pptx_gen::PptxDocument::open(tpl).value();
  std::string slide(*doc.slide_xml(3));
  const std::string rows =
      "<a:tr h=\"370840\">" + pce_cell("1F4E79", "指标", pce_srgb("FFFFFF")) + pce_cell("1F4E79", "说明", pce_srgb("FFFFFF")) +
      pce_cell("1F4E79", kPceHeaderPrompt, kPceFaded) + "</a:tr><a:tr h=\"370840\">" + pce_cell("FFFFFF", kPceCellPrompt, kPceFaded) +
      pce_cell("FFFFFF", "按年度统计", pce_srgb("333333")) + pce_cell("FFFFFF", "逐年", pce_srgb("333333")) +
      "</a:tr><a:tr h=\"370840\">" + pce_cell("FFFFFF", "单位面积能耗", pce_srgb("333333")) +
      pce_cell("FFFFFF", "千瓦时每平方米", pce_srgb("333333")) + pce_cell("FFFFFF", "季度", pce_srgb("333333")) + "</a:tr>";
  pce_insert_before(slide, "</p:spTree>",
                    R"(<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="90" name="指标表"/><p:cNvGraphicFramePr>)"
                    R"(<a:graphicFrameLocks noGrp="1"/></p:cNvGraphicFramePr><p:nvPr/></p:nvGraphicFramePr>)"
                    R"(<p:xfrm><a:off x="457200" y="3200400"/><a:ext cx="6096000" cy="1112520"/></p:xfrm><a:graphic>)"
                    R"(<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table"><a:tbl><a:tblPr firstRow="1"/>)"
                    R"(<a:tblGrid><a:gridCol w="2032000"/><a:gridCol w="2032000"/><a:gridCol w="2032000"/></a:tblGrid>)" +
                        rows + "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>");
  ASSERT_TRUE(doc.replace_slide_xml(3, slide));

  const std::string master_part = "ppt/slideMasters/slideMaster1.xml", master_rels = "ppt/slideMasters/_rels/slideMaster1.xml.rels";
  std::string master(*doc.part_text(master_part)), rels(*doc.part_text(master_rels)), types(*doc.part_text("[Content_Types].xml"));
  pce_insert_before(master, "</p:spTree>",
                    R"(<p:pic><p:nvPicPr><p:cNvPr id="91" name="Logo"/><p:cNvPicPr/><p:nvPr userDrawn="1"/></p:nvPicPr>)"
                    R"(<p:blipFill><a:blip r:embed="rId90"/><a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr>)"
                    R"(<a:xfrm><a:off x="8382000" y="76200"/><a:ext cx="685800" cy="342900"/></a:xfrm>)"
                    R"(<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr></p:pic>)");
  pce_insert_before(rels, "</Relationships>",
                    R"(<Relationship Id="rId90" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="../media/logo.emf"/>)");
  pce_insert_before(types, "<Override", R"(<Default Extension="emf" ContentType="image/x-emf"/>)");
  // At the deck canvas (16:9, 13.33 in), so that the deck keeps the master and layouts unscaled.
  std::string pres(*doc.part_text("ppt/presentation.xml"));
  const std::string size = R"(<p:sldSz cx="9144000" cy="5143500"/>)";
  ASSERT_NE(pres.find(size), std::string::npos);
  pres.replace(pres.find(size), size.size(), R"(<p:sldSz cx="12192000" cy="6858000"/>)");
  doc.replace_part("ppt/presentation.xml", pres);
  doc.replace_part(master_part, master);
  doc.replace_part(master_rels, rels);
  doc.replace_part("[Content_Types].xml", types);
  doc.replace_part("ppt/media/logo.emf", pce_emf());
  ASSERT_TRUE(doc.save(tpl));
}

// Print settings of the template's own that the deck built from it lacks: a handout master (with a theme
// of its own), added to the template after the deck was built. Its slides stay as they were.
void pce_add_handout_master(const fs::path& tpl) {
  auto doc = pptx_gen::PptxDocument::open(tpl).value();
  std::string pres(*doc.part_text("ppt/presentation.xml")), rels(*doc.part_text("ppt/_rels/presentation.xml.rels")),
      types(*doc.part_text("[Content_Types].xml"));
  const std::string rel_base = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  pce_insert_before(pres, "<p:sldIdLst>", R"(<p:handoutMasterIdLst><p:handoutMasterId r:id="rId90"/></p:handoutMasterIdLst>)");
  pce_insert_before(rels, "</Relationships>",
                    "<Relationship Id=\"rId90\" Type=\"" + rel_base + "handoutMaster\" Target=\"handoutMasters/handoutMaster1.xml\"/>");
  pce_insert_before(types, "</Types>",
                    R"(<Override PartName="/ppt/handoutMasters/handoutMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.handoutMaster+xml"/>)"
                    R"(<Override PartName="/ppt/theme/theme9.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>)");
  doc.replace_part("ppt/presentation.xml", pres);
  doc.replace_part("ppt/_rels/presentation.xml.rels", rels);
  doc.replace_part("[Content_Types].xml", types);
  doc.replace_part("ppt/handoutMasters/handoutMaster1.xml",
                   R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                   R"(<p:handoutMaster xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
                   R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )"
                   R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><p:cSld><p:spTree>)"
                   R"(<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>)"
                   R"(</p:spTree></p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" )"
                   R"(accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" )"
                   R"(hlink="hlink" folHlink="folHlink"/></p:handoutMaster>)");
  doc.replace_part("ppt/handoutMasters/_rels/handoutMaster1.xml.rels",
                   R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                   "<Relationship Id=\"rId1\" Type=\"" + rel_base + "theme\" Target=\"../theme/theme9.xml\"/></Relationships>");
  doc.replace_part("ppt/theme/theme9.xml", std::string(*doc.part_bytes("ppt/theme/theme1.xml")));
  ASSERT_TRUE(doc.save(tpl));
}

// The deck as a build that gave clone pages PNG twins left it: the master's metafile relationship points
// at a twin that the engine's own converter step makes (through a stand-in converter, a real child process
// writing a small PNG); then the deck's sidecars are bound to the file, as that build would have left them.
void pce_point_at_twin(const fs::path& deck, const fs::path& scratch) {
  auto doc = pptx_gen::PptxDocument::open(deck).value();
  std::map<std::string, std::string> parts(doc.parts.begin(), doc.parts.end()), defaults;
  std::vector<std::string> warnings;
  pptx_gen::vector_media::ConversionSetup setup;
  setup.candidates = std::vector<std::string>{
      (fs::path(OXV_TEST_FIXTURES).parent_path() / "support" / "vector_converters" / "inkscape-png").string()};
  oxv::settings::ScopedOverrides settings;
  settings.set("OXVANTIS_VECTOR_MEDIA_CACHE_DIR", scratch.string());
  pptx_gen::vector_media::rasterize_template_vector_media(parts, defaults, warnings, setup);
  ASSERT_EQ(warnings.size(), 1u);
  for (const auto& [name, bytes] : parts) doc.parts[name] = bytes;
  doc.replace_part("[Content_Types].xml",
                   pptx_gen::normalize_content_type_defaults(*doc.part_text("[Content_Types].xml")).value());
  ASSERT_TRUE(doc.save(deck));
  const std::string sha = pce_sha(deck);
  Json resolved = oxv::json::parse(pce_read(pce_side(deck, "resolved.json"))).value();
  resolved["pptx_sha256"] = sha;
  std::ofstream(pce_side(deck, "resolved.json"), std::ios::trunc) << oxv::json::pretty(resolved);
  Json state = oxv::json::parse(pce_read(pce_side(deck, "run_state.json"))).value();
  state["artifact_revision"] = sha;
  state["artifacts"]["pptx_sha256"] = sha;
  std::ofstream(pce_side(deck, "run_state.json"), std::ios::trunc) << oxv::json::pretty(state);
}

// The bytes of one part of a package as Debian's python3 zipfile reads them, hex-encoded.
std::string pce_zip_part_hex(const fs::path& package, const std::string& part) {
  return pptx_test::run({"python3", "-c",
                         "import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).hex())",
                         package.string(), part})
      .out;
}

TEST(LibreOffice, EditsOfACloneDeck) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  HeadlessApp app;
  pptx_test::LibreOfficeRunner office(app.home());
  const auto made = six::made(app.home());
  ASSERT_TRUE(office.available() && fs::exists(made.pptx)) << "LibreOffice is needed: apt-get install libreoffice-impress-nogui";
  ASSERT_TRUE(pptx_test::program("python3", "python3")) << "python3 is needed: apt-get install python3";
  app.set_timeout(std::chrono::seconds(300));
  const fs::path library = app.home().app_home() / "office" / "templates";
  fs::create_directories(library);
  fs::copy_file(made.pptx, library / "six.pptx");
  const fs::path tpl = fs::canonical(library / "six.pptx");
  pce_extend_template(tpl);
  const fs::path workspace = app.home().root() / "workspace";
  fs::create_directories(workspace);
  const fs::path deck = workspace / "clone.pptx";

  auto contract = pptx_gen::template_contract::derive(tpl.string(), {{"template", {{"path", tpl.string()}, {"mode", "clone"}}}});
  ASSERT_TRUE(contract) << contract.error();
  const std::string cover_key = pce_slot_key(*contract, 1, six::kCoverTitle);
  const std::string prompt_key = pce_slot_key(*contract, 4, six::kRoutePrompt);
  const std::string cell_key = pce_slot_key(*contract, 4, kPceCellPrompt);
  ASSERT_NE(cell_key.find("/cell:2:1/"), std::string::npos) << cell_key;
  const Json outline = Json::array(
      {{{"source_slide", 1}, {"template_text_replacements", {{cover_key, "《园区能源管理平台》开题报告"}}}},
       {{"source_slide", 4}, {"page_type", "content"}, {"template_text_replacements", {{prompt_key, "采用三层协同架构"}, {cell_key, "综合能耗强度"}}}},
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
  std::string template_sha = pce_sha(tpl);
  EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", pce_sha(deck)},
                                 {"ops", {{{"op", "restore_template_print_settings"}, {"expected_template_sha256", template_sha}},
                                          {{"op", "set_notes"}, {"index", 0}}}}})["err"],
            "template_media_exclusive_operation_required");
  EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", pce_sha(deck)},
                                 {"ops", {{{"op", "restore_template_print_settings"},
                                           {"expected_template_sha256", std::string(64, 'a')}}}}})["err"],
            "template_media_source_revision_conflict");

  // Both restores leave the same marks: the record, the "not_run" gate placeholder, run state and sidecar
  // bound to the new file.
  auto expect_restored = [&](const Json& reply, const std::string& before, const char* key, const char* scope) {
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    const Json& restore = reply["ok"];
    ASSERT_FALSE(restore.value("no_changes", false)) << restore.dump();
    const std::string after = pce_sha(deck);
    EXPECT_NE(after, before);
    EXPECT_EQ(restore["input_sha256"], before);
    EXPECT_EQ(restore["output_sha256"], after);
    EXPECT_EQ(restore["applied_details"][0]["scope"], scope);
    EXPECT_EQ(restore["applied_details"][0]["slide_xml_changed"], false);
    EXPECT_EQ(restore["qa_gate"], Json::parse(R"({"schema":"oxvantis.qa_gate.v1","policy":"required","status":"not_run",
                                                 "accepted":false,"claim":"未验收","next_step":"inspect_deck"})"));
    EXPECT_EQ(restore["commit_state"], "durable");
    const Json sidecar = oxv::json::parse(pce_read(pce_side(deck, "resolved.json"))).value();
    EXPECT_EQ(sidecar["pptx_sha256"], after);
    EXPECT_EQ(sidecar[key], restore["applied_details"][0]);
    EXPECT_EQ(sidecar[key]["source_sha256"], template_sha);
    EXPECT_EQ(sidecar["qa_gate"]["status"], "not_run");
    const Json state = oxv::json::parse(pce_read(pce_side(deck, "run_state.json"))).value();
    EXPECT_EQ(state["artifacts"]["pptx_sha256"], after);
    EXPECT_EQ(state["artifact_revision"], after);
  };

  // The media restore: the deck was built pointing the master at the PNG twin of the template's logo; the
  // restore puts the template's own relationship part back, byte for byte as python3's zipfile reads it.
  const std::string master_rels = "ppt/slideMasters/_rels/slideMaster1.xml.rels";
  const std::string template_rels = pce_zip_part_hex(tpl, master_rels);
  ASSERT_FALSE(template_rels.empty());
  // Clone decks keep the template's metafiles as they are; nothing to restore.
  EXPECT_TRUE(pce_zip_part_hex(deck, master_rels) == template_rels);
  const Json nothing = pce_edit(app, deck, {{"expected_sha256", pce_sha(deck)},
                                            {"ops", {{{"op", "restore_template_media"}, {"expected_template_sha256", template_sha}}}}});
  ASSERT_TRUE(nothing.contains("ok")) << nothing.dump();
  EXPECT_EQ(nothing["ok"]["no_changes"], true) << nothing.dump();
  pce_point_at_twin(deck, app.home().root() / "vector-cache");
  ASSERT_TRUE(pce_zip_part_hex(deck, master_rels) != template_rels);
  ASSERT_NE(pce_read(deck).find("ppt/media/oxv_vector_"), std::string::npos);
  {
    const std::string before = pce_sha(deck);
    const Json media = pce_edit(app, deck, {{"expected_sha256", before},
                                            {"ops", {{{"op", "restore_template_media"}, {"expected_template_sha256", template_sha}}}}});
    expect_restored(media, before, "template_media_restoration", "native_vector_fallback_relationships");
    EXPECT_EQ(media["ok"]["applied_details"][0]["restored_parts"], Json::array({master_rels})) << media.dump();
    EXPECT_EQ(pce_zip_part_hex(deck, master_rels), template_rels);
    EXPECT_EQ(pce_zip_part_hex(deck, "ppt/media/logo.emf"), pce_zip_part_hex(tpl, "ppt/media/logo.emf"));
  }

  // The print-settings restore: the template gained a handout master after the deck was built.
  pce_add_handout_master(tpl);
  template_sha = pce_sha(tpl);
  {
    const std::string before = pce_sha(deck);
    const Json print = pce_edit(app, deck, {{"expected_sha256", before},
                                            {"ops", {{{"op", "restore_template_print_settings"},
                                                      {"expected_template_sha256", oxv::text::ascii_upper(template_sha)}}}}});
    expect_restored(print, before, "template_print_restoration", "original_handout_dependencies_and_notes_canvas");
    const Json& parts = print["ok"]["applied_details"][0]["restored_parts"];
    for (const char* part : {"ppt/handoutMasters/handoutMaster1.xml", "ppt/theme/theme9.xml", "ppt/presentation.xml"}) {
      EXPECT_NE(std::find(parts.begin(), parts.end(), Json(part)), parts.end()) << part << parts.dump();
    }
    EXPECT_EQ(pce_zip_part_hex(deck, "ppt/handoutMasters/handoutMaster1.xml"),
              pce_zip_part_hex(tpl, "ppt/handoutMasters/handoutMaster1.xml"));
    // Nothing is left to restore now: the deck stays as it is.
    const std::string after = pce_sha(deck);
    const Json again = pce_edit(app, deck, {{"expected_sha256", after},
                                            {"ops", {{{"op", "restore_template_print_settings"}, {"expected_template_sha256", template_sha}}}}});
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"]["no_changes"], true) << again.dump();
    EXPECT_EQ(pce_sha(deck), after);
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
  const Json repair = {{"op", "repair_template_prompt_contrast"}, {"index", 1}, {"slots", {cell_key}}};
  EXPECT_EQ(pce_edit(app, deck, {{"ops", {repair}}})["err"], "template_contrast_expected_revision_required");
  // The band prompt is no table cell: its repair is skipped with the repair's reason, the deck unchanged.
  const Json band = pce_edit(app, deck, {{"expected_sha256", current},
                                         {"ops", {{{"op", "repair_template_prompt_contrast"}, {"index", 1}, {"slots", {prompt_key}}}}}});
  ASSERT_TRUE(band.contains("ok")) << band.dump();
  EXPECT_EQ(band["ok"]["skipped"][0], Json({{"op", "repair_template_prompt_contrast"}, {"error", "template_contrast_table_slot_required"}}))
      << band.dump();
  EXPECT_EQ(pce_sha(deck), current);
  // The filled table cell kept the template's faded prompt colour; the repair gives it the colour its
  // white peers in the table share.
  const std::string page_before(*doc.slide_xml(1));
  ASSERT_NE(page_before.find(std::string(kPceFaded) + "</a:rPr><a:t>综合能耗强度"), std::string::npos) << page_before;
  const Json repaired = pce_edit(app, deck, {{"expected_sha256", current}, {"ops", {repair}}});
  ASSERT_TRUE(repaired.contains("ok")) << repaired.dump();
  EXPECT_EQ(repaired["ok"]["status"], "done") << repaired.dump();
  EXPECT_EQ(repaired["ok"]["applied"], Json::array({"repair_template_prompt_contrast"}));
  EXPECT_EQ(repaired["ok"]["resolved_params"]["template_contrast_repairs"]["1"],
            Json({{"slots", {cell_key.substr(1)}}, {"scope", "faded_prompt_fill_only"},
                  {"palette", "existing_same_table_white_cell_peers"}}))
      << repaired.dump();
  EXPECT_EQ(repaired["ok"]["output_sha256"], pce_sha(deck));
  doc = pptx_gen::PptxDocument::open(deck).value();
  const std::string page_after(*doc.slide_xml(1));
  EXPECT_NE(page_after.find(pce_srgb("333333") + "</a:rPr><a:t>综合能耗强度"), std::string::npos) << page_after;
  std::string expected_page = page_before;
  expected_page.replace(expected_page.find(std::string(kPceFaded) + "</a:rPr><a:t>综合能耗强度"), std::string(kPceFaded).size(),
                        pce_srgb("333333"));
  EXPECT_TRUE(page_after == expected_page) << "only the filled cell's faded fill changes";
  const Json sidecar = oxv::json::parse(pce_read(pce_side(deck, "resolved.json"))).value();
  EXPECT_EQ(sidecar["pptx_sha256"], pce_sha(deck));
  EXPECT_EQ(sidecar["template_contrast_repairs"], repaired["ok"]["resolved_params"]["template_contrast_repairs"]);

  // The faded header of the blue header row, below 3:1 in the render the run state records for the
  // repaired file: it takes the white of its header peers, and the page's record is replaced.
  {
    const std::string header_key = pce_slot_key(*contract, 4, kPceHeaderPrompt);
    const std::string sha = pce_sha(deck);
    Json header_state = oxv::json::parse(pce_read(pce_side(deck, "run_state.json"))).value();
    header_state["post_edit_inspection_required"] = false;
    header_state["next_step"] = "ppt_edit";
    Json& page = header_state["pages"][1];
    page["qa_status"] = "needs_fix";
    page["visual_issues"] = {"low_contrast"};
    page["contract_issues"] = Json::array();
    page["rendered_contrast_revision"] = sha;
    page["rendered_contrast_findings"] = {{{"replacement_key", header_key}, {"page", 2}, {"kind", "low_contrast"},
                                           {"unit", "pdf_pt"}, {"threshold", 3.0}, {"ratio", 2.2},
                                           {"background", "#1F4E79"}, {"line_text", kPceHeaderPrompt}}};
    std::ofstream(pce_side(deck, "run_state.json"), std::ios::trunc) << oxv::json::pretty(header_state);
    const std::string header_before(*doc.slide_xml(1));
    const Json header = pce_edit(app, deck, {{"expected_sha256", sha},
                                             {"ops", {{{"op", "repair_template_header_contrast"}, {"index", 1}, {"slots", {header_key}}}}}});
    ASSERT_TRUE(header.contains("ok")) << header.dump();
    EXPECT_EQ(header["ok"]["status"], "done") << header.dump();
    EXPECT_EQ(header["ok"]["resolved_params"]["template_contrast_repairs"]["1"],
              Json({{"slots", {header_key.substr(1)}}, {"scope", "faded_prompt_fill_only"},
                    {"palette", "existing_same_row_same_background_header_peers"}}))
        << header.dump();
    doc = pptx_gen::PptxDocument::open(deck).value();
    std::string expected_header = header_before;
    const std::string faded_header = std::string(kPceFaded) + "</a:rPr><a:t>" + kPceHeaderPrompt;
    ASSERT_NE(expected_header.find(faded_header), std::string::npos);
    expected_header.replace(expected_header.find(faded_header), std::string(kPceFaded).size(), pce_srgb("FFFFFF"));
    EXPECT_TRUE(std::string(*doc.slide_xml(1)) == expected_header) << "only the header's faded fill changes";
    EXPECT_EQ(expected_header.find(kPceFaded), std::string::npos);
  }

  // While the QA has not accepted the deck, automatic edits keep to template body pages: the cover,
  // planned for repair, is refused.
  {
    const std::string sha = pce_sha(deck);
    const std::string saved_state = pce_read(pce_side(deck, "run_state.json"));
    Json planned = oxv::json::parse(saved_state).value();
    planned["post_edit_inspection_required"] = false;
    planned["next_step"] = "ppt_edit";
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

namespace {

// A brand deck on the six-slide template (no QA policy, so no render): the "object_ambiguous" refusal of
// an object that binds two shapes, and the brand contrast repair of the cover's white subtitle on the
// evidence the test writes into the run state.
TEST(LibreOffice, BrandDeckContrastRepair) {
  HeadlessApp app;
  const auto made = six::made(app.home());
  ASSERT_TRUE(fs::exists(made.pptx)) << "LibreOffice is needed: apt-get install libreoffice-impress-nogui";
  app.set_timeout(std::chrono::seconds(300));
  const fs::path library = app.home().app_home() / "office" / "templates";
  fs::create_directories(library);
  fs::copy_file(made.pptx, library / "six.pptx");
  const fs::path workspace = app.home().root() / "workspace";
  fs::create_directories(workspace);
  const fs::path deck = workspace / "brand.pptx";
  const Json outline = Json::array({{{"page_type", "cover"}, {"title", "园区数字化年度汇报"}, {"subtitle", "2026 年度"}},
                                    {{"page_type", "content"}, {"title", "能耗逐季下降"}, {"bullets", {"一季度", "二季度"}}}});
  const Json params = {{"save_path", deck.string()}, {"outline", outline},
                       {"template", {{"path", "six.pptx"}, {"mode", "brand"}, {"content_layout", "Title, Content"}}}};
  const Json created = app.ok("office_job", {{"action", "ppt_create"}, {"params", params}});
  ASSERT_EQ(created["slide_count"], 2) << created.dump();
  const Json sidecar = oxv::json::parse(pce_read(pce_side(deck, "resolved.json"))).value();
  ASSERT_EQ(sidecar["template"]["mode"], "brand");

  // The content page draws its two points as two cards, each with a body named alike: the manifest's body
  // object binds no single shape, and an edit through it is refused with the binding it carries.
  Json ambiguous;
  for (const Json& object : sidecar["slide_object_manifest"]["slides"][1]["objects"])
    if (object.contains("edit_binding") && object["edit_binding"]["code"] == "ambiguous_named_shape") ambiguous = object;
  ASSERT_TRUE(ambiguous.is_object()) << sidecar["slide_object_manifest"].dump();
  const std::string body_id = ambiguous["object_id"];
  const std::string sha = pce_sha(deck);
  const Json refused = pce_edit(app, deck, {{"expected_sha256", sha},
                                            {"ops", {{{"op", "set_object_text"}, {"index", 1}, {"object_id", body_id}, {"text", "x"}}}}});
  EXPECT_EQ(refused["err"], fmt::format("object_ambiguous: 对象 `{}` 在第 2 页命中多个形状: {}", body_id,
                                        oxv::json::compact(ambiguous["edit_binding"])))
      << refused.dump();
  EXPECT_EQ(pce_sha(deck), sha);

  // The cover's subtitle is set in white below the title band, on the template's white background. The
  // run state records that finding as a QA render of this very file would (pixel-verified, in PDF points).
  auto doc = pptx_gen::PptxDocument::open(deck).value();
  std::string subtitle_key, subtitle_shape;
  const auto cover_slots = pptx_gen::tmpl::current_document_text_slots(doc, 0).value();
  for (const Json& slot : cover_slots)
    if (slot["text"] == "2026 年度") subtitle_key = slot["replacement_key"], subtitle_shape = slot.value("shape_id", "");
  ASSERT_FALSE(subtitle_key.empty() || subtitle_shape.empty()) << Json(cover_slots).dump();
  const std::string cover_xml(*doc.slide_xml(0));
  const std::string white_run = pce_srgb("FFFFFF") + R"(<a:latin typeface="Arial"/><a:ea typeface="PingFang SC"/></a:rPr><a:t>2026 年度)";
  ASSERT_NE(cover_xml.find(white_run), std::string::npos) << cover_xml;
  Json pages = Json::array();
  for (std::size_t i = 0; i < doc.slides.size(); ++i)
    pages.push_back({{"page", i + 1}, {"edit_index", i}, {"page_xml_sha256", oxv::crypto::sha256_hex(*doc.slide_xml(i))},
                     {"qa_status", i == 0 ? "needs_fix" : "passed"}, {"text_residual_slots", Json::array()},
                     {"contract_issues", Json::array()}});
  pages[0]["visual_issues"] = {"low_contrast"};
  pages[0]["brand_contrast_revision"] = sha;
  pages[0]["brand_contrast_findings"] = {{{"replacement_key", subtitle_key}, {"page", 1}, {"kind", "low_contrast"},
                                          {"pixel_verified", true}, {"unit", "pdf_pt"}, {"shape_id", subtitle_shape},
                                          {"shape_name", "OXVANTIS_SUBTITLE"}, {"line_text", "2026 年度"},
                                          {"replacement", "#1E293B"}, {"foreground", "#FFFFFF"},
                                          {"background", "#FFFFFF"}, {"ratio", 1.0}}};
  const Json state = {{"schema", "oxvantis.ppt_run_state.v1"}, {"phase", "qa"}, {"qa_status", "needs_fix"},
                      {"qa_accepted", false}, {"next_step", "ppt_edit"}, {"completed_steps", Json::array()},
                      {"open_steps", Json::array()}, {"pages", pages}, {"artifact_revision", sha},
                      {"canvas_emu", {12192000, 6858000}},
                      {"artifacts", {{"pptx", deck.string()}, {"pptx_sha256", sha}, {"resolved", pce_side(deck, "resolved.json").string()}}}};
  std::ofstream(pce_side(deck, "run_state.json"), std::ios::trunc) << oxv::json::pretty(state);

  const Json repair = {{"op", "repair_brand_text_contrast"}, {"index", 0}, {"slots", {subtitle_key}}};
  EXPECT_EQ(pce_edit(app, deck, {{"ops", {repair}}})["err"], "brand_contrast_restricted_operation_and_revision_required");
  const Json repaired = pce_edit(app, deck, {{"expected_sha256", sha}, {"ops", {repair}}});
  ASSERT_TRUE(repaired.contains("ok")) << repaired.dump();
  EXPECT_EQ(repaired["ok"]["status"], "done") << repaired.dump();
  const Json record = {{"slots", {subtitle_key.substr(1)}}, {"scope", "current_uniform_pixel_verified_text_slots"},
                       {"replacement", "#1E293B"}};
  EXPECT_EQ(repaired["ok"]["resolved_params"]["brand_contrast_repairs"]["0"], record) << repaired.dump();
  const std::string after = pce_sha(deck);
  EXPECT_EQ(repaired["ok"]["output_sha256"], after);
  doc = pptx_gen::PptxDocument::open(deck).value();
  std::string expected = cover_xml;
  expected.replace(expected.find(pce_srgb("FFFFFF") + R"(<a:latin)"), pce_srgb("FFFFFF").size(), pce_srgb("1E293B"));
  EXPECT_EQ(std::string(*doc.slide_xml(0)), expected);
  EXPECT_EQ(oxv::json::parse(pce_read(pce_side(deck, "resolved.json"))).value()["brand_contrast_repairs"]["0"], record);
  const Json next = oxv::json::parse(pce_read(pce_side(deck, "run_state.json"))).value();
  EXPECT_EQ(next["artifacts"]["pptx_sha256"], after);

  EXPECT_EQ(next["next_step"], "inspect_deck");
  EXPECT_EQ(next["post_edit_inspection_required"], true);

  // The evidence belonged to the file before the repair, and the run state now asks for an inspection
  // first: a second repair is refused before it looks at the evidence.
  EXPECT_EQ(pce_edit(app, deck, {{"expected_sha256", after}, {"ops", {repair}}})["err"],
            "page_repair_not_ready: 当前没有可编辑页，下一步是 inspect_deck，不能改幻灯片");
  EXPECT_EQ(pce_sha(deck), after);
}

}  // namespace
