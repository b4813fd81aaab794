// report_create over real page trees and hostile content streams, through `oxvantis --headless` with the
// scripted loopback gateway as the model, whose own report_create calls do the work: citations of a
// 12-page PDF whose pages stand under three intermediate nodes, of a mixed tree and of a tree with a
// "/Kids" cycle are verified by the page they really stand on (a page-5 quote cited as page 3 is refused);
// citations of a PDF whose cross-reference data is a stream and whose dictionaries stand in object
// streams (as qpdf writes it) are verified as those of its classic original;
// a page listing one 8 MiB deflated stream 100 times is verified once; and a report over a hundred such
// files stops on a cancel sent three seconds in, while a stream is inflated or decoded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/process.h"
#include "support/headless.h"
#include "support/page_tree_pdfs.h"
#include "support/pdf_readings.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;
namespace rp_script = oxv::testing::gateway_script;
using page_tree_pdfs::page_text;

constexpr const char* kRpToken = "tok-report-pages-E2E";
constexpr const char* kRpCatalogPath = "/api/oxvantis/model-catalog";

Json rp_catalog() {
  // The single entry is enabled and flagged as default, and its id equals default_model_id below,
  // so the catalog agrees with itself on which model to use.
  Json models = Json::array({Json{{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true},
                                  {"is_default", true}}});
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", models}};
}

// Takes the reply by value, so stamping the path leaves the caller's Json alone. Catalog and chat
// replies go into the same gateway, and each carries the path it belongs to.
Json rp_chat(Json reply) {
  reply["path"] = "/v1/chat/completions";
  return reply;
}

// A pointer to the shared helper, called as claim id, source key, page, quote. Default arguments
// do not pass through a function pointer, so each call must give all four.
constexpr auto* rp_claim = &oxv::testing::report_page_claim;

Json rp_spec(const Json& sources, const Json& claims) {
  return oxv::testing::report_spec_of("页码核对", sources, claims);
}

Json rp_calls(const std::vector<std::pair<std::string, Json>>& calls, const std::string& prefix) {
  return rp_chat(rp_script::tool_calls(calls, prefix));
}

// A home, a workspace, the gateway and the program.
struct RpRun {
  // Member order matters: workspace is initialised from home, so home has to be declared first.
  // Destruction runs in reverse, so the program goes before the gateway it talks to and the home
  // it runs in.
  oxv::testing::TempHome home;
  fs::path workspace = home.root() / "ws";
  oxv::testing::ScriptedGateway gateway;
  // Held by pointer because the program can be built only in the constructor body, once the
  // gateway's address is known.
  std::unique_ptr<HeadlessApp> app;

  RpRun() {
    fs::create_directories(workspace / "docs");
    // Queued before the program is constructed, so a catalog request made during its startup
    // already finds a reply.
    gateway.push(Json{{"path", kRpCatalogPath}, {"json", rp_catalog()}, {"times", 100}});
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    // Both URLs are built from the running gateway's address and port, which sends model and
    // catalog traffic to the same loopback server.
    options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url(),
                   "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(gateway.port()) + kRpCatalogPath,
                   "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0", "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                   "OXVANTIS_DEFAULT_MODEL=", "OXV_CHAT_MODEL=", "OXVANTIS_MODEL_CATALOG_SOURCE=",
                   std::string("OXVANTIS_SESSION_TOKEN=") + kRpToken};
    app = std::make_unique<HeadlessApp>(options);
  }

  // Returns the whole session object, since callers need its id to start the run and its
  // project_id to list artifacts.
  Json session() {
    return app->ok("office_session_create",
                   {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}, {"allowBash", false}});
  }

  // Returns as soon as the run is accepted; the caller then waits with done_approving, or cancels
  // first. The check is EXPECT because gtest's ASSERT macros return void and cannot stand in a
  // function that returns a string.
  std::string start(const std::string& session_id, const std::string& prompt) {
    const std::string run_id = app->ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}}).value("run_id", "");
    EXPECT_FALSE(run_id.empty());
    return run_id;
  }
};

}  // namespace

// Each report test queues its replies before starting the run: first the tool calls, then the text
// that closes the turn. The tool results are read back from the session in call order.
TEST(ReportPdfPagesEndToEnd, CitationsFollowThePageTree) {
  RpRun r;
  // Each P is a page, numbered depth first from 1. Three groups of four give 12 pages, so page 7
  // is the third page of the second group.
  oxv::testing::write_file(r.workspace / "docs" / "nested.pdf", page_tree_pdfs::tree_pdf("[[P P P P] [P P P P] [P P P P]]"));
  // The count here is 1 + 3 + 1 + 2 + 1 = 8: page 5 is the lone P after the first group, and page
  // 8 is the last P, after the inner pair.
  oxv::testing::write_file(r.workspace / "docs" / "mixed.pdf", page_tree_pdfs::tree_pdf("[P [P P P] P [[P P] P]]"));
  // Three P entries make three pages, the third in the second group. The other marks add none,
  // which the "共 3 页" expected below confirms.
  oxv::testing::write_file(r.workspace / "docs" / "cycle.pdf", page_tree_pdfs::tree_pdf("[[P P R] [P @ R]]"));
  const Json sources = {{"nested", {{"path", "docs/nested.pdf"}}},
                        {"mixed", {{"path", "docs/mixed.pdf"}}},
                        {"cycle", {{"path", "docs/cycle.pdf"}}}};
  const Json right = rp_spec(sources, Json::array({rp_claim("n7", "nested", 7, page_text(7)),
                                       rp_claim("n12", "nested", 12, page_text(12)),
                                       rp_claim("m5", "mixed", 5, page_text(5)),
                                       rp_claim("m8", "mixed", 8, page_text(8)),
                                       rp_claim("y3", "cycle", 3, page_text(3))}));
  // Page 5 opens the second group while page 3 lies in the first, so the quote is real text of the
  // file but stands on another page.
  const Json shifted = rp_spec(sources, Json::array({rp_claim("n3", "nested", 3, page_text(5))}));
  // Page 4 is one past the end of the three-page file, so this claim is refused by its page number
  // rather than by a text search.
  const Json beyond = rp_spec(sources, Json::array({rp_claim("y4", "cycle", 4, "")}));

  const Json session = r.session();
  const std::string sid = session.value("id", "");
  // The first call names no output and so writes reports/report.md. The refused ones get names of
  // their own, so a file written by mistake could not pass for the good report.
  r.gateway.push(rp_calls({{"report_create", {{"spec", right}}},
                           {"report_create", {{"spec", shifted}, {"output", {{"name", "shifted"}}}}},
                           {"report_create", {{"spec", beyond}, {"output", {{"name", "beyond"}}}}}},
                          "p"));
  r.gateway.push(rp_chat(rp_script::text_stream({"已核对"})));
  const Json done = r.app->done_approving(r.start(sid, "按页码写报告"), [](const Json&) {});
  EXPECT_EQ(done["reply"], "已核对") << done;

  const auto results = oxv::testing::session_tool_results(*r.app, sid);
  ASSERT_EQ(results.size(), 3u) << done;
  // A successful call gives an object and a refused one a plain string. Indexing a string by key
  // would throw, so the type is asserted first.
  ASSERT_TRUE(results[0].is_object()) << results[0];
  EXPECT_EQ(results[0]["ok"], true);
  EXPECT_EQ(results[0]["total_claims"], 5);
  EXPECT_EQ(results[0]["verified_claims"], 5);
  // A refusal carries the number of failed claims and, for each, its id, source and page, so the
  // whole string is compared.
  EXPECT_EQ(results[1], "错误：report_locator_verification_failed: 1 条定位符未通过复核：n3 在 nested 的定位符 第3页 处未找到引用文本");
  EXPECT_EQ(results[2], "错误：report_locator_verification_failed: 1 条定位符未通过复核：y4: report_locator_out_of_range: 第4页不存在（共 3 页）");
  const std::string markdown = oxv::testing::read_file(r.workspace / "reports" / "report.md");
  EXPECT_NE(markdown.find("第12页"), std::string::npos) << markdown;
  EXPECT_FALSE(fs::exists(r.workspace / "reports" / "shifted.md"));
  // The three artifacts all come from the first call; a refused call that registered anything
  // would raise the count.
  EXPECT_EQ(r.app->ok("artifact_list", {{"projectId", session["project_id"]}, {"sessionId", sid}}).size(), 3u);
}

TEST(ReportPdfPagesEndToEnd, CitationsOfACrossReferenceStreamPdf) {
  RpRun r;
  // The classic file stays outside docs and serves only as qpdf's input; the report cites the
  // converted copy.
  const fs::path classic = r.workspace / "classic.pdf";
  oxv::testing::write_file(classic, page_tree_pdfs::tree_pdf("[[P P P] [P P]]"));
  const auto qpdf = oxv::process::find_in_path("qpdf");
  ASSERT_TRUE(qpdf) << "qpdf is missing: apt-get install qpdf";
  oxv::process::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  const auto made = oxv::process::run(
      {qpdf->string(), "--object-streams=generate", classic.string(), (r.workspace / "docs" / "xref.pdf").string()},
      options);
  // Two failures are told apart in the message: a process that ran but failed shows its error
  // output, and one that gave no result shows the run error.
  ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
  const std::string written = oxv::testing::read_file(r.workspace / "docs" / "xref.pdf");
  // Proves that the conversion took effect. With a classic trailer, or without object streams, the
  // citations below could verify without touching the stream-based reading this test is for.
  ASSERT_EQ(written.find("trailer"), std::string::npos);
  ASSERT_NE(written.find("/ObjStm"), std::string::npos);

  const Json sources = {{"x", {{"path", "docs/xref.pdf"}}}};
  const Json right = rp_spec(sources, Json::array({rp_claim("x4", "x", 4, page_text(4)), rp_claim("x1", "x", 1, page_text(1))}));
  // The quote is the text of page 4, the first page of the second group, cited as page 2. It is
  // the same text that claim x4 cites correctly.
  const Json wrong = rp_spec(sources, Json::array({rp_claim("x2", "x", 2, page_text(4))}));
  const Json session = r.session();
  const std::string sid = session.value("id", "");
  r.gateway.push(rp_calls({{"report_create", {{"spec", right}}},
                           {"report_create", {{"spec", wrong}, {"output", {{"name", "wrong"}}}}}},
                          "x"));
  r.gateway.push(rp_chat(rp_script::text_stream({"已核对"})));
  const Json done = r.app->done_approving(r.start(sid, "按页码写报告"), [](const Json&) {});
  EXPECT_EQ(done["reply"], "已核对") << done;
  const auto results = oxv::testing::session_tool_results(*r.app, sid);
  ASSERT_EQ(results.size(), 2u) << done;
  ASSERT_TRUE(results[0].is_object()) << results[0];
  EXPECT_EQ(results[0]["verified_claims"], 2);
  EXPECT_EQ(results[1], "错误：report_locator_verification_failed: 1 条定位符未通过复核：x2 在 x 的定位符 第2页 处未找到引用文本");
}

TEST(ReportPdfPagesEndToEnd, OneStreamListedAHundredTimesIsReadOnce) {
  RpRun r;
  // One page lists the same 8 MiB stream 100 times; inflating it for each listing would mean 800
  // MiB of output for a single source.
  const std::string pdf = page_tree_pdfs::shared_stream_pdf(1, 100, std::size_t{8} << 20, "the needle");
  oxv::testing::write_file(r.workspace / "docs" / "listed.pdf", pdf);
  Json sources = Json::object();
  sources["listed"]["path"] = "docs/listed.pdf";
  // The second quote begins in the filler before the needle, so it verifies only if the text
  // around the needle is kept as well.
  const Json spec = rp_spec(sources,
                            Json::array({rp_claim("a", "listed", 1, "the needle"), rp_claim("b", "listed", 1, "aaaa the needle")}));
  const Json session = r.session();
  const std::string sid = session.value("id", "");
  r.gateway.push(rp_calls({{"report_create", {{"spec", spec}}}}, "l"));
  r.gateway.push(rp_chat(rp_script::text_stream({"完成"})));
  const Json done = r.app->done_approving(r.start(sid, "写报告"), [](const Json&) {});
  EXPECT_EQ(done["reply"], "完成") << done;
  const auto results = oxv::testing::session_tool_results(*r.app, sid);
  ASSERT_EQ(results.size(), 1u) << done;
  ASSERT_TRUE(results[0].is_object()) << results[0];
  EXPECT_EQ(results[0]["verified_claims"], 2);
  EXPECT_EQ(results[0]["total_claims"], 2);
}

// A hundred sources, each a page listing its 8 MiB stream a hundred times: most of the tool's time is
// spent inflating and decoding those streams, so the cancel sent three seconds after the call started
// lands inside one of them, and the tool stops there.
TEST(ReportPdfPagesEndToEnd, CancelStopsTheToolWhileAStreamIsRead) {
  RpRun r;
  Json sources = Json::object();
  Json claims = Json::array();
  // Even with each stream read once, a hundred files hold 100 × 8 MiB = 800 MiB to inflate and
  // decode, which keeps the tool busy well past the cancel.
  for (int i = 0; i < 100; ++i) {
    const std::string id = "f" + std::to_string(i);
    // Each file its own stream, so no two sources are the same bytes.
    oxv::testing::write_file(r.workspace / "docs" / (id + ".pdf"),
                             page_tree_pdfs::shared_stream_pdf(1, 100, std::size_t{8} << 20, "needle " + id));
    sources[id] = {{"path", "docs/" + id + ".pdf"}};
    claims.push_back(rp_claim("c" + std::to_string(i), id, 1, "needle " + id));
  }
  const Json session = r.session();
  const std::string sid = session.value("id", "");
  r.gateway.push(rp_calls({{"report_create", {{"spec", rp_spec(sources, claims)}}}}, "c"));
  r.gateway.push(rp_chat(rp_script::text_stream({"已停止"})));
  const std::string run_id = r.start(sid, "写报告");
  // Waiting for this event makes the three seconds count from the tool's start and not from the
  // model request, which may take a varying time.
  ASSERT_TRUE(r.app->wait_event("agent://tools/pre-execute", std::chrono::seconds(60))) << "report_create never started";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Taken before the cancel is sent, so the printed time includes the cancel request itself. The
  // figure is only reported; no limit is asserted on it.
  const auto cancelled_at = std::chrono::steady_clock::now();
  r.app->ok("agent_cancel", {{"runId", run_id}});
  const Json done = r.app->done_approving(run_id, [](const Json&) {});
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at);
  std::fprintf(stderr, "cancel to done: %lld ms\n", static_cast<long long>(after.count()));
  // The outcome is judged by the stop reason and not by the reply text, unlike in the other tests.
  EXPECT_EQ(done["stopped_reason"], "cancelled") << done;
  const auto results = r.app->events("agent://tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["payload"]["preview"], "错误：agent_cancelled") << results[0];
  // The fixture creates only docs in the workspace, so a reports folder could come only from the
  // tool. Its absence shows that the cancelled call left no partial output.
  EXPECT_FALSE(fs::exists(r.workspace / "reports"));
}
