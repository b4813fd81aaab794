// "ppt_edit" in process on decks the engine generated (no renderer): the five deck-editor ops with the
// resolved-parameter, manifest, identity and typography upkeep; revision, partial, no-change and
// rejected outcomes; a Page IR title patch; run-state rebinding and the resume refusal; a file replaced
// between opening and saving; the bad inputs that leave deck and sidecars byte-identical; and the small
// pieces (object binding lookup, theme typography, page typography upsert, save classification).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "common/crypto.h"
#include "common/process.h"
#include "office_engine/custom_properties.h"
#include "office_engine/deck_sidecars.h"
#include "office_engine/ppt_create.h"
#include "office_engine/ppt_edit.h"
#include "office_engine/ppt_edit_ops.h"
#include "office_engine/utilities.h"
#include "pptx_gen/document.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/page_repair/repair.h"
#include "pptx-core/pptx_gen/template/template_package.h"
#include "pptx_gen/object_manifest/manifest.h"
#include "pptx_gen/object_manifest/semantic_identity.h"
#include "pptx_gen/opc.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
namespace oe = office_engine;
using oxv::Json;

// Builds one Page IR text element at a fixed left edge and width, so callers choose only its
// vertical place. The role picks the font size: "title" gives 32, anything else 18. The `id` given
// here matters later, because tests find the generated object again by an `element_id` equal to
// it.
Json pe_text(const std::string& id, const std::string& text, double y, double h, const std::string& role) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"},
          {"bounds", {{"x", 60}, {"y", y}, {"w", 840}, {"h", h}}}, {"text", text},
          {"style", {{"role", role}, {"font_size", role == "title" ? 32 : 18}, {"color", "#1F2937"}}}};
}

// Three pages and no QA policy: a bound sidecar, identity and typography, no run state. Drawn from Page IR
// (objects open to "patch_page_ir") or from the outline (title and body objects open to
// "set_object_text").
stdfs::path pe_make_deck(const stdfs::path& deck, bool page_ir = false) {
  // The folder is made here, so a caller can name a fresh subfolder of its temp home and need not
  // prepare it.
  stdfs::create_directories(deck.parent_path());
  // Tests refer to these pages by position: index 0 is the cover, 1 the content page, 2 the
  // closing page. The title of page 1 is also searched for literally after a patch, to prove that
  // the old text is gone.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"cover", "年度经营回顾"}, {"content", "三个关键结论"}, {"closing", "下一步行动"}};
  // Both descriptions are filled in the same loop, so the Page IR and the outline agree on page
  // count and titles. The Page IR array is simply dropped when `page_ir` is false.
  Json outline = Json::array(), ir = Json::array();
  for (const auto& [type, title] : pages) {
    outline.push_back({{"page_type", type}, {"title", title}, {"bullets", {"收入增长", "成本下降"}}});
    ir.push_back({{"elements", {pe_text("title", title, 40, 70, "title"),
                                pe_text("body", "收入增长，成本下降", 160, 80, "body")}}});
  }
  // The outline is sent in both modes; Page IR is an addition to it, which is why a title patch
  // can later be checked against the outline too.
  Json request = {{"save_path", deck.string()}, {"outline", outline}};
  if (page_ir) request["page_ir"] = {{"schema", "oxvantis.page_ir.v1"}, {"pages", ir}};
  // EXPECT is used because gtest's ASSERT macros need a function that returns void. If creation
  // fails, the path is still returned and the calling test goes on to fail at its first read of
  // the deck.
  auto made = oe::run_ppt_create(request, nullptr, nullptr);
  EXPECT_TRUE(made) << made.error();
  return deck;
}

// Reads the whole file in binary, so the bytes can be compared or hashed as they are. A file that
// cannot be opened gives an empty string instead of an error.
std::string pe_read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The stream is a temporary, so it is flushed and closed at the end
// of the statement, and the next statement can already hash or open the file.
void pe_write(const stdfs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The hash result is dereferenced without a check, so the file has to exist and be readable when
// this is called. Every call reads the disk again: a hash kept in a variable describes the file
// only until the next successful edit.
std::string pe_sha(const stdfs::path& path) { return *oe::file_sha256_hex(path); }

// `value()` throws when the sidecar is not valid JSON, which ends the test there. Tests that
// damage the sidecar on purpose therefore read it with this helper first.
Json pe_sidecar(const stdfs::path& deck) { return oxv::json::parse(pe_read(oe::resolved_sidecar_path(deck))).value(); }

// The manifest object id of `role` on page `index`.
std::string pe_object(const Json& sidecar, std::size_t index, const std::string& role) {
  // Takes the first text object with the role; page `index` counts from 0. Without a match the
  // function returns an empty string, so callers assert that the id is not empty before putting it
  // in an op.
  for (const Json& object : sidecar["slide_object_manifest"]["slides"][index]["objects"])
    if (object.value("role", "") == role && object.value("kind", "") == "text") return object["object_id"];
  return "";
}

// Keys come out in iteration order. The expected lists in these tests are not alphabetical, so
// comparing against them also pins the order in which the result was built, and inserting a result
// field elsewhere fails them.
std::vector<std::string> pe_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The deck and both sidecars as bytes ("" for a file that is not there).
std::vector<std::string> pe_snapshot(const stdfs::path& deck) {
  // The vector has three slots in a fixed order: deck, resolved sidecar, run state. A missing file
  // keeps its slot as "", so a sidecar with content that appears or vanishes between two snapshots
  // shows as a difference.
  std::vector<std::string> out;
  for (const auto& path : {deck, oe::resolved_sidecar_path(deck), oe::run_state_path(deck)})
    out.push_back(stdfs::exists(path) ? pe_read(path) : std::string());
  return out;
}

// Describes the deck as it is on disk at the moment of the call, with one hash per page and one
// for the file. Call it after the last change to the deck; after a further save the recorded
// hashes belong to the former revision.
Json pe_run_state(const stdfs::path& deck, bool accepted) {
  auto doc = pptx_gen::PptxDocument::open(deck).value();
  Json pages = Json::array();
  // A page is numbered twice: `page` counts from 1 and `edit_index` from 0, so the second slide is
  // recorded as page 2 with edit index 1.
  for (std::size_t i = 0; i < doc.slides.size(); ++i)
    pages.push_back({{"page", i + 1}, {"edit_index", i}, {"page_xml_sha256", oxv::crypto::sha256_hex(*doc.slide_xml(i))},
                     {"qa_status", accepted ? "passed" : "not_run"}, {"text_residual_slots", Json::array()},
                     {"contract_issues", Json::array()}});
  // The file hash is recorded in two places, `artifact_revision` and `artifacts.pptx_sha256`. A
  // successful edit has to move both, which the rebinding test checks.
  const std::string sha = pe_sha(deck);
  return {{"schema", "oxvantis.ppt_run_state.v1"}, {"phase", accepted ? "accepted" : "qa"},
          {"qa_status", accepted ? "passed" : "not_run"}, {"qa_accepted", accepted}, {"next_step", "inspect_deck"},
          {"completed_steps", Json::array()}, {"open_steps", Json::array()}, {"pages", pages},
          {"artifact_revision", sha}, {"canvas_emu", {12192000, 6858000}},
          {"artifacts", {{"pptx", deck.string()}, {"pptx_sha256", sha}, {"resolved", oe::resolved_sidecar_path(deck).string()}}}};
}

TEST(PptEdit, FiveDeckOpsWithUpkeep) {
  oxv::testing::TempHome home;
  const stdfs::path deck = pe_make_deck(home.root() / "decks" / "review.pptx");
  // Taken before the edit for two uses: as the expected revision of the first request and, once
  // the deck has moved on, as the outdated revision of the second.
  const std::string before = pe_sha(deck);
  const Json sidecar = pe_sidecar(deck);
  const std::string title_id = pe_object(sidecar, 2, "title");
  ASSERT_FALSE(title_id.empty()) << sidecar["slide_object_manifest"].dump();
  // Each index refers to the deck as the ops before it left it. From cover, content, closing, the
  // add at 3 gives cover, content, closing, appendix; the move from 3 to 0 gives appendix, cover,
  // content, closing; deleting index 2 then removes the content page. Reordering these ops would
  // change which page is lost.
  const Json ops = Json::array({{{"op", "set_object_text"}, {"index", 2}, {"object_id", title_id}, {"text", "新的结论"}},
                                {{"op", "set_notes"}, {"index", 0}, {"text", "开场讲稿"}},
                                {{"op", "add_slide"}, {"at", 3}, {"title", "附录"}, {"bullets", {"甲", 2, "乙"}}},
                                {{"op", "move_slide"}, {"from_index", 3}, {"to_index", 0}},
                                {{"op", "delete_slide"}, {"index", 2}}});
  auto edited = oe::execute_ppt_edit(deck, {{"target", deck.string()}, {"expected_sha256", before}, {"ops", ops}});
  ASSERT_TRUE(edited) << edited.error();
  const Json& r = *edited;
  // Only the leading 17 keys and their order are fixed here. Further keys such as `changed` and
  // `typography` may follow them, so the comparison below cuts the actual list to this length.
  const std::vector<std::string> head = {"v", "job_id", "status", "ok", "output_path", "applied_ops", "applied",
                                         "applied_details", "skipped", "slide_count", "engine", "output_sha256",
                                         "artifact_revision", "resolved_params", "finished_at", "commit_state",
                                         "retryable"};
  const auto keys = pe_keys(r);
  // This has to be an ASSERT: the next line forms an iterator `head.size()` past the beginning,
  // which would run off the end of a shorter list.
  ASSERT_GE(keys.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + head.size()), head) << r.dump();
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["applied_ops"], 5);
  // Three pages plus one added minus one deleted gives three again, so the count alone proves
  // little; the outline checks below show which pages they are.
  EXPECT_EQ(r["slide_count"], 3);
  EXPECT_EQ(r["commit_state"], "durable");
  EXPECT_EQ(r["changed"], true);
  const std::string after = pe_sha(deck);
  EXPECT_NE(after, before);
  EXPECT_EQ(r["output_sha256"], after);
  EXPECT_EQ(r["output_path"], deck.string());

  // The outline follows: the appendix moved to the front, the content page deleted.
  const Json& outline = r["resolved_params"]["outline"];
  // Asserted before the entries are indexed. The three should be appendix, cover and closing, in
  // that order.
  ASSERT_EQ(outline.size(), 3u);
  EXPECT_EQ(outline[0]["title"], "附录");
  // The op sent "甲", the number 2 and "乙". The number is left out of the recorded bullets and is
  // neither turned into text nor a reason to fail the op.
  EXPECT_EQ(outline[0]["bullets"], Json::array({"甲", "乙"}));
  // The add_slide op named no page type, so this is the value the edit itself fills in.
  EXPECT_EQ(outline[0]["page_type"], "content");
  // The notes were set on index 0, but the later move put the appendix in front, so they must have
  // travelled with the cover to index 1.
  EXPECT_EQ(outline[1]["notes"], "开场讲稿");
  EXPECT_EQ(outline[2]["title"], "新的结论");
  // The sidecar is read again from disk, since `sidecar` still holds the state before the edit. It
  // must carry the hash of the saved file and the same outline that the result reported.
  const Json bound = pe_sidecar(deck);
  EXPECT_EQ(bound["pptx_sha256"], after);
  EXPECT_EQ(bound["outline"], outline);
  auto doc = pptx_gen::PptxDocument::open(deck).value();
  EXPECT_EQ(doc.slides.size(), 3u);
  EXPECT_NE(std::string(*doc.slide_xml(2)).find("新的结论"), std::string::npos);
  // The identity inside the saved file must equal the one in the returned parameters. If only one
  // of them were updated, a later edit would start from two different descriptions of the deck.
  EXPECT_EQ(oe::read_embedded_semantic_identity(doc), r["resolved_params"]["semantic_identity"]);
  const Json typography = oxv::json::parse(*oe::read_custom_property(doc, "OXVANTIS_TYPOGRAPHY")).value();
  EXPECT_TRUE(oe::typography_complete(typography));
  EXPECT_EQ(r["typography"], typography);
  // The count must be back at zero once the edit has returned, so a finished edit leaves no lock
  // entry behind.
  EXPECT_EQ(oe::deck_lock_count(), 0u);

  // A second edit planned on the first revision is refused; nothing changes.
  const auto snapshot = pe_snapshot(deck);
  // `before` was a true revision of this deck once, but the first edit replaced it. The op itself
  // is harmless and would apply, so the refusal can come only from the revision.
  auto stale = oe::execute_ppt_edit(deck, {{"expected_sha256", before}, {"ops", {{{"op", "set_notes"}, {"index", 0}, {"text", "x"}}}}});
  EXPECT_EQ(stale.error(), "artifact_revision_conflict");
  EXPECT_EQ(pe_snapshot(deck), snapshot);
}

TEST(PptEdit, PartialNoChangeAndRejectedOutcomes) {
  oxv::testing::TempHome home;
  const stdfs::path deck = pe_make_deck(home.root() / "o" / "deck.pptx", true);
  // Index 9 lies outside the three pages. The request is well formed and only this op can fail,
  // which lets the same value serve for the partial, the empty and the rejected outcome.
  const Json bad = {{"op", "set_notes"}, {"index", 9}, {"text", "x"}};
  // One failing op of three: the others are saved.
  auto partial = oe::execute_ppt_edit(deck, {{"ops", {{{"op", "set_notes"}, {"index", 0}, {"text", "a"}}, bad,
                                                      {{"op", "set_notes"}, {"index", 1}, {"text", "b"}}}}});
  ASSERT_TRUE(partial) << partial.error();
  // Two ops were applied and one was skipped. `ok` is false although the file was saved, so a
  // caller that reads `ok` alone would take the edit for lost; the new hash in the result shows
  // that it was not.
  EXPECT_EQ((*partial)["status"], "partial");
  EXPECT_EQ((*partial)["ok"], false);
  EXPECT_EQ((*partial)["applied_ops"], 2);
  ASSERT_EQ((*partial)["skipped"].size(), 1u);
  EXPECT_EQ((*partial)["skipped"][0]["op"], "set_notes");
  EXPECT_TRUE((*partial)["skipped"][0]["error"].contains("code"));
  EXPECT_EQ((*partial)["output_sha256"], pe_sha(deck));

  // All failing: nothing saved.
  auto snapshot = pe_snapshot(deck);
  const std::string sha = pe_sha(deck);
  // The three entries fail in different ways: an index out of range, an entry that is no object,
  // and an op name that is no string. The call still returns a result, not an error, and reports
  // the failures inside it.
  auto none = oe::execute_ppt_edit(deck, {{"ops", {bad, Json(1), {{"op", 3}}}}});
  ASSERT_TRUE(none) << none.error();
  // The full key list is compared here, not just its beginning. This shape has no `job_id`,
  // `finished_at` or `commit_state`, and it adds `error` and `changed`.
  EXPECT_EQ(pe_keys(*none), (std::vector<std::string>{"v", "status", "ok", "engine", "output_path", "applied_ops", "applied",
                                                      "skipped", "resolved_params", "output_sha256", "artifact_revision",
                                                      "error", "changed"}));
  EXPECT_EQ((*none)["changed"], false);
  EXPECT_EQ((*none)["error"]["code"], "ppt_edit_no_changes");
  EXPECT_EQ((*none)["output_sha256"], sha);
  // Entry 1 is the bare number, which has no op name to report, so the skipped record shows this
  // placeholder.
  EXPECT_EQ((*none)["skipped"][1]["op"], "(missing)");
  EXPECT_EQ(pe_snapshot(deck), snapshot);

  // A Page IR title patch rebuilds the page and the outline title follows.
  const Json sidecar = pe_sidecar(deck);
  std::string title_id;
  // Page IR objects are looked up by `element_id`, which carries the id given in pe_text, while
  // ops address them by the manifest's `object_id`. The loop translates the one into the other.
  for (const Json& object : sidecar["slide_object_manifest"]["slides"][1]["objects"])
    if (object.contains("element_id") && object["element_id"] == "title") title_id = object["object_id"];
  ASSERT_FALSE(title_id.empty()) << sidecar["slide_object_manifest"].dump();
  const Json patch = {{"op", "patch_page_ir"}, {"index", 1}, {"object_id", title_id}, {"patch", {{"text", "改写后的标题"}}}};
  // The patch is valid here and only the notes op is bad, yet nothing is saved. This differs from
  // the partial case above, where the good notes ops were kept: a request with a Page IR patch is
  // taken whole or not at all.
  auto rejected = oe::execute_ppt_edit(deck, {{"expected_sha256", pe_sha(deck)}, {"ops", {patch, bad}}});
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ((*rejected)["error"]["code"], "content_revision_rejected");
  // The rejected shape differs from the no-changes shape by two keys: it has neither
  // `resolved_params` nor `changed`.
  EXPECT_EQ(pe_keys(*rejected), (std::vector<std::string>{"v", "status", "ok", "engine", "output_path", "applied_ops", "applied",
                                                          "skipped", "output_sha256", "artifact_revision", "error"}));
  EXPECT_EQ(pe_snapshot(deck), snapshot);
  // The same patch alone goes through. The hash is read anew but equals the one used before, since
  // the rejected request left the file as it was.
  auto patched = oe::execute_ppt_edit(deck, {{"expected_sha256", pe_sha(deck)}, {"ops", {patch}}});
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ((*patched)["status"], "done") << patched->dump();
  EXPECT_EQ((*patched)["applied"], Json::array({"patch_page_ir"}));
  // `applied` lists the op the caller asked for, while the detail record names the work that was
  // done and keeps the request under `requested_op`. Code that matches details to requests has to
  // use the second field.
  EXPECT_EQ((*patched)["applied_details"][0]["op"], "rebuild_slide");
  EXPECT_EQ((*patched)["applied_details"][0]["requested_op"], "patch_page_ir");
  EXPECT_EQ((*patched)["resolved_params"]["outline"][1]["title"], "改写后的标题");
  auto doc = pptx_gen::PptxDocument::open(deck).value();
  EXPECT_NE(std::string(*doc.slide_xml(1)).find("改写后的标题"), std::string::npos);
  // Finding the new title is not enough, because a rebuild that added the text beside the old one
  // would pass that check too. The old title has to be gone from the slide.
  EXPECT_EQ(std::string(*doc.slide_xml(1)).find("三个关键结论"), std::string::npos);
}

TEST(PptEdit, BadInputLeavesEverythingAsItWas) {
  oxv::testing::TempHome home;
  const stdfs::path deck = pe_make_deck(home.root() / "b" / "deck.pptx", true);
  // A run state is written so that all three files exist and the snapshots below cover each of
  // them. It is an accepted one, and it has to be written before the snapshot is taken.
  pe_write(oe::run_state_path(deck), oxv::json::pretty(pe_run_state(deck, true)));
  const std::string sha = pe_sha(deck);
  const Json sidecar = pe_sidecar(deck);
  std::string title_id;
  for (const Json& object : sidecar["slide_object_manifest"]["slides"][0]["objects"])
    if (object.contains("element_id") && object["element_id"] == "title") title_id = object["object_id"];
  // Wraps a patch in a request that is correct in everything else: current revision, existing
  // page, real object id. Whatever is refused must then be the patch itself.
  auto patch_with = [&](Json patch) {
    return Json{{"expected_sha256", sha},
                {"ops", {{{"op", "patch_page_ir"}, {"index", 0}, {"object_id", title_id}, {"patch", std::move(patch)}}}}};
  };
  const Json notes = {{"op", "set_notes"}, {"index", 0}, {"text", "x"}};
  // Most cases differ from a valid request in one respect. For instance `sha.substr(1)` keeps 63
  // digits and fails on length, while 63 letters "a" followed by "g" has the right length of 64
  // and fails because "g" is no hexadecimal digit.
  struct Case {
    Json params;
    std::string error;  // an error text, or the result's error code after "code:"
  } cases[] = {
      {{{"ops", "set_notes"}}, "ppt_edit 需要 params.ops 数组；克隆页改字格式：{\"ops\":[{\"op\":\"replace_template_text\",\"index\":0,\"template_text_replacements\":{\"@shape:ID/p:N\":\"新文案\"}}]}，不同页分别使用一个 op"},
      {{{"ops", {notes}}, {"edit_mode", nullptr}}, "ppt_edit_mode_invalid"},
      {{{"ops", {notes}}, {"expected_sha256", sha.substr(1)}}, "ppt_edit expected_sha256 必须是 64 位十六进制 SHA-256"},
      {{{"ops", {notes}}, {"expected_sha256", 7}}, "ppt_edit expected_sha256 必须是 SHA-256 字符串"},
      {{{"ops", {1, {{"op", 2}}}}}, "code:ppt_edit_no_changes"},
      {{{"ops", {{{"op", "set_notes"}, {"index", -1}, {"text", "x"}}}}}, "code:ppt_edit_no_changes"},
      {{{"ops", {{{"op", "set_notes"}, {"index", 1.5}, {"text", "x"}}}}}, "code:ppt_edit_no_changes"},
      {{{"ops", {{{"op", "set_notes"}, {"index", "3"}, {"text", "x"}}}}}, "code:ppt_edit_no_changes"},
      {{{"ops", {{{"op", "set_object_text"}, {"index", 0}, {"object_id", "slide-9:title"}, {"text", "x"}}}}},
       "canvas_object_mismatch: 对象 `slide-9:title` 不属于第 1 页或不允许 `set_object_text`"},
      {patch_with({{"id", "other"}}), "page_ir_patch_unsupported_field: 只允许 text/style/bounds，不允许替换ID、来源、素材或页序"},
      {patch_with({{"style", {{"role", "body"}}}}), "page_ir_patch_role_immutable"},
      {patch_with({{"text", 5}}), "page_ir_patch_invalid_value"},
      {{{"ops", {{{"op", "patch_page_ir"}, {"index", 0}, {"object_id", title_id}, {"patch", {{"text", "t"}}}}}}},
       "page_ir_patch_expected_revision_required"},
      {{{"expected_sha256", sha}, {"ops", {{{"op", "patch_page_ir"}, {"index", 0}, {"object_id", title_id}, {"slide", 1}, {"patch", {{"text", "t"}}}}}}},
       "page_ir_patch_restricted_operation_required"},
      {{{"ops", {{{"op", "restore_template_media"}, {"expected_template_sha256", std::string(64, 'a')}, {"index", 0}}}}},
       "template_media_exclusive_operation_required"},
      {{{"ops", {{{"op", "restore_template_media"}}, {{"op", "restore_template_print_settings"}}}}},
       "template_media_exclusive_operation_required"},
      {{{"expected_sha256", sha}, {"ops", {{{"op", "restore_template_media"}, {"expected_template_sha256", std::string(63, 'a') + "g"}}}}},
       "template_media_source_hash_required"},
      {{{"ops", {{{"op", "restore_template_media"}, {"expected_template_sha256", std::string(64, 'a')}}}}},
       "template_media_expected_revision_required"},
      {{{"ops", {{{"op", "add_slide"}}}}, {"outline", Json::array()}},
       "semantic_identity_params_required: 语义编辑必须携带完整的当前 resolved_params"},
      {{{"expected_sha256", sha}, {"edit_mode", "content_revision"}, {"revision_pages", {2, 2}}, {"ops", {notes}}},
       "content_revision_bound_clone_required"},
  };
  // One snapshot serves all cases, and the deck is not rebuilt between them. A case that changed a
  // file would make its own check fail and those of the cases after it as well.
  const auto snapshot = pe_snapshot(deck);
  for (const auto& c : cases) {
    auto run = oe::execute_ppt_edit(deck, c.params);
    // Bad input is answered in two ways. A request refused as a whole is an error without a
    // result, while a request whose ops all failed returns a result with an error object; the five
    // characters "code:" mark the second kind and are cut off before the comparison.
    if (c.error.starts_with("code:")) {
      ASSERT_TRUE(run) << c.params << " " << run.error();
      EXPECT_EQ((*run)["error"]["code"], c.error.substr(5)) << c.params;
    } else {
      EXPECT_FALSE(run) << c.params << " " << (run ? run->dump() : "");
      // The error text is read only when there is one, since calling `error()` on an expected that
      // holds a value is undefined. EXPECT above lets the loop go on to the remaining cases.
      if (!run) {
        EXPECT_EQ(run.error(), c.error) << c.params;
      }
    }
    EXPECT_EQ(pe_snapshot(deck), snapshot) << c.params;
  }

  // A deck recovered from an external edit takes named text and notes only.
  {
    // Only the mode is changed in a copy of the bound sidecar, so the recorded file hash still
    // matches the deck and the mode alone causes the refusal.
    Json recovered = sidecar;
    recovered["canvas_mode"] = "editable_semantic";
    const std::string original = pe_read(oe::resolved_sidecar_path(deck));
    pe_write(oe::resolved_sidecar_path(deck), oxv::json::pretty(recovered));
    // A new snapshot is needed because the test itself has just rewritten the sidecar; the earlier
    // one would differ before the edit even ran.
    const auto held = pe_snapshot(deck);
    // The notes op is allowed in this mode and comes first, but the add_slide behind it refuses
    // the request as a whole. The unchanged snapshot shows that the notes were not saved on the
    // way.
    EXPECT_EQ(oe::execute_ppt_edit(deck, {{"ops", {notes, {{"op", "add_slide"}}}}}).error(),
              "canvas_capability_denied: 外部恢复稿不允许 `add_slide`，只能修改命名文字与讲稿");
    EXPECT_EQ(pe_snapshot(deck), held);
    pe_write(oe::resolved_sidecar_path(deck), original);
  }

  // A sidecar that cannot be read (too large, not JSON) counts as absent: structural edits of a deck
  // with an embedded identity then need the caller's resolved parameters.
  for (const std::string& bytes : {std::string(oe::kMaxSidecarReadBytes + 1, ' '), std::string("{not json")}) {
    // The first text is one byte longer than the read limit, the smallest size that is too large.
    // The second is short enough but does not parse. Both lead to the same answer.
    pe_write(oe::resolved_sidecar_path(deck), bytes);
    const auto broken = pe_snapshot(deck);
    // Deleting page 1 is possible in itself, and the request carries neither an outline nor other
    // resolved parameters. With the sidecar counted as absent, no source for them is left.
    auto run = oe::execute_ppt_edit(deck, {{"ops", {{{"op", "delete_slide"}, {"index", 0}}}}});
    EXPECT_EQ(run.error(), "semantic_identity_params_required: 结构编辑必须携带当前 resolved_params");
    EXPECT_EQ(pe_snapshot(deck), broken);
  }
}

TEST(PptEdit, RunStateRebindsOrRefuses) {
  oxv::testing::TempHome home;
  const stdfs::path deck = pe_make_deck(home.root() / "r" / "deck.pptx");
  // The run state is written with `accepted` false, which leaves the phase at "qa" and so makes
  // this a run still open.
  pe_write(oe::run_state_path(deck), oxv::json::pretty(pe_run_state(deck, false)));
  // Structural ops are refused while the QA run is open, with the resume check's own text.
  const Json move = {{"op", "move_slide"}, {"from_index", 0}, {"to_index", 1}};
  auto doc = pptx_gen::PptxDocument::open(deck).value();
  // The expected text is fetched from the resume check itself with the same run state and op, not
  // copied into the test. The wording can change without breaking the test, as long as the edit
  // passes it on unaltered.
  const auto expected = pptx_gen::page_repair::authorize_resume_edit(pe_run_state(deck, false), doc, Json::array({move}));
  ASSERT_FALSE(expected);
  const auto snapshot = pe_snapshot(deck);
  EXPECT_EQ(oe::execute_ppt_edit(deck, {{"ops", {move}}}).error(), expected.error());
  EXPECT_EQ(pe_snapshot(deck), snapshot);

  // Notes on a recorded page are accepted; the run state is rebound to the saved revision.
  auto edited = oe::execute_ppt_edit(deck, {{"ops", {{{"op", "set_notes"}, {"index", 1}, {"text", "讲稿"}}}}});
  ASSERT_TRUE(edited) << edited.error();
  // The hash has to be read after the edit. Both places in the run state that name the file must
  // show this new value, or the run state would still describe the former deck.
  const std::string sha = pe_sha(deck);
  const Json state = oxv::json::parse(pe_read(oe::run_state_path(deck))).value();
  EXPECT_EQ(state["artifact_revision"], sha);
  EXPECT_EQ(state["artifacts"]["pptx_sha256"], sha);
  EXPECT_EQ(state["schema"], "oxvantis.ppt_run_state.v1");
}

// The deck and both sidecars as bytes and modification times, after their times were set an hour back:
// any write, even of the same bytes, shows.
struct PeFiles {
  // `bytes` has three entries whatever exists, while `times` has one for each file that exists.
  // The defaulted comparison needs both to match.
  std::vector<std::string> bytes;
  std::vector<stdfs::file_time_type> times;
  bool operator==(const PeFiles&) const = default;
};
// Call it once with `age` true before the edit and once without after it. Ageing on the second
// call too would move the times another hour back and make untouched files look different.
PeFiles pe_files(const stdfs::path& deck, bool age = false) {
  PeFiles out{pe_snapshot(deck), {}};
  for (const auto& path : {deck, oe::resolved_sidecar_path(deck), oe::run_state_path(deck)}) {
    if (!stdfs::exists(path)) continue;
    // A rewrite stamps the file with the present time. With the old stamp an hour back the
    // difference is plain even on a file system with coarse time steps, which would hide a write
    // made right after the first reading.
    if (age) stdfs::last_write_time(path, stdfs::last_write_time(path) - std::chrono::hours(1));
    // The time is read back from the file, not taken from the calculation, so any rounding by the
    // file system is already in the value that is compared.
    out.times.push_back(stdfs::last_write_time(path));
  }
  return out;
}

// Edits whose ops leave every part of the deck as it was, and a page repair of a deck that needs none:
// the unchanged answer says so (and, for the repairs, why and what comes next), and nothing is written.
TEST(PptEdit, EditsThatChangeNothingAreSaidAndNotSaved) {
  oxv::testing::TempHome home;
  const stdfs::path deck = pe_make_deck(home.root() / "u" / "deck.pptx", true);
  // Not const, because the redraw further down may save a new revision. The `unchanged` lambda
  // captures it by reference and so compares with whatever value is current when it is called.
  std::string sha = pe_sha(deck);
  // The review failed page 2 for its look: nothing a placeholder repair can replace.
  Json marked = pe_run_state(deck, false);
  marked["next_step"] = "ppt_edit";
  marked["pages"][1]["qa_status"] = "failed";
  marked["pages"][1]["visual_issues"] = {"text_overflow"};
  marked["pages"][1]["native_page_ir"] = true;
  marked["pages"][1]["page_ir_hash"] = std::string(64, 'a');
  // Two run states without a failed page, for two reasons: this one has passed and is done, while
  // the next one has been edited and waits for inspection. Neither gives a repair anything to work
  // on, but the next step they lead to differs.
  Json accepted = pe_run_state(deck, true);
  accepted["next_step"] = "done";
  Json awaiting = pe_run_state(deck, false);
  awaiting["post_edit_inspection_required"] = true;
  const Json repair = {{"op", "repair_marked_pages"}}, rebuild = {{"op", "rebuild_marked_pages"}};
  // The shared shape of an answer for ops that ran and changed nothing. `skipped` is empty here,
  // which tells it apart from the same error code given when all ops failed, where the failed ops
  // are listed.
  const auto unchanged = [&](const Json& result, const std::string& label) {
    EXPECT_EQ(result["error"]["code"], "ppt_edit_no_changes") << label << result.dump();
    EXPECT_EQ(result["changed"], false) << label;
    EXPECT_EQ(result["status"], "failed") << label;
    EXPECT_EQ(result["applied_ops"], 0) << label;
    EXPECT_EQ(result["skipped"], Json::array()) << label;
    EXPECT_EQ(result["output_sha256"], sha) << label;
    EXPECT_NE(result["error"]["message"].get<std::string>().find("文件保持不变"), std::string::npos) << label;
  };

  // A repair of a deck whose run state marks no page: nothing to do, the next step is the plan's.
  struct Needless {
    std::string label;
    Json run_state;
    Json ops;
    std::string next;
  } needless[] = {{"accepted", accepted, Json::array({repair}), "done"},
                  {"awaiting review", awaiting, Json::array({repair, rebuild}), "inspect_deck"}};
  for (const auto& c : needless) {
    pe_write(oe::run_state_path(deck), oxv::json::pretty(c.run_state));
    // Taken after the run state is written, because that write sets a new time. Ageing first would
    // leave the run state with a fresh stamp.
    const PeFiles before = pe_files(deck, true);
    auto run = oe::execute_ppt_edit(deck, {{"expected_sha256", sha}, {"ops", c.ops}});
    ASSERT_TRUE(run) << c.label << " " << run.error();
    unchanged(*run, c.label);
    // With "accepted" the answer is "done"; with the awaiting state it is "inspect_deck", although
    // two ops were sent. The next step follows from the run state and not from the ops.
    EXPECT_EQ((*run)["next_step"], c.next) << c.label;
    EXPECT_EQ((*run)["unchanged_ops"], c.ops) << c.label;
    EXPECT_NE((*run)["error"]["message"].get<std::string>().find("run_state 没有标记需要修复的页面"), std::string::npos) << c.label;
    EXPECT_EQ(pe_files(deck), before) << c.label;
  }

  // The placeholder repair of the marked page finds nothing to change. Its answer names the redraw only
  // when a redraw would show the page otherwise; once the page is as a redraw draws it, a redraw is an
  // edit that changes nothing too, and both name the direct edit.
  const auto mark_page_2 = [&] {
    // The run state is built again from the file on disk instead of reusing the old JSON, because
    // its page and file hashes must fit the revision just saved. The marks on page 2 are the same
    // as before.
    marked = pe_run_state(deck, false);
    marked["next_step"] = "ppt_edit";
    marked["pages"][1]["qa_status"] = "failed";
    marked["pages"][1]["visual_issues"] = {"text_overflow"};
    marked["pages"][1]["native_page_ir"] = true;
    marked["pages"][1]["page_ir_hash"] = std::string(64, 'a');
    pe_write(oe::run_state_path(deck), oxv::json::pretty(marked));
  };
  pe_write(oe::run_state_path(deck), oxv::json::pretty(marked));
  PeFiles before = pe_files(deck, true);
  auto repaired = oe::execute_ppt_edit(deck, {{"expected_sha256", sha}, {"ops", {repair}}});
  ASSERT_TRUE(repaired) << repaired.error();
  unchanged(*repaired, "repair");
  // After `changed` come three keys that a repair adds: the ops that had no effect, the next step
  // and the hash of the run state. The plain notes edit at the end of this test must not have
  // `next_step`.
  EXPECT_EQ(pe_keys(*repaired), (std::vector<std::string>{"v", "status", "ok", "engine", "output_path", "applied_ops", "applied",
                                                          "skipped", "resolved_params", "output_sha256", "artifact_revision",
                                                          "error", "changed", "unchanged_ops", "next_step",
                                                          "run_state_sha256"}));
  // The hash covers the run state's bytes as they are on disk, and the file was not rewritten, so
  // hashing it after the edit gives the same value.
  EXPECT_EQ((*repaired)["run_state_sha256"], oxv::crypto::sha256_hex(pe_read(oe::run_state_path(deck))));
  EXPECT_EQ((*repaired)["unchanged_ops"][0]["op"], "repair_marked_pages");
  const std::string message = (*repaired)["error"]["message"];
  EXPECT_TRUE(message.starts_with("repair_marked_pages 已执行，但结果与原文件相同")) << message;
  EXPECT_NE(message.find("第 2 页：没有可替换的占位符"), std::string::npos) << message;
  EXPECT_NE(message.find("不要再重复同一修复"), std::string::npos) << message;
  EXPECT_EQ(pe_files(deck), before);
  const std::string next = (*repaired)["next_step"];
  // Both answers are accepted here, as it depends on the generated page which one is right. The
  // redraw below then holds the answer to its word.
  ASSERT_TRUE(next == "rebuild_marked_pages" || next == "patch_page_ir") << next;
  // The text is copied into a string within the same expression, while the temporary document
  // still exists.
  const std::string page_before(pptx_gen::PptxDocument::open(deck).value().slide_xml(1).value_or(""));
  auto redrawn = oe::execute_ppt_edit(deck, {{"expected_sha256", sha}, {"ops", {rebuild}}});
  ASSERT_TRUE(redrawn) << redrawn.error();
  const std::string page_after(pptx_gen::PptxDocument::open(deck).value().slide_xml(1).value_or(""));
  // Compares two truths: whether the slide text changed, and whether the repair had recommended a
  // redraw. A redraw that was recommended but changes nothing fails here, and so does one that
  // changes the page without having been recommended.
  EXPECT_EQ(page_after != page_before, next == "rebuild_marked_pages") << redrawn->dump().substr(0, 2000);
  // If the redraw saved a new file, the hash and the run state belong to the old one. Both are
  // renewed so that the next requests are not refused for an outdated revision.
  if ((*redrawn)["changed"] == true) {
    sha = pe_sha(deck);
    mark_page_2();
  }
  before = pe_files(deck, true);
  // By now the page is as a redraw leaves it, so repair and redraw must both answer that nothing
  // changed and point to the direct edit. Otherwise a caller following the next step could go back
  // and forth between the two.
  for (const Json& op : {repair, rebuild}) {
    auto run = oe::execute_ppt_edit(deck, {{"expected_sha256", sha}, {"ops", {op}}});
    ASSERT_TRUE(run) << run.error();
    unchanged(*run, op["op"]);
    EXPECT_EQ((*run)["next_step"], "patch_page_ir") << run->dump().substr(0, 2000);
    EXPECT_NE((*run)["error"]["message"].get<std::string>().find("patch_page_ir"), std::string::npos);
    EXPECT_EQ(pe_files(deck), before) << op;
  }

  // A deck-editor op that writes what the deck already holds.
  const stdfs::path plain = pe_make_deck(home.root() / "p" / "deck.pptx");
  // This deck is a second one without a run state, so the unchanged answer is tested apart from
  // the page repairs. The first run stores the notes; the second sends the same text again.
  const Json notes = {{"op", "set_notes"}, {"index", 0}, {"text", "开场讲稿"}};
  auto first = oe::execute_ppt_edit(plain, {{"ops", {notes}}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["changed"], true);
  before = pe_files(plain, true);
  auto again = oe::execute_ppt_edit(plain, {{"ops", {notes}}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["error"]["code"], "ppt_edit_no_changes") << again->dump();
  EXPECT_EQ((*again)["changed"], false);
  EXPECT_EQ((*again)["output_sha256"], pe_sha(plain));
  EXPECT_FALSE(again->contains("next_step"));
  EXPECT_EQ(pe_files(plain), before);
}

TEST(PptEdit, FileReplacedBeforeTheSaveIsAConflict) {
  oxv::testing::TempHome home;
  const stdfs::path deck = pe_make_deck(home.root() / "c" / "deck.pptx");
  const std::string other = "another program's bytes";
  // Counts how often the edit asks whether to stop. The count is used as a clock, to place the
  // file replacement at an exact point of the run.
  int polls = 0;
  // The finish polls the callback once more just before the revision check and the save.
  oe::EditCancel cancel = [&] {
    // On the third poll the deck on disk is overwritten while the edit holds its own copy in
    // memory. The callback still returns false, so the run is not cancelled and has to notice the
    // change by itself.
    if (++polls == 3) pe_write(deck, other);
    return false;
  };
  auto run = oe::execute_ppt_edit(deck, {{"ops", {{{"op", "set_notes"}, {"index", 0}, {"text", "x"}}}}}, cancel);
  // Fixes the number of polls for a request with one op. Adding or removing a poll moves the
  // replacement to another moment, and this check then says so before the conflict check is
  // misread.
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(run.error(), "artifact_revision_conflict");
  // The foreign content must still be there: a conflict means that the edit gave up and did not
  // save over it.
  EXPECT_EQ(pe_read(deck), other);
}

TEST(PptEdit, SmallPieces) {
  // Object binding lookup.
  const Json object = {{"object_id", "s1:title"}, {"kind", "text"}, {"role", "title"}, {"editable", true},
                       {"edit_ops", {"set_object_text"}}, {"element_id", "title"}};
  const Json resolved = {{"slide_object_manifest", {{"slides", {{{"slide_index", 0}, {"objects", {object}}}}}}}};
  // One object allowing a single op gives all the basic answers: the listed op is allowed, another
  // op is refused, and so is the same object on page index 1, which the manifest does not hold.
  EXPECT_EQ(oe::manifest_object_allows_op(resolved, 0, "s1:title", "set_object_text"), oe::ManifestAnswer::allowed);
  EXPECT_EQ(oe::manifest_object_allows_op(resolved, 0, "s1:title", "patch_page_ir"), oe::ManifestAnswer::refused);
  EXPECT_EQ(oe::manifest_object_allows_op(resolved, 1, "s1:title", "set_object_text"), oe::ManifestAnswer::refused);
  // Having no manifest is an answer of its own. One that is present but malformed, like the
  // `slides` number in the next check, counts as a refusal and not as absent.
  EXPECT_EQ(oe::manifest_object_allows_op(Json::object(), 0, "s1:title", "set_object_text"), oe::ManifestAnswer::no_manifest);
  EXPECT_EQ(oe::manifest_object_allows_op({{"object_manifest", {{"slides", 1}}}}, 0, "x", "set_object_text"),
            oe::ManifestAnswer::refused);
  // The other accepted form uses the key `object_manifest` and counts pages from 1, so its page 2
  // answers for index 1.
  const Json by_page = {{"object_manifest", {{"slides", {{{"page", 2}, {"objects", {object}}}}}}}};
  EXPECT_EQ(oe::manifest_object_allows_op(by_page, 1, "s1:title", "set_object_text"), oe::ManifestAnswer::allowed);

  // The key's presence decides, even with a null value. Params that hold nothing but ops do not
  // count as resolved content.
  EXPECT_TRUE(oe::has_resolved_content({{"semantic_identity", nullptr}}));
  EXPECT_FALSE(oe::has_resolved_content({{"ops", Json::array()}}));

  // Theme typography from the smallest theme part name.
  auto theme = [](const std::string& latin) {
    // The major font supplies the title roles and the minor font the body roles. Only the major
    // Latin name varies, so the result shows which theme part was read.
    return "<a:theme><a:majorFont><a:latin typeface=\"" + latin + "\"/><a:ea typeface=\"Heiti\"/></a:majorFont>"
           "<a:minorFont><a:latin typeface=\"Arial\"/><a:ea typeface=\"Song\"/></a:minorFont></a:theme>";
  };
  // The document exists in memory only; two theme parts are all this function needs to answer.
  pptx_gen::PptxDocument doc;
  // Names are compared as text and not by number: "theme10.xml" comes before "theme2.xml" because
  // "1" is less than "2". The expected title font is therefore "Ten", though its part was added
  // second.
  doc.replace_part("ppt/theme/theme2.xml", theme("Two"));
  doc.replace_part("ppt/theme/theme10.xml", theme("Ten"));
  const auto typography = oe::typography_from_theme(doc);
  ASSERT_TRUE(typography);
  EXPECT_EQ(pe_keys(*typography), (std::vector<std::string>{"platform", "title_latin", "title_ea", "body_latin", "body_ea",
                                                            "profile", "source", "script_roles_separated",
                                                            "title_body_ea_distinct", "page_overrides"}));
  EXPECT_EQ((*typography)["title_latin"], "Ten");
  EXPECT_EQ((*typography)["title_body_ea_distinct"], true);
  // "theme1.xml" now comes first, since "." sorts before "0". It lacks a minor font, and the
  // answer is empty: the function does not move on to the complete themes behind it.
  doc.replace_part("ppt/theme/theme1.xml", "<a:theme><a:majorFont><a:latin typeface=\"X\"/></a:majorFont></a:theme>");
  EXPECT_FALSE(oe::typography_from_theme(doc));

  // Page typography: overrides only where they differ, kept sorted.
  Json deck_typography = {{"title_latin", "A"}, {"title_ea", "B"}, {"body_latin", "C"}, {"body_ea", "D"},
                          {"page_overrides", {{{"page", 5}, {"title_latin", "Z"}}, {{"note", "no page"}}}}};
  // Page 3 differs from the deck in one role, Arial against "C", and gets an entry. Page 4, in the
  // next line, equals the deck in all four roles and gets none.
  oe::upsert_page_typography(deck_typography, 3, {{"title_latin", "A"}, {"title_ea", "B"}, {"body_latin", "Arial"}, {"body_ea", "D"}});
  oe::upsert_page_typography(deck_typography, 4, {{"title_latin", "A"}, {"title_ea", "B"}, {"body_latin", "C"}, {"body_ea", "D"}});
  const Json& overrides = deck_typography["page_overrides"];
  // The three entries are the new page 3, the page 5 that was there and the entry without a page
  // number. The latter is kept and sorted behind the numbered ones.
  ASSERT_EQ(overrides.size(), 3u);
  EXPECT_EQ(overrides[0]["page"], 3);
  // Only `body_latin` differs, but the entry holds all four roles, so a page's fonts can be read
  // from it without going back to the deck.
  EXPECT_EQ(pe_keys(overrides[0]), (std::vector<std::string>{"page", "title_latin", "title_ea", "body_latin", "body_ea",
                                                             "script_roles_separated", "title_body_ea_distinct"}));
  EXPECT_EQ(overrides[1]["page"], 5);
  EXPECT_FALSE(overrides[2].contains("page"));

  // A save whose new file is in place but whose folder sync failed is a success with a warning.
  const std::string committed = std::string(pptx_gen::kCommittedReplaceErrorCode) + "fsync";
  // The flag `true` says that the new file had already taken the old one's place when the error
  // arose, so the save counts as done and the text becomes a warning.
  const auto outcome = oe::classify_checked_save(std::unexpected(pptx_gen::SaveError(committed, true)));
  EXPECT_TRUE(outcome.saved);
  EXPECT_EQ(outcome.durability_warning, committed);
  // The existing warning "old" is there to show what happens to the list: the check below expects
  // it to be replaced by the new warning, not extended.
  Json result = {{"ok", true}, {"warnings", {"old"}}};
  oe::annotate_commit_durability(result, outcome.durability_warning);
  // An ordinary save reports "durable"; this one reports "replaced", because the folder sync
  // failed. `retryable` is false, as the edit is already in the file and repeating it would apply
  // it twice.
  EXPECT_EQ(result["commit_state"], "replaced");
  EXPECT_EQ(result["retryable"], false);
  EXPECT_EQ(result["durability_warning"]["code"], "directory_sync_failed_after_replace");
  EXPECT_EQ(result["warnings"], Json::array({committed}));
}

}  // namespace

namespace {

// A deck imported as a native project is edited only by the native editor: the result is the new
// version's, and every part but the edited slide keeps its bytes (read back by python3's zipfile).
TEST(PptEdit, NativeProjectGoesToTheNativeEditor) {
  oxv::testing::TempHome home;
  const stdfs::path source = pe_make_deck(home.root() / "n" / "source.pptx");
  auto imported = pptx_gen::native_edit::open_existing(source, home.root() / "n" / "project");
  ASSERT_TRUE(imported) << imported.error();
  // The edit is aimed at the version file that the import produced, not at `source`. That path is
  // what leads execute_ppt_edit to the native editor.
  const stdfs::path version = (*imported)["output_path"].get<std::string>();
  std::string title_id;
  // The loop does not stop at a match, so it keeps the last editable text object of the first
  // page, whatever its role. The test only needs some text that may be changed.
  for (const Json& object : (*imported)["resolved_params"]["slide_object_manifest"]["slides"][0]["objects"])
    if (object.value("kind", "") == "text" && object.value("editable", false)) title_id = object["object_id"];
  ASSERT_FALSE(title_id.empty()) << (*imported)["resolved_params"]["slide_object_manifest"]["slides"][0].dump();
  const Json params = {{"expected_sha256", (*imported)["output_sha256"]},
                       {"ops", {{{"index", 0}, {"object_id", title_id}, {"op", "set_object_text"}, {"text", "原生改写"}}}}};
  auto edited = oe::execute_ppt_edit(version, params);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_TRUE(edited->contains("change_report")) << edited->dump();
  const stdfs::path next = (*edited)["output_path"].get<std::string>();
  // A native edit writes its result to a new path. The version edited stays readable, which the
  // comparison of the two packages below relies on.
  EXPECT_NE(next, version);
  EXPECT_EQ((*edited)["output_sha256"], pe_sha(next));
  const auto python = oxv::process::find_in_path("python3");
  ASSERT_TRUE(python) << "python3 is needed: apt-get install python3";
  std::string changed;
  // The part names are joined by line breaks and split at white space by the script, which fits as
  // long as a part name holds no blank.
  for (const Json& name : (*edited)["change_report"]["changed_parts"]) changed += name.get<std::string>() + "\n";
  // For the parts of the old version that are not reported as changed, the script counts those
  // with equal and those with different bytes. A part missing from the new version raises an
  // exception and makes the process fail; a part that exists only in the new version is not
  // counted.
  auto compared = oxv::process::run(
      {python->string(), "-c",
       "import sys, zipfile\n"
       "a, b = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2])\n"
       "changed = set(sys.argv[3].split())\n"
       "same = [n for n in a.namelist() if n not in changed and a.read(n) == b.read(n)]\n"
       "diff = [n for n in a.namelist() if n not in changed and a.read(n) != b.read(n)]\n"
       "print(len(same), len(diff))\n",
       version.string(), next.string(), changed});
  ASSERT_TRUE(compared && compared->success()) << (compared ? compared->err : compared.error());
  // The output holds two numbers, equal and different parts, for example "40 0". Only the second
  // is checked, as the first depends on how many parts the package has.
  EXPECT_TRUE(compared->out.ends_with(" 0\n")) << compared->out;
  auto doc = pptx_gen::PptxDocument::open(next).value();
  EXPECT_NE(std::string(*doc.slide_xml(0)).find("原生改写"), std::string::npos);
}

}  // namespace

namespace {

// A working run over a deck of `pages` outline pages, for the op families alone.
oe::edit_run::EditRun pe_working_run(const stdfs::path& deck, std::size_t pages) {
  // Fills an EditRun by hand so that single op families can be called without execute_ppt_edit
  // around them. The ops then work on the document and parameters in memory, and the tests look at
  // the run instead of a saved file.
  stdfs::create_directories(deck.parent_path());
  Json outline = Json::array();
  for (std::size_t i = 0; i < pages; ++i)
    outline.push_back({{"page_type", "content"}, {"title", "第" + std::to_string(i + 1) + "页"}, {"bullets", {"甲"}}});
  auto made = oe::run_ppt_create({{"save_path", deck.string()}, {"outline", outline}}, nullptr, nullptr);
  EXPECT_TRUE(made) << made.error();
  oe::edit_run::EditRun run;
  run.path = deck;
  // Hash and document are taken from the same file before any op runs, so `start_sha` is the
  // revision the working copy came from. Typography and run state are not set here; a test that
  // needs them adds them.
  run.start_sha = pe_sha(deck);
  run.doc = pptx_gen::PptxDocument::open(deck).value();
  run.resolved = (*made)["resolved_params"];
  run.params = Json::object();
  return run;
}

// Title and body get the same pair of fonts, so one name is enough to tell whose roles an entry
// carries.
Json pe_roles(const char* latin, const char* ea) {
  return {{"title_latin", latin}, {"title_ea", ea}, {"body_latin", latin}, {"body_ea", ea}};
}

// The typography is dereferenced without a check, so the test must have set it. Pages are returned
// in stored order, which also makes the sorting visible.
std::vector<uint64_t> pe_override_pages(const oe::edit_run::EditRun& run) {
  std::vector<uint64_t> pages;
  for (const Json& entry : (*run.typography)["page_overrides"]) pages.push_back(entry["page"]);
  return pages;
}

TEST(PptEditOps, ResolvedParameterAndTypographyUpkeep) {
  oxv::testing::TempHome home;
  // Deleting page 3 of five with overrides on pages 3 and 5 leaves the override of the former page 5 as 4.
  {
    auto run = pe_working_run(home.root() / "d" / "deck.pptx", 5);
    run.typography = pe_roles("Deck", "DeckEA");
    (*run.typography)["page_overrides"] = Json::array();
    // Override pages count from 1, while the ops use an index from 0. Page 3 here is the slide
    // that the delete below calls index 2.
    oe::upsert_page_typography(*run.typography, 3, pe_roles("Three", "ThreeEA"));
    oe::upsert_page_typography(*run.typography, 5, pe_roles("Five", "FiveEA"));
    oe::edit_run::apply_deck_editor_op(run, {{"op", "delete_slide"}, {"index", 2}}, "delete_slide");
    ASSERT_EQ(run.applied.size(), 1u) << run.skipped.dump();
    EXPECT_EQ(pe_override_pages(run), (std::vector<uint64_t>{4}));
    // The number 4 alone could belong to a wrong entry. The name "Five" proves that the entry of
    // page 3 was removed and that of page 5 moved down.
    EXPECT_EQ((*run.typography)["page_overrides"][0]["title_latin"], "Five");
    EXPECT_EQ(run.resolved["outline"].size(), 4u);
    EXPECT_EQ(run.deleted_parts.size(), 1u);

    // Adding a slide at 0 moves every override up; page 1 gets one only when the preset differs.
    oe::edit_run::apply_deck_editor_op(run, {{"op", "add_slide"}, {"at", 0}, {"title", "新页"}, {"bullets", {"x", 2, "y"}}}, "add_slide");
    ASSERT_EQ(run.applied.size(), 2u) << run.skipped.dump();
    // The slide added at index 0 moves the remaining override from page 4 to page 5, so 5 must be
    // last. An entry for page 1 may stand before it, depending on whether the fonts of the new
    // slide differ from "Deck".
    const auto pages = pe_override_pages(run);
    EXPECT_EQ(pages.back(), 5u);
    EXPECT_TRUE(pages.size() == 1 || pages.front() == 1) << (*run.typography).dump();
    EXPECT_EQ(run.resolved["outline"][0]["bullets"], Json::array({"x", "y"}));
    // The op named no subtitle; the outline entry still gets the field, as an empty string.
    EXPECT_EQ(run.resolved["outline"][0]["subtitle"], "");

    // A move whose target is outside the outline leaves the outline alone (the deck has a slide more).
    run.resolved["outline"].erase(run.resolved["outline"].size() - 1);
    // Copied by value, so the later comparison is with the state before the move. The deck has
    // five slides by now, 5 - 1 + 1, but the outline was cut to four entries.
    const Json outline = run.resolved["outline"];
    // Target 4 is the last slide of the deck but lies beyond outline entries 0 to 3. The move
    // counts as applied to the deck, and the outline stays as it was instead of being moved
    // partly.
    oe::edit_run::apply_deck_editor_op(run, {{"op", "move_slide"}, {"from_index", 0}, {"to_index", 4}}, "move_slide");
    ASSERT_EQ(run.applied.size(), 3u) << run.skipped.dump();
    EXPECT_EQ(run.resolved["outline"], outline);
  }
  // Body text of two lines around an empty line becomes two trimmed bullets; the page gets a body
  // typography override.
  {
    auto run = pe_working_run(home.root() / "b" / "deck.pptx", 2);
    run.typography = pe_roles("Deck", "DeckEA");
    std::string body_id;
    for (const Json& object : run.resolved["slide_object_manifest"]["slides"][1]["objects"])
      if (object.value("role", "") == "body") body_id = object["object_id"];
    ASSERT_FALSE(body_id.empty());
    // The text has a blank before and after the first line, an empty line, and two blanks before
    // the last line. Splitting at line breaks, trimming and leaving out empty lines gives exactly
    // two bullets.
    oe::edit_run::apply_deck_editor_op(
        run, {{"op", "set_object_text"}, {"index", 1}, {"object_id", body_id}, {"text", " 第一条 \n\n  第二条"}}, "set_object_text");
    ASSERT_EQ(run.applied.size(), 1u) << run.skipped.dump();
    EXPECT_EQ(run.resolved["outline"][1]["bullets"], Json::array({"第一条", "第二条"}));
    ASSERT_EQ(pe_override_pages(run), (std::vector<uint64_t>{2}));
    // The deck's body font is "Deck", so the text written by the op uses other fonts than the deck
    // records. That difference is what creates the entry for page 2.
    EXPECT_EQ((*run.typography)["page_overrides"][0]["body_latin"], "Arial");
    EXPECT_EQ((*run.typography)["page_overrides"][0]["body_ea"], "PingFang SC");
  }
  // Page repairs without a run state are skipped and the run goes on.
  {
    auto run = pe_working_run(home.root() / "r" / "deck.pptx", 1);
    // The run has no `run_state`. Both calls record the reason in `skipped` and return normally,
    // so the second still runs and its entry follows the first.
    oe::edit_run::apply_page_repair(run, "repair_marked_pages");
    oe::edit_run::apply_page_repair(run, "rebuild_marked_pages");
    EXPECT_EQ(run.skipped, Json::parse(R"([{"op":"repair_marked_pages","error":"page_repair_not_ready: 没有 run_state，不能自动修复"},
                                           {"op":"rebuild_marked_pages","error":"page_repair_not_ready: 没有 run_state，不能重画页面"}])"));
    // Template text needs its index and a map of strings before anything else is read.
    EXPECT_EQ(oe::edit_run::apply_replace_template_text(run, {{"op", "replace_template_text"}, {"index", "0"}}).error(),
              "replace_template_text requires 0-based index on each op; same-page slots belong in one template_text_replacements map");
    // A `text` field directly in the op is not taken as a replacement; the message names the map
    // that is needed instead.
    EXPECT_EQ(oe::edit_run::apply_replace_template_text(run, {{"op", "replace_template_text"}, {"index", 0}, {"text", "x"}}).error(),
              "replace_template_text requires nonempty op.template_text_replacements object mapping replacement_key to new text; "
              "op.replacement_key/text are not supported");
    // The map and its key have the right form and only the value is a number, so this passes the
    // two checks above and stops at the last one.
    EXPECT_EQ(oe::edit_run::apply_replace_template_text(
                  run, {{"op", "replace_template_text"}, {"index", 0}, {"template_text_replacements", {{"@shape:2/p:1", 3}}}})
                  .error(),
              "template_text_replacements values must be strings");
  }
}

// The contrast repairs' evidence rules, checked before any slide is touched.
// The checked save's flag, not its text, makes a failed save count as done with a warning.
TEST(PptEditOps, CheckedSaveDecidesOnTheCommitFlag) {
  const std::string coded = std::string(pptx_gen::kCommittedReplaceErrorCode) + "fsync";
  // Cases two and four have the same text and differ only in the flag, and they end in opposite
  // results. Case three has the flag without the known error code in its text and still counts as
  // saved.
  struct Case { std::optional<pptx_gen::SaveError> error; bool saved; bool warned; } cases[] = {
      {std::nullopt, true, false},
      {pptx_gen::SaveError(coded, true), true, true},
      {pptx_gen::SaveError("fsync failed after rename", true), true, true},
      {pptx_gen::SaveError(coded, false), false, false},
      {pptx_gen::SaveError("disk full"), false, false},
  };
  // Exactly one of the two outputs is filled when a save reports an error: the warning if the file
  // was replaced, the error text if not. A save without an error leaves both empty.
  for (const auto& c : cases) {
    const std::expected<void, pptx_gen::SaveError> result =
        c.error ? std::expected<void, pptx_gen::SaveError>(std::unexpected(*c.error))
                : std::expected<void, pptx_gen::SaveError>();
    const auto outcome = oe::classify_checked_save(result);
    const std::string text = c.error ? c.error->text : "";
    EXPECT_EQ(outcome.saved, c.saved) << text;
    EXPECT_EQ(outcome.durability_warning.has_value(), c.warned) << text;
    if (c.warned) {
      EXPECT_EQ(*outcome.durability_warning, text);
    }
    EXPECT_EQ(outcome.error, c.saved ? "" : text);
  }
}

TEST(PptEditOps, ContrastEvidenceRules) {
  oxv::testing::TempHome home;
  auto run = pe_working_run(home.root() / "c" / "deck.pptx", 2);
  // The revision is supplied from the start so that the checks behind it can be reached. It is
  // taken away in the last step to test that it is required.
  run.params = {{"expected_sha256", run.start_sha}};
  auto brand = [&](Json op) { return oe::edit_run::apply_contrast_repair(run, op, "repair_brand_text_contrast"); };
  auto header = [&](Json op) { return oe::edit_run::apply_contrast_repair(run, op, "repair_template_header_contrast"); };
  const Json slots = {"@shape:2/p:1"};
  // The extra key `x` is enough for a refusal, although everything else is in order: the op takes
  // no unknown fields.
  EXPECT_EQ(brand({{"op", "repair_brand_text_contrast"}, {"index", 0}, {"slots", slots}, {"x", 1}}).error(),
            "brand_contrast_restricted_operation_and_revision_required");
  EXPECT_EQ(brand({{"op", "repair_brand_text_contrast"}, {"index", -1}, {"slots", slots}}).error(), "brand_contrast_index_required");
  EXPECT_EQ(brand({{"op", "repair_brand_text_contrast"}, {"index", 0}, {"slots", {1}}}).error(), "brand_contrast_string_slots_required");
  // The deck's sidecar is not a brand deck.
  EXPECT_EQ(brand({{"op", "repair_brand_text_contrast"}, {"index", 0}, {"slots", slots}}).error(),
            "brand_contrast_bound_brand_page_required");

  // Header repair on a (pretended) clone page: the evidence must be fresh, below 3 and measured at 3.
  run.resolved["pptx_sha256"] = run.start_sha;
  // Together with the file hash and the outline's `source_slide`, this makes page 1 count as
  // cloned from a template. The header repair needs that before it looks at any evidence.
  run.resolved["template"] = {{"mode", "clone"}};
  run.resolved["outline"][0]["source_slide"] = 2;
  const std::string page_sha = oxv::crypto::sha256_hex(*run.doc.slide_xml(0));
  // Builds a run state in which the file hash, page hash and contrast revision all fit the working
  // copy. Only the finding and the page's QA status come from the caller, so these two decide each
  // case.
  auto with_finding = [&](Json finding, std::string qa) {
    run.run_state = Json{{"artifacts", {{"pptx_sha256", run.start_sha}}},
                         {"pages", {{{"edit_index", 0}, {"page_xml_sha256", page_sha}, {"qa_status", qa},
                                     {"visual_issues", {"low_contrast"}}, {"rendered_contrast_revision", run.start_sha},
                                     {"rendered_contrast_findings", {finding}}}}}};
  };
  // The ratio 2.99 lies just below the threshold of 3, so this is the weakest failure that still
  // counts. The case with exactly 3.0 below is refused, which fixes the limit as strictly less
  // than 3.
  const Json good = {{"replacement_key", "@shape:2/p:1"}, {"page", 1}, {"kind", "low_contrast"}, {"unit", "pdf_pt"},
                     {"threshold", 3}, {"ratio", 2.99}};
  const Json op = {{"op", "repair_template_header_contrast"}, {"index", 0}, {"slots", slots}};
  struct Case {
    Json finding;
    std::string qa;
    std::string error;  // empty: the evidence passes and the repair function decides
  } cases[] = {
      {good, "needs_fix", ""},
      {[&] { Json f = good; f["threshold"] = 4.5; return f; }(), "needs_fix", "template_header_current_rendered_evidence_required"},
      {[&] { Json f = good; f["ratio"] = 3.0; return f; }(), "needs_fix", "template_header_current_rendered_evidence_required"},
      {[&] { Json f = good; f["page"] = 2; return f; }(), "needs_fix", "template_header_current_rendered_evidence_required"},
      {good, "passed", "template_contrast_current_visual_failure_required"},
  };
  for (const auto& c : cases) {
    with_finding(c.finding, c.qa);
    // `skipped` is emptied for each case but `applied` is not. That suffices because a single case
    // gets past the evidence; a second passing case would need `applied` cleared too for the sum
    // below to stay at 1.
    run.skipped = Json::array();
    auto outcome = header(op);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome) << c.finding << outcome.error();
      // Once the evidence is accepted the repair may still apply or skip the op, depending on the
      // slide. Either way it must leave exactly one record.
      EXPECT_TRUE(run.applied.size() + run.skipped.size() == 1) << c.finding;
    } else {
      EXPECT_EQ(outcome.error(), c.error) << c.finding;
    }
  }
  // The last case left the page as "passed". The good evidence is put back so that the two
  // refusals that follow have a single cause each.
  with_finding(good, "needs_fix");
  // The same slot is named twice while the evidence holds one finding for it. The list is refused
  // rather than reduced to one slot.
  EXPECT_EQ(header({{"op", "repair_template_header_contrast"}, {"index", 0}, {"slots", {"@shape:2/p:1", "@shape:2/p:1"}}}).error(),
            "template_header_current_rendered_evidence_required");
  // Evidence and op are valid at this point, so the missing expected revision is the only thing
  // left to refuse.
  run.params = Json::object();
  EXPECT_EQ(header(op).error(), "template_contrast_expected_revision_required");
}

}  // namespace

namespace {

// A template with its own notes size and handout master (with a theme of its own), one slide.
std::string pe_print_template() {
  template_test::TemplatePackage pkg;
  pkg.add_layout(1, template_test::layout_xml("L", "obj", ""));
  pkg.add_slide(1, 1, template_test::slide_xml(template_test::sp(2, "", 100, 100, 1000, 1000, "模板标题")));
  auto parts = pkg.finished();
  // The print settings are added to the finished set of parts, with a relationship id of their
  // own, so that they join the package before it is zipped.
  template_test::add_print_settings(parts, "rId9");
  std::vector<std::pair<std::string, std::string>> entries(parts.begin(), parts.end());
  return pptx_test::zip_of(entries);
}

// A one-slide deck cloned (on record) from slide 1 of that template, generated without its print
// settings: identity embedded, sidecar bound, run state current.
TEST(PptEdit, PrintSettingsRestoreCommitsAndRebindsTheSidecars) {
  oxv::testing::TempHome home;
  const stdfs::path folder = home.root() / "p";
  stdfs::create_directories(folder);
  const stdfs::path tpl = folder / "brand.pptx";
  pe_write(tpl, pe_print_template());
  // The template is opened as well as written, because the clone record below needs the hash of
  // its first slide.
  const auto templ = pptx_gen::PptxDocument::open(tpl).value();

  auto doc = pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes({"一"})).value();
  Json params = {{"outline", {{{"title", "一"}, {"source_slide", 1}, {"page_type", "cover"}}}}};
  // The order matters: the manifest goes into `params` first, the identity is then made from those
  // parameters and the document, and the slide markers and the identity are written into the
  // document last, before it is saved.
  pptx_gen::object_manifest::attach_object_manifest_from_rendered(params, {std::string(*doc.slide_xml(0))});
  const Json identity = pptx_gen::object_manifest::attach_semantic_identity(params, doc).value();
  ASSERT_TRUE(pptx_gen::object_manifest::attach_semantic_slide_markers(doc, params));
  ASSERT_TRUE(oe::embed_semantic_identity(doc, identity));
  doc.replace_part("[Content_Types].xml",
                   pptx_gen::normalize_content_type_defaults(*doc.part_text("[Content_Types].xml")).value());
  const stdfs::path deck = folder / "deck.pptx";
  ASSERT_TRUE(doc.save(deck));
  // Hashed only after the manifest markers, the identity and the content types are in the file.
  // The sidecar and the run state written below both refer to this value, so the deck must not be
  // saved again before the edit.
  const std::string sha = pe_sha(deck);
  params["pptx_sha256"] = sha;
  params["template"] = {{"path", tpl.string()}, {"mode", "clone"}};
  // Ties the deck's page to the template slide it was cloned from, by number and by the hash of
  // that slide's XML.
  params["template_clone"] = {{"pages", {{{"source_slide", 1}, {"source_slide_sha256", oxv::crypto::sha256_hex(*templ.slide_xml(0))}}}}};
  pe_write(oe::resolved_sidecar_path(deck), oxv::json::pretty(params));
  Json state = pe_run_state(deck, false);
  state["pages"][0]["source_slide"] = 1;
  pe_write(oe::run_state_path(deck), oxv::json::pretty(state));

  // The op names the template by its hash, while the request names the deck by its own. One shows
  // which source is meant, the other which revision may be changed.
  const Json restore = {{"op", "restore_template_print_settings"}, {"expected_template_sha256", pe_sha(tpl)}};
  auto restored = oe::execute_ppt_edit(deck, {{"expected_sha256", sha}, {"ops", {restore}}});
  ASSERT_TRUE(restored) << restored.error();
  const Json& r = *restored;
  // This result has its own shape: unlike the answer to the deck-editor ops it carries
  // `input_sha256` and `qa_gate`, and it has no `skipped` list.
  EXPECT_EQ(pe_keys(r), (std::vector<std::string>{"v", "job_id", "ok", "status", "engine", "output_path", "input_sha256",
                                                  "output_sha256", "artifact_revision", "slide_count", "applied_ops", "applied",
                                                  "applied_details", "resolved_params", "qa_gate", "finished_at", "commit_state",
                                                  "retryable"}))
      << r.dump();
  const std::string after = pe_sha(deck);
  EXPECT_NE(after, sha);
  EXPECT_EQ(r["output_sha256"], after);
  EXPECT_EQ(r["input_sha256"], sha);
  const Json& record = r["applied_details"][0];
  EXPECT_EQ(pe_keys(record), (std::vector<std::string>{"op", "restored_parts", "source_sha256", "slide_xml_changed",
                                                       "notes_changed", "qa_invalidated", "scope"}));
  EXPECT_EQ(record["scope"], "original_handout_dependencies_and_notes_canvas");
  // The file has new bytes, so its quality check starts over: the gate reads "not_run" and names
  // inspection as the next step. The sidecar must carry the same status.
  EXPECT_EQ(r["qa_gate"], Json::parse(R"({"schema":"oxvantis.qa_gate.v1","policy":"required","status":"not_run",
                                         "accepted":false,"claim":"未验收","next_step":"inspect_deck"})"));
  const Json sidecar = pe_sidecar(deck);
  EXPECT_EQ(sidecar["pptx_sha256"], after);
  // The record in the result and the one kept in the sidecar have to be equal, so the restoration
  // can still be traced after the result is gone.
  EXPECT_EQ(sidecar["template_print_restoration"], record);
  EXPECT_EQ(sidecar["qa_gate"]["status"], "not_run");
  // Read from disk again, because `state` holds what was written before the edit. Both hash fields
  // must have moved to the new file.
  const Json next = oxv::json::parse(pe_read(oe::run_state_path(deck))).value();
  EXPECT_EQ(next["artifact_revision"], after);
  EXPECT_EQ(next["artifacts"]["pptx_sha256"], after);
  auto saved = pptx_gen::PptxDocument::open(deck).value();
  EXPECT_TRUE(saved.parts.contains("ppt/handoutMasters/handoutMaster1.xml"));

  // Nothing left to restore: the deck and its sidecars stay as they are.
  const auto snapshot = pe_snapshot(deck);
  // The request uses the new hash; with the old one it would be refused as outdated before finding
  // out that nothing is left to do.
  auto again = oe::execute_ppt_edit(deck, {{"expected_sha256", after}, {"ops", {restore}}});
  ASSERT_TRUE(again) << again.error();
  // This op reports an idle run through `no_changes`, not through the `changed` field used in the
  // answers to the other ops above.
  EXPECT_EQ((*again)["no_changes"], true);
  EXPECT_EQ(pe_snapshot(deck), snapshot);
}

}  // namespace
