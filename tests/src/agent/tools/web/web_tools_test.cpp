// The web tools and their shared helpers: argument records, the origin gate, the cancellation output,
// the render worker's records, the tools' descriptions, schemas and metadata, and web_fetch in-process
// against a loopback page (origin gate, work errors, a cancel raised while the page is in flight).
#include "agent/tools/web/web_tools.h"

#include <gtest/gtest.h>

#include "agent/tools/web/web_helpers.h"
#include "common/settings.h"
#include "support/loopback_server.h"
#include "web_research/records.h"

namespace {

using oxv::Json;
namespace web = agent::tools::web;

// Decodes args as T and gives the decoder's message, or "ok", so that refusals can be compared in
// one line.
template <class T>
std::string decode_error(const Json& args) {
  auto decoded = oxv::decode<T>(args);
  return decoded ? "ok" : decoded.error();
}

TEST(WebToolArgs, ParameterRecords) {
  // An unknown key is ignored, and a missing format means markdown.
  auto fetch = oxv::decode<web::WebFetchParams>(Json{{"url", "https://a.example/"}, {"extra", 1}});
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->format, web_research::FetchFormat::markdown);
  EXPECT_EQ(decode_error<web::WebFetchParams>(Json{{"url", "u"}, {"format", "pdf"}}),
            "unknown variant `pdf`, expected one of `markdown`, `text`, `html`");
  // Variant names are matched by exact letter case.
  EXPECT_EQ(decode_error<web::WebFetchParams>(Json{{"url", "u"}, {"format", "Markdown"}}),
            "unknown variant `Markdown`, expected one of `markdown`, `text`, `html`");
  EXPECT_EQ(decode_error<web::WebFetchParams>(Json{{"format", "text"}}), "missing field `url`");
  EXPECT_EQ(decode_error<web::WebFetchParams>(Json(nullptr)), "invalid type: null, expected struct WebFetchParams");
  // A record may also be given as an array of its fields in order, so an empty array is a matter
  // of length and not of type. The message counts the fields, with "element" in the singular for a
  // record of one.
  EXPECT_EQ(decode_error<web::WebFetchParams>(Json::array()), "invalid length 0, expected struct WebFetchParams with 2 elements");
  EXPECT_EQ(decode_error<web::WebRenderParams>(Json::array()), "invalid length 0, expected struct WebRenderParams with 1 element");
  EXPECT_EQ(decode_error<web::WebFetchParams>(Json{{"url", nullptr}}), "invalid type: null, expected a string");

  auto search = oxv::decode<web::WebSearchParams>(Json{{"query", "q"}});
  ASSERT_TRUE(search);
  EXPECT_EQ(search->max_results, 8u);
  // Leaving max_results out gives 8, but an explicit null does not stand for the default, and a
  // negative number is refused. Only the refusal is checked here, not its wording.
  EXPECT_NE(decode_error<web::WebSearchParams>(Json{{"query", "q"}, {"max_results", -1}}), "ok");
  EXPECT_NE(decode_error<web::WebSearchParams>(Json{{"query", "q"}, {"max_results", nullptr}}), "ok");
  // Three values for a record of two fields: extra elements are refused, unlike extra keys in an
  // object.
  EXPECT_EQ(decode_error<web::WebSearchParams>(Json::array({"q", 3, 4})),
            "invalid length 3, expected fewer elements in array");

  // In array form the fields left out at the end take their defaults, so the URL alone is enough.
  auto research = oxv::decode<web::WebResearchParams>(Json::array({"https://a.example/"}));
  ASSERT_TRUE(research);
  // The enumerator stands for "auto" in the arguments, a word C++ reserves.
  EXPECT_EQ(research->render_mode, web_research::RenderMode::automatic);
  EXPECT_EQ(research->max_pages, 20u);
  EXPECT_TRUE(research->objective.empty() && research->corroborating_urls.empty());
  EXPECT_EQ(decode_error<web::WebResearchParams>(Json{{"url", "u"}, {"render_mode", "fast"}}),
            "unknown variant `fast`, expected one of `auto`, `static`, `browser`");
  // The URL has no default, so an empty array fails where an array of one was enough.
  EXPECT_EQ(decode_error<web::WebResearchParams>(Json::array()),
            "invalid length 0, expected struct WebResearchParams with 5 elements");
}

TEST(WebToolArgs, OriginGate) {
  agent::tool::ToolContext context;
  // No authorized origins: no check at all, not even of the form.
  auto open = web::check_authorized_origin("not a url", context);
  // The gate has three outcomes: an error, success with an origin, and success with nothing, which
  // means that no check was made.
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, std::nullopt);

  context.web_origins = {"https://example.com", "http://site.example:8080"};
  struct Case {
    const char* url;
    std::string expected;
  } cases[] = {
      {"HTTPS://EXAMPLE.COM/a", "https://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {" www.Example.com ", "web-origin-not-authorized: https://www.example.com; 仅允许研究用户提示词中明确给出的站点"},
      {"http://example.com/", "web-origin-not-authorized: http://example.com; 仅允许研究用户提示词中明确给出的站点"},
      {"https://example.com:8443/", "web-origin-not-authorized: https://example.com:8443; 仅允许研究用户提示词中明确给出的站点"},
      {"http://site.example:8080/x", "http://site.example:8080"},
      {"ftp://example.com/", "只允许无凭据的公开 HTTP/HTTPS URL"},
      {"https://u:p@example.com/", "只允许无凭据的公开 HTTP/HTTPS URL"},
      {"example.com", "URL 无效：relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto gate = web::check_authorized_origin(c.url, context);
    // A passed gate shows its origin and a refused one its message, so one column of expected
    // texts serves both.
    EXPECT_EQ(gate ? gate->value_or("none") : gate.error().message, c.expected) << c.url;
  }

  oxv::settings::ScopedOverrides env;
  // public_candidate looks at private addresses, so the switch that would let them through has to
  // be unset.
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
  // Gives the normalized URL and its origin. The missing scheme becomes https, the host goes to
  // lower case, and the fragment stays.
  EXPECT_EQ(web::public_candidate("www.Example.com/a#f"),
            (std::pair<std::string, std::string>{"https://www.example.com/a#f", "https://www.example.com"}));
  EXPECT_EQ(web::public_candidate("https://10.0.0.1/"), std::nullopt);
  // A user name without a password already counts as credentials.
  EXPECT_EQ(web::public_candidate("https://u@example.com/"), std::nullopt);
}

TEST(WebToolArgs, CancellationOutput) {
  agent_records::CancelToken token;
  // While the token is down there is no output, and that is the sign for a tool to carry on.
  EXPECT_FALSE(web::cancelled_at_stage(token, "web_fetch", "before_fetch"));
  token.cancel();
  auto output = web::cancelled_at_stage(token, "web_search", "after_search");
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->blocks.empty());
  // With no content blocks, the model gets the structured record as text. It says "ok":false,
  // although the tool call itself counts as a success.
  EXPECT_EQ(output->to_model_string(),
            R"({"ok":false,"status":"cancelled","cancelled":true,"reason":"user_cancelled","tool":"web_search","stage":"after_search","message":"用户已停止本次运行，工具已在阶段边界终止"})");
}

TEST(WebRecords, BrowserRenderResultReader) {
  // The inside of an object without its braces, and without network_requests and runtime, so that
  // each case below can add its own ending.
  const std::string base =
      R"("url":"https://a.example/","title":"T","text":"x","html":"<p>","images":[{"url":"https://a.example/i.png","alt":"","width":0,"extraction":"img-src"}],)"
      R"("links":[{"url":"https://a.example/b","text":"b","extra":true}],"canvas_screenshots":[])";
  // Blanks around the object and before its closing brace are fine, and the unknown key in the
  // link is ignored.
  auto read = web_research::read_browser_render_result(" {" + base + R"(,"network_requests":3,"runtime":"r"} )");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->status, std::nullopt);
  EXPECT_EQ(read->aria_snapshot, std::nullopt);
  // A width of 0 is a value that was given; the missing height is kept apart from it as nullopt.
  EXPECT_EQ(read->images[0].width, 0u);
  EXPECT_EQ(read->images[0].height, std::nullopt);
  // For the optional fields null means the same as leaving them out.
  auto nulls = web_research::read_browser_render_result(
      "{" + base + R"(,"status":null,"aria_snapshot":null,"diagnostic_screenshot":null,"network_requests":0,"runtime":"r"})");
  EXPECT_TRUE(nulls) << nulls.error();

  // Numbers out of range are refused and not cut to size, for the status 70000 as for the count
  // -1. A second url is an error too, instead of replacing the first.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"{" + base + R"(,"runtime":"r"})", "missing field `network_requests`"},
      {"{" + base + R"(,"status":70000,"network_requests":0,"runtime":"r"})", "invalid value"},
      {"{" + base + R"(,"network_requests":-1,"runtime":"r"})", "invalid value"},
      {"{" + base + R"(,"url":"again","network_requests":1,"runtime":"r"})", "duplicate field `url`"},
      {R"(["u"])", "expected struct BrowserRenderResult with 12 elements"},
      {"7", "invalid type: integer `7`, expected struct BrowserRenderResult"},
      {R"({"url":"u","links":[{"url":"x"}]})", "missing field `text`"},
  };
  for (const auto& c : cases) {
    auto result = web_research::read_browser_render_result(c.text);
    ASSERT_FALSE(result) << c.text;
    // Only a part of the message is looked for, so whatever else the reader adds to it is left
    // open.
    EXPECT_NE(result.error().find(c.expected), std::string::npos) << result.error();
  }
}

TEST(WebTools, DescriptionsSchemasAndMetadata) {
  web::WebFetchTool fetch;
  web::WebSearchTool search;
  EXPECT_EQ(fetch.description(),
            "只读抓取一个公开 HTTP/HTTPS 页面，返回清洗正文、链接、图片候选、来源哈希和是否建议改用 Playwright。适合静态 HTML、Markdown、JSON、XML、robots、sitemap、llms.txt 和图片直链。");
  EXPECT_EQ(search.description(),
            "给一个查询词联网搜索，返回候选来源（标题/URL/摘要）。在用户没有给出起始网址、需要自己发现来源时使用；随后用 web_fetch/web_research 深入核实。默认使用 Exa MCP，运行环境显式禁用时返回 search_unavailable。");
  EXPECT_EQ(oxv::json::compact(fetch.params_schema()),
            R"({"type":"object","properties":{"url":{"type":"string","description":"完整公开 URL"},"format":{"type":"string","enum":["markdown","text","html"],"default":"markdown"}},"required":["url"]})");
  EXPECT_EQ(oxv::json::compact(search.params_schema()),
            R"({"type":"object","properties":{"query":{"type":"string","description":"搜索查询词"},"max_results":{"type":"integer","minimum":1,"maximum":15,"description":"返回结果条数上限（默认 8）"}},"required":["query"]})");
  for (const agent::tool::Tool* tool : {static_cast<const agent::tool::Tool*>(&fetch), static_cast<const agent::tool::Tool*>(&search)}) {
    const auto descriptor = tool->descriptor();
    EXPECT_EQ(tool->danger(), agent::tool::Danger::network);
    EXPECT_EQ(descriptor.permissions, std::vector<std::string>{"network_access"});
    EXPECT_EQ(descriptor.danger, agent::tool::ToolDangerClass::safe_read);
    EXPECT_TRUE(descriptor.supports_cancel);
    EXPECT_FALSE(descriptor.supports_progress);
    // The output schema is an empty object, not null.
    EXPECT_EQ(descriptor.output_schema, Json::object());
  }
}

// Fetches from a loopback server that picks its answer by path: a page, a 404, or a page during
// which the run is cancelled.
TEST(WebTools, FetchThroughTheTool) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
  // Declared before the server, whose handler refers to it: the server is destroyed first and
  // cannot touch a context that is gone.
  agent::tool::ToolContext context;
  oxv::testing::LoopbackServer server([&](const oxv::testing::ReceivedRequest& request, oxv::testing::LoopbackConnection& c) {
    // The token goes up before the reply is written, so it is raised for certain by the time the
    // fetch returns.
    if (request.target == "/slow") {
      // The user stops the run while the page is on its way.
      context.cancel.cancel();
      c.pause_ms(100);
    }
    if (request.target == "/gone") {
      c.write(oxv::testing::http_reply(404, "text/plain", "Not Found"));
      return;
    }
    c.write(oxv::testing::http_reply(200, "text/html", "<title>Hi</title><main>body</main>"));
  });
  // The port is known only once the server is running, so the setting has to come after it.
  env.set("OXVANTIS_WEB_ALLOW_HOSTS", "127.0.0.1:" + std::to_string(server.port()));
  web::WebFetchTool tool;
  // Allowing the host is not enough: the origin gate has its own list and asks for the scheme as
  // well.
  context.web_origins = {"http://127.0.0.1:" + std::to_string(server.port())};

  auto page = tool.execute(Json{{"url", server.url("/p")}}, context);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_TRUE(page->blocks.empty());
  EXPECT_EQ(page->structured["title"], "Hi");
  EXPECT_EQ(page->structured["content"], "body");

  // This address is neither authorized nor an allowed host. The message is the gate's, so the gate
  // comes before the address rule.
  auto other = tool.execute(Json{{"url", "http://127.0.0.2:9/"}}, context);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "web-origin-not-authorized: http://127.0.0.2:9; 仅允许研究用户提示词中明确给出的站点");
  auto gone = tool.execute(Json{{"url", server.url("/gone")}}, context);
  ASSERT_FALSE(gone);
  // An HTTP failure is an error of the tool, with the status in its code and no details attached.
  EXPECT_EQ(gone.error().message, "web-http-404: Not Found");
  EXPECT_FALSE(gone.error().details);
  auto bad = tool.execute(Json{{"url", server.url("/p")}, {"format", "pdf"}}, context);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "参数无效：unknown variant `pdf`, expected one of `markdown`, `text`, `html`");

  // Has to be the last call, since the token stays raised after it.
  auto cancelled = tool.execute(Json{{"url", server.url("/slow")}}, context);
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(cancelled->structured["status"], "cancelled");
  // The page did arrive, but its content is dropped for the cancellation record. The stage is
  // after_fetch because the token was still down when the call began.
  EXPECT_EQ(cancelled->structured["stage"], "after_fetch");
  EXPECT_EQ(cancelled->structured["tool"], "web_fetch");
}

}  // namespace
