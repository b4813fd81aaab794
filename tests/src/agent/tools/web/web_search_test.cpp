// The search back end against loopback endpoints (the private-address rule of result URLs is covered
// with public_candidate, since reaching a loopback endpoint switches that rule off): switching off, the settings' refusals, GET query
// pairs and POST bodies, the token rule, degraded answers, the body cap, the search-MCP payload as plain
// JSON and as server-sent events with its text walk, and the JSON result arrays.
#include "agent/tools/web/web_search.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agent/tools/web/web_tools.h"
#include "common/settings.h"
#include "common/url.h"
#include "support/loopback_server.h"
#include "support/search_mcp_server.h"

namespace {

using oxv::Json;
using oxv::testing::http_reply;
namespace web = agent::tools::web;

// Keeps the search settings of one test under control: the constructor unsets the optional ones,
// then endpoint() points the back end at a test server. Tests change single settings through env
// afterwards.
struct WsEnv {
  oxv::settings::ScopedOverrides env;
  // A loopback endpoint is a private address: its host and port are named as allowed.
  void endpoint(const std::string& url) {
    env.set("OXVANTIS_SEARCH_ENDPOINT", url);
    // The URL has to parse and have a port, given or implied by its scheme, since both results are
    // dereferenced directly.
    const auto parsed = oxv::url::Url::parse(url);
    env.set("OXVANTIS_WEB_ALLOW_HOSTS", parsed->host().text + ":" + std::to_string(*parsed->port_or_default()));
  }
  // Unset and empty are different states for the back end: an unset method falls back to POST,
  // while an empty one is refused. That is why the settings are cleared with nullopt and not with
  // "".
  WsEnv() {
    env.set("OXVANTIS_WEB_ALLOW_PRIVATE", std::nullopt);
    for (const char* name : {"OXVANTIS_SEARCH_PROTOCOL", "OXVANTIS_SEARCH_METHOD", "OXVANTIS_SEARCH_TOKEN",
                             "OXVANTIS_SEARCH_AUTH_HEADER", "OXVANTIS_SEARCH_AUTH_SCHEME", "OXVANTIS_GATEWAY_BASE_URL"}) {
      env.set(name, std::nullopt);
    }
  }
};

// A JSON endpoint answering every request with `body` (status 200 unless given), keeping the requests.
struct JsonEndpoint {
  // Guards seen, which the server's handler fills while the test reads it through last().
  std::mutex mutex;
  std::vector<oxv::testing::ReceivedRequest> seen;
  // The handler reads status and body without the lock, so change them only between searches, when
  // no request is under way.
  int status = 200;
  std::string body = R"({"results":[]})";
  // Declared last on purpose of lifetime: the server starts after the members its handler uses are
  // built, and is destroyed before them.
  oxv::testing::LoopbackServer server{[this](const oxv::testing::ReceivedRequest& r, oxv::testing::LoopbackConnection& c) {
    {
      // The request is stored before the reply is written, so once a search has returned, last()
      // already sees its request. The inner block lets go of the lock before the network write.
      std::lock_guard lock(mutex);
      seen.push_back(r);
    }
    c.write(http_reply(status, "application/json", body));
  }};
  // Returns a copy, so the caller holds nothing that a later request could move. At least one
  // request must have arrived, as back() on an empty vector is undefined.
  oxv::testing::ReceivedRequest last() {
    std::lock_guard lock(mutex);
    return seen.back();
  }
};

// Gives "ok" for every successful result, degraded answers included; a test that must tell those
// apart has to look at the result itself.
std::string search_error(std::string_view query = "q") {
  auto result = web::run_web_search(query, 8, "");
  return result ? "ok" : result.error().message;
}

TEST(WebSearch, SwitchedOffAndRefusedSettings) {
  WsEnv w;
  // The off words count in any letter case and with blanks around them, and an endpoint set to
  // nothing but blanks means off too.
  for (const char* off : {" OFF ", "   ", "", "none", "Disabled"}) {
    w.env.set("OXVANTIS_SEARCH_ENDPOINT", off);
    auto result = web::run_web_search("q", 8, "");
    ASSERT_TRUE(result) << off;
    // Being switched off is a successful answer marked as degraded, with a hint on how to go on,
    // so the caller does not get an error.
    EXPECT_EQ(oxv::json::compact(*result),
              R"({"status":"search_unavailable","detail":"网络搜索已被运行环境禁用。","degraded":true,"hint":"若用户已提供 URL，继续用 web_research 做同站研究，否则明确请求一个起始网址。不得用模型记忆补造搜索结果。"})");
  }
  // The endpoint still holds "Disabled" from the loop, yet the blank query is an error: the query
  // is checked before the off switch.
  EXPECT_EQ(search_error("  "), "query 不能为空");

  JsonEndpoint endpoint;
  w.endpoint(endpoint.server.url("/s"));
  // Off is a value of the endpoint, not of the protocol. The message shows the setting in lower
  // case, so "Off" comes back as "off".
  w.env.set("OXVANTIS_SEARCH_PROTOCOL", "Off");
  EXPECT_EQ(search_error(), "OXVANTIS_SEARCH_PROTOCOL 只支持 auto、json 或 exa-mcp，当前为 off");
  w.env.set("OXVANTIS_SEARCH_PROTOCOL", "json");
  // A blank is not allowed in an HTTP header name, so this is refused before a request is built.
  w.env.set("OXVANTIS_SEARCH_AUTH_HEADER", "X Key");
  EXPECT_EQ(search_error(), "OXVANTIS_SEARCH_AUTH_HEADER 不是合法 HTTP header 名");
  w.env.set("OXVANTIS_SEARCH_AUTH_HEADER", std::nullopt);
  // The method is put in upper case before it is checked, hence PUT in the message.
  w.env.set("OXVANTIS_SEARCH_METHOD", "put");
  EXPECT_EQ(search_error(), "OXVANTIS_SEARCH_METHOD 只支持 GET 或 POST，当前为 PUT");
  w.env.set("OXVANTIS_SEARCH_METHOD", "");
  EXPECT_EQ(search_error(), "OXVANTIS_SEARCH_METHOD 只支持 GET 或 POST，当前为 ");
  w.env.set("OXVANTIS_SEARCH_METHOD", std::nullopt);
  // Hosts are allowed together with their port. Port 1 is not the endpoint's, so its loopback
  // address is blocked like any private one.
  w.env.set("OXVANTIS_WEB_ALLOW_HOSTS", "127.0.0.1:1");
  EXPECT_TRUE(search_error().starts_with("搜索端点不可用：web-private-address-blocked: 127.0.0.1")) << search_error();
  // Each refusal above came before the network: the endpoint received nothing.
  EXPECT_TRUE(endpoint.seen.empty());
}

// Follows one endpoint through GET, POST, the token rule and bad answers; each step builds on the
// settings left by the one before.
TEST(WebSearch, JsonProtocolRequestsAndResults) {
  WsEnv w;
  JsonEndpoint endpoint;
  // With a limit of 3, the entries kept are the first, the second and the "href" one. The third
  // repeats the first once the host is in lower case, the next two have credentials or a wrong
  // scheme, and the numeric url drops its entry even though a link stands beside it. The last
  // comes after the limit is reached.
  endpoint.body = R"({"data":{"results":[
    {"url":"https://www.Example.com/a","title":"A","snippet":"sa"},
    {"link":"https://example.org/b","name":"B","description":"sb"},
    {"url":"https://www.example.com/a","title":"dup"},
    {"url":"https://u:p@example.net/","title":"credentials"},
    {"url":"ftp://example.net/f"},
    {"url":7,"link":"https://skipped.example/"},
    {"href":"https://example.net/c","title":5,"content":"sc"},
    {"url":"https://example.io/d"}]}})";
  // The endpoint has a query of its own, which must survive: the search pairs are added behind it.
  w.endpoint(endpoint.server.url("/search?key=v"));
  w.env.set("OXVANTIS_SEARCH_METHOD", "get");
  w.env.set("OXVANTIS_SEARCH_TOKEN", "own-token");
  w.env.set("OXVANTIS_SEARCH_AUTH_HEADER", "X-Api-Key");

  auto result = web::run_web_search(" a b&c ", 3, "session");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(endpoint.last().method, "GET");
  // The query is trimmed, then form-encoded: the blank becomes a plus and the ampersand %26, so it
  // cannot split the pair. Query and limit are each sent under two names.
  EXPECT_EQ(endpoint.last().target, "/search?key=v&q=a+b%26c&query=a+b%26c&count=3&max_results=3");
  // A header of the user's own carries the bare token without "Bearer", and the configured token
  // wins over the session's.
  EXPECT_EQ(endpoint.last().header("X-Api-Key"), "own-token");
  EXPECT_EQ(endpoint.last().header("Accept"), "application/json");
  EXPECT_EQ((*result)["query"], "a b&c");
  EXPECT_EQ((*result)["method"], "GET");
  EXPECT_EQ((*result)["protocol"], "json");
  EXPECT_EQ((*result)["endpoint_host"], "127.0.0.1");
  ASSERT_EQ((*result)["count"], 3);
  EXPECT_EQ(oxv::json::compact((*result)["results"][0]),
            R"({"title":"A","url":"https://www.example.com/a","snippet":"sa","source_ref":"https://www.example.com/a","source_origin":"https://www.example.com","candidate_only":true})");
  EXPECT_EQ((*result)["results"][1]["title"], "B");
  // A title that is not a string becomes empty; the entry itself is kept.
  EXPECT_EQ((*result)["results"][2]["title"], "");
  EXPECT_EQ((*result)["results"][2]["snippet"], "sc");
  // The origins are sorted, not in result order: example.net came last among the results and
  // stands first here.
  EXPECT_EQ(oxv::json::compact((*result)["cross_source"]["source_origins"]),
            R"(["https://example.net","https://example.org","https://www.example.com"])");
  EXPECT_EQ((*result)["cross_source"]["independent_origins"], 3);
  // Three separate origins still give no confidence, as the results are only candidates.
  EXPECT_EQ((*result)["cross_source"]["confidence"], 0.0);

  // POST with the default header: "Bearer" and the token; the body's keys in order.
  w.env.set("OXVANTIS_SEARCH_METHOD", std::nullopt);
  w.env.set("OXVANTIS_SEARCH_AUTH_HEADER", std::nullopt);
  // The limit is held between 1 and 15: 0 is sent as 1, and 40 further down as 15.
  ASSERT_TRUE(web::run_web_search("q", 0, ""));
  EXPECT_EQ(endpoint.last().method, "POST");
  EXPECT_EQ(endpoint.last().body, R"({"query":"q","q":"q","max_results":1,"count":1})");
  EXPECT_EQ(endpoint.last().header("Authorization"), "Bearer own-token");
  EXPECT_EQ(endpoint.last().header("Content-Type"), "application/json");
  ASSERT_TRUE(web::run_web_search("q", 40, ""));
  EXPECT_EQ(endpoint.last().body, R"({"query":"q","q":"q","max_results":15,"count":15})");

  // The session token goes only to the gateway's exact origin.
  w.env.set("OXVANTIS_SEARCH_TOKEN", std::nullopt);
  // Blanks around the setting and its path do not matter; scheme, host and port are compared, and
  // here they equal the endpoint's.
  w.env.set("OXVANTIS_GATEWAY_BASE_URL", " http://127.0.0.1:" + std::to_string(endpoint.server.port()) + "/v1 ");
  ASSERT_TRUE(web::run_web_search("q", 1, "sess"));
  EXPECT_EQ(endpoint.last().header("Authorization"), "Bearer sess");
  // The same host on another port is another origin, so the session token is held back and no
  // Authorization header goes out.
  w.env.set("OXVANTIS_GATEWAY_BASE_URL", "http://127.0.0.1:1/v1");
  ASSERT_TRUE(web::run_web_search("q", 1, "sess"));
  EXPECT_EQ(endpoint.last().header("Authorization"), std::nullopt);

  endpoint.body = "not json";
  EXPECT_TRUE(search_error().starts_with("搜索响应不是 JSON：")) << search_error();
  // Valid JSON without a result list counts as zero results, not as a failure.
  endpoint.body = R"({"nothing":1})";
  EXPECT_EQ((*web::run_web_search("q", 1, ""))["count"], 0);
  // These bytes are not valid UTF-8, so the answer fails while it is read as text, before any JSON
  // parsing.
  endpoint.body = "\xff\xfe";
  EXPECT_TRUE(search_error().starts_with("搜索响应读取失败：")) << search_error();
  // The body is still the unreadable one, but the status decides first: a 503 gives a degraded
  // success and not the reading error.
  endpoint.status = 503;
  auto degraded = web::run_web_search("q", 1, "");
  ASSERT_TRUE(degraded);
  EXPECT_EQ((*degraded)["status"], "search_error");
  EXPECT_EQ((*degraded)["degraded"], true);
  EXPECT_EQ((*degraded)["endpoint_host"], "127.0.0.1");
}

TEST(WebSearch, BodyCap) {
  WsEnv w;
  JsonEndpoint endpoint;
  w.endpoint(endpoint.server.url("/s"));
  const std::string head = R"({"results":[]})";
  // The JSON is 14 bytes long, so 2097138 blanks fill it up to exactly 2 MiB. Blanks after a JSON
  // value are allowed, so the size alone is tested.
  endpoint.body = head + std::string(2097152 - head.size(), ' ');
  EXPECT_EQ(search_error(), "ok");
  // One byte over the cap is refused; the limit itself still passes.
  endpoint.body += " ";
  EXPECT_EQ(search_error(), "搜索响应过大");
}

TEST(WebSearch, McpPayloadsAndTextWalk) {
  WsEnv w;
  // The protocol name is taken in upper case and with an underscore, and reported as "exa-mcp".
  w.env.set("OXVANTIS_SEARCH_PROTOCOL", "EXA_MCP");
  // Four blocks: one without a title, one with highlights over two lines, one whose URL has
  // credentials, and one that repeats the first URL.
  const std::string text =
      "URL: https://first.example/\nfirst snippet\n\nTitle: Second\nURL: https://second.example/p\nPublished: x\n"
      "Highlights:\nline one\n  line two  \nTitle: Credentials\nURL: https://u:p@bad.example/\nhidden\nTitle: Third\n"
      "URL: https://first.example/\nagain\n";
  oxv::testing::SearchMcpServer events(oxv::testing::search_mcp_answer(text), oxv::testing::SearchMcpServer::Framing::events);
  w.endpoint(events.url());
  auto result = web::run_web_search("find", 10, "");
  ASSERT_TRUE(result) << result.error().message;
  const auto requests = events.requests();
  // One request is all it takes: the tool call goes out with no handshake before it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"web_search_exa","arguments":{"query":"find","type":"auto","numResults":10,"livecrawl":"fallback","contextMaxCharacters":12000}}})");
  EXPECT_EQ(requests[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ((*result)["protocol"], "exa-mcp");
  EXPECT_EQ((*result)["method"], "POST");
  ASSERT_EQ((*result)["count"], 3);  // not de-duplicated; the credentialed one dropped
  EXPECT_EQ((*result)["results"][0]["title"], "");
  EXPECT_EQ((*result)["results"][0]["snippet"], "first snippet");
  // The highlight lines are trimmed and joined with one blank; the "Published" line does not get
  // into the snippet.
  EXPECT_EQ((*result)["results"][1]["snippet"], "line one line two");
  EXPECT_EQ((*result)["results"][2]["title"], "Third");
  // Three results but two origins, since first.example appears twice.
  EXPECT_EQ((*result)["cross_source"]["independent_origins"], 2);
  auto two = web::run_web_search("find", 2, "");
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)["count"], 2);

  // Each body is served as plain JSON with status 200, so the outcome depends on the payload
  // alone. A rate limit is recognized by the text or by the flag in the metadata, and both give
  // the same error instead of an empty result.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {oxv::json::compact(oxv::testing::search_mcp_answer("Title: A\nURL: https://a.example/\n")), "ok"},
      {"data:" + oxv::json::compact(oxv::testing::search_mcp_answer("x")) + "\n", "Exa MCP 搜索响应缺少可解析的 JSON payload"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"bad"}})", "Exa MCP 搜索响应缺少可解析的 text content"},
      {oxv::json::compact(oxv::testing::search_mcp_answer("You hit the free MCP rate limit")),
       "web_search_rate_limited: Exa 搜索额度受限，未取得候选来源；不得把限流提示当成正常零结果。可继续研究已知且已授权的权威网站。"},
      {oxv::json::compact(oxv::testing::search_mcp_answer("x", Json{{"ai.exa/rateLimited", true}})),
       "web_search_rate_limited: Exa 搜索额度受限，未取得候选来源；不得把限流提示当成正常零结果。可继续研究已知且已授权的权威网站。"},
      {oxv::json::compact(oxv::testing::search_mcp_answer("x", nullptr, true)),
       "web_search_provider_error: Exa MCP 工具返回错误，未取得候选来源"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, which w.endpoint() then allows by its port; the protocol set
    // at the top of the test stays in force.
    JsonEndpoint endpoint;
    endpoint.body = c.body;
    w.endpoint(endpoint.server.url("/mcp"));
    EXPECT_EQ(search_error(), c.expected) << c.body;
  }
}

TEST(WebSearch, ToolWrapsTheBackEnd) {
  WsEnv w;
  w.env.set("OXVANTIS_SEARCH_ENDPOINT", "off");
  web::WebSearchTool tool;
  agent::tool::ToolContext context;
  // 100 is above the schema's maximum of 15, but decoding lets it through; the schema's limit is
  // not a reason to refuse the call.
  auto off = tool.execute(Json{{"query", "q"}, {"max_results", 100}}, context);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->structured["status"], "search_unavailable");
  auto empty = tool.execute(Json{{"query", ""}}, context);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "query 不能为空");
  // A negative count does not fit the unsigned field and fails at decoding, before the back end is
  // asked.
  auto bad = tool.execute(Json{{"query", "q"}, {"max_results", -3}}, context);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("参数无效：")) << bad.error().message;
  // Raised last, because each later call with this context would stop at its first stage.
  context.cancel.cancel();
  auto cancelled = tool.execute(Json{{"query", "q"}}, context);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->structured["stage"], "before_search");
}

}  // namespace
