// Generated images of deck jobs through `oxvantis --headless`, signed in with OXVANTIS_SESSION_TOKEN in a
// temporary home, OXV_IMAGE_ENDPOINT at the images stand-in: an office_job "ppt_create" whose pages ask
// for pictures (two generated with the account token, cached under "$HOME/.oxvantis/office/
// generated-images", placed in the deck and rendered by LibreOffice), the same job again from the cache,
// a 429 with retry-after then success, a refused prompt with the drawn fallback, signed out and with a
// failed renewal, and an agent run whose model calls office_job. The token appears in no line, no
// standard error and no file of the home.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/zip.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "support/headless.h"
#include "support/image_files.h"
#include "support/images_standin.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::ScriptedGateway;
namespace images_script = oxv::testing::images_script;
namespace script = oxv::testing::gateway_script;

constexpr const char* kGiToken = "tok-images-E2E-7731";

// A solid picture of one colour.
std::string gi_solid_png(unsigned char r, unsigned char g, unsigned char b) {
  // The buffer holds packed RGB rows without padding, 96 * 64 * 3 = 18432 bytes, so the fill loop
  // can step by three.
  constexpr int w = 96, h = 64;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
  }
  return oxv::testing::png_of(pixels, w, h, 3);
}

// Four pages: two ask for a picture, a chart page asks for one too (charts never get one), one has none.
Json gi_outline() {
  // The page order is part of the contract. Pictures are expected on slides 1 and 3, and rendered
  // pages are read at indices 0, 2 and 3, so inserting or moving a page means changing those
  // numbers too.
  return Json::array({
      Json{{"page_type", "cover"}, {"title", "红色大桥"}, {"visual", {{"prompt", "a red bridge at dawn"}}}},
      Json{{"title", "季度数据"},
           {"chart", {{"type", "column"}, {"categories", {"Q1", "Q2"}}, {"series", {{{"name", "收入"}, {"values", {3, 5}}}}}}},
           {"visual", {{"prompt", "a chart backdrop"}}}},
      Json{{"title", "蓝色海洋"}, {"bullets", {"海浪", "天空"}}, {"visual", {{"prompt", "a blue ocean"}}}},
      Json{{"page_type", "closing"}, {"title", "谢谢"}},
  });
}

// The default outline is built anew for each call with the same content, which is what lets a
// second job with another save path find its pictures in the cache.
Json gi_job(const fs::path& deck, const Json& outline = gi_outline()) {
  return {{"action", "ppt_create"}, {"params", {{"save_path", deck.string()}, {"outline", outline}}}};
}

std::vector<fs::path> gi_cache_files(const oxv::testing::TempHome& home) {
  std::vector<fs::path> files;
  const fs::path folder = home.home() / ".oxvantis" / "office" / "generated-images";
  std::error_code ec;
  // The error_code overload turns a folder that does not exist into an empty range instead of an
  // exception, so a run that cached nothing yields an empty list and fails on the count.
  for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
  // Directory order is unspecified; sorting gives a stable result.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> gi_media(const fs::path& deck) {
  std::vector<std::string> names;
  auto reader = oxv::zip::Reader::open(deck);
  // A deck that cannot be opened counts as having no media, so the caller's size expectation fails
  // instead of the helper crashing.
  if (!reader) return names;
  for (const auto& entry : reader->entries())
    if (entry.name.starts_with("ppt/media/")) names.push_back(entry.name);
  return names;
}

// The share of a rendered page's pixels close to the colour.
double gi_colour_share(const pptx_test::PpmImage& page, int r, int g, int b) {
  // A pixel counts when its summed channel distance is under 60, which leaves room for scaling and
  // compression. Against (230, 20, 20), a pixel (235, 30, 25) has distance 5 + 10 + 5 = 20 and
  // counts, while white has 25 + 235 + 235 = 495 and does not.
  std::size_t near = 0;
  const std::size_t n = page.width * page.height;
  for (std::size_t i = 0; i < n; ++i) {
    // Going through uint8_t keeps bytes above 127 positive where the stored type is a signed char;
    // 230 would otherwise be read as -26.
    const int d = std::abs(int(uint8_t(page.pixels[3 * i])) - r) + std::abs(int(uint8_t(page.pixels[3 * i + 1])) - g) +
                  std::abs(int(uint8_t(page.pixels[3 * i + 2])) - b);
    near += d < 60;
  }
  // A page with no pixels gives 0 / 0, a NaN, which fails both the greater-than and the less-than
  // expectations.
  return double(near) / double(n);
}

struct GiApp {
  ScriptedGateway images;
  std::unique_ptr<HeadlessApp> app;

  explicit GiApp(std::vector<std::string> extra = {}, bool signed_in = true) {
    oxv::testing::HeadlessAppOptions options;
    options.env = {"OXV_IMAGE_ENDPOINT=" + images_script::endpoint(images), "OXV_IMAGE_RETRY_DELAY_SECS=0"};
    if (signed_in) options.env.push_back(std::string("OXVANTIS_SESSION_TOKEN=") + kGiToken);
    // Extra variables come after the standard ones, so a test can add settings such as a token
    // expiry without repeating the endpoint.
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    app = std::make_unique<HeadlessApp>(options);
  }

  // Quits the program first, so that its output and files are final when they are searched; call
  // it last, as the app is no longer running afterwards. The token holds only letters, digits and
  // dashes, so JSON escaping cannot disguise it in a compacted line. Comparing the list of files
  // with an empty one makes a failure print which files hold it.
  void expect_token_nowhere() {
    EXPECT_EQ(app->quit().code, 0);
    for (const auto& line : app->lines())
      EXPECT_EQ(oxv::json::compact(line).find(kGiToken), std::string::npos) << line;
    EXPECT_EQ(app->stderr_text().find(kGiToken), std::string::npos);
    EXPECT_EQ(oxv::testing::files_holding(app->home().root(), kGiToken), std::vector<std::string>{});
  }
};

TEST(LibreOffice, GeneratedImagesReachTheDeckAndComeBackFromTheCache) {
  GiApp r;
  const auto soffice = pptx_test::program("soffice", "libreoffice-impress-nogui");
  const auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  if (!soffice || !pdftoppm) return;
  // The picture job and its rendering can be slow, hence a limit of four minutes.
  r.app->set_timeout(std::chrono::seconds(240));
  const Json quota_headers = {{"x-quota-credits-remaining", "5"}, {"x-quota-credits-limit", "100"}};
  // Replies are handed out in the order they are queued: red answers the first request, the
  // bridge, and blue the second, the ocean. The colour checks on the rendered pages depend on this
  // pairing.
  r.images.push(images_script::b64(gi_solid_png(230, 20, 20), quota_headers));
  r.images.push(images_script::b64(gi_solid_png(20, 40, 230), quota_headers));
  const fs::path workspace = r.app->home().root() / "ws";
  fs::create_directories(workspace);
  const fs::path deck = workspace / "pictures.pptx";

  Json made = r.app->ok("office_job", gi_job(deck));
  EXPECT_EQ(made["ok"], true) << made;
  // Three pages carry a prompt but only two requests are expected, because the chart page gets no
  // picture. The assertion also guards the indexing of the recorded requests below.
  ASSERT_EQ(r.images.request_count(), 2u);
  for (const auto& request : r.images.requests())
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kGiToken);
  // Looks for the page's prompt inside the text sent, so the program may wrap it in further
  // instructions.
  EXPECT_NE(r.images.requests()[0].json()["prompt"].get<std::string>().find("a red bridge at dawn"), std::string::npos);
  const auto cached = gi_cache_files(r.app->home());
  ASSERT_EQ(cached.size(), 2u);
  ASSERT_EQ(made["generated_visuals"].size(), 2u) << made;
  EXPECT_EQ(made["generated_visuals"][0]["slide"], 1);
  EXPECT_EQ(made["generated_visuals"][0]["status"], "generated");
  // The slide field is the page number in the deck, not the position among the pictures: the
  // second picture is on slide 3 because the chart page takes number 2.
  EXPECT_EQ(made["generated_visuals"][1]["slide"], 3);
  EXPECT_EQ(made["generated_visuals"][1]["cache_hit"], false);
  for (const auto& visual : made["generated_visuals"])
    EXPECT_TRUE(std::find(cached.begin(), cached.end(), fs::path(visual["path"].get<std::string>())) != cached.end());
  EXPECT_EQ(made["image_failures"], Json::array());
  Json generation = made["image_generation"];
  EXPECT_EQ(generation["attempted"], 2);
  EXPECT_EQ(generation["succeeded"], 2);
  EXPECT_EQ(generation["failed"], 0);
  EXPECT_EQ(generation["cached"], 0);
  EXPECT_EQ(generation["provider"], "gateway");
  EXPECT_EQ(generation["budget"], 4);
  EXPECT_EQ(generation["remote_observation"]["status"], "observed");
  // The summary comes from the quota headers of the replies; 5 credits left out of 100 is reported
  // as low.
  EXPECT_EQ(generation["remote_observation"]["account_quota_summary"]["status"], "low");
  EXPECT_EQ(generation["remote_observation"]["account_quota_summary"]["remaining"], 5);
  EXPECT_EQ(generation["remote_observation"]["account_quota_summary"]["limit"], 100);
  EXPECT_EQ(generation["gc_status"], "completed");
  EXPECT_EQ(generation["cache_files_after"], 2);
  // A lower bound, since the helper counts every entry under the media folder, whatever put it
  // there.
  EXPECT_GE(gi_media(deck).size(), 2u);

  // LibreOffice draws both pictures: red ink on the first page, blue on the third, neither on the last.
  pptx_test::LibreOfficeRunner office(r.app->home());
  const fs::path pdf = office.convert(deck, "pdf", r.app->home().root() / "pdf");
  ASSERT_TRUE(fs::exists(pdf));
  const auto pages = pptx_test::pdf_pages(*pdftoppm, pdf, r.app->home().root() / "pages");
  ASSERT_EQ(pages.size(), 4u);
  std::vector<pptx_test::PpmImage> rendered;
  for (const auto& page : pages) rendered.push_back(*pptx_test::read_ppm(oxv::testing::read_file(page)));
  // The two limits are far apart on purpose: a placed picture must cover more than 3% of its page,
  // while the closing page, a control without a picture, must stay under 0.1%. The control shows
  // that the deck's own design does not supply these colours.
  EXPECT_GT(gi_colour_share(rendered[0], 230, 20, 20), 0.03);
  EXPECT_GT(gi_colour_share(rendered[2], 20, 40, 230), 0.03);
  EXPECT_LT(gi_colour_share(rendered[3], 230, 20, 20), 0.001);
  EXPECT_LT(gi_colour_share(rendered[3], 20, 40, 230), 0.001);

  // The same job again: no request, both pictures from the cache, the collection rate-limited.
  Json again = r.app->ok("office_job", gi_job(workspace / "again.pptx"));
  // The count is cumulative, so it stays at the first job's two. No further reply was queued
  // either, so the pictures of this job can come only from the cache.
  EXPECT_EQ(r.images.request_count(), 2u);
  ASSERT_EQ(again["generated_visuals"].size(), 2u) << again;
  for (const auto& visual : again["generated_visuals"]) {
    EXPECT_EQ(visual["status"], "cached");
    EXPECT_EQ(visual["cache_hit"], true);
  }
  EXPECT_EQ(again["image_generation"]["cached"], 2);
  // With no exchange with the gateway there are no attempts or quota headers to report, and the
  // reason says so.
  EXPECT_EQ(again["image_generation"]["remote_observation"]["status"], "not-observed");
  EXPECT_EQ(again["image_generation"]["remote_observation"]["reason"], "cache-only");
  EXPECT_EQ(again["image_generation"]["gc_status"], "rate-limited");
  EXPECT_EQ(gi_cache_files(r.app->home()).size(), 2u);
  r.expect_token_nowhere();
}

TEST(GeneratedImagesEndToEnd, RetriesRefusalsAndCredentials) {
  const Json one_page = Json::array({Json{{"title", "大桥"}, {"visual", {{"prompt", "a bridge"}}}}});
  {
    // 429 with retry-after 1, then the picture: two attempts recorded.
    GiApp r;
    r.images.push(images_script::error(429, {{"error", {{"message", "busy"}}}}, {{"retry-after", "1"}}));
    r.images.push(images_script::b64(gi_solid_png(200, 30, 30)));
    const fs::path deck = r.app->home().root() / "retry.pptx";
    Json made = r.app->ok("office_job", gi_job(deck, one_page));
    EXPECT_EQ(r.images.request_count(), 2u);
    Json seen = made["image_generation"]["remote_observation"];
    ASSERT_EQ(seen["attempts"].size(), 2u) << made;
    EXPECT_EQ(seen["attempts"][0]["http_status"], 429);
    // The server's one second wins over the configured retry delay of 0.
    EXPECT_EQ(seen["attempts"][0]["retry_after"]["effective_seconds"], 1);
    EXPECT_EQ(seen["attempts"][1]["http_status"], 200);
    EXPECT_EQ(seen["retry_after_observed"], true);
    EXPECT_EQ(made["generated_visuals"].size(), 1u);
    EXPECT_GE(gi_media(deck).size(), 1u);

    // A refused prompt: one attempt, the failure listed, the deck made with the drawn fallback.
    r.images.push(images_script::error(400, {{"error", {{"message", std::string("prompt refused for Bearer ") + kGiToken}}}}));
    const Json refused_outline = Json::array({Json{{"title", "大桥"}, {"visual", {{"prompt", "a refused bridge"}}}}});
    Json refused = r.app->ok("office_job", gi_job(r.app->home().root() / "refused.pptx", refused_outline));
    EXPECT_EQ(r.images.request_count(), 3u);
    EXPECT_EQ(refused["ok"], true) << refused;
    ASSERT_EQ(refused["image_failures"].size(), 1u) << refused;
    EXPECT_EQ(refused["image_failures"][0]["status"], "failed");
    // The queued error message quotes the token itself, as a careless server might. The reported
    // text is the status followed by that message with the token replaced, which the search at the
    // end of the block also relies on.
    EXPECT_EQ(refused["image_failures"][0]["error"], "image-gateway-400: prompt refused for Bearer [REDACTED]");
    // Unlike the 429 above, a 400 is not tried again.
    EXPECT_EQ(refused["image_generation"]["remote_observation"]["attempts"].size(), 1u);
    // A failed picture does not fail the job: the answer stays ok and the page's visual records
    // that the fallback was drawn.
    EXPECT_EQ(refused["resolved_params"]["outline"][0]["visual"]["fallback_rendered"], true) << refused["resolved_params"];
    r.expect_token_nowhere();
  }
  {
    // Signed out: nothing reaches the stand-in; no credential error without a failed renewal.
    GiApp r({}, false);
    Json made = r.app->ok("office_job", gi_job(r.app->home().root() / "out.pptx", one_page));
    EXPECT_EQ(r.images.request_count(), 0u);
    ASSERT_EQ(made["image_failures"].size(), 1u) << made;
    // Both credential cases share this status; they are told apart by the error text and by
    // whether credential_error is present.
    EXPECT_EQ(made["image_failures"][0]["status"], "missing-token");
    EXPECT_EQ(made["image_failures"][0]["error"], "missing gateway credential");
    EXPECT_FALSE(made["image_generation"].contains("credential_error"));
  }
  {
    // A configured token past its expiry cannot be renewed: the renewal's error is the credential error.
    GiApp r({"OXVANTIS_SESSION_TOKEN_EXPIRES_AT=1"});
    Json made = r.app->ok("office_job", gi_job(r.app->home().root() / "expired.pptx", one_page));
    EXPECT_EQ(r.images.request_count(), 0u);
    ASSERT_EQ(made["image_failures"].size(), 1u) << made;
    EXPECT_EQ(made["image_failures"][0]["status"], "missing-token");
    const std::string error = made["image_generation"].value("credential_error", "");
    // Searching backwards from position 0 is a prefix test, so only the start of the renewal's
    // message is fixed and the rest may vary.
    EXPECT_EQ(error.rfind("session_refresh_failed", 0), 0u) << made["image_generation"];
    EXPECT_EQ(made["image_failures"][0]["error"], error);
    r.expect_token_nowhere();
  }
}

// The agent's office_job tool: the model asks for a deck with a generated picture; the run reaches
// "agent://ppt_ready" with the picture in the deck.
TEST(LibreOffice, AgentDeckWithAGeneratedPicture) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome home;
  const fs::path workspace = home.root() / "ws";
  fs::create_directories(workspace);
  ScriptedGateway images;
  images.push(images_script::b64(gi_solid_png(30, 180, 40)));
  ScriptedGateway catalog;
  // The catalog may be fetched more than once during a run, so its reply is good for up to 100
  // uses.
  catalog.push(Json{{"path", "/api/oxvantis/model-catalog"}, {"json", script::one_model_catalog()}, {"times", 100}});
  Json planner = script::completion("保持原样");
  // The planner's reply is tied to its prompt text rather than to a place in the sequence, so
  // planner calls do not use up the agent's scripted turns.
  planner["body_contains"] = "你是 PPT Design Planner";
  planner["times"] = 10;
  const Json outline = Json::array({Json{{"page_type", "cover"}, {"title", "绿色森林"}, {"visual", {{"prompt", "a green forest"}}}},
                                    Json{{"title", "要点"}, {"bullets", {"一", "二"}}}});
  // After the planner entry come the agent's turns in order: create the deck, inspect it, finish
  // with text. The first gives a relative save path and the second an absolute one; both mean the
  // same file, because the relative path resolves against the session's workspace.
  const Json replies = Json::array({planner,
                                    script::tool_call("c1", "office_job", {{"action", "ppt_create"},
                                                                           {"params", {{"qa_policy", "best_effort"},
                                                                                       {"save_path", "deck.pptx"},
                                                                                       {"outline", outline}}}}),
                                    script::tool_call("i1", "office_job", {{"action", "inspect_ppt"},
                                                                           {"params", {{"target", (workspace / "deck.pptx").string()}}}}),
                                    script::text_stream({"好了"})});
  const fs::path script_path = home.root() / "script.json";
  // The gateway here is a separate program that gets its replies from this file, so the file must
  // be complete before the gateway is started.
  oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path);
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = script::headless_env(gateway.base_url(),
                                     "http://127.0.0.1:" + std::to_string(catalog.port()) + "/api/oxvantis/model-catalog",
                                     kGiToken);
  options.env.push_back("OXV_IMAGE_ENDPOINT=" + images_script::endpoint(images));
  HeadlessApp app(options);
  app.set_timeout(std::chrono::seconds(240));
  const std::string session_id = app.ok("office_session_create", {{"mode", "agent"},
                                                                  {"workspace", workspace.string()},
                                                                  {"allowWrite", true},
                                                                  {"allowBash", false}})
                                     .value("id", "");
  ASSERT_FALSE(session_id.empty());
  const std::string run_id = app.ok("agent_run", {{"prompt", "做一页带森林图片的演示"}, {"sessionId", session_id}}).value("run_id", "");
  // The run can stop at checkpoint cards. Each is answered with "continue" for its own request,
  // run and session, so the run can go on to its end.
  const Json done = app.done_approving(run_id, [&](const Json& card) {
    app.ok("agent_ppt_checkpoint_resolve",
           {{"requestId", card["request_id"]}, {"runId", run_id}, {"sessionId", session_id}, {"decision", "continue"}});
  });
  EXPECT_EQ(done["stopped_reason"], "finished") << done;
  Json ready = app.wait_event_payload("agent://ppt_ready");
  // The event must belong to the creating call, c1, and not to the later inspection, i1.
  EXPECT_EQ(ready["tool_call_id"], "c1");
  // One request, as only the cover asks for a picture. It carries the same session token as a job
  // sent directly.
  ASSERT_EQ(images.request_count(), 1u);
  EXPECT_EQ(images.requests()[0].header("Authorization"), std::string("Bearer ") + kGiToken);
  // The resolved outline repeats the page's visual with its outcome filled in, so status and path
  // are read from there; the path must be the single file in the cache.
  Json visual = ready["result"]["resolved_params"]["outline"][0]["visual"];
  EXPECT_EQ(visual["status"], "generated") << ready;
  const auto cached = gi_cache_files(home);
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(visual["path"], cached[0].string());
  EXPECT_GE(gi_media(workspace / "deck.pptx").size(), 1u);
}

}  // namespace
