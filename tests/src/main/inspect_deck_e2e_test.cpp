// inspect_deck in agent runs through `oxvantis --headless`: a seven-page deck made by the "office_job"
// command (its manifest sidecar stamped) is rendered by LibreOffice and reviewed by the scripted gateway
// in two batches; the first answers valid verdicts with one fixable page, the second an array without its
// page. The result
// binds the repair targets to the sidecar's objects, records the failed batch and keeps the evidence;
// a second call resumes the latest review and sends only the page still missing. Further runs: the deck
// rewritten while the gateway holds a batch, a baseline comparison, a renderer without tools, a
// cancelled run, a deck LibreOffice wrote from a flat ODP, a reviewer that never answers in the
// required form, which ends the run, a deck swapped at its path while it is reviewed (by rename,
// symbolic link and hard link), and the count of PDF conversions along one acceptance path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "agent/tools/inspect_deck/evidence/evidence_image.h"
#include "common/crypto.h"
#include "deck_render/render.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx-core/pptx_gen/template/six_slide_template.h"
#include "pptx_gen/document.h"
#include "pptx_gen/template_contract/derive.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/stand_in_env.h"
#include "support/test_files.h"
#include "support/test_fontconfig.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

// Used both to register the catalog reply and to build the URL given to the program; the two must
// agree for the program to find its model.
constexpr const char* kIdeCatalogPath = "/api/oxvantis/model-catalog";

// Rendering needs both halves: soffice turns the deck into a PDF and pdftoppm turns the PDF into
// page images. Tests that render call this first and return at once when either is absent.
bool ide_tools_present() {
  return pptx_test::program("soffice", "libreoffice-impress-nogui").has_value() &&
         pptx_test::program("pdftoppm", "poppler-utils").has_value();
}

// Each box spans x 60 to 900, so boxes on a page are kept apart only by `y` and `h`. Any role
// other than "title" gets the smaller size, 18 instead of 32.
Json ide_text(const std::string& id, const std::string& text, double y, double h, const std::string& role) {
  return {{"id", id},
          {"kind", "text"},
          {"overflow", "fail"},
          {"bounds", {{"x", 60}, {"y", y}, {"w", 840}, {"h", h}}},
          {"text", text},
          {"style", {{"role", role}, {"font_size", role == "title" ? 32 : 18}, {"color", "#1F2937"}}}};
}

// A Page IR deck of `pages` pages written to `output`; `tag` changes every page's text.
Json ide_request(const fs::path& output, int pages, const std::string& tag = "",
                 const std::optional<std::string>& policy = std::nullopt) {
  Json outline = Json::array(), ir = Json::array();
  // The cover test comes first, so a one-page deck is a lone cover. Seven pages give a cover, five
  // content pages and a closing page.
  for (int i = 1; i <= pages; ++i) {
    const std::string type = i == 1 ? "cover" : (i == pages ? "closing" : "content");
    // The same string goes into the outline and into the page's title box, so the two agree, and
    // the body starts with it as well. A different `tag` therefore alters both boxes on each page,
    // which the comparison and rewrite tests rely on.
    const std::string title = "第" + std::to_string(i) + "页：经营要点" + tag;
    outline.push_back({{"page_type", type}, {"title", title}});
    ir.push_back({{"elements", {ide_text("title", title, 40, 70, "title"),
                                ide_text("body", title + "：收入增长，成本下降，客户满意度提升", 160, 80, "body")}}});
  }
  Json request = {{"save_path", output.string()}, {"outline", outline},
                  {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", ir}}}};
  // The key is left out altogether when no policy is passed, so such a deck is made under the
  // program's default policy.
  if (policy) request["qa_policy"] = *policy;
  return request;
}

// With only a page number this is a passing verdict without issues, so a test spells out just the
// pages that fail. Pages count from 1.
Json ide_verdict(int page, const std::string& verdict = "pass", const std::string& severity = "low",
                 Json issues = Json::array()) {
  return {{"page", page},          {"verdict", verdict},         {"severity", severity},
          {"issues", std::move(issues)}, {"confidence", 0.9},    {"line_findings", Json::array()}};
}

// Batch `batch` of `batches`: only the request of that batch takes the reply.
Json ide_batch_reply(int batch, int batches, const std::string& text, int delay_ms = 0) {
  Json reply = script::text_stream({text});
  // The marker must match the wording of the review prompt exactly. It includes the total, so a
  // reply for "1/2" can't be taken by the "1/1" batch of a later, resumed call.
  reply["body_contains"] = "这是第 " + std::to_string(batch) + "/" + std::to_string(batches) + " 批";
  if (delay_ms > 0) reply["delay_ms"] = delay_ms;
  return reply;
}

// A session workspace with a deck made by the "office_job" command, a gateway program serving
// `replies`, and the product started against it.
struct IdeRun {
  // Must precede the paths built from it. Being first also makes it the last member destroyed,
  // after the program and the gateway that use the directory.
  oxv::testing::TempHome home;
  fs::path workspace = home.root() / "ws";
  fs::path record = home.root() / "requests.jsonl";
  fs::path deck = workspace / "deck.pptx";
  std::unique_ptr<oxv::testing::ScriptedGatewayProgram> gateway;
  oxv::testing::ScriptedGateway catalog;
  std::unique_ptr<oxv::testing::HeadlessApp> app;
  std::string session;

  // `program` replaces the default executable when it isn't empty, and `extra_env` is appended
  // after the common settings. Both servers are started before the environment is built, because
  // it holds their addresses.
  explicit IdeRun(const Json& replies, const std::string& program = "", const std::vector<std::string>& extra_env = {}) {
    fs::create_directories(workspace);
    workspace = fs::canonical(workspace);
    // The member initialiser built this path from the workspace before links were resolved. It is
    // set again so that expected paths match, as strings, those that the program reports.
    deck = workspace / "deck.pptx";
    const fs::path script_path = home.root() / "script.json";
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    gateway = std::make_unique<oxv::testing::ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway",
                                                                      script_path, record);
    catalog.push(Json{{"path", kIdeCatalogPath}, {"json", script::one_model_catalog("m1")}, {"times", 100}});
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    if (!program.empty()) options.program = program;
    options.env = script::headless_env(gateway->base_url(),
                                       "http://127.0.0.1:" + std::to_string(catalog.port()) + kIdeCatalogPath,
                                       "tok-inspect-deck-e2e");
    options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
    app = std::make_unique<oxv::testing::HeadlessApp>(options);
    // Covers making decks, LibreOffice renders and held replies within one wait, so it is far
    // longer than a run without rendering would need.
    app->set_timeout(std::chrono::seconds(300));
    session = app->ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}}).value("id", "");
    EXPECT_FALSE(session.empty());
  }

  // Creation goes straight to the "office_job" command, outside any agent run, so the scripted
  // replies are still all there when the run starts.
  Json make_deck(int pages, const fs::path& path, const std::string& tag = "",
                 const std::optional<std::string>& policy = std::nullopt) {
    return app->ok("office_job", {{"action", "ppt_create"}, {"params", ide_request(path, pages, tag, policy)}});
  }

  std::string start(const std::string& prompt = "检查一下这份演示文稿的版面") {
    const Json started = app->ok("agent_run", {{"prompt", prompt}, {"sessionId", session}});
    return started.value("run_id", "");
  }

  // Every recorded request whose body holds `text`.
  std::vector<Json> requests_with(const std::string& text) const {
    std::vector<Json> out;
    // The record is read again on each call, which lets ide_wait_request poll it. All matches are
    // returned so that a test can also prove by the count that a batch was not sent twice.
    for (const auto& request : oxv::testing::recorded_requests(record))
      if (request.value("body", "").find(text) != std::string::npos) out.push_back(request);
    return out;
  }
};

// Lists the pages shown as current slides, in the order sent. A baseline label such as "第1页的基准图"
// has no space after "第", so it isn't counted.
std::vector<int> ide_image_pages(const Json& request) {
  std::vector<int> pages;
  const Json body = oxv::json::parse(request.value("body", "")).value_or(Json());
  for (const auto& part : body["messages"][0]["content"]) {
    if (part.value("type", "") != "text") continue;
    const std::string text = part.value("text", "");
    // For "第 7 页（共 7 页）" the prefix is cut off by its byte length and stoi reads the 7, stopping
    // at the space. Testing for " 页（共 " as well keeps other texts that begin alike away from stoi,
    // which throws when no digit follows.
    if (text.starts_with("第 ") && text.find(" 页（共 ") != std::string::npos)
      pages.push_back(std::stoi(text.substr(std::string("第 ").size())));
  }
  return pages;
}

TEST(LibreOffice, InspectDeckReviewsInBatchesAndResumesTheLatestReview) {
  if (!ide_tools_present()) return;
  // Seven pages make one batch of six and one of a single page. Only page 3 fails, so exactly one
  // fixable page is expected later.
  Json batch1 = Json::array();
  for (int page = 1; page <= 6; ++page)
    batch1.push_back(page == 3 ? ide_verdict(3, "fail", "medium", {"text_overflow"}) : ide_verdict(page));
  // The second batch answers "[]", which is a well-formed array without page 7. That is recorded
  // as a coverage error instead of ending the review, and it leaves page 7 for the second call,
  // which has a single batch and so matches "1/1".
  const Json replies = Json::array({
      script::tool_call("c1", "inspect_deck", {{"path", "deck.pptx"}, {"objective", "检查排版"}}),
      ide_batch_reply(1, 2, "```json\n" + oxv::json::compact(batch1) + "\n```"),
      ide_batch_reply(2, 2, "[]"),
      script::tool_call("c2", "inspect_deck", {{"path", "deck.pptx"}, {"objective", "检查排版"}, {"resume_from", "latest"}}),
      ide_batch_reply(1, 1, oxv::json::compact(Json::array({ide_verdict(7)}))),
      script::text_stream({"检查完了"}),
  });
  IdeRun r(replies);
  const Json made = r.make_deck(7, r.deck, "", "best_effort");
  ASSERT_EQ(made["ok"], true) << made;
  ASSERT_TRUE(fs::exists(r.workspace / "deck.resolved.json"));
  // Read before the run starts, so the repair targets are compared with the object ids stamped
  // when the deck was created.
  const Json sidecar = oxv::json::parse(oxv::testing::read_file(r.workspace / "deck.resolved.json")).value();

  const std::string run_id = r.start();
  ASSERT_FALSE(run_id.empty());
  const Json done = r.app->done_approving(run_id);
  EXPECT_EQ(done["reply"], "检查完了") << done;

  // Two batch events for the two batches of the first call, one for the resumed call.
  std::vector<Json> progress;
  for (const auto& event : r.app->events("agent://tool_progress"))
    if (event["payload"].value("name", "") == "inspect_deck" && event["payload"].value("stage", "") == "visual_review")
      progress.push_back(event["payload"]);
  // Two batches in the first call and one in the resumed call. Events of other tools and of the
  // rendering stages were filtered out above.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0]["message"], "视觉检查第 1/2 批（页码 1, 2, 3, 4, 5, 6）");
  EXPECT_EQ(progress[0]["tool_call_id"], "c1");
  EXPECT_EQ(progress[0]["pages"], Json::array({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(progress[1]["message"], "视觉检查第 2/2 批（页码 7）");
  // The message counts batches from 1 while `progress` counts the ones already finished, so batch
  // 2 of 2 reports 1.
  EXPECT_EQ(progress[1]["progress"], 1);
  EXPECT_EQ(progress[1]["run_id"], run_id);
  EXPECT_EQ(progress[2]["pages"], Json::array({7}));

  const auto first_batch = r.requests_with("这是第 1/2 批");
  ASSERT_EQ(first_batch.size(), 1u);
  EXPECT_EQ(ide_image_pages(first_batch[0]), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  const auto resumed_batch = r.requests_with("这是第 1/1 批");
  ASSERT_EQ(resumed_batch.size(), 1u);
  EXPECT_EQ(ide_image_pages(resumed_batch[0]), (std::vector<int>{7}));

  Json first = oxv::testing::latest_recorded_tool_result(r.record, "c1");
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first["status"], "inspected") << oxv::json::compact(first).substr(0, 3000);
  // Rendering and review are counted apart: all 7 pages were drawn, but only the 6 with a usable
  // verdict count as inspected.
  EXPECT_EQ(first["rendered_pages"], 7);
  EXPECT_EQ(first["inspected_pages"], Json::array({1, 2, 3, 4, 5, 6}));
  // One request for each batch. A valid array that lacks a page isn't asked for again, unlike an
  // answer in the wrong form, which a later test sees requested three times.
  EXPECT_EQ(first["gateway_calls"], 2);
  ASSERT_EQ(first["batch_errors"].size(), 1u) << first["batch_errors"];
  EXPECT_EQ(first["batch_errors"][0]["error"], "page_coverage_mismatch");
  EXPECT_EQ(first["batch_errors"][0]["missing_pages"], Json::array({7}));
  Json& summary = first["summary"];
  EXPECT_EQ(summary["manifest_source"], "sidecar") << summary;
  EXPECT_EQ(summary["manifest_path"], (r.workspace / "deck.resolved.json").string());
  EXPECT_EQ(summary["needs_reinspect"], true);
  EXPECT_EQ(summary["inspection_complete"], false);
  ASSERT_EQ(summary["fixable_pages"].size(), 1u) << summary;
  Json& fixable = summary["fixable_pages"][0];
  EXPECT_EQ(fixable["page"], 3);
  ASSERT_TRUE(fixable["targets"].is_array() && !fixable["targets"].empty()) << fixable;
  // Each target must be one of these ids. A made-up id would look plausible in the result but
  // could not be edited, so being non-empty is not enough.
  std::set<std::string> sidecar_ids;
  for (const auto& slide : sidecar["slide_object_manifest"]["slides"])
    for (const auto& object : slide["objects"]) sidecar_ids.insert(object.value("object_id", ""));
  for (const auto& target : fixable["targets"])
    EXPECT_TRUE(sidecar_ids.contains(target.value("object_id", ""))) << target;
  EXPECT_EQ(first["evidence_verified"], true);
  EXPECT_TRUE(first.contains("repair_plan")) << oxv::json::compact(first).substr(0, 3000);
  const fs::path report = first["visual_evidence"]["report_path"].get<std::string>();
  EXPECT_TRUE(report.string().starts_with((r.workspace / ".oxvantis" / "deck-inspect").string())) << report;
  EXPECT_TRUE(fs::exists(report));
  // The loop includes page 7: its input image and review record are kept although the reviewer
  // gave it no verdict.
  for (int page = 1; page <= 7; ++page) {
    EXPECT_TRUE(fs::exists(report.parent_path() / ("page-" + std::to_string(page) + ".review.json"))) << page;
    EXPECT_TRUE(fs::exists(report.parent_path() / ("page-" + std::to_string(page) + ".input.jpg"))) << page;
  }
  EXPECT_TRUE(fs::exists(report.parent_path() / "screenshots.json"));

  Json second = oxv::testing::latest_recorded_tool_result(r.record, "c2");
  // The contact sheet, laid out from the tiles of the review's own page decode, is the one the pages'
  // files give, fresh and resumed.
  for (const Json* result : {&first, &second}) {
    // The contact sheet is built again from the page files listed in the result and compared pixel
    // by pixel. Checking both results also covers the resumed call, which sent only one page to
    // the reviewer but must still show all seven.
    ASSERT_TRUE((*result)["montage_path"].is_string()) << (*result)["montage_path"];
    std::vector<fs::path> pages;
    for (const auto& page : (*result)["slide_pngs"]) pages.push_back(page.get<std::string>());
    ASSERT_EQ(pages.size(), 7u);
    auto from_files = deck_render::build_montage(pages, 520);
    ASSERT_TRUE(from_files) << from_files.error();
    auto written = deck_render::read_png((*result)["montage_path"].get<std::string>(), 4);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->width, from_files->width);
    EXPECT_EQ(written->height, from_files->height);
    EXPECT_TRUE(written->pixels == from_files->pixels);
  }
  ASSERT_TRUE(second.is_object()) << second;
  EXPECT_EQ(second["status"], "inspected") << oxv::json::compact(second).substr(0, 3000);
  // The six reused verdicts and the fresh one for page 7 together cover the deck, so the
  // inspection becomes complete without sending pages 1 to 6 again.
  EXPECT_EQ(second["resume"]["reused_pages"], Json::array({1, 2, 3, 4, 5, 6})) << second["resume"];
  EXPECT_EQ(second["summary"]["inspection_complete"], true) << second["summary"];
  EXPECT_EQ(second["batch_errors"], Json::array());
}

// The preview of the first inspect_deck result the run reported; empty when none came.
std::string ide_result_preview(const oxv::testing::HeadlessApp& app) {
  // Needed for cancelled runs: the gateway's record receives a tool result only with the next
  // model request, and a cancelled run sends none.
  for (const auto& event : app.events("agent://tool_result"))
    if (event["payload"].value("name", "") == "inspect_deck") return event["payload"].value("preview", "");
  return {};
}

// Waits until the gateway received a request holding `text`.
bool ide_wait_request(const IdeRun& r, const std::string& text) {
  // Waits at most 1200 * 50 ms = 60 s. It returns false on timeout instead of failing, so the
  // caller can attach its own message.
  for (int i = 0; i < 1200; ++i) {
    if (!r.requests_with(text).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(LibreOffice, InspectDeckOfADeckRewrittenDuringTheReviewIsStale) {
  if (!ide_tools_present()) return;
  // The 4 s delay keeps the batch open long enough for the test to notice the request and
  // overwrite the deck before the verdicts arrive. Both verdicts pass, so the stale status can't
  // come from a failed page.
  const Json replies = Json::array({
      script::tool_call("c1", "inspect_deck", {{"path", "deck.pptx"}}),
      ide_batch_reply(1, 1, oxv::json::compact(Json::array({ide_verdict(1), ide_verdict(2)})), 4000),
      script::text_stream({"好的"}),
  });
  IdeRun r(replies);
  ASSERT_EQ(r.make_deck(2, r.deck)["ok"], true);
  // Lies outside the workspace and carries a different tag, so its bytes differ from the deck
  // under review. With equal content there would be no change to detect.
  const fs::path other = r.home.root() / "other.pptx";
  ASSERT_EQ(r.make_deck(2, other, "（改）")["ok"], true);
  const std::string run_id = r.start();
  ASSERT_FALSE(run_id.empty());
  // The overwrite must come after the review has read and rendered the deck. Done earlier, the
  // review would simply judge the new bytes and find nothing stale.
  ASSERT_TRUE(ide_wait_request(r, "这是第 1/1 批")) << "the batch never reached the gateway";
  fs::copy_file(other, r.deck, fs::copy_options::overwrite_existing);
  const Json done = r.app->done_approving(run_id);
  // A stale inspection is an ordinary tool result: the model gets its next turn and the run ends
  // with its reply.
  EXPECT_EQ(done["reply"], "好的") << done;
  Json result = oxv::testing::latest_recorded_tool_result(r.record, "c1");
  EXPECT_EQ(result["status"], "inspection_stale") << oxv::json::compact(result).substr(0, 2000);
  EXPECT_EQ(result["reason_code"], "pptx_changed_during_inspection");
  EXPECT_EQ(result["evidence_verified"], false);
  EXPECT_EQ(result["qa_accepted"], false);
}

TEST(LibreOffice, InspectDeckComparesWithTheDecksEarlierVersion) {
  if (!ide_tools_present()) return;
  // Only pages 1 to 3. With a baseline picture beside each page, four pages are split into batches
  // of three and one, whereas six pages fitted into one batch without a comparison.
  Json pass4 = Json::array();
  for (int page = 1; page <= 3; ++page) pass4.push_back(ide_verdict(page));
  const Json replies = Json::array({
      script::tool_call("c1", "inspect_deck", {{"path", "deck.pptx"}, {"compare_path", "earlier.pptx"},
                                               {"compare_pages", {1, 2, 3, 4}}, {"diff_threshold", 0.05}}),
      ide_batch_reply(1, 2, oxv::json::compact(pass4)),
      ide_batch_reply(2, 2, oxv::json::compact(Json::array({ide_verdict(4)}))),
      script::text_stream({"对比完了"}),
  });
  IdeRun r(replies);
  // Both decks have the same four pages and boxes and differ only by the tag in their text, so the
  // comparison has a matching page for each number and real pixel changes to report.
  ASSERT_EQ(r.make_deck(4, r.workspace / "earlier.pptx")["ok"], true);
  ASSERT_EQ(r.make_deck(4, r.deck, "（修订）")["ok"], true);
  const std::string run_id = r.start();
  ASSERT_FALSE(run_id.empty());
  const Json done = r.app->done_approving(run_id);
  EXPECT_EQ(done["reply"], "对比完了") << done;

  // The baseline's render is a stage of its own between the page preparation and the text audit, and
  // every stage comes before the call's result.
  std::vector<std::string> stages;
  for (const auto& line : r.app->events()) {
    // Keeps only the events of this call and stops at its result, so a stage reported after the
    // result would be absent from the list and fail the comparison below.
    if (line["payload"].value("tool_call_id", "") != "c1") continue;
    if (line["event"] == "agent://tool_result") break;
    if (line["event"] != "agent://tool_progress") continue;
    const Json& payload = line["payload"];
    stages.push_back(payload.value("stage", ""));
    EXPECT_EQ(payload["run_id"], run_id) << payload;
    // The total of 5 matches the five stages that come before the review: render_pages,
    // rasterize_pages, prepare_pages, baseline_render and text_audit. visual_review is left out of
    // this check, and it appears twice because there are two batches.
    if (payload["stage"] != "visual_review") {
      EXPECT_EQ(payload["total"], 5) << payload;
    }
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"render_pages", "rasterize_pages", "prepare_pages", "baseline_render",
                                              "text_audit", "visual_review", "visual_review"}));

  const auto first_batch = r.requests_with("这是第 1/2 批");
  ASSERT_EQ(first_batch.size(), 1u);
  EXPECT_EQ(ide_image_pages(first_batch[0]), (std::vector<int>{1, 2, 3}));
  const Json body = oxv::json::parse(first_batch[0].value("body", "")).value();
  const Json& content = body["messages"][0]["content"];
  // Order matters to the reader of the request: the pixel comparison comes first, then the
  // baseline's label and image, and only then the label of the current page. The label at 3 says
  // outright that its image is not the current deck.
  EXPECT_TRUE(content[1]["text"].get<std::string>().starts_with("本批基准像素对比")) << content[1];
  EXPECT_EQ(content[3]["text"], "第1页的基准图（源页1），不是当前成果");
  EXPECT_EQ(content[4]["type"], "image_url");
  EXPECT_EQ(content[5]["text"], "第 1 页（共 4 页）");

  Json result = oxv::testing::latest_recorded_tool_result(r.record, "c1");
  EXPECT_EQ(result["status"], "inspected") << oxv::json::compact(result).substr(0, 2000);
  ASSERT_TRUE(result["visual_diff"].is_object()) << result["visual_diff"];
  EXPECT_EQ(result["gateway_calls"], 2);
  const fs::path report = result["visual_evidence"]["report_path"].get<std::string>();
  const fs::path diff_file = report.parent_path() / "diff" / "visual-diff.json";
  ASSERT_TRUE(fs::exists(diff_file));
  const Json diff = oxv::json::parse(oxv::testing::read_file(diff_file)).value();
  // Keys are collected in the order they were written. The three that identify the decks must come
  // last, after at least the comparison's own content, so both their presence and their position
  // are checked.
  std::vector<std::string> keys;
  for (auto it = diff.begin(); it != diff.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"baseline_pptx_sha256", "baseline_pptx_path", "current_pptx_sha256"}));
  EXPECT_EQ(diff["baseline_pptx_path"], (r.workspace / "earlier.pptx").string());
  const Json manifest = oxv::json::parse(oxv::testing::read_file(report.parent_path() / "screenshots.json")).value();
  EXPECT_EQ(manifest["baseline"]["pptx_path"], (r.workspace / "earlier.pptx").string());
  EXPECT_TRUE(manifest["pages"][0]["baseline_screenshot"].is_object()) << manifest["pages"][0];
  EXPECT_TRUE(fs::exists(report.parent_path() / "page-1.baseline.jpg"));
}

// Runs without the tools check, since this program finds no renderer and so LibreOffice is not
// needed. The deck is still created, which shows that only the review depends on rendering.
TEST(InspectDeckEndToEnd, ARendererWithoutToolsIsAResult) {
  const Json replies = Json::array({
      script::tool_call("c1", "inspect_deck", {{"path", "deck.pptx"}}),
      script::text_stream({"没有渲染器"}),
  });
  IdeRun r(replies, OXV_BINARY_DIR "/tests/deck_preview_app");
  ASSERT_EQ(r.make_deck(2, r.deck)["ok"], true);
  const std::string run_id = r.start();
  ASSERT_FALSE(run_id.empty());
  const Json done = r.app->done_approving(run_id);
  EXPECT_EQ(done["reply"], "没有渲染器") << done;
  Json result = oxv::testing::latest_recorded_tool_result(r.record, "c1");
  // The call succeeds with a status and a hint in place of an error, so the model can carry on. No
  // review took place, so the deck must not count as accepted.
  EXPECT_EQ(result["status"], "renderer_unavailable") << result;
  EXPECT_EQ(result["hint"], "安装 LibreOffice 与 PDF 光栅化器后重试；此处跳过渲染自检，请依据 inspect_ppt 的结构检查继续。");
  EXPECT_EQ(result["visual_qa"]["status"], "not_run");
  EXPECT_EQ(result["qa_accepted"], false);
}

TEST(LibreOffice, InspectDeckCancelledWhileTheGatewayHoldsABatch) {
  if (!ide_tools_present()) return;
  // There is no reply after the held batch: the run has to end by cancellation and must not reach
  // another model turn.
  const Json replies = Json::array({
      script::tool_call("c1", "inspect_deck", {{"path", "deck.pptx"}}),
      ide_batch_reply(1, 1, "[]", 120000),
  });
  IdeRun r(replies);
  ASSERT_EQ(r.make_deck(2, r.deck)["ok"], true);
  const std::string run_id = r.start();
  ASSERT_FALSE(run_id.empty());
  // Cancelling only once the batch is on record makes sure that the tool is waiting on the
  // gateway, which is the stage the result has to name.
  ASSERT_TRUE(ide_wait_request(r, "这是第 1/1 批")) << "the batch never reached the gateway";
  r.app->ok("agent_cancel", {{"runId", run_id}});
  const Json done = r.app->done_approving(run_id);
  EXPECT_EQ(done["stopped_reason"], "cancelled") << done;
  const std::string preview = ide_result_preview(*r.app);
  EXPECT_NE(preview.find("\"stage\":\"gateway_stream\""), std::string::npos) << preview;
  EXPECT_NE(preview.find("\"status\":\"cancelled\""), std::string::npos) << preview;
}

constexpr const char* kIdeFlatDeck = R"J(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:automatic-styles><style:page-layout style:name="PM1"><style:page-layout-properties fo:page-width="28cm" fo:page-height="15.75cm"/></style:page-layout></office:automatic-styles>
 <office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1"/></office:master-styles>
 <office:body><office:presentation>
  <draw:page draw:name="page1" draw:master-page-name="Default">
   <draw:frame svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="3cm"><draw:text-box><text:p>季度经营回顾</text:p></draw:text-box></draw:frame>
  </draw:page>
  <draw:page draw:name="page2" draw:master-page-name="Default">
   <draw:frame svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="3cm"><draw:text-box><text:p>收入与成本</text:p></draw:text-box></draw:frame>
  </draw:page>
 </office:presentation></office:body>
</office:document>
)J";

TEST(LibreOffice, InspectDeckOfADeckLibreOfficeWroteHasNoManifest) {
  if (!ide_tools_present()) return;
  // Page 2 fails with high severity, so a fixable page is expected, but there is no manifest whose
  // objects could serve as repair targets.
  const Json replies = Json::array({
      script::tool_call("c1", "inspect_deck", {{"path", "flat.pptx"}}),
      ide_batch_reply(1, 1, oxv::json::compact(Json::array({ide_verdict(1), ide_verdict(2, "fail", "high", {"text_overflow"})}))),
      script::text_stream({"看完了"}),
  });
  IdeRun r(replies);
  pptx_test::LibreOfficeRunner office(r.home);
  oxv::testing::write_file(r.home.root() / "flat.fodp", kIdeFlatDeck);
  // Converted only after IdeRun exists, because it supplies both the home directory and the
  // workspace that the result is written to. The deck keeps the source's stem, which gives the
  // flat.pptx named in the call.
  const fs::path converted = office.convert(r.home.root() / "flat.fodp", "pptx", r.workspace);
  ASSERT_TRUE(fs::exists(converted));
  const std::string run_id = r.start();
  ASSERT_FALSE(run_id.empty());
  const Json done = r.app->done_approving(run_id);
  EXPECT_EQ(done["reply"], "看完了") << done;
  Json result = oxv::testing::latest_recorded_tool_result(r.record, "c1");
  EXPECT_EQ(result["status"], "inspected") << oxv::json::compact(result).substr(0, 2000);
  // The missing manifest is stated in the summary, and no path is given for it. The page is still
  // reported as fixable, only without targets.
  EXPECT_EQ(result["summary"]["manifest_source"], "missing");
  EXPECT_FALSE(result["summary"].contains("manifest_path"));
  ASSERT_EQ(result["summary"]["fixable_pages"].size(), 1u) << result["summary"];
  const Json& targets = result["summary"]["fixable_pages"][0]["targets"];
  EXPECT_TRUE(targets.is_null() || targets.empty()) << targets;
}

// The replacement key of the template slot holding `text` on source slide `slide`.
std::string ide_slot_key(const Json& contract, int slide, const std::string& text) {
  // `slide` counts from 1 and the array from 0. The text must match exactly and the first hit
  // wins. When none matches, the test is marked as failed and an empty key is returned, so the
  // caller runs on.
  for (const auto& slot : contract["source_pages"][slide - 1]["text_slots"])
    if (slot["text"] == text) return slot["replacement_key"];
  ADD_FAILURE() << "no slot holds " << text << " on slide " << slide;
  return {};
}

TEST(LibreOffice, InspectDeckOfACloneDeckUsesTheTemplatesTextSlots) {
  if (!ide_tools_present()) return;
  // The failing page is output page 3. The run is held by that failure, so several closing replies
  // are queued to give the model an answer for further turns.
  const Json replies = Json::array({
      script::tool_call("c1", "inspect_deck", {{"path", "clone.pptx"}}),
      ide_batch_reply(1, 1, oxv::json::compact(Json::array({ide_verdict(1), ide_verdict(2), ide_verdict(3, "fail", "medium", {"text_overflow"}),
                                                            ide_verdict(4), ide_verdict(5)}))),
      script::text_stream({"看完了"}),
      script::text_stream({"看完了"}),
      script::text_stream({"看完了"}),
      script::text_stream({"看完了"}),
  });
  IdeRun r(replies);
  const auto made = six_slide_template::made(r.home);
  ASSERT_TRUE(fs::exists(made.pptx));
  // The template goes into the program's own template folder, which lets the request below refer
  // to it just as "six.pptx".
  const fs::path library = r.home.app_home() / "office" / "templates";
  fs::create_directories(library);
  fs::copy_file(made.pptx, library / "six.pptx");
  const fs::path tpl = fs::canonical(library / "six.pptx");
  // The contract is derived from the canonical path of the library copy, and it supplies the slot
  // keys and requirement ids used below. Taking them from here avoids writing generated keys into
  // the test.
  auto contract = pptx_gen::template_contract::derive(tpl.string(), {{"template", {{"path", tpl.string()}, {"mode", "clone"}}}});
  ASSERT_TRUE(contract) << contract.error();
  const std::string cover_key = ide_slot_key(*contract, 1, six_slide_template::kCoverTitle);
  const std::string prompt_key = ide_slot_key(*contract, 4, six_slide_template::kRoutePrompt);
  // Used both as the replacement text of the prompt slot and as the content claimed in the
  // requirement coverage, so the claim and the slide agree.
  const std::string answer = "先在试点园区验证模型再按季度推广";
  // Source slides 1, 2, 4, 5 and 6 become output pages 1 to 5, so source slide 4 is output page 3.
  // This shift explains why the coverage and the failed verdict both speak of page 3.
  const Json outline = Json::array(
      {{{"source_slide", 1}, {"template_text_replacements", {{cover_key, "《园区能源管理平台》开题报告"}}}},
       {{"source_slide", 2}},
       {{"source_slide", 4}, {"template_text_replacements", {{prompt_key, answer}}}, {"template_body", {"第一阶段：计量点全覆盖"}}},
       {{"source_slide", 5}},
       {{"source_slide", 6}}});
  Json ir_pages = Json::array();
  // A cloned page takes its content from the template, so its element list is empty. The pages
  // repeat the outline's source slides in the same order.
  for (const auto& page : outline) ir_pages.push_back({{"source_slide", page["source_slide"]}, {"elements", Json::array()}});
  const Json sources = Json::array({{{"kind", "not_available"}, {"reason", "本次汇报没有可引用的外部资料"}}});
  // Maps a slot key to the id of the requirement on it. A key without a requirement marks the test
  // as failed and yields an empty id.
  auto requirement = [&](const std::string& slot_key) -> std::string {
    for (const auto& item : (*contract)["template_requirements"])
      if (item["slot_key"] == slot_key) return item["id"];
    ADD_FAILURE() << "no requirement on " << slot_key;
    return {};
  };
  // The outline uses five of the six source slides and the sixth, slide 3, is listed as dropped
  // with a reason, so each template slide is accounted for.
  Json params = {{"save_path", (r.workspace / "clone.pptx").string()},
                 {"template", {{"path", "six.pptx"}, {"mode", "clone"}}},
                 {"outline", outline},
                 {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", ir_pages}}},
                 {"dropped_source_slides", Json::array({{{"source_slide", 3}, {"reason", "研究背景已在开题答辩中汇报，本次不再重复"}}})},
                 {"template_contract", *contract}};
  // Two requirements are met on output page 3: the prompt slot by its replaced text, and the first
  // line of the notes by the text given as template_body. Each names the output page, not the
  // source slide.
  params["template_requirement_coverage"] = Json::array(
      {{{"requirement_id", requirement(prompt_key)},
        {"addressed_by", Json::array({{{"output_page", 3}, {"slot_key", prompt_key}, {"content", answer}, {"sources", sources}}})}},
       {{"requirement_id", requirement("@notes/line:1")},
        {"addressed_by", Json::array({{{"output_page", 3}, {"slot_key", "template_body"}, {"content", "第一阶段：计量点全覆盖"}, {"sources", sources}}})}}});
  const Json job = r.app->ok("office_job", {{"action", "ppt_create"}, {"params", params}});
  ASSERT_EQ(job["ok"], true) << job.dump().substr(0, 3000);
  const std::string run_id = r.start();
  ASSERT_FALSE(run_id.empty());
  // A clone deck needs the full acceptance gate: its failed page holds the run, which says so.
  const Json done = r.app->done_approving(run_id);
  // The refusal leads; the model's claim follows as its own words.
  EXPECT_TRUE(done.value("reply", "").starts_with("本轮 inspect_deck 审校未通过")) << done;
  EXPECT_NE(done.value("reply", "").find("以下为模型原话：\n看完了"), std::string::npos) << done;
  EXPECT_EQ(done["completion_state"], "incomplete") << done;
  Json result = oxv::testing::latest_recorded_tool_result(r.record, "c1");
  EXPECT_EQ(result["status"], "inspected") << oxv::json::compact(result).substr(0, 2000);
  EXPECT_EQ(result["summary"]["manifest_source"], "sidecar") << result["summary"];
  ASSERT_EQ(result["summary"]["fixable_pages"].size(), 1u) << result["summary"];
  Json& page = result["summary"]["fixable_pages"][0];
  EXPECT_EQ(page["page"], 3);
  // A clone page is repaired through its template slots, so it offers replacement keys instead of
  // object targets.
  EXPECT_FALSE(page.contains("targets")) << page;
  EXPECT_TRUE(page["fix_hint"].get<std::string>().starts_with("克隆页只能用 ppt_edit ops.replace_template_text")) << page["fix_hint"];
  ASSERT_TRUE(page["template_text_slots"].is_array() && !page["template_text_slots"].empty()) << page;
  // It isn't enough that some slots are listed: the slot filled at creation must be among them,
  // under the same key that the contract gave.
  bool prompt_slot = false;
  for (const auto& slot : page["template_text_slots"])
    if (slot.value("replacement_key", "") == prompt_key) prompt_slot = true;
  EXPECT_TRUE(prompt_slot) << page["template_text_slots"];
  // The hint must read the same in the per-page analysis as in the summary, so that the model gets
  // the same advice from either place.
  for (auto& entry : result["analysis"])
    if (entry["page"] == 3) {
      EXPECT_EQ(entry["fix_hint"], page["fix_hint"]);
    }
}

TEST(LibreOffice, InspectDeckOfAUsersOwnDeckBindsItsNativeEditOperations) {
  if (!ide_tools_present()) return;
  // Two separate calls without resuming. Both consist of a single batch and so carry the same
  // marker, which means their replies are told apart by order alone.
  const Json replies = Json::array({
      script::tool_call("c1", "inspect_deck", {{"path", "native.pptx"}}),
      ide_batch_reply(1, 1, oxv::json::compact(Json::array({ide_verdict(1, "fail", "medium", {"text_overflow"}), ide_verdict(2)}))),
      script::tool_call("c2", "inspect_deck", {{"path", "native.pptx"}}),
      ide_batch_reply(1, 1, ""),
      script::text_stream({"看完了"}),
  });
  Json failing = script::status(500, "upstream down");
  failing["body_contains"] = "这是第 1/1 批";
  Json all = replies;
  // Index 3 is the second call's batch reply, which only held the place until now. It becomes a
  // status 500 reply with the same marker.
  all[3] = failing;
  IdeRun r(all);
  pptx_test::LibreOfficeRunner office(r.home);
  oxv::testing::write_file(r.home.root() / "user.fodp", kIdeFlatDeck);
  const fs::path user = office.convert(r.home.root() / "user.fodp", "pptx", r.workspace);
  ASSERT_TRUE(fs::exists(user));
  // The session is given write permission before the deck is opened, since opening it produces a
  // working version and its sidecar on disk.
  r.app->ok("office_session_set_mode", {{"sessionId", r.session}, {"mode", "agent"}, {"allowWrite", true}});
  const Json opened = r.app->ok("office_ppt_open_existing",
                                {{"sessionId", r.session}, {"path", user.string()}, {"expectedStateRevision", 0}});
  const fs::path version_deck = opened.value("output_path", "");
  ASSERT_TRUE(fs::exists(version_deck)) << opened;
  // The sidecar sits beside its deck and shares its stem: name.pptx goes with name.resolved.json.
  const fs::path version_sidecar = version_deck.parent_path() / (version_deck.stem().string() + ".resolved.json");
  ASSERT_TRUE(fs::exists(version_sidecar));
  // Deck and sidecar are copied under one new stem. If only the deck were renamed, the review
  // would not find the manifest that declares the native edit operations.
  fs::copy_file(version_deck, r.workspace / "native.pptx");
  fs::copy_file(version_sidecar, r.workspace / "native.resolved.json");

  const std::string run_id = r.start();
  ASSERT_FALSE(run_id.empty());
  const Json done = r.app->done_approving(run_id);
  EXPECT_EQ(done["reply"], "看完了") << done;
  Json result = oxv::testing::latest_recorded_tool_result(r.record, "c1");
  EXPECT_EQ(result["status"], "inspected") << oxv::json::compact(result).substr(0, 2000);
  EXPECT_EQ(result["summary"]["manifest_source"], "sidecar") << result["summary"];
  ASSERT_EQ(result["summary"]["fixable_pages"].size(), 1u) << result["summary"];
  Json& page = result["summary"]["fixable_pages"][0];
  EXPECT_EQ(page["repair_reason_code"], "native_pptx_source_preserving_edit");
  // This deck came from the user and not from a Page IR, so its page can't be rebuilt. The repair
  // has to use the edit operations that the manifest declares.
  EXPECT_EQ(page["rebuild_supported"], false);
  EXPECT_TRUE(page["fix_hint"].get<std::string>().starts_with("原稿接续编辑只能用本页对象清单声明的 edit_ops")) << page;
  ASSERT_TRUE(page["targets"].is_array() && !page["targets"].empty()) << page;
  // A target here must name an operation as well as an object, because only the declared
  // operations may be applied to the object.
  for (auto& target : page["targets"]) {
    EXPECT_EQ(target["index"], 0) << target;
    EXPECT_TRUE(target["op"].is_string()) << target;
    EXPECT_TRUE(target["object_id"].is_string()) << target;
  }
  // The targets belong to the summary's fixable page only; the matching analysis entry must not
  // repeat them.
  for (auto& entry : result["analysis"])
    if (entry["page"] == 1) {
      EXPECT_FALSE(entry.contains("targets")) << entry;
    }

  // The second call meets a gateway that fails: a result saying so, not a failed tool.
  Json failed = oxv::testing::latest_recorded_tool_result(r.record, "c2");
  EXPECT_EQ(failed["status"], "inspection_failed") << failed;
  EXPECT_EQ(failed["reason_code"], "inspect_deck_gateway");
  // The detail says how far the review got: the first of one batch failed, so no batch had been
  // completed.
  EXPECT_TRUE(failed["detail"].get<std::string>().starts_with("batch 1/1 after 0 completed batch(es): ")) << failed["detail"];
}

}  // namespace

namespace {

// A reviewer that answers every batch request in prose: the batch is asked for three times, then the
// review ends as an error naming the model, and the run stops there and reports it instead of calling
// the review again. Each case is one way of missing the form: prose, a fence that never closes, a JSON
// object instead of the array.
TEST(LibreOffice, InspectDeckStopsOnAReviewerThatNeverAnswersInForm) {
  if (!ide_tools_present()) return;
  // Each answer gets its own IdeRun with a new home, deck and gateway, so no review record or
  // unused reply carries over from one case to the next.
  for (const std::string& answer : {std::string("两页都很好，没有问题。"), std::string("```json\n[{\"page\":1"),
                                    std::string(R"({"page":1,"verdict":"pass"})")}) {
    SCOPED_TRACE(answer);
    Json replies = Json::array({script::tool_call("c1", "inspect_deck", {{"path", "deck.pptx"}})});
    // Exactly three malformed replies, one for each time the batch is asked. The replies queued
    // behind them would give a second, passing review, so a run that kept going would finish
    // normally and fail the checks below.
    for (int i = 0; i < 3; ++i) replies.push_back(ide_batch_reply(1, 1, answer));
    // What a run that kept going would do next: ask for the same review again.
    replies.push_back(script::tool_call("c2", "inspect_deck", {{"path", "deck.pptx"}}));
    replies.push_back(ide_batch_reply(1, 1, oxv::json::compact(Json::array({ide_verdict(1), ide_verdict(2)}))));
    replies.push_back(script::text_stream({"看完了"}));
    IdeRun r(replies);
    ASSERT_EQ(r.make_deck(2, r.deck)["ok"], true);
    const std::string run_id = r.start();
    ASSERT_FALSE(run_id.empty());
    const Json done = r.app->done_approving(run_id);

    const auto asked = r.requests_with("这是第 1/1 批");
    ASSERT_EQ(asked.size(), 3u);
    // The message names the model the batch was sent to.
    const std::string model = oxv::json::parse(asked[0].value("body", "")).value_or(Json())["model"].get<std::string>();
    const std::string reply = done.value("reply", "");
    EXPECT_TRUE(reply.starts_with("审校模型没有按要求的格式作答")) << done;
    // The space after the name is part of the match, so a longer model name that merely begins
    // with this one would not be accepted.
    EXPECT_NE(reply.find("审校模型 " + model + " "), std::string::npos) << reply;
    EXPECT_NE(reply.find("连续 3 次"), std::string::npos) << reply;
    EXPECT_NE(done["stopped_reason"], "finished") << done;
    EXPECT_EQ(done["completion_state"], "incomplete") << done;
    // The run asked for nothing after the failed review.
    EXPECT_TRUE(oxv::testing::latest_recorded_tool_result(r.record, "c2").is_null());
    // The result is taken from the events, as the run ends without a further model request. There
    // must be just one, which also shows that the second review was never started.
    std::vector<Json> results;
    for (const auto& event : r.app->events("agent://tool_result"))
      if (event["payload"].value("name", "") == "inspect_deck") results.push_back(event["payload"]);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].value("preview", "").starts_with("错误：审校模型没有按要求的格式作答")) << results[0];
  }
}

// The share of strongly red pixels in the image the batch request showed as page `page`; -1 when the
// request holds no such page.
double ide_red_share(const Json& request, int page) {
  // Works on what the reviewer was sent, not on files on disk. -1 is also returned when the image
  // is no JPEG data URL or can't be decoded, so callers must check that a share is at least 0
  // before they trust a low value.
  const Json body = oxv::json::parse(request.value("body", "")).value_or(Json());
  const Json& content = body["messages"][0]["content"];
  // The label runs up to the bracket, so looking for page 1 can't match "第 10 页".
  const std::string label = "第 " + std::to_string(page) + " 页（共 ";
  // The image of a page is the part right after its label. Stopping at i + 1 < size keeps that
  // next part within the array.
  for (std::size_t i = 0; i + 1 < content.size(); ++i) {
    if (!content[i].value("text", "").starts_with(label)) continue;
    const std::string url = content[i + 1]["image_url"].value("url", "");
    const std::string_view prefix = agent::tools::inspect_deck::evidence::kJpegDataUrlPrefix;
    if (!url.starts_with(prefix)) return -1;
    auto jpeg = oxv::crypto::base64_decode(url.substr(prefix.size()));
    if (!jpeg) return -1;
    auto image = agent::tools::inspect_deck::evidence::detail::decode_rgb(*jpeg);
    if (!image || image->pixels.empty()) return -1;
    std::size_t red = 0;
    const auto& px = image->pixels;
    // Steps over whole RGB triples. Pure red (255, 0, 0) counts and white (255, 255, 255) does
    // not, because its green is too high; the margins absorb small JPEG colour shifts. The cast
    // keeps a byte such as 0xFF at 255 even where the stored element is signed.
    for (std::size_t at = 0; at + 2 < px.size(); at += 3)
      red += uint8_t(px[at]) > 200 && uint8_t(px[at + 1]) < 80 && uint8_t(px[at + 2]) < 80;
    return double(red) / double(px.size() / 3);
  }
  return -1;
}

// Three ways in which the file at a path can change: new bytes under a new file, a link that leads
// elsewhere, and a second name for an existing file.
enum class IdeSwap { rename, symlink, hardlink };

// Puts the bytes of `source` at `deck` in one rename: a copy of them, a symbolic link to `source`, or
// another name of the same file.
void ide_swap_in(const fs::path& source, const fs::path& deck, IdeSwap how) {
  // Staged in the deck's own folder, so the final rename stays within one file system. A reader
  // then finds either the old file or the new one at the path, never a half-written copy.
  const fs::path staged = deck.parent_path() / ".swap.pptx";
  // Clears a leftover from an earlier swap, since each of the three ways below fails if the name
  // already exists. Removing a file that isn't there is no error.
  fs::remove(staged);
  switch (how) {
    case IdeSwap::rename: fs::copy_file(source, staged); break;
    case IdeSwap::symlink: fs::create_symlink(source, staged); break;
    case IdeSwap::hardlink: fs::create_hard_link(source, staged); break;
  }
  fs::rename(staged, deck);
}

// A process that swaps the file under a running review: clean bytes at the deck's path as soon as the
// review's run folder appears, its own defective bytes back once the pages went to the reviewer. The
// review judges the bytes it read when it began, which are the bytes delivered at the end: the
// reviewer is shown the defective page.
TEST(LibreOffice, InspectDeckJudgesTheDeliveredBytesWhateverThePathHoldsMeanwhile) {
  if (!ide_tools_present()) return;
  const std::pair<IdeSwap, const char*> cases[] = {
      {IdeSwap::rename, "rename"}, {IdeSwap::symlink, "symlink"}, {IdeSwap::hardlink, "hard link"}};
  for (const auto& [how, name] : cases) {
    SCOPED_TRACE(name);
    // The 3 s hold leaves time to put the defective deck back before the review finishes, so the
    // path holds the delivered bytes again when the review ends.
    Json held = {{"page_verdicts", Json::object()}, {"body_contains", "这是第 1/1 批"}, {"delay_ms", 3000}};
    IdeRun r(Json::array({script::tool_call("c1", "inspect_deck", {{"path", "deck.pptx"}}), held,
                          script::text_stream({"好的"})}));
    ASSERT_EQ(r.make_deck(3, r.deck)["ok"], true);
    // Both versions are kept outside the workspace, so the swaps can copy or link them as often as
    // needed without touching the deck's folder. The clean copy is taken before anything is
    // altered.
    const fs::path clean = r.home.root() / "clean.pptx";
    const fs::path defective = r.home.root() / "defective.pptx";
    fs::copy_file(r.deck, clean);
    // The defect: a red block over the whole of page 3.
    auto document = pptx_gen::PptxDocument::open(clean);
    ASSERT_TRUE(document) << document.error();
    // Slides are indexed from 0 here, so 2 is page 3. The XML is copied into a string of its own
    // because it is edited before it is written back.
    std::string xml(*document->slide_xml(2));
    // Inserted just before the end of the shape tree, the block is drawn last and covers
    // everything below it. At 12700 EMU to the point, 12192000 x 6858000 is 960 x 540 points, the
    // whole slide.
    xml.insert(xml.rfind("</p:spTree>"),
               "<p:sp><p:nvSpPr><p:cNvPr id=\"9999\" name=\"Defect\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr>"
               "<a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"12192000\" cy=\"6858000\"/></a:xfrm>"
               "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:solidFill><a:srgbClr val=\"FF0000\"/>"
               "</a:solidFill></p:spPr></p:sp>");
    ASSERT_TRUE(document->replace_slide_xml(2, xml));
    ASSERT_TRUE(document->save(defective));
    // The defective deck is in place before the run starts, so these are the bytes that the review
    // reads first and that must be judged.
    ide_swap_in(defective, r.deck, IdeSwap::rename);
    const std::string delivered = oxv::crypto::sha256_hex(oxv::testing::read_file(defective));

    // Written by the watcher thread and read by the test thread, hence atomic.
    std::atomic<bool> swapped{false};
    {
      // A jthread asks its function to stop and joins when it goes out of scope, so an ASSERT that
      // leaves the test early does not leave the watcher running on destroyed locals.
      std::jthread watcher([&](std::stop_token stop) {
        const fs::path runs = r.workspace / ".oxvantis" / "deck-inspect";
        while (!stop.stop_requested()) {
          std::error_code ec;
          // The folder doesn't exist until the review creates it. The error_code overloads turn
          // that into an empty pass, and the loop tries again 5 ms later instead of throwing
          // inside the thread.
          for (auto it = fs::recursive_directory_iterator(runs, ec); !ec && it != fs::recursive_directory_iterator();
               it.increment(ec)) {
            // The first "run-" entry shows that the review has begun. The watcher swaps once and
            // ends, so the clean file goes in a single time for each case.
            if (!it->path().filename().string().starts_with("run-")) continue;
            ide_swap_in(clean, r.deck, how);
            swapped = true;
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      const std::string run_id = r.start();
      EXPECT_FALSE(run_id.empty());
      EXPECT_TRUE(ide_wait_request(r, "这是第 1/1 批")) << "the batch never reached the gateway";
      // The watcher is stopped and joined before the defective deck is put back. Otherwise a late
      // swap could still place the clean file over it.
      watcher.request_stop();
      watcher.join();
      ASSERT_TRUE(swapped) << "the review's run folder never appeared";
      // Always by rename, whichever way the clean file came in. The rename replaces the directory
      // entry itself, so a link is dropped and the clean file behind it stays unchanged.
      ide_swap_in(defective, r.deck, IdeSwap::rename);
      const Json done = r.app->done_approving(run_id);
      EXPECT_EQ(done["reply"], "好的") << done;
    }

    const auto batch = r.requests_with("这是第 1/1 批");
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_GT(ide_red_share(batch[0], 3), 0.5) << "the reviewer was not shown the delivered page 3";
    // The lower bound is needed because -1, meaning that the page was not found, would also pass
    // the check below 0.05. Page 1 serves as the control: it has no red block, so the measure
    // can't be red everywhere.
    EXPECT_GE(ide_red_share(batch[0], 1), 0.0);
    EXPECT_LT(ide_red_share(batch[0], 1), 0.05);
    const Json result = oxv::testing::latest_recorded_tool_result(r.record, "c1");
    EXPECT_EQ(result["status"], "inspected") << oxv::json::compact(result).substr(0, 2000);
    // The reported hash must be that of the defective deck, although the path held the clean one
    // for part of the review.
    EXPECT_EQ(result["pptx_sha256"], delivered);
    // The evidence holds copies of what was rendered: its page 3 is the red one too.
    const fs::path report = result["visual_evidence"]["report_path"].get<std::string>();
    const Json manifest = oxv::json::parse(oxv::testing::read_file(report.parent_path() / "screenshots.json")).value();
    // Index 2 is page 3. Checking the stored screenshot as well makes sure that the evidence and
    // the reviewer's image show the same bytes.
    const std::string shot = manifest["pages"][2]["screenshot"]["path"];
    auto image = agent::tools::inspect_deck::evidence::detail::decode_rgb(oxv::testing::read_file(shot));
    ASSERT_TRUE(image);
    // Rounded down to a multiple of 3 so that it lands on the red byte of a pixel: with 27 bytes,
    // 27 / 2 = 13, 13 / 3 = 4, and 4 * 3 = 12. Without this the next two reads could be green and
    // blue.
    const std::size_t middle = image->pixels.size() / 2 / 3 * 3;
    EXPECT_GT(uint8_t(image->pixels[middle]), 200u);
    EXPECT_LT(uint8_t(image->pixels[middle + 1]), 80u);
  }
}

// One acceptance path opens the deck in the office suite once and draws its pages once: the QA gate of
// the deck's creation has LibreOffice load it once for both its PDF and the host's saved copy, and draws
// the pages at the review's resolution (its own smaller images scaled from them); the review of the same
// bytes takes that PDF and those pages and, the host's verdict on these bytes being on record, opens
// nothing.
TEST(LibreOffice, OneAcceptancePathConvertsTheDeckToPdfOnce) {
  if (!ide_tools_present()) return;
  // The checks' office suite sees a /tmp of its own while the run's commands are confined, so the
  // stand-in's log lies outside /tmp.
  char folder[] = "/dev/shm/oxv-convert-log-XXXXXX";
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array and not a string literal.
  ASSERT_NE(::mkdtemp(folder), nullptr) << "this test needs a writable /dev/shm: " << std::strerror(errno);
  const fs::path logs = folder;
  // Removes the folder on every way out of the test, including a failed ASSERT. It is declared
  // before the run, so it is destroyed after it and the log stays available to the program until
  // then. The error_code overload keeps the destructor from throwing.
  struct RemoveLogs {
    fs::path folder;
    ~RemoveLogs() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } remove_logs{logs};
  const fs::path log = logs / "starts.log";
  // Counts the log lines that hold `what` anywhere, not just at their start. A log that doesn't
  // exist yet counts as 0, so the counters work before the first start.
  const auto starts_with = [&](std::string_view what) {
    std::size_t n = 0;
    std::istringstream in(fs::exists(log) ? oxv::testing::read_file(log) : std::string());
    for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
    return n;
  };
  // Every start that opens the deck: a conversion, or the load that writes the PDF and the host's copy.
  // The host's line measures are taken once on a new profile, from a calibration deck of their own.
  const auto calibrations = [&] { return starts_with("calibration.pptx"); };
  // A calibration start opens a deck of its own and is included in the first two counts, so it is
  // taken off again. With one calibration and one load of the deck, 2 - 1 = 1.
  const auto deck_opens = [&] { return starts_with("--convert-to") + starts_with("macro:///") - calibrations(); };
  const auto loads = [&] { return starts_with("macro:///Oxvantis.Load.PdfAndPptx"); };
  const auto drawings = [&] { return starts_with("pdftoppm "); };
  // Bound to the "1/1" marker like the batch replies of the other tests, because a two-page deck
  // is reviewed in one batch.
  Json reviewer = {{"page_verdicts", Json::object()}, {"body_contains", "这是第 1/1 批"}};
  IdeRun r(Json::array({script::tool_call("c1", "inspect_deck", {{"path", "deck.pptx"}}), reviewer,
                        script::text_stream({"好的"})}),
           "", {"OXVANTIS_SOFFICE=" + oxv::testing::stand_in_with(log.parent_path(),
                                                                 OXV_SOURCE_DIR "/tests/support/deck_render/counting_converter",
                                                                 {{"OXV_CONVERT_LOG", log.string()}})
                                         .string(),
                "OXVANTIS_PDF_RASTERIZER=" + oxv::testing::stand_in_with(log.parent_path(),
                                                                        OXV_SOURCE_DIR "/tests/support/deck_render/counting_pdftoppm",
                                                                        {{"OXV_CONVERT_LOG", log.string()}})
                                                .string()});
  // The creation's gate renders the deck it saved; the review of the same bytes takes what it made.
  ASSERT_EQ(r.make_deck(2, r.deck, "", "best_effort")["ok"], true);
  EXPECT_EQ(deck_opens(), 1u) << oxv::testing::read_file(log);
  EXPECT_LE(calibrations(), 1u) << oxv::testing::read_file(log);
  EXPECT_EQ(loads(), 1u) << oxv::testing::read_file(log);
  // Kept as a baseline instead of a fixed number, because the gate may use more than one pdftoppm
  // start. What matters is that each of them drew at 110 dpi and that the review adds none.
  const std::size_t drawn = drawings();
  EXPECT_GE(drawn, 1u) << oxv::testing::read_file(log);
  EXPECT_EQ(starts_with(" -r 110 "), drawn) << oxv::testing::read_file(log);
  // The gate's own pages are 72 dpi ones: a 16:9 page of 960.01 x 540 points, as pdftoppm sizes it.
  const fs::path gate_pages = r.workspace / "deck.qa" / "pages";
  ASSERT_EQ(deck_render::collect_sorted_pngs(gate_pages).size(), 2u);
  const auto gate_size = deck_render::png_dimensions(deck_render::collect_sorted_pngs(gate_pages)[0]);
  ASSERT_TRUE(gate_size);
  EXPECT_EQ(*gate_size, (std::pair<uint32_t, uint32_t>{961, 540}));
  const std::string run_id = r.start();
  ASSERT_FALSE(run_id.empty());
  EXPECT_EQ(r.app->done_approving(run_id)["reply"], "好的");
  const Json result = oxv::testing::latest_recorded_tool_result(r.record, "c1");
  EXPECT_EQ(result["status"], "inspected") << oxv::json::compact(result).substr(0, 2000);
  EXPECT_EQ(result["rendered_pages"], 2);
  // The log covers the creation as well, so an unchanged total proves that the review neither
  // opened the deck again nor drew its pages.
  EXPECT_EQ(deck_opens(), 1u) << oxv::testing::read_file(log);
  EXPECT_EQ(drawings(), drawn) << oxv::testing::read_file(log);
  EXPECT_EQ(result["host_observation"].value("status", ""), "passed") << result["host_observation"];
}

}  // namespace

namespace {

// An English deck with long titles, made by the program: its title face is one this machine lacks, and
// this machine's LibreOffice, with the system's fonts but Noto's Latin ones, draws a wider substitute
// than the engine measured for. The review sees the titles as the host lays them out, fails those pages whatever the
// reviewer says, the marked-page repair fits them, and the next review passes every page.
TEST(LibreOffice, LongEnglishTitlesAreCheckedAsTheHostDrawsThem) {
  if (!ide_tools_present()) return;
  // The reviewer passes each page both times, so a failed page in the first review can come only
  // from the program's own check of the rendered lines.
  const Json all_pass = oxv::json::compact(Json::array({ide_verdict(1), ide_verdict(2), ide_verdict(3)}));
  // Declared before the run so that the font configuration outlives the program that uses it. An
  // empty env() means it could not be set up, and the test would then render with the ordinary
  // fonts.
  const oxv::testing::WideSubstituteFontconfig fonts;
  ASSERT_FALSE(fonts.env().empty()) << "this test needs a writable /dev/shm";
  // Both reviews are a single batch with the same marker, so the replies are used in order: the
  // first set by the first run, the second by the run after the repair.
  IdeRun r(Json::array({script::tool_call("c1", "inspect_deck", {{"path", "deck.pptx"}}), ide_batch_reply(1, 1, all_pass),
                        script::text_stream({"看过了"}),
                        script::tool_call("c2", "inspect_deck", {{"path", "deck.pptx"}}), ide_batch_reply(1, 1, all_pass),
                        script::text_stream({"修好了"})}),
           "", {fonts.env()});
  // Only an outline is given, without Page IR, so the program itself places the long titles and
  // chooses their boxes and sizes.
  const Json outline = Json::array(
      {{{"page_type", "cover"}, {"title", "Regional Operating Model Redesign Drives Margin Expansion Across Units"}},
       {{"page_type", "content"},
        {"title", "Procurement Consolidation Unlocks Savings Across Every Regional Business Unit"},
        {"bullets", {"Consolidate suppliers in each category", "Renegotiate the largest contracts first"}}},
       {{"page_type", "content"},
        {"title", "Shared Service Centres Cut Back Office Cost While Raising Service Levels"},
        {"bullets", {"Move transactional work to two hubs", "Measure service levels every month"}}}});
  const Json made = r.app->ok("office_job", {{"action", "ppt_create"},
                                             {"params", {{"save_path", r.deck.string()}, {"outline", outline}, {"qa_policy", "best_effort"}}}});
  ASSERT_EQ(made["ok"], true) << made;

  const std::string first = r.start();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(r.app->done_approving(first)["reply"], "看过了");
  const Json reviewed = oxv::testing::latest_recorded_tool_result(r.record, "c1");
  EXPECT_EQ(reviewed["qa_accepted"], false) << oxv::json::compact(reviewed).substr(0, 3000);
  std::size_t failed = 0;
  for (const Json& entry : reviewed["analysis"])
    if (entry.value("verdict", "") == "fail") ++failed;
  // The number of failed pages depends on the widths of the substitute font, so only "at least
  // one" is asserted. The next check ties the failure to the rendered lines.
  EXPECT_GT(failed, 0u) << reviewed["analysis"].dump();
  EXPECT_NE(reviewed.dump().find("rendered_line_mismatches"), std::string::npos);

  // The repair names no pages; it works on the ones the first review marked, so it has to run
  // after that review and on the same deck path.
  const Json repaired = r.app->ok("office_job", {{"action", "ppt_edit"},
                                                 {"sessionId", r.session},
                                                 {"params", {{"target", r.deck.string()},
                                                             {"ops", Json::array({Json{{"op", "repair_marked_pages"}}})}}}});
  ASSERT_EQ(repaired["ok"], true) << repaired;

  const std::string second = r.start();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(r.app->done_approving(second)["reply"], "修好了");
  const Json again = oxv::testing::latest_recorded_tool_result(r.record, "c2");
  for (const Json& entry : again["analysis"]) EXPECT_EQ(entry.value("verdict", ""), "pass") << entry.dump();
  EXPECT_EQ(again["summary"]["failed"], 0) << again["summary"].dump();
  // Both kinds of finding must be gone, since a pass verdict alone would not show that the titles
  // now break as planned and stay inside their boxes.
  EXPECT_EQ(again.dump().find(R"("kind":"rendered_lines_differ")"), std::string::npos);
  EXPECT_EQ(again.dump().find(R"("kind":"text_outside_box")"), std::string::npos);
  // Every page of the repaired bytes passed its review (what else the deck still owes, here a Page IR
  // contract for an outline-only request, is another matter).
  const Json state = oxv::json::parse(oxv::testing::read_file(r.workspace / "deck.run_state.json")).value();
  // Ties the recorded state to the bytes just reviewed. Without this check, passed pages could
  // belong to the deck as it was before the repair.
  EXPECT_EQ(state["artifact_revision"], again["summary"]["pptx_sha256"]);
  for (const Json& page : state["pages"]) EXPECT_EQ(page["qa_status"], "passed") << page.dump();
}

}  // namespace
