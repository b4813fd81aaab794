// The web_render and web_research tools: descriptions and schemas as given to the model, the render
// folder name, the origin gate on the entry URL and the first six corroborating URLs, cancellation at
// the stages, and a research and a render (stand-in worker) through the tools against loopback.
#include <gtest/gtest.h>

#include "agent/tools/web/web_tools.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/settings.h"
#include "support/render_standin.h"
#include "support/research_site.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace web = agent::tools::web;

// The texts are compared word for word, so a change to a description or schema in the tools has to
// be made here too.
TEST(WebResearchTools, DescriptionsAndSchemas) {
  web::WebRenderTool render;
  web::WebResearchTool research;
  EXPECT_EQ(render.name(), "web_render");
  EXPECT_EQ(research.name(), "web_research");
  EXPECT_EQ(render.description(),
            "用受控 Playwright 无痕浏览器渲染一个动态网页，自动等待、滚动和展开常见内容，提取最终正文、currentSrc 图片、链接、Canvas 截图和诊断截图。仅在 web_fetch 提示动态内容或页面明显依赖 JS 时使用。");
  EXPECT_EQ(research.description(),
            "从一个官网 URL 开始做有界站点研究。先用 WebFetch 读取 robots、sitemap、llms 和重点页面；静态结果不完整时自动切换 Playwright。可显式提供少量独立佐证页做单页交叉验证，最终输出带 source_refs、置信度、冲突和官网素材优先级的 manifest/brief。");
  // Compact serialization keeps the order of the keys, so the order counts as much as the values:
  // "type" comes before "properties", which a sorted object would turn round.
  EXPECT_EQ(oxv::json::compact(render.params_schema()),
            R"({"type":"object","properties":{"url":{"type":"string","description":"完整公开 URL"}},"required":["url"]})");
  EXPECT_EQ(oxv::json::compact(research.params_schema()),
            R"({"type":"object","properties":{"url":{"type":"string","description":"官网入口 URL"},"objective":{"type":"string","description":"本次研究目标，例如公司宣传 PPT、产品与资质调研"},"render_mode":{"type":"string","enum":["auto","static","browser"],"default":"auto"},"max_pages":{"type":"integer","minimum":1,"maximum":30,"default":20},"corroborating_urls":{"type":"array","maxItems":6,"items":{"type":"string"},"description":"可选的独立佐证页面 URL。每个来源只抓取该页，不跟随站内链接、不下载其图片；仅允许当前会话已授权的来源。"}},"required":["url"]})");
  // The casts give the braced list one element type; two pointers to different classes would not
  // let the loop deduce it.
  for (const agent::tool::Tool* tool : {static_cast<const agent::tool::Tool*>(&render), static_cast<const agent::tool::Tool*>(&research)}) {
    const auto descriptor = tool->descriptor();
    EXPECT_EQ(tool->danger(), agent::tool::Danger::network);
    EXPECT_EQ(descriptor.permissions, std::vector<std::string>{"network_access"});
    // The descriptor's danger class is a scale apart from danger(): the same tool is network on
    // one and safe_read on the other.
    EXPECT_EQ(descriptor.danger, agent::tool::ToolDangerClass::safe_read);
    EXPECT_TRUE(descriptor.supports_cancel);
    EXPECT_FALSE(descriptor.supports_progress);
  }
}

TEST(WebResearchTools, RenderFolderName) {
  // A folder name ends in the first 12 hex digits of the URL's SHA-256, so one call id with two
  // URLs gives two folders.
  const std::string hash = oxv::crypto::sha256_hex("https://a.example/").substr(0, 12);
  // The underscore and the dot each become a dash: "call_ab.c" gives "call-ab-c".
  EXPECT_EQ(web::render_folder_name("call_ab.c", "https://a.example/"), "call-ab-c-" + hash);
  // Nothing usable is left of this id, so the name falls back to "call", just as it does for an
  // empty id.
  EXPECT_EQ(web::render_folder_name("..__", "https://a.example/"), "call-" + hash);
  EXPECT_EQ(web::render_folder_name("", "https://a.example/"), "call-" + hash);
  // Dashes are trimmed at the ends only; the double dash inside stays.
  EXPECT_EQ(web::render_folder_name("-x--y-", "https://a.example/"), "x--y-" + hash);
  // Characters outside ASCII do not reach the name, and no dash is left at the front in their
  // place.
  EXPECT_EQ(web::render_folder_name("调用1", "https://a.example/"), "1-" + hash);
}

// Runs one tool and one context through success, refusals and cancellation in turn. The
// cancellation has to stay last, since nothing here lowers the token again.
TEST(WebResearchTools, ResearchThroughTheTool) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  // Unset, so a value from the surrounding environment cannot open every private address; the
  // loopback site gets through by the host list alone.
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
  oxv::testing::ResearchSite site;
  env.set("OXVANTIS_WEB_ALLOW_HOSTS", site.allowed_hosts());
  agent::tool::ToolContext context;
  context.workspace = home.root() / "ws";
  context.tool_call_id = "call_1";
  const std::string site_origin = site.site();
  const std::string source_origin = site.source();
  // The address rule and the origin gate are separate: the hosts allowed above may be reached, and
  // these origins may be researched. A call needs both.
  context.web_origins = {site_origin, source_origin};
  web::WebResearchTool tool;

  // The seventh and eighth corroborating URLs are not looked at, even on an unauthorized site.
  Json sources = Json::array();
  // These fill the first six places with one authorized page. The blanks around it must not
  // matter, as the manifest below lists the plain URL.
  for (int i = 0; i < 6; ++i) sources.push_back(" " + site.source("/report") + " ");
  sources.push_back("https://unauthorized.example/");
  sources.push_back("https://unauthorized.example/2");
  // Static mode keeps the browser out of this research, so no render worker has to be set up.
  auto result = tool.execute(Json{{"url", site.site("/")}, {"max_pages", 3}, {"render_mode", "static"},
                                  {"corroborating_urls", sources}},
                             context);
  // Had the gate looked at places seven or eight, the call would have failed here.
  ASSERT_TRUE(result) << result.error().message;
  const Json& value = result->structured;
  EXPECT_TRUE(std::filesystem::exists(value["manifest_path"].get<std::string>()));
  // The limit of 3 covers the corroborating page as well: it is the third of the three pages, not
  // an extra one.
  EXPECT_EQ(value["manifest"]["pages"].size(), 3u);
  EXPECT_EQ(value["manifest"]["pages"][2]["url"], site.source("/report"));
  EXPECT_TRUE(value.contains("brief_preview"));

  // One of the first six on another origin fails the whole call before any fetch.
  sources[2] = "https://unauthorized.example/";
  auto refused = tool.execute(Json{{"url", site.site("/")}, {"corroborating_urls", sources}}, context);
  ASSERT_FALSE(refused);
  // The refusal names the origin, not the whole URL, so the closing slash is gone.
  EXPECT_EQ(refused.error().message,
            "web-origin-not-authorized: https://unauthorized.example; 仅允许研究用户提示词中明确给出的站点");
  // The entry URL goes through the same gate and gets the same error prefix.
  auto entry = tool.execute(Json{{"url", "https://unauthorized.example/"}}, context);
  ASSERT_FALSE(entry);
  EXPECT_TRUE(entry.error().message.starts_with("web-origin-not-authorized: "));
  // An unknown mode fails while the arguments are decoded, and the tool puts its own prefix before
  // the decoder's message.
  auto bad = tool.execute(Json{{"url", site.site("/")}, {"render_mode", "fast"}}, context);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("参数无效：unknown variant `fast`"));

  context.cancel.cancel();
  auto cancelled = tool.execute(Json{{"url", site.site("/")}}, context);
  // Cancellation is a successful result that names the stage reached, not an error; here the token
  // was up before any work began.
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->structured["stage"], "before_research");
  EXPECT_EQ(cancelled->structured["tool"], "web_research");
}

TEST(WebResearchTools, RenderThroughTheTool) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
  env.set("OXVANTIS_WEB_ALLOW_HOSTS", "127.0.0.1:9");
  env.set("OXVANTIS_PLAYWRIGHT_WORKER", oxv::testing::render_standin_worker("ok"));
  env.set("OXVANTIS_PLAYWRIGHT_NODE", std::nullopt);
  agent::tool::ToolContext context;
  context.workspace = home.root() / "ws";
  std::filesystem::create_directories(context.workspace);
  context.tool_call_id = "call_ab.c";
  context.web_origins = {"http://127.0.0.1:9"};
  web::WebRenderTool tool;
  auto result = tool.execute(Json{{"url", "http://127.0.0.1:9/page"}}, context);
  ASSERT_TRUE(result) << result.error().message;
  const Json& value = result->structured;
  // The keys are collected in order and compared as a list, so an added, missing or moved key
  // fails. The render record's html and status are not passed on.
  std::vector<std::string> keys;
  for (const auto& [key, v] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "title", "text", "aria_snapshot", "images", "links",
                                            "canvas_screenshots", "diagnostic_screenshot", "network_requests",
                                            "runtime"}));
  // A snapshot the worker did not give stays in the output as null instead of losing its key.
  EXPECT_EQ(value["aria_snapshot"], nullptr);
  // The worker's file is found in this workspace folder although the worker was told to write
  // elsewhere, so its output is brought over after the run.
  const auto folder = context.workspace / ".oxvantis" / "research" / "browser-direct" /
                      web::render_folder_name("call_ab.c", "http://127.0.0.1:9/page");
  EXPECT_EQ(oxv::testing::read_file(folder / "ran.txt"), "ran");
  // The worker was given a private folder of the program's, never a workspace path.
  const std::string runtime = value["runtime"].get<std::string>();
  EXPECT_TRUE(runtime.starts_with("env:standin --url http://127.0.0.1:9/page --output-dir /")) << runtime;
  // The bar straight after the port closes the match; an origin with a longer port, such as 90,
  // would not pass.
  EXPECT_NE(runtime.find(" --allowed-origin http://127.0.0.1:9|"), std::string::npos) << runtime;
  EXPECT_EQ(runtime.find(context.workspace.string()), std::string::npos) << runtime;
  env.set("OXVANTIS_PLAYWRIGHT_WORKER", oxv::testing::render_standin_worker("status-404"));
  auto failed = tool.execute(Json{{"url", "http://127.0.0.1:9/page"}}, context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "browser_render_http_error: 404");
}

}  // namespace
