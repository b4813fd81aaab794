// Coded office job errors and the shared rules: details key order, transaction-aware errors, store error
// mapping, stage cancellation, QA policy, edit texts and colours, inspect members, deck file facts,
// canvas capabilities, the run's requested page count and expected engine operations; then the
// early-stop checks.
#include "agent/tools/office/office_checks.h"
#include "agent/tools/office/office_rules.h"

#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "pptx_gen/deck_document/document.h"
#include "support/temp_home.h"

namespace office_rules_test {

using oxv::Json;
namespace office = agent::tools::office;

// Details are compared as dumped text rather than as Json values, so a changed member order fails
// here as surely as a changed value. The two helpers differ in one member: a refusal leaves
// `retryable` out, while a failure states it as false.
TEST(OfficeRules, CodedErrorsCarryTheirDetailsInOrder) {
  EXPECT_EQ(office::coded_refusal("x", "m").details->dump(), R"({"code":"x","recoverable":true})");
  EXPECT_EQ(office::coded_failure("x", "m").details->dump(), R"({"code":"x","recoverable":true,"retryable":false})");
  // The two absent optionals still appear, as null `session_id` and `output_path`, and the code is
  // repeated inside `state_transaction`.
  auto aborted = office::transaction_aborted_error("c", "m", true, std::nullopt, std::nullopt);
  EXPECT_EQ(aborted.details->dump(), R"({"code":"c","recoverable":true,"retryable":true,"state_transaction":)"
                                     R"({"schema_version":1,"status":"aborted","code":"c","session_id":null,"output_path":null}})");
  // The error code and `retryable` follow the system error: denied permission may be retried, a
  // missing file may not. The access argument picks the verb of the message, 无法读取 for read and
  // 无法写入 for write.
  auto denied = office::pptx_target_io_error(std::make_error_code(std::errc::permission_denied), "/d/a.pptx",
                                             office::TargetAccess::read);
  EXPECT_EQ((*denied.details)["code"], "deck_patch_read_write_denied");
  EXPECT_EQ((*denied.details)["retryable"], true);
  EXPECT_TRUE(denied.message.starts_with("无法读取 PPTX 目标 /d/a.pptx："));
  auto missing = office::pptx_target_io_error(std::make_error_code(std::errc::no_such_file_or_directory), "/d/a.pptx",
                                              office::TargetAccess::write);
  EXPECT_EQ((*missing.details)["code"], "deck_patch_target_unavailable");
  EXPECT_EQ((*missing.details)["retryable"], false);
  EXPECT_TRUE(missing.message.starts_with("无法写入 PPTX 目标 "));

  // The store reports plain text, so the code is chosen by matching words in it. The first row
  // shows that letter case does not matter, and the last that text with no known words falls to
  // the unavailable code.
  const std::pair<const char*, const char*> store_errors[] = {
      {"EXTERNAL change CONFLICT", "deck_patch_external_conflict"},
      {"artifact_state_conflict: x", "deck_patch_external_conflict"},
      {"open: Permission denied", "deck_patch_read_write_denied"},
      {"disk gone", "deck_patch_state_unavailable"}};
  for (const auto& [text, code] : store_errors) {
    auto e = office::artifact_state_read_error(text, std::string("s1"), std::string("/t.pptx"));
    EXPECT_EQ((*e.details)["code"], code) << text;
    EXPECT_EQ((*e.details)["state_transaction"]["session_id"], "s1");
    // A conflict is the one outcome in the table that must not be retried; the other two codes are
    // retryable.
    EXPECT_EQ((*e.details)["retryable"], std::string(code) != "deck_patch_external_conflict") << text;
  }
  EXPECT_EQ(office::artifact_state_read_error("disk gone", std::nullopt, std::nullopt).message, "无法读取演示的持久化状态：disk gone");
  pptx_gen::deck_document::DeckPatchError patch{pptx_gen::deck_document::DeckPatchErrorKind::ObjectNotFound, "o1"};
  EXPECT_EQ((*office::deck_patch_error_to_tool_error(patch).details)["code"], "deck_patch_missing_object");

  // The result is an optional inside an expected. No desktop lookup is a success holding an empty
  // optional, so one star reaches the optional here and two stars reach the path on the next line;
  // only a failed lookup gives an error.
  EXPECT_FALSE(*office::desktop_output_folder(std::monostate{}));
  EXPECT_EQ(**office::desktop_output_folder(std::filesystem::path("/d")), "/d");
  auto unavailable = office::desktop_output_folder(office::DesktopLookupFailure{"no desktop"});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ((*unavailable.error().details)["code"], "desktop_output_unavailable");
}

TEST(OfficeRules, SharedRules) {
  agent_records::CancelToken cancel;
  EXPECT_FALSE(office::stage_cancellation(cancel, "before_preflight"));
  cancel.cancel();
  // The stage name is passed through unchanged, and the rest of the report is fixed, including its
  // member order. Before `cancel()` the same call yields nothing.
  EXPECT_EQ(office::stage_cancellation(cancel, "after_office_job")->dump(),
            R"({"ok":false,"status":"cancelled","cancelled":true,"reason":"user_cancelled","tool":"office_job",)"
            R"("stage":"after_office_job","message":"用户已停止本次运行，工具已在阶段边界终止"})");

  // Normalizing trims and lowers the text and also writes the result back into the params, so
  // later readers of `qa_policy` see the clean form.
  Json p = {{"qa_policy", " Best_Effort "}};
  EXPECT_EQ(*office::normalize_qa_policy(p), "best_effort");
  EXPECT_EQ(p["qa_policy"], "best_effort");
  // Null counts as not given and yields the default, but false is a given value of the wrong type
  // and is an error. An unknown string gets a different message from a wrong type.
  p["qa_policy"] = nullptr;
  EXPECT_EQ(*office::normalize_qa_policy(p), "required");
  p["qa_policy"] = false;
  EXPECT_EQ(office::normalize_qa_policy(p).error().message, "qa_policy 必须是字符串 required 或 best_effort");
  p["qa_policy"] = "strict";
  EXPECT_EQ(office::normalize_qa_policy(p).error().message, "qa_policy 只允许 required 或 best_effort；Agent 新建默认 required");

  // The limit applies after trimming and counts characters, not bytes: the two characters left
  // here take six bytes in UTF-8 and still fit a limit of 2. Text one over the limit is refused,
  // not cut.
  EXPECT_EQ(office::bounded_edit_text(Json(" 标题 "), 2), "标题");
  EXPECT_FALSE(office::bounded_edit_text(Json(std::string(501, 'a')), 500));
  EXPECT_FALSE(office::bounded_edit_text(Json("  "), 500));
  // Surrounding blanks go but the letter case stays as written; the leading # is required.
  EXPECT_EQ(office::strict_hex_colour(Json(" #a1B2c3 ")), "#a1B2c3");
  EXPECT_FALSE(office::strict_hex_colour(Json("a1B2c3")));

  // Three outcomes are kept apart: a text member comes back trimmed, an absent one is a success
  // with no value, and an empty or non-string one is an error.
  Json inspect = {{"target", " x "}, {"path", ""}, {"n", 3}};
  EXPECT_EQ(**office::inspect_string_member(inspect, "target"), "x");
  EXPECT_FALSE(*office::inspect_string_member(inspect, "absent"));
  EXPECT_EQ(office::inspect_string_member(inspect, "path").error().message, "inspect_ppt path 必须是非空字符串");
  EXPECT_FALSE(office::inspect_string_member(inspect, "n"));

  // The entry without `op` is skipped. On the editable canvas `set_bullets` and
  // `restore_template_media` pass though the list lacks them, so `move_slide` is the first one
  // reported; with a `state_transaction` member in the request nothing is reported. On the native
  // canvas `set_bullets` is already outside.
  const Json ops = Json::parse(R"([{"x":1},{"op":"set_bullets"},{"op":"restore_template_media"},{"op":"move_slide"}])");
  EXPECT_EQ(office::first_op_outside_canvas(ops, Json::object(), "editable", {"set_object_text"}), "move_slide");
  EXPECT_FALSE(office::first_op_outside_canvas(ops, Json{{"state_transaction", {}}}, "editable", {"set_object_text"}));
  EXPECT_EQ(office::first_op_outside_canvas(ops, Json::object(), "native", {"set_object_text"}), "set_bullets");
  // The marked-page repairs run on the program's own editable decks, and only there.
  const Json repairs = Json::parse(R"([{"op":"repair_marked_pages"},{"op":"rebuild_marked_pages"}])");
  const std::vector<std::string> editable = {"set_object_text", "set_notes", "rebuild_slide"};
  // Neither repair op is in the supported list, so it is the canvas name that lets them through.
  // Under the other names below, the first op of the list is the one reported.
  EXPECT_FALSE(office::first_op_outside_canvas(repairs, Json::object(), "editable", editable));
  EXPECT_EQ(office::first_op_outside_canvas(repairs, Json::object(), "editable_semantic", {"set_object_text", "set_notes", "comment"}),
            "repair_marked_pages");
  EXPECT_EQ(office::first_op_outside_canvas(repairs, Json::object(), "read_only_external", {"comment"}), "repair_marked_pages");
  EXPECT_EQ(office::first_op_outside_canvas(repairs, Json::object(), "editable_ooxml", {"set_object_text"}), "repair_marked_pages");
  // `replace_visual` is carried out as `rebuild_slide`, so that is the name to expect.
  // `add_comment` and the entry without an op add nothing.
  EXPECT_EQ(office::expected_engine_operations(Json::parse(R"([{"op":"set_object_text"},{"op":"replace_visual"},{"op":"add_comment"},{}])")),
            (std::vector<std::string>{"set_object_text", "rebuild_slide"}));
}

TEST(OfficeRules, RequestedPagesBoundTheDeckRequest) {
  // The run's count replaces the model's: an exact count and an upper bound both become the page budget.
  const Json model = {{"page_budget", 30}, {"max_page_count", 30}};
  // The initializers give the exact count, the minimum and the maximum, in that order. An exact 6
  // sets `page_budget` and leaves the model's maximum of 30; a maximum of 8 sets both; a minimum
  // of 3 is only added beside them.
  const struct {
    agent::PageCountRequest pages;
    Json expected;
  } cases[] = {
      {{}, model},
      {{6, std::nullopt, std::nullopt}, {{"page_budget", 6}, {"max_page_count", 30}}},
      {{std::nullopt, std::nullopt, 8}, {{"page_budget", 8}, {"max_page_count", 8}}},
      {{std::nullopt, 3, 8}, {{"page_budget", 8}, {"max_page_count", 8}, {"min_page_count", 3}}},
      {{std::nullopt, 3, std::nullopt}, {{"page_budget", 30}, {"max_page_count", 30}, {"min_page_count", 3}}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, since the call changes the request in place.
    Json request = model;
    office::apply_requested_pages(c.pages, request);
    EXPECT_EQ(request, c.expected) << request.dump();
  }
  // A request that is not an object is left untouched instead of being turned into one.
  Json not_object = Json::array();
  office::apply_requested_pages({6, std::nullopt, std::nullopt}, not_object);
  EXPECT_EQ(not_object, Json::array());
}

TEST(OfficeRules, DeckFileFactsHashRegularFilesOnly) {
  oxv::testing::TempHome home;
  const auto deck = home.root() / "a.pptx";
  const std::string bytes(200000, 'x');
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // facts are read.
  std::ofstream(deck, std::ios::binary) << bytes;
  auto facts = office::deck_file_facts(deck);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->sha256, oxv::crypto::sha256_hex(bytes));
  // The reported path is the canonical one, which can differ from `deck` when the temporary folder
  // is reached through a symbolic link.
  EXPECT_EQ(facts->path, std::filesystem::canonical(deck));
  // Opening a FIFO for reading blocks until a writer comes, so the file type has to be checked
  // before the content is opened or this test would hang.
  const auto fifo = home.root() / "f.pptx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(office::deck_file_facts(fifo).error(), "artifact is not a file: " + fifo.string());
  EXPECT_TRUE(office::deck_file_facts(home.root() / "none.pptx").error().starts_with("canonicalize artifact "));
}

Json page(const char* json) { return Json::parse(json); }

TEST(OfficeChecks, EarlyStopsTellWhatToFix) {
  Json request = {{"outline", Json::array()}, {"max_page_count", 8}};
  for (int i = 0; i < 10; ++i) request["outline"].push_back(Json::object());
  // Ten outline pages exceed the maximum of 8. The expected text is parsed and dumped again to
  // drop its line breaks, while member order still counts.
  auto bounds = office::check_page_count_bounds("ppt_create", request);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->dump(), Json::parse(R"({"ok":false,"error":{"code":"page_count_bounds_mismatch",
    "message":"大纲为 10 页，不满足页数范围（下限 None、上限 Some(8)）；上限不是必须达到的精确页数。","actual":10,"minimum":null,"maximum":8},
    "render_attempted":false,"image_generation_attempted":false})").dump());
  // The bounds apply to creation only: the same outline passes as an edit. The minimum is
  // inclusive, so 10 pages satisfy a minimum of 10 below.
  EXPECT_FALSE(office::check_page_count_bounds("ppt_edit", request));
  request.erase("max_page_count");
  request["min_page_count"] = 10;
  EXPECT_FALSE(office::check_page_count_bounds("ppt_create", request));

  // An outline that is not an array counts as 0 pages, not as 3. The flag turns the check on: with
  // false the same mismatch passes.
  auto strict = office::check_strict_page_count("ppt_create", Json{{"outline", 3}}, true, 12);
  ASSERT_TRUE(strict);
  EXPECT_EQ((*strict)["error"]["actual"], 0);
  EXPECT_EQ((*strict)["error"]["message"], "用户要求严格 12 页，但 outline 当前为 0 页。请先合并或拆分大纲后重新调用；本次未生图、未渲染。");
  EXPECT_FALSE(office::check_strict_page_count("ppt_create", Json{{"outline", 3}}, false, 12));

  struct ChartCase {
    const char* outline;
    bool fails;
  };
  // The third row fails although it names a source: its four shares are all 25, against 30, 30 and
  // 40 in the passing second row. Its series also sits under `data` instead of directly in the
  // chart.
  const ChartCase charts[] = {
      {R"([{"chart":{"type":"Pie"}}])", false},
      {R"([{"source_refs":["s"],"chart":{"type":"pie","series":[{"values":[30,30,40]}]}}])", false},
      {R"([{"source_refs":["s"],"chart":{"type":"pie","data":{"series":[{"values":[25,25,25,25]}]}}}])", true},
      {R"([{},{"chart":{"type":"donut"}}])", true},
  };
  for (const auto& c : charts) {
    auto stop = office::check_chart_provenance("ppt_create", Json{{"outline", Json::parse(c.outline)}});
    EXPECT_EQ(stop.has_value(), c.fails) << c.outline;
  }
  auto provenance = office::check_chart_provenance("ppt_create", Json{{"outline", Json::parse(charts[3].outline)}});
  // Slides are numbered from 1, so the chart at outline index 1 is reported as slide 2.
  EXPECT_EQ((*provenance)["error"]["slide"], 2);
  EXPECT_EQ((*provenance)["error"]["chart_type"], "donut");

  // Builds a report deck of empty pages and puts one chart on each of the first pages. Pass no
  // more types than pages, because `i` indexes the outline without a check.
  auto report = [](std::initializer_list<const char*> types, std::size_t pages) {
    Json r = {{"design_plan", {{"system", "Data Report Pro"}}}, {"outline", Json::array()}};
    for (std::size_t i = 0; i < pages; ++i) r["outline"].push_back(Json::object());
    std::size_t i = 0;
    for (const char* t : types) r["outline"][i++]["chart"] = Json{{"type", t}};
    return r;
  };
  // Variety is counted by family, not by type: line and area differ, while column and stacked-bar
  // both fall under bar and stop the six-page deck. The five-page deck with a single chart passes.
  EXPECT_FALSE(office::check_data_report_chart_variety("ppt_create", report({"line", "area"}, 6)));
  auto variety = office::check_data_report_chart_variety("ppt_create", report({"column", "stacked-bar"}, 6));
  ASSERT_TRUE(variety);
  EXPECT_EQ((*variety)["error"]["chart_families"].dump(), R"(["bar"])");
  EXPECT_EQ((*variety)["error"]["chart_types"].dump(), R"(["column","stacked-bar"])");
  EXPECT_FALSE(office::check_data_report_chart_variety("ppt_create", report({"column"}, 5)));

  // Permission in `table_options` is enough even when the top-level flag is false. Only a real
  // boolean grants it, so the text "yes" does not.
  EXPECT_TRUE(office::table_pagination_allowed(Json{{"allow_table_pagination", false}, {"table_options", {{"allow_pagination", true}}}}));
  EXPECT_FALSE(office::table_pagination_allowed(Json{{"allow_table_pagination", "yes"}}));
}

}  // namespace office_rules_test
