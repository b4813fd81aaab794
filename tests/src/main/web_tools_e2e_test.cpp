// web_fetch and web_search in an agent run through `oxvantis --headless`: the prompt names a loopback
// site, so it is the run's only authorized origin; the scripted model fetches a page there, a page of
// another origin and a page that redirects away, and searches a loopback search-MCP endpoint answering
// with server-sent events. The next model request carries every tool result.
#include <gtest/gtest.h>

#include <fstream>

#include "common/url.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/scripted_gateway.h"
#include "support/search_mcp_server.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

// Both the scripted catalog's reply and the catalog URL handed to the app use this path, so the
// two cannot drift apart.
constexpr const char* kWtCatalogPath = "/api/oxvantis/model-catalog";

// A catalog with a single enabled model, m1. `default_model_id` has to match that model's id,
// because the run below names no model and the default-model variables are set to empty.
Json wt_catalog() {
  Json model = {{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}};
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", Json::array({model})}};
}

TEST(WebToolsEndToEnd, FetchAndSearchInARun) {
  oxv::testing::TempHome home;
  const fs::path workspace = home.root() / "ws";
  fs::create_directories(workspace);

  // Any target but /away gets the same page with status 200. Its link and image addresses are
  // relative on purpose, so the assertions below also show that they are resolved against the
  // site's origin.
  oxv::testing::LoopbackServer site([](const oxv::testing::ReceivedRequest& request, oxv::testing::LoopbackConnection& c) {
    if (request.target == "/away") {
      c.write(oxv::testing::http_reply(302, "", "", {"Location: http://127.0.0.2:9/elsewhere"}));
      return;
    }
    c.write(oxv::testing::http_reply(
        200, "text/html; charset=utf-8",
        "<html><head><title>Loopback Site</title></head><body><main><h1>欢迎</h1><p>main text here</p>"
        "<a href=\"/about\">About us</a><img src=\"/logo.png\" alt=\"Logo\" width=\"64\"></main></body></html>"));
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(site.port());
  oxv::testing::SearchMcpServer search(
      oxv::testing::search_mcp_answer(oxv::testing::search_mcp_text(
          {{"Result One", "https://one.example/", "first"}, {"Result Two", "https://two.example/x", "second"}})),
      oxv::testing::SearchMcpServer::Framing::events);

  std::vector<Json> calls;
  const std::vector<std::pair<std::string, Json>> wanted = {
      {"web_fetch", {{"url", origin + "/page"}}},
      {"web_fetch", {{"url", "http://127.0.0.2:9/page"}}},
      {"web_fetch", {{"url", origin + "/away"}}},
      {"web_search", {{"query", "loopback site"}, {"max_results", 5}}},
  };
  // The position in `wanted` becomes the call id: the first fetch is c0 and the search is c3. The
  // assertions look results up by these ids, so reordering `wanted` means renumbering them.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    calls.push_back(script::tool_call_events(i, "c" + std::to_string(i), wanted[i].first,
                                             {oxv::json::compact(wanted[i].second)}));
  }
  const fs::path script_path = home.root() / "script.json";
  const fs::path record = home.root() / "requests.jsonl";
  // Two replies script the run: the first streams the four tool calls together, the second is the
  // closing text that ends up as the run's reply.
  oxv::testing::write_file(script_path,
                           oxv::json::compact(Json{{"replies", Json::array({script::tool_call_stream(calls),
                                                                            script::text_stream({"看完了"})})}}));
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
  oxv::testing::ScriptedGateway catalog;
  catalog.push(Json{{"path", kWtCatalogPath}, {"json", wt_catalog()}, {"times", 100}});

  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  // One attempt per model request and no delay keep a failed request from being repeated, which
  // would upset the count of two recorded requests checked below.
  options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url(),
                 "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(catalog.port()) + kWtCatalogPath,
                 "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                 "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                 "OXVANTIS_DEFAULT_MODEL=",
                 "OXV_CHAT_MODEL=",
                 "OXVANTIS_MODEL_CATALOG_SOURCE=",
                 "OXVANTIS_SESSION_TOKEN=tok-web-e2e",
                 // The loopback site and search endpoint are named; so is the target of /away, so that
                 // the redirect is refused for leaving the origin, not for its address.
                 "OXVANTIS_WEB_ALLOW_HOSTS=127.0.0.1:" + std::to_string(site.port()) + ",127.0.0.2:9," +
                     oxv::url::Url::parse(search.url())->host().text + ":" +
                     std::to_string(*oxv::url::Url::parse(search.url())->port()),
                 "OXVANTIS_SEARCH_ENDPOINT=" + search.url(),
                 "OXVANTIS_SEARCH_PROTOCOL=exa-mcp"};
  // Started last, since its environment holds the ports of the four servers above. Being declared
  // after them, it is also destroyed before them.
  oxv::testing::HeadlessApp app(options);

  const Json session = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}});
  const Json started = app.ok("agent_run", {{"prompt", "请研究 " + origin + "/ 这个网站"},
                                            {"sessionId", session.value("id", "")},
                                            {"allowWeb", true}});
  const std::string run_id = started.value("run_id", "");
  ASSERT_FALSE(run_id.empty()) << started;
  Json done = app.done_approving(run_id);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["reply"], "看完了") << done;

  // The first request brings back the tool calls and the second carries their results, hence index
  // 1 on the next line.
  ASSERT_EQ(oxv::testing::recorded_requests(record).size(), 2u);
  auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_EQ(results.size(), 4u);

  const Json page = Json::parse(results["c0"]);
  EXPECT_EQ(page["title"], "Loopback Site");
  // The title and the image's alt text stay out of the content, while the link's text is kept as a
  // line of its own.
  EXPECT_EQ(page["content"], "欢迎\nmain text here\nAbout us");
  EXPECT_EQ(page["final_url"], origin + "/page");
  // Comparing the whole array also proves that the image is not listed as a link.
  EXPECT_EQ(page["links"], Json::array({{{"url", origin + "/about"}, {"text", "About us"}}}));
  EXPECT_EQ(page["images"][0]["url"], origin + "/logo.png");
  // The attribute is the text "64" in the page and comes back as a number.
  EXPECT_EQ(page["images"][0]["width"], 64);
  EXPECT_EQ(page["images"][0]["extraction"], "img-src");

  EXPECT_NE(results["c1"].find("web-origin-not-authorized: http://127.0.0.2:9; 仅允许研究用户提示词中明确给出的站点"),
            std::string::npos)
      << results["c1"];
  // The refusal names the redirect target's origin, without its /elsewhere path.
  EXPECT_NE(results["c2"].find("web-cross-origin-redirect-blocked: http://127.0.0.2:9"), std::string::npos) << results["c2"];

  const Json found = Json::parse(results["c3"]);
  EXPECT_EQ(found["status"], "ok");
  EXPECT_EQ(found["protocol"], "exa-mcp");
  // The count is what the endpoint returned, two, and not the five asked for. It is asserted
  // before the entries are indexed.
  ASSERT_EQ(found["count"], 2);
  EXPECT_EQ(found["results"][0]["url"], "https://one.example/");
  EXPECT_EQ(found["results"][0]["candidate_only"], true);
  EXPECT_EQ(found["results"][1]["title"], "Result Two");
  ASSERT_EQ(search.requests().size(), 1u);
  // The tool's `max_results` reaches the endpoint as `numResults` in the call's arguments.
  EXPECT_EQ(Json::parse(search.requests()[0].body)["params"]["arguments"]["numResults"], 5);
}

}  // namespace
