/*
 * Checks the report made when a deck request is validated against its template contract. The
 * fixture derives the contract from the request under test and validates with the same file and
 * slide record, so findings come from the outline and the prompt answers unless a test alters the
 * contract or removes the file. Errors are compared as "code@path" strings in the order reported,
 * which makes that order part of the expectation. Tests that are not about prompts first strip the
 * template_requirement_ errors, since an outline that keeps a prompt page without answering it
 * also gets those.
 */
#include "pptx_gen/template_contract/validate.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "pptx-core/pptx_gen/template_contract/contract_test_support.h"

namespace {

using namespace contract_test;
using pptx_gen::template_contract::derive_with_probe;
using pptx_gen::template_contract::validate_with_probe;

struct ValidateFixture : ::testing::Test {
  oxv::testing::TempHome home;
  std::filesystem::path file = home.root() / "deck.pptx";
  // Used both to derive and to validate; a different record on one side would make the contract
  // disagree with the template.
  oxv::Json profile = five_slide_profile();
  void SetUp() override { write_file(file, "template bytes"); }

  // Clone mode makes the contract enforced, which the page and prompt checks depend on. No page
  // limit is set, so long outlines bring no limit error.
  oxv::Json request(oxv::Json outline) {
    return {{"template", {{"path", file.string()}, {"mode", "clone"}}}, {"outline", std::move(outline)}};
  }
  // Dereferences the result unchecked, so the file must exist and the request must be one that
  // derives. The test with a removed file therefore calls validate_with_probe directly.
  oxv::Json contract_for(const oxv::Json& req) { return *derive_with_probe(file.string(), req, probe_of(profile)); }
  oxv::Json validate(const oxv::Json& req) {
    return validate_with_probe(file.string(), contract_for(req), req, probe_of(profile));
  }
  // Lists errors only; warnings have to be read from the report itself.
  static std::vector<std::string> codes(const oxv::Json& report) {
    std::vector<std::string> out;
    for (const auto& e : report["errors"]) out.push_back(e["code"].get<std::string>() + "@" + e["path"].get<std::string>());
    return out;
  }
};

// Sets source_slide last, so a value for it in extra is overwritten.
oxv::Json page(uint64_t s, oxv::Json extra = oxv::Json::object()) {
  extra["source_slide"] = s;
  return extra;
}

// Both ids depend on the shared five-slide profile, and the derive tests expect the same values.
const std::string kPromptId = "tplreq-3-d1bb8721ff9a3685cd8de240a037e183cc21ae5c41a92803f0b5d6e9ec05d7a5";
const std::string kNotesId = "tplreq-4-8716efcbfa9c9e363f56601602083024d1f5489c12f5c2a13b64fd8c92bd6433";

// A null sources argument stands for one local_file source, so cases that are not about sources
// can leave it out.
oxv::Json answer(uint64_t output_page, std::string key, std::string content, oxv::Json sources = nullptr) {
  if (sources.is_null()) sources = oxv::Json::array({{{"kind", "local_file"}, {"reference", "/data/report.docx"}}});
  return {{"output_page", output_page}, {"slot_key", key}, {"content", content}, {"sources", sources}};
}

TEST_F(ValidateFixture, AFaithfulCloneRequestPasses) {
  const std::string background = "园区能耗高且数据分散，亟需统一平台";
  oxv::Json req = request({page(1), page(2), page(3, {{"template_text_replacements", {{"@s3:prompt", background}}}}),
                           page(4, {{"template_body", {"第一段正文内容", "第二段"}}}), page(5)});
  // The content of each answer repeats what the outline puts on that page. For a filled body the
  // slot key is "template_body" and the paragraphs are joined with a newline; this is also how a
  // prompt found in the notes is answered here.
  req["template_requirement_coverage"] = {
      {{"requirement_id", kPromptId}, {"addressed_by", {answer(3, "@s3:prompt", background)}}},
      {{"requirement_id", kNotesId}, {"addressed_by", {answer(4, "template_body", "第一段正文内容\n第二段")}}}};
  const oxv::Json report = validate(req);
  EXPECT_EQ(report["ok"], true) << report["errors"].dump();
  EXPECT_EQ(report["enforced"], true);
  EXPECT_EQ(report["source_mapping"].size(), 5u);
  EXPECT_EQ(report["requirement_review"]["declared_coverage"].size(), 2u);
  // Output pages count from 1, whereas the outline indices in error paths count from 0.
  EXPECT_EQ(report["requirement_review"]["retained_requirements"][0]["output_pages"], oxv::Json::array({3}));
  EXPECT_EQ(report["contract"], contract_for(req));
}

TEST_F(ValidateFixture, AuthorityChecksTakeOnlyTheFirstThatApplies) {
  oxv::Json req = request({page(1), page(2), page(3), page(4), page(5)});
  oxv::Json contract = contract_for(req);
  struct Case {
    std::string pointer;
    oxv::Json value;
    std::string code;
  } cases[] = {{"/policy/max_pages", 400, "template_contract_authority_mismatch"},
               {"/source/sha256", std::string(64, '0'), "template_contract_source_changed"},
               {"/schema", "oxvantis.template_contract.v0", "template_contract_schema"}};
  for (const auto& c : cases) {
    // Works on a copy, so each case carries exactly one altered field. An altered hash also
    // differs from the derived contract, yet only the more specific source_changed may be
    // reported, not the general mismatch as well.
    oxv::Json forged = contract;
    *oxv::json::pointer(forged, c.pointer) = c.value;
    const oxv::Json report = validate_with_probe(file.string(), forged, req, probe_of(profile));
    std::vector<std::string> got = codes(report);
    // Every prompt is unanswered too; only the authority finding is of interest here.
    std::erase_if(got, [](const std::string& s) { return s.starts_with("template_requirement_"); });
    // This check does not stop the test when it fails, so the next one has to test for an empty
    // list before it reads got[0].
    EXPECT_EQ(got.size(), 1u) << c.pointer;
    EXPECT_TRUE(!got.empty() && got[0].starts_with(c.code)) << c.pointer;
  }
}

TEST_F(ValidateFixture, BrandModeChecksNoPages) {
  // Without a mode the request is brand. The page names no source slide and carries free bullets,
  // which a clone request would be refused for.
  oxv::Json req = {{"template", {{"path", file.string()}}}, {"outline", {{{"bullets", {"x"}}}}}};
  const oxv::Json report = validate(req);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["enforced"], false);
  EXPECT_TRUE(report["source_mapping"].empty());
  EXPECT_TRUE(report["requirement_review"]["retained_requirements"].empty());
}

TEST_F(ValidateFixture, PageFindings) {
  // Slides 1, 2 and 5 must each appear once and in order, while content slides 3 and 4 may repeat
  // or be left out. A second cover is reported twice, at the repeated page and for the outline as
  // a whole. A blank subtitle and an empty chart do not count as free content. Replacing the
  // agenda title with its own text is accepted, but dropping the space inside it is a change. An
  // unknown source page does not stop the checks of later pages.
  struct Case {
    oxv::Json outline;
    std::vector<std::string> expected;  // codes other than unanswered prompts
  } cases[] = {
      {{page(1), page(2), page(3), page(3), page(5)}, {}},
      {{page(1), page(3), page(3), page(5)}, {"template_contract_protected_missing@/outline"}},
      {{page(1), page(3), page(2), page(5)},
       {"template_contract_source_order@/outline/2/source_slide"}},
      {{page(1), page(1), page(2), page(5)},
       {"template_contract_protected_repeat@/outline/1/source_slide", "template_contract_protected_repeat@/outline"}},
      {{page(1), page(2), page(3, {{"bullets", {"要点"}}, {"subtitle", " "}, {"chart", oxv::Json::object()}}), page(5)},
       {"template_contract_freeform_content@/outline/2/bullets"}},
      {{page(1), page(2, {{"template_text_replacements", {{"@s2:title", "目录"}}}}), page(5)},
       {"template_contract_protected_text@/outline/1/template_text_replacements/@s2:title"}},
      {{page(1), page(2, {{"template_text_replacements", {{"@s2:title", "目 录"}}}}), page(5)}, {}},
      {{page(1, {{"template_body", {"正文"}}, {"page_type", "content"}}), page(2), page(5)},
       {"template_contract_page_role@/outline/0/page_type", "template_contract_body_unsupported@/outline/0/template_body"}},
      {{page(1), page(2), page(3, {{"template_body", {"", "x"}}}), page(5)},
       {"template_contract_body_type@/outline/2/template_body"}},
      {{page(1), page(2), page(9), page(5, {{"template_text_replacements", {{"@nope", "x"}}}})},
       {"template_contract_source_mapping@/outline/2/source_slide",
        "template_contract_slot_key@/outline/3/template_text_replacements/@nope"}},
      {oxv::Json::array(), {"template_contract_outline_missing@/outline"}},
  };
  for (const auto& c : cases) {
    const oxv::Json report = validate(request(c.outline));
    std::vector<std::string> got = codes(report);
    std::erase_if(got, [](const std::string& s) { return s.starts_with("template_requirement_"); });
    EXPECT_EQ(got, c.expected) << c.outline.dump();
  }
}

TEST_F(ValidateFixture, PromptAnswersMustBeRealContent) {
  const std::string filled = "园区能耗高且数据分散，亟需统一平台";
  auto report_for = [&](oxv::Json addressed_by) {
    // The slide really receives the filled text, so a case fails only through what its answer
    // declares.
    oxv::Json req = request({page(1), page(2), page(3, {{"template_text_replacements", {{"@s3:prompt", filled}}}}), page(5)});
    req["template_requirement_coverage"] = {{{"requirement_id", kPromptId}, {"addressed_by", addressed_by}}};
    // Slide 4 is left out of the outline, so its note prompt is omitted with this reason instead
    // of counting as unanswered.
    req["dropped_source_slides"] = {{{"source_slide", 4}, {"reason", "无需研究内容页"}}};
    return validate(req);
  };
  // A rejected answer does not count, so a lone bad one gives two errors: its own and the
  // unaddressed prompt. In the last case the first of two equal answers still counts, which leaves
  // only the duplicate error. A source marked not_available is accepted with a reason.
  struct Case {
    oxv::Json addressed_by;
    std::vector<std::string> expected;
  } cases[] = {
      {{answer(3, "@s3:prompt", filled)}, {}},
      {{answer(3, "@s3:prompt", "请填写本项目的研究背景与意义")},
       {"template_requirement_material_payload@/template_requirement_coverage/addressed_by/content",
        "template_requirement_unaddressed@/template_requirement_coverage"}},
      {{answer(3, "@s3:prompt", "1234567")},
       {"template_requirement_material_payload@/template_requirement_coverage/addressed_by/content",
        "template_requirement_unaddressed@/template_requirement_coverage"}},
      {{answer(3, "@s3:prompt", filled, {{{"kind", "website"}, {"reference", "www.example.org"}}})},
       {"template_requirement_source_declaration@/template_requirement_coverage/addressed_by/sources",
        "template_requirement_unaddressed@/template_requirement_coverage"}},
      {{answer(3, "@s3:prompt", filled, {{{"kind", "not_available"}, {"reason", "用户尚未提供园区的能耗数据"}}})}, {}},
      {{answer(2, "@s3:prompt", filled)},
       {"template_requirement_page_binding@/template_requirement_coverage/addressed_by",
        "template_requirement_unaddressed@/template_requirement_coverage"}},
      {{answer(3, "@s3:title", filled)},
       {"template_requirement_slot_binding@/template_requirement_coverage/addressed_by/slot_key",
        "template_requirement_unaddressed@/template_requirement_coverage"}},
      {{answer(3, "@s3:prompt", filled), answer(3, "@s3:prompt", filled)},
       {"template_requirement_duplicate_page@/template_requirement_coverage/addressed_by"}},
  };
  for (const auto& c : cases) {
    const oxv::Json report = report_for(c.addressed_by);
    EXPECT_EQ(codes(report), c.expected) << c.addressed_by.dump();
    // The prompt of the dropped page is a warning with the caller's reason, never an error.
    ASSERT_EQ(report["warnings"].size(), 1u);
    EXPECT_EQ(report["warnings"][0]["code"], "template_requirement_omitted");
    EXPECT_EQ(report["requirement_review"]["omitted_requirements"][0]["declared_omission_reason"], "无需研究内容页");
  }
}

TEST_F(ValidateFixture, ErrorRecordsStopAt256) {
  // The five real pages come first so that no protected page is missing and the total stays at
  // exactly 300.
  oxv::Json outline = {page(1), page(2), page(3), page(4), page(5)};
  // 298 pages naming no source page and the two unanswered prompts: 300 errors.
  for (int i = 0; i < 298; ++i) outline.push_back(page(0));
  const oxv::Json report = validate(request(outline));
  // The count goes on past the cap: 256 errors are kept and the other 44 only counted.
  EXPECT_EQ(report["error_count"], 300);
  EXPECT_EQ(report["errors"].size(), 256u);
  EXPECT_EQ(report["errors_truncated"], true);
  EXPECT_EQ(report["ok"], false);
}

TEST_F(ValidateFixture, AnUnreadableTemplateIsTheOnlyFinding) {
  std::filesystem::remove(file);
  // The empty contract would fail checks of its own, but an unreadable template ends validation
  // before them.
  const oxv::Json report = validate_with_probe(file.string(), oxv::Json::object(), request({page(1)}), probe_of(profile));
  EXPECT_EQ(codes(report), std::vector<std::string>{"template_contract_source_unavailable@/template/path"});
  EXPECT_TRUE(report["contract"].is_null());
  // Null rather than false: with no contract derived, it is not known whether one would be
  // enforced.
  EXPECT_TRUE(report["enforced"].is_null());
}

}  // namespace
