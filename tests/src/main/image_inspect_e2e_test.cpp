// image_inspect in an agent run through `oxvantis --headless`: the scripted model calls the tool on a
// PNG with alpha and a wide JPEG in the workspace and a WebP in an attached reference folder; the
// gateway program records the vision request (prompt with the objective, one text and one image part a
// picture, previews reduced and typed by alpha) and answers with a fenced JSON array, which comes back as
// the tool's analysis while the sources stay as they were. Cancelling the run while the gateway holds
// the vision request ends the tool at once with the cancellation result and the run as cancelled. An
// opt-in test sends one real picture to a real gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/tools/image_inspect/image_inspect.h"
#include "common/crypto.h"
#include "common/settings.h"
#include "document_readers/image_metadata.h"
#include "support/headless.h"
#include "support/image_files.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

// The catalog server registers this path and the program's environment appends it to the server's
// address, so both sides must use the same constant; otherwise the program would ask for a path
// that has no scripted answer.
constexpr const char* kIieCatalogPath = "/api/oxvantis/model-catalog";
// A phrase from the tool's own prompt, with two uses: the gateway program hands out the vision
// reply only to a body that holds it, and vision_request() finds the recorded request by it. If
// the prompt's wording changes, both lookups fail together.
constexpr const char* kIiePromptMark = "你是演示文稿图片资产审校员";

// The single model is both enabled and the default, and its id equals default_model_id. That is
// why the test can expect "m1" in the vision request.
Json iie_catalog() {
  Json model = {{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}};
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", Json::array({model})}};
}

std::string iie_sha(const fs::path& path) { return oxv::crypto::sha256_hex(oxv::testing::read_file(path)); }

// A workspace with two pictures, a reference folder with a third, a gateway program serving `replies`
// after the tool call, and the program started against it.
struct IieRun {
  // Declared first because the path initialisers below read it. Members are destroyed in reverse
  // order, so the directory also outlives the gateway and the program that work inside it.
  oxv::testing::TempHome home;
  fs::path workspace = home.root() / "ws";
  fs::path refs = home.root() / "refs";
  fs::path record = home.root() / "requests.jsonl";
  fs::path logo, wide, photo;
  std::unique_ptr<oxv::testing::ScriptedGatewayProgram> gateway;
  oxv::testing::ScriptedGateway catalog;
  // Declared after both servers, so it is destroyed before them and the program is never left
  // running against gateways that have gone.
  std::unique_ptr<oxv::testing::HeadlessApp> app;
  std::string session;

  // The order matters: the pictures must exist before their paths are made canonical, the script
  // must be written before the gateway reads it, both servers must be up before their ports go
  // into the environment, and the session must exist before the folder is attached.
  explicit IieRun(const Json& vision_reply) {
    fs::create_directories(workspace);
    fs::create_directories(refs);
    logo = workspace / "logo.png";
    wide = workspace / "wide.jpg";
    photo = refs / "photo.webp";
    // Four channels give this picture alpha, which is what keeps its preview a PNG; the other two
    // pictures are sent as JPEG.
    oxv::testing::write_file(logo, oxv::testing::png_of(oxv::testing::pattern_pixels(200, 100, 4), 200, 100, 4));
    // Wide enough to force a reduction: 4000x1000 scaled by 0.4 gives the 1600x400 preview the
    // test expects, with the 4:1 shape kept.
    oxv::testing::write_file(wide, oxv::testing::gradient_jpeg(4000, 1000));
    const std::string made = oxv::testing::run_convert({"-size", "640x480", "gradient:orange-navy", photo.string()});
    // A constructor can't use ASSERT macros, so a failed conversion is only recorded here and
    // construction goes on. The test then asserts that the photo exists before it uses it.
    EXPECT_EQ(made, "");
    // The test compares these paths as strings with the ones the tool reports, so links in the
    // temporary directory must be resolved first. canonical() throws on a file that doesn't exist,
    // hence the check before the photo's call.
    logo = fs::canonical(logo);
    wide = fs::canonical(wide);
    if (fs::exists(photo)) photo = fs::canonical(photo);

    // The first two paths are relative to the workspace. The photo lies outside it, in the
    // attached folder, so it is given in full.
    const Json call = script::tool_call(
        "c1", "image_inspect",
        {{"paths", {"logo.png", "wide.jpg", photo.string()}}, {"objective", "封面与客户证据页"}});
    // The caller's reply is copied and bound to the vision prompt, so the agent's own turns, which
    // go to the same gateway, don't use it up.
    Json vision = vision_reply;
    vision["body_contains"] = kIiePromptMark;
    const fs::path script_path = home.root() / "script.json";
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", Json::array({call, vision,
                                                                                             script::text_stream({"看完了"})})}}));
    gateway = std::make_unique<oxv::testing::ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway", script_path,
                                                                      record);
    catalog.push(Json{{"path", kIieCatalogPath}, {"json", iie_catalog()}, {"times", 100}});
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway->base_url(),
                   "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(catalog.port()) + kIieCatalogPath,
                   "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                   "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                   "OXVANTIS_DEFAULT_MODEL=",
                   "OXV_CHAT_MODEL=",
                   "OXVANTIS_MODEL_CATALOG_SOURCE=",
                   "OXVANTIS_SESSION_TOKEN=tok-image-inspect-e2e"};
    app = std::make_unique<oxv::testing::HeadlessApp>(options);
    // Half of the 120 s for which the cancel test holds its reply, so sitting out the hold can't
    // pass for a prompt cancellation.
    app->set_timeout(std::chrono::seconds(60));
    session = app->ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}}).value("id", "");
    EXPECT_FALSE(session.empty());
    const Json attached = app->ok("office_reference_attach", {{"sessionId", session}, {"paths", {refs.string()}}});
    EXPECT_EQ(attached.size(), 1u) << attached;
  }

  // Returns an empty string when the answer carries no run id; callers assert on that before they
  // wait for the run.
  std::string start() {
    const Json started = app->ok("agent_run", {{"prompt", "看看这些图片适合放在哪里"}, {"sessionId", session}, {"allowWeb", true}});
    return started.value("run_id", "");
  }

  // The recorded request whose body carries the review prompt; null when none arrived.
  Json vision_request() const {
    // The record is read afresh on each call, so the cancel test can poll this while the gateway
    // is still writing. The first match in recorded order wins.
    for (const auto& request : oxv::testing::recorded_requests(record))
      if (request.value("body", "").find(kIiePromptMark) != std::string::npos) return request;
    return nullptr;
  }
};

TEST(ImageInspectEndToEnd, TheModelJudgesPicturesOfTheWorkspaceAndReferences) {
  // The indexes are 1-based and follow the order of the paths in the call. The three objects carry
  // different optional fields, so the tool must accept judgements that leave some out.
  const std::string answer =
      "```json\n[{\"index\":1,\"asset_type\":\"logo\",\"protected_evidence\":true,\"recommended_treatment\":\"preserve\","
      "\"fit\":\"contain\"},{\"index\":2,\"asset_type\":\"photo\",\"focal_point\":\"center\",\"crop_safe\":true},"
      "{\"index\":3,\"asset_type\":\"photo\",\"recommended_treatment\":\"crop\"}]\n```";
  // Cutting at 40 bytes ends the first piece just after "asset_type":"logo", inside the first
  // object. Neither piece parses alone, so the tool has to join the stream before it reads the
  // JSON.
  IieRun r(script::text_stream({answer.substr(0, 40), answer.substr(40)}));
  ASSERT_TRUE(fs::exists(r.photo));
  const std::string logo_sha = iie_sha(r.logo), wide_sha = iie_sha(r.wide), photo_sha = iie_sha(r.photo);
  const std::string run_id = r.start();
  ASSERT_FALSE(run_id.empty());
  const Json done = r.app->done_approving(run_id);
  EXPECT_EQ(done["reply"], "看完了") << done;

  const Json vision = r.vision_request();
  ASSERT_TRUE(vision.is_object());
  const Json body = Json::parse(vision["body"].get<std::string>());
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["stream"], true);
  const Json& content = body["messages"][0]["content"];
  // One prompt plus a text and an image for each of three pictures: 1 + 3 * 2 = 7. Texts stand at
  // 1, 3 and 5, and images at 2, 4 and 6.
  ASSERT_EQ(content.size(), 7u) << oxv::json::compact(content).substr(0, 2000);
  EXPECT_NE(content[0]["text"].get<std::string>().find("目标：封面与客户证据页。"), std::string::npos);
  // The label gives the size of the source, not of the preview: picture 2 is announced as
  // 4000x1000 although the image sent with it is 1600x400.
  EXPECT_EQ(content[1]["text"], "Image 1 path=" + r.logo.string() + " size=200x100");
  EXPECT_EQ(content[3]["text"], "Image 2 path=" + r.wide.string() + " size=4000x1000");
  EXPECT_EQ(content[5]["text"], "Image 3 path=" + r.photo.string() + " size=640x480");
  for (int i : {2, 4, 6}) EXPECT_EQ(content[i]["image_url"]["detail"], "high") << i;
  EXPECT_TRUE(content[2]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_TRUE(content[6]["image_url"]["url"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  const std::string jpeg_url = content[4]["image_url"]["url"];
  const std::string jpeg_prefix = "data:image/jpeg;base64,";
  ASSERT_TRUE(jpeg_url.starts_with(jpeg_prefix));
  const auto jpeg = oxv::crypto::base64_decode(jpeg_url.substr(jpeg_prefix.size()));
  ASSERT_TRUE(jpeg);
  // The size is read from the decoded JPEG itself, so this checks what the model was really sent
  // and not just the preview numbers that the tool reports below.
  const auto size = document_readers::read_local_image_size(document_readers::LocalImageFormat::jpeg, *jpeg);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(size->width, 1600u);
  EXPECT_EQ(size->height, 400u);

  const auto requests = oxv::testing::recorded_requests(r.record);
  // The turn that yields the tool call, the vision request, and the turn that returns the tool's
  // result. A fourth would mean a repeated request. The result is therefore read from index 2.
  ASSERT_EQ(requests.size(), 3u);
  auto results = oxv::testing::recorded_tool_results(r.record, 2);
  ASSERT_EQ(results.count("c1"), 1u);
  const Json result = Json::parse(results["c1"]);
  ASSERT_EQ(result["analysis"].size(), 3u) << result;
  EXPECT_EQ(result["analysis"][0]["asset_type"], "logo");
  EXPECT_EQ(result["analysis"][0]["protected_evidence"], true);
  EXPECT_EQ(result["analysis"][2]["recommended_treatment"], "crop");
  ASSERT_EQ(result["images"].size(), 3u);
  EXPECT_EQ(result["images"][0]["preview_mime"], "image/png");
  EXPECT_EQ(result["images"][1]["preview_width"], 1600);
  EXPECT_EQ(result["images"][1]["preview_height"], 400);
  EXPECT_EQ(result["images"][2]["path"], r.photo.string());
  // The judgements are stored in the workspace's asset library, keyed by each picture's canonical path.
  EXPECT_EQ(result["asset_library_updated"], 3) << result;
  EXPECT_TRUE(result["asset_library_warning"].is_null()) << result;
  const Json index =
      Json::parse(oxv::testing::read_file(r.workspace / ".oxvantis" / "assets" / "inspection-index.json"));
  ASSERT_EQ(index["assets"].size(), 3u) << index;
  EXPECT_TRUE(index["assets"].contains(fs::canonical(r.logo).string())) << index;

  // The hashes were taken before the run, so equality shows that making previews and storing
  // judgements left the source bytes alone.
  EXPECT_EQ(iie_sha(r.logo), logo_sha);
  EXPECT_EQ(iie_sha(r.wide), wide_sha);
  EXPECT_EQ(iie_sha(r.photo), photo_sha);
}

TEST(ImageInspectEndToEnd, CancellingWhileTheGatewayHoldsTheVisionRequest) {
  Json held = script::text_stream({"[]"});
  held["delay_ms"] = 120000;
  IieRun r(held);
  const std::string run_id = r.start();
  ASSERT_FALSE(run_id.empty());
  Json vision;
  // Polls for up to 600 * 50 ms = 30 s, well inside the 120 s hold. Cancelling before the vision
  // request is on record would exercise a different stage from the one asserted below.
  for (int i = 0; i < 600 && !vision.is_object(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    vision = r.vision_request();
  }
  ASSERT_TRUE(vision.is_object()) << "the vision request never reached the gateway";
  r.app->ok("agent_cancel", {{"runId", run_id}});
  const Json done = r.app->done_approving(run_id);
  EXPECT_EQ(done["stopped_reason"], "cancelled") << done;
  std::string preview;
  // The result is read from the program's events, since a cancelled run makes no further model
  // request that would carry it to the gateway's record.
  for (const auto& event : r.app->events("agent://tool_result"))
    if (event["payload"].value("name", "") == "image_inspect") preview = event["payload"].value("preview", "");
  EXPECT_NE(preview.find("\"stage\":\"gateway_stream\""), std::string::npos) << preview;
  EXPECT_NE(preview.find("\"status\":\"cancelled\""), std::string::npos) << preview;
}

// Only with OXVANTIS_LIVE_GATEWAY_TESTS=1: one picture to the gateway of OXVANTIS_GATEWAY_BASE_URL,
// signed in with OXVANTIS_SESSION_TOKEN, under the model of OXVANTIS_LIVE_VISION_MODEL (default "m1").
TEST(ImageInspectLive, OnePictureToTheRealGateway) {
  if (oxv::settings::get("OXVANTIS_LIVE_GATEWAY_TESTS").value_or("") != "1")
    GTEST_SKIP() << "set OXVANTIS_LIVE_GATEWAY_TESTS=1 (with OXVANTIS_GATEWAY_BASE_URL and OXVANTIS_SESSION_TOKEN) "
                    "to send one real picture to the gateway";
  oxv::testing::TempHome home;
  const fs::path picture = home.root() / "chart.jpg";
  oxv::testing::write_file(picture, oxv::testing::gradient_jpeg(800, 600));
  // The tool is called directly here, so the test itself fills in the workspace, token and model
  // that a session would otherwise supply.
  agent::tool::ToolContext context;
  context.workspace = fs::canonical(home.root());
  context.gateway_token = oxv::settings::get("OXVANTIS_SESSION_TOKEN").value_or("");
  context.model = oxv::settings::get("OXVANTIS_LIVE_VISION_MODEL").value_or("m1");
  agent::tools::image_inspect::ImageInspectTool tool;
  const auto out = tool.execute({{"paths", {"chart.jpg"}}, {"objective", "封面背景"}}, context);
  ASSERT_TRUE(out) << out.error().message;
  // Only the shape is checked, because a real model's judgement of the picture can differ from
  // call to call.
  EXPECT_TRUE(out->structured["analysis"].is_array()) << out->structured.dump();
}

}  // namespace
