// The page draft summary a user reviews, and the review itself: the progress event, the checkpoint's
// endings and the reply that closes a run one of them ended, the edit table with its review record, and
// the re-checks after the edits.
#include "agent/tools/office/design_review.h"
#include "agent/tools/office/page_draft.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/brokers/checkpoint.h"
#include "agent/run/run_replies.h"
#include "support/tool_workspace.h"

namespace design_review_test {

using oxv::Json;
namespace office = agent::tools::office;

TEST(PageDraft, SummaryClipsCapsAndChecks) {
  Json request = {{"outline", Json::array()}};
  // 150 pages against a cap of 100: the summary keeps the first hundred and numbers them from 0,
  // so the last index is 99.
  for (int i = 0; i < 150; ++i) request["outline"].push_back(Json{{"title", "t"}});
  Json& first = request["outline"][0];
  first["title"] = std::string(300 * 3, '\0');
  std::string chinese;
  // 300 characters of three bytes each. The clip counts characters, not bytes: 240 remain, which
  // is 720 bytes, and no character is cut in half.
  for (int i = 0; i < 300; ++i) chinese += "标";
  first["title"] = chinese;
  first["bullets"] = Json::array();
  for (int i = 0; i < 20; ++i) first["bullets"].push_back("b");
  // The type is trimmed. The second series has no name, so it adds to `series_count` but not to
  // `series_names`.
  first["chart"] = Json::parse(R"({"type":" pie ","series":[{"name":"A"},{"x":1}],"source_refs":[{"url":"https://a.example/x","title":"A"}]})");
  // Two of the five references survive: the object, and the bare address with an upper-case
  // scheme, kept as written. The ftp scheme, the user part before the host and the space each rule
  // one out.
  first["source_refs"] = Json::parse(R"([{"url":"https://a.example/x","title":"A"},"ftp://x","https://u@h/x","HTTPS://B.example/y","https://c.example/a b"])");
  // An empty bullet list is kept as an empty list rather than left out of the summary.
  request["outline"][1]["bullets"] = Json::array();
  // Bad values are dropped one by one instead of failing the plan: the number in the rhythm, the
  // five-digit colour, the colour name and the "x". A missing # is accepted, and the budget of 50
  // is lowered to 20.
  request["design_plan"] = Json::parse(R"({"system":"launch-stage","image_budget":50,"rhythm":["hero",3,"cta"],
    "palette":{"primary":"#A1B2C3","secondary":"a1b2c3","text":"12345","background":"red","chart_palette":["#111111","x"]}})");
  auto draft = office::build_page_draft_summary(request);
  ASSERT_TRUE(draft);
  ASSERT_EQ((*draft)["outline"].size(), 100u);
  EXPECT_EQ((*draft)["outline"][99]["index"], 99);
  const Json& d0 = (*draft)["outline"][0];
  EXPECT_EQ(d0["title"].get<std::string>().size(), 240u * 3);
  EXPECT_EQ(d0["bullets"].size(), 12u);
  EXPECT_EQ((*draft)["outline"][1]["bullets"].dump(), "[]");
  EXPECT_EQ(d0["chart_plan"].dump(), R"({"type":"pie","series_count":2,"series_names":["A"],"source_count":1})");
  EXPECT_EQ(d0["source_refs"].dump(), R"([{"url":"https://a.example/x","title":"A"},{"url":"HTTPS://B.example/y"}])");
  // The summary writes its keys in its own order, palette before rhythm and budget, not in the
  // order of the request.
  EXPECT_EQ((*draft)["design_plan"].dump(),
            R"({"system":"launch-stage","palette":{"primary":"#A1B2C3","secondary":"a1b2c3","chart_palette":["#111111"]},)"
            R"("rhythm":["hero","cta"],"image_budget":20})");
  EXPECT_FALSE(office::build_page_draft_summary(Json{{"outline", Json::array()}}));
  // Page and bullet counts are at their caps here, not over them. It is the total size, 100 * 12 *
  // 500 = 600,000 bytes of bullet text before any clipping, that makes the summary fail.
  Json huge = {{"outline", Json::array()}};
  for (int i = 0; i < 100; ++i) huge["outline"].push_back(Json{{"bullets", Json::array()}});
  for (auto& p : huge["outline"])
    for (int i = 0; i < 12; ++i) p["bullets"].push_back(std::string(500, 'x'));
  EXPECT_FALSE(office::build_page_draft_summary(huge));
}

// Each test takes a new request because the review edits it in place. The middle page alone has a
// chart and a visual, and `generation_metadata` is a string on purpose: writing the review record
// has to replace it with an object.
Json planned_request() {
  return Json::parse(R"({"outline":[
      {"title":"封面","page_type":"cover"},
      {"title":"数据","chart":{"type":"column","title":"c"},"visual":{"fit":"cover"}},
      {"title":"收尾"}],
    "design_plan":{"system":"launch-stage"},"generation_metadata":"x"})");
}

TEST(DesignReview, EditTableAppliesAndRejectsFieldByField) {
  Json request = planned_request();
  // Six fields apply: rhythm, primary colour, and on page 1 the title, chart type, visual fit and
  // bullets. Index 3 is past the three pages, 7 is no object, and page 0 has no chart to edit, so
  // these are rejected while the rest goes on.
  const Json edits = Json::parse(R"({
    "design_plan":{"system":"nope","image_budget":21,"rhythm":["Hero","cta"],
      "palette":{"primary":" #112233 ","unknown":"#112233","chart_palette":["#111111","#222222","#333333","#444444","#555555"]}},
    "outline":[
      {"index":1,"title":" 新标题 ","chart":{"type":"Line ","unit":""},"visual":{"fit":"contain","focal_point":"middle"}},
      {"index":1,"bullets":["a","b"]},
      {"index":3,"title":"x"},
      7,
      {"index":0,"chart":{"type":"bar"}}
    ]})");
  ASSERT_TRUE(office::apply_review_edits(request, edits, "ckpt-1"));
  EXPECT_EQ(request["design_plan"]["system"], "launch-stage");
  // An edit of 21 is rejected, not lowered to 20 as the summary would do, and the request had no
  // budget before, so none appears.
  EXPECT_FALSE(request["design_plan"].contains("image_budget"));
  EXPECT_EQ(request["design_plan"]["rhythm"].dump(), R"(["Hero","cta"])");
  EXPECT_EQ(request["design_plan"]["palette"].dump(), R"({"primary":"#112233"})");
  EXPECT_EQ(request["outline"][1]["title"], "新标题");
  // Text is trimmed but keeps its letter case.
  EXPECT_EQ(request["outline"][1]["chart"]["type"], "Line");
  EXPECT_EQ(request["outline"][1]["visual"]["fit"], "contain");
  EXPECT_EQ(request["outline"][1]["bullets"].dump(), R"(["a","b"])");
  // The comparison is of dumped text, so the order of rejections counts: the plan comes first,
  // then the outline items, with a page's visual ahead of its chart although the edit names them
  // the other way round. Two items touch page 1, which still counts as one edited slide.
  EXPECT_EQ(request["generation_metadata"]["design_checkpoint"].dump(),
            Json::parse(R"({"status":"continued","request_id":"ckpt-1","edited_slide_count":1,"applied_fields":6,
              "rejected_fields":["design_plan.system","design_plan.image_budget","design_plan.palette.unknown",
              "design_plan.palette.chart_palette","outline[1].visual.focal_point","outline[1].chart.unit","outline.index",
              "outline.item","outline[0].chart"]})").dump());

  Json budget = planned_request();
  // 20 is the highest budget accepted. One unknown rhythm entry rejects the whole list, unlike the
  // summary, which drops the bad entry alone.
  ASSERT_TRUE(office::apply_review_edits(budget, Json::parse(R"({"design_plan":{"image_budget":20,"rhythm":["hero","bogus"]}})"), "r"));
  EXPECT_EQ(budget["design_plan"]["image_budget"], 20);
  EXPECT_EQ(budget["generation_metadata"]["design_checkpoint"]["rejected_fields"].dump(), R"(["design_plan.rhythm"])");

  Json many = planned_request();
  Json items = Json::array();
  for (int i = 0; i < 100; ++i) items.push_back(Json{{"index", 2}, {"subtitle", "s"}});
  // This is item 101. Its index is out of range and would be recorded as a rejection if it were
  // read, so the empty list shows that reading stops after 100 items. The repeated writes to one
  // subtitle count as 100 applied fields.
  items.push_back(Json{{"index", 9}});
  ASSERT_TRUE(office::apply_review_edits(many, Json{{"outline", items}}, "r"));
  EXPECT_EQ(many["generation_metadata"]["design_checkpoint"]["applied_fields"], 100);
  EXPECT_EQ(many["generation_metadata"]["design_checkpoint"]["rejected_fields"].dump(), "[]");

  // A request of the wrong shape fails the whole call with an error instead of a rejected field,
  // even when the edit itself is an empty object.
  Json bad_plan = {{"design_plan", 3}};
  EXPECT_EQ(office::apply_review_edits(bad_plan, Json{{"design_plan", Json::object()}}, "r").error().message,
            "design_plan 不是对象，无法应用审阅修改");
  Json bad_palette = {{"design_plan", {{"palette", 1}}}};
  EXPECT_EQ(office::apply_review_edits(bad_palette, Json{{"design_plan", {{"palette", Json::object()}}}}, "r").error().message,
            "design_plan.palette 不是对象");
  Json not_object = Json::array();
  EXPECT_EQ(office::apply_review_edits(not_object, Json::object(), "r").error().message,
            "PPT 参数不是对象，无法应用生成前审阅修改");
}

// A page drawn from Page IR takes a text edit on the one element of its role; what no single element
// carries is refused with the reason, and neither the outline nor the Page IR changes for it.
TEST(DesignReview, EditsOfAPageDrawnFromPageIrLandOnItsElementOrAreRefused) {
  Json request = Json::parse(R"({"outline":[{"title":"开场","chart":{"type":"column","title":"c"}}],
    "page_ir":{"schema":"oxvantis.page_ir.v1","pages":[{"elements":[
      {"id":"t","kind":"text","overflow":"fail","bounds":{"x":48,"y":40,"w":864,"h":72},"text":"开场",
       "style":{"role":"title","font_size":36,"color":"#1F2937"}},
      {"id":"a","kind":"text","overflow":"fail","bounds":{"x":48,"y":140,"w":400,"h":200},"text":"甲",
       "style":{"role":"body","font_size":18,"color":"#1F2937"}},
      {"id":"b","kind":"text","overflow":"fail","bounds":{"x":500,"y":140,"w":400,"h":200},"text":"乙",
       "style":{"role":"body","font_size":18,"color":"#1F2937"}}]}]}})");
  const Json before = request["page_ir"];
  // The page has one title element and two body elements. The title therefore has a clear target,
  // the bullets have two candidates, and the chart title has no element at all.
  ASSERT_TRUE(office::apply_review_edits(
      request, Json::parse(R"({"outline":[{"index":0,"title":"新开场","bullets":["x"],"chart":{"title":"新图"}}]})"), "r"));
  Json expected_ir = before;
  expected_ir["pages"][0]["elements"][0]["text"] = "新开场";
  EXPECT_EQ(request["page_ir"], expected_ir);
  // The title changes in the outline and in the Page IR together. The refused bullets are not
  // added, and the chart keeps its old title, so the two descriptions of the page stay in step.
  EXPECT_EQ(request["outline"][0].dump(), R"({"title":"新开场","chart":{"type":"column","title":"c"}})");
  // Refusals caused by the Page IR add `rejection_reasons` beside the field names. Field paths
  // count pages from 0, the reason texts from 1.
  EXPECT_EQ(request["generation_metadata"]["design_checkpoint"].dump(),
            Json::parse(R"({"status":"continued","request_id":"r","edited_slide_count":1,"applied_fields":1,
              "rejected_fields":["outline[0].bullets","outline[0].chart.title"],
              "rejection_reasons":[
                {"field":"outline[0].bullets","reason":"page_ir 第 1 页有 2 个 style.role=body 的文本元素，无法确定修改哪一个"},
                {"field":"outline[0].chart.title","reason":"page_ir 第 1 页按元素排版，没有承载 chart.title 的元素"}]})").dump());
}

class DesignReviewRun : public ::testing::Test, public oxv::testing::RecordingToolWorkspace {
 protected:
  DesignReviewRun() : RecordingToolWorkspace("run-review") {
    context.tool_call_id = "call-1";
    // `broker` is declared further down but has its initializer run before this body, so it
    // already points to a live broker here.
    context.checkpoints = broker;
    // The checkpoint card needs a main window to be shown in; without this entry the review ends
    // as the "no window" case below.
    app.windows["main"] = {};
  }
  std::shared_ptr<agent::checkpoint::DesignCheckpointBroker> broker =
      std::make_shared<agent::checkpoint::DesignCheckpointBroker>();
  // The recorded events pile up over a test, so this tells each answer which checkpoint is its
  // own.
  std::size_t asked_ = 0;

  // Answers the next checkpoint from another thread as the front end would.
  std::thread answer(std::string decision, Json edits) {
    // Counted on the calling thread before the new one starts. Call this before run_design_review,
    // which blocks until the checkpoint is resolved, and once for each checkpoint to be answered.
    const std::size_t nth = ++asked_;
    return std::thread([this, decision, edits, nth] {
      auto asked = app.wait_events("agent://ppt_checkpoint", nth);
      // If the wait ends short of the nth event, the thread gives up, which keeps the index below
      // in range and lets the caller's join return.
      if (asked.size() < nth) return;
      const std::string id = asked[nth - 1].payload["request_id"];
      (void)broker->resolve(id, context.identity, decision, edits);
    });
  }
};

TEST_F(DesignReviewRun, ContinueAppliesEditsAndCancelEndsWithoutRendering) {
  Json request = planned_request();
  auto responder = answer("continue", Json::parse(R"({"outline":[{"index":0,"title":"新封面"}]})"));
  auto outcome = office::run_design_review(context, request, false, 0);
  responder.join();
  ASSERT_TRUE(outcome);
  // An empty outcome means the job goes on to rendering; a filled one, as after the cancel below,
  // is the result that ends the call.
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(request["outline"][0]["title"], "新封面");
  auto progress = app.events("agent://tool_progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].payload["stage"], "ppt_draft_ready");
  EXPECT_EQ(progress[0].payload["tool_call_id"], "call-1");
  EXPECT_EQ(progress[0].payload["run_id"], "run-review");

  Json again = planned_request();
  auto canceller = answer("cancel", nullptr);
  auto cancelled = office::run_design_review(context, again, false, 0);
  canceller.join();
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ((**cancelled)["status"], "cancelled");
  EXPECT_EQ((**cancelled)["completion_state"], "incomplete");
  EXPECT_EQ((**cancelled)["message"], "生成前审阅已取消，PPTX 未开始渲染");

  // A strict count the edited request no longer meets ends the call with the early stop (the cancel above
  // ended that run; this is a new one).
  context.cancel = agent_records::CancelToken();
  Json strict = planned_request();
  auto responder2 = answer("continue", nullptr);
  // The strict count asks for 5 pages and the draft has 3. The user continues without edits, and
  // the count still stops the call, so confirming does not waive it.
  auto stop = office::run_design_review(context, strict, true, 5);
  responder2.join();
  ASSERT_TRUE(stop && *stop);
  EXPECT_EQ((**stop)["error"]["code"], "page_count_mismatch");
}

TEST_F(DesignReviewRun, TheTextsCreditTheDesignPlannerOnlyWhenItsAnswerShapedTheDraft) {
  // Two shapes of the execution record are covered: `applied` decides in one, `success` in the
  // other. A preserved draft, a failed attempt and a missing record all get the neutral wording.
  struct Case {
    Json execution;
    std::string progress, card;
  } cases[] = {
      {Json{{"status", "applied"}, {"applied", true}}, "Design Planner 已完成逐页草稿", "Design Planner 已完成，请确认后再生成 PPT"},
      {Json{{"status", "preserved"}, {"applied", false}, {"reason", "explicit_page_ir"}}, "逐页草稿已整理完成",
       "逐页草稿已整理，请确认后再生成 PPT"},
      {Json(), "逐页草稿已整理完成", "逐页草稿已整理，请确认后再生成 PPT"},
      {Json{{"attempted", true}, {"success", true}}, "Design Planner 已完成逐页草稿",
       "Design Planner 已完成，请确认后再生成 PPT"},
      {Json{{"attempted", true}, {"success", false}, {"error", "planner response did not contain JSON"}},
       "逐页草稿已整理完成", "逐页草稿已整理，请确认后再生成 PPT"},
  };
  for (const auto& c : cases) {
    Json request = planned_request();
    // The null case leaves the key out of the request altogether rather than storing a null.
    if (!c.execution.is_null()) request["design_planner_execution"] = c.execution;
    auto responder = answer("continue", nullptr);
    auto outcome = office::run_design_review(context, request, false, 0);
    responder.join();
    ASSERT_TRUE(outcome) << c.execution;
    // Events of earlier rounds are still in the list, so the last one belongs to this round.
    EXPECT_EQ(app.events("agent://tool_progress").back().payload["message"], c.progress) << c.execution;
    EXPECT_EQ(app.events("agent://ppt_checkpoint").back().payload["message"], c.card) << c.execution;
  }
}

// Each way a checkpoint ends a run gives the office_job result that the run's closing reply is made
// from: what happened and the draft (where it was to be saved, its pages). A run the user stopped
// while the checkpoint waited is an ordinary stop, with no such reply.
TEST_F(DesignReviewRun, AnEndedCheckpointClosesTheRunNamingItsDraft) {
  // The line is built from `save_path` and the three titles of planned_request(), numbered from 1;
  // changing that request changes this text.
  const std::string draft_line = "草稿（原定保存为 /ws/年度回顾.pptx）共 3 页：1. 封面；2. 数据；3. 收尾。";
  struct Case {
    std::string name;
    std::string lead;  // empty: no closing reply
  } cases[] = {
      {"cancel", "已在生成前的设计确认中选择取消，本次运行已停止，PPTX 未生成。"},
      {"time-out", "生成前的设计确认等待超时，没有收到继续或取消，本次运行已停止，PPTX 未生成。"},
      {"no window", "生成前的设计确认无法显示（没有可以展示确认卡片的主窗口），本次运行已停止，PPTX 未生成。"},
      {"run stopped", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left its token cancelled, so each round needs a new one.
    context.cancel = agent_records::CancelToken();
    // A short limit of 200 ms lets the time-out happen within the test; the other rounds keep the
    // normal limit.
    broker = std::make_shared<agent::checkpoint::DesignCheckpointBroker>(
        c.name == "time-out" ? std::chrono::milliseconds(200) : agent::checkpoint::kCheckpointWaitLimit);
    // The context must get the same broker that answer() resolves through, or the reply would
    // never reach the waiting review.
    context.checkpoints = broker;
    if (c.name == "no window") app.windows.erase("main");
    else app.windows["main"] = {};
    // The token is cancelled before the review starts, which stands for the user stopping the run.
    if (c.name == "run stopped") context.cancel.cancel();
    Json request = planned_request();
    request["save_path"] = "/ws/年度回顾.pptx";
    std::thread responder;
    if (c.name == "cancel") responder = answer("cancel", nullptr);
    auto outcome = office::run_design_review(context, request, false, 0);
    if (responder.joinable()) responder.join();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_TRUE(context.cancel.is_cancelled()) << "every ending but continue cancels the run";
    // The closing reply is worked out from the transcript alone, so the result goes through the
    // same compact text that a tool message holds.
    const std::vector<agent_records::message::AgentMessage> transcript = {
        agent_records::message::AgentMessage::tool_result("call-1", "office_job", oxv::json::compact(**outcome))};
    const auto reply = agent::checkpoint_end_reply(transcript);
    if (c.lead.empty()) {
      EXPECT_FALSE(reply) << *reply;
      continue;
    }
    ASSERT_TRUE(reply) << (**outcome).dump();
    EXPECT_EQ(*reply, c.lead + "\n" + draft_line + "\n草稿没有写成文件；要生成，请重新发起任务并在设计确认中选择继续。");
  }
}

TEST_F(DesignReviewRun, WithoutBrokerTheDraftIsShownAndTheJobGoesOn) {
  context.checkpoints.reset();
  Json request = planned_request();
  auto outcome = office::run_design_review(context, request, false, 0);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(app.events("agent://tool_progress").size(), 1u);
  // The string from planned_request() is still in place: with no checkpoint held, no review record
  // is written.
  EXPECT_FALSE(request["generation_metadata"].is_object());
}

}  // namespace design_review_test
