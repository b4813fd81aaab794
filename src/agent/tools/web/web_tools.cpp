/*
 * Defines the four web tools: their descriptions, parameter schemas and execution. Each execute
 * decodes its arguments, checks for cancellation, does its work and checks again before giving out
 * a result. The three tools that take a URL pass it through the origin gate first, while search
 * relies on the endpoint rules in run_web_search. Rendering and research also write files, which
 * are journalled before the outcome is looked at, so that undo covers failed and cancelled runs
 * too.
 */
#include "agent/tools/web/web_tools.h"

#include "agent/tools/tool_args.h"
#include "agent/tools/web/web_helpers.h"
#include "agent/tools/web/web_search.h"
#include "common/beneath.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "path_guard/workspace_door.h"
#include "run_records/workspace_backup.h"
#include "web_research/browser_render.h"
#include "web_research/page_fetch.h"
#include "web_research/research_run.h"

namespace agent::tools::web {
namespace {

agent_records::tool::ToolOutput structured_output(oxv::Json value) {
  agent_records::tool::ToolOutput output;
  output.structured = std::move(value);
  return output;
}

// The "required" array is written even when the list is empty.
oxv::Json schema_of(oxv::Json properties, std::initializer_list<const char*> required) {
  oxv::Json schema = oxv::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = oxv::Json::array();
  for (const char* name : required) schema["required"].push_back(name);
  return schema;
}

}  // namespace

WebFetchTool::WebFetchTool() : BuiltinTool("web_fetch") {}

std::string WebFetchTool::description() const {
  return "只读抓取一个公开 HTTP/HTTPS 页面，返回清洗正文、链接、图片候选、来源哈希和是否建议改用 Playwright。"
         "适合静态 HTML、Markdown、JSON、XML、robots、sitemap、llms.txt 和图片直链。";
}

oxv::Json WebFetchTool::params_schema() const {
  oxv::Json url = oxv::Json::object();
  url["type"] = "string";
  url["description"] = "完整公开 URL";
  oxv::Json format = oxv::Json::object();
  format["type"] = "string";
  format["enum"] = oxv::Json::array({"markdown", "text", "html"});
  // Tells the model the default that the WebFetchParams record applies when the field is absent;
  // the two must agree.
  format["default"] = "markdown";
  oxv::Json properties = oxv::Json::object();
  properties["url"] = std::move(url);
  properties["format"] = std::move(format);
  return schema_of(std::move(properties), {"url"});
}

// A cancelled run yields a successful output with status "cancelled"; a refused origin or a failed
// fetch yields a tool error.
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> WebFetchTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  OXV_TRY(const WebFetchParams params, decode_tool_args<WebFetchParams>(args));
  if (auto stop = cancelled_at_stage(context.cancel, "web_fetch", "before_fetch")) return std::move(*stop);
  OXV_TRY(const std::optional<std::string> origin, check_authorized_origin(params.url, context));
  if (auto stop = cancelled_at_stage(context.cancel, "web_fetch", "before_fetch")) return std::move(*stop);
  // A cancel ends a request that waits on the site at once; what arrived is dropped as at the stage after
  // the fetch.
  const web_research::FetchCancelled cancelled = [token = context.cancel] { return token.is_cancelled(); };
  const web_research::Resolver& resolver = web_research::system_resolver();
  // An origin is present when the run has a list of authorized sites. It is then handed on, so the
  // fetch knows which site it was allowed for.
  auto fetched = origin ? web_research::web_fetch_from_origin(params.url, params.format, *origin, resolver, cancelled)
                        : web_research::web_fetch(params.url, params.format, resolver, cancelled);
  // Tested before the plain failure, because a cancel makes the fetch fail and should be reported
  // as a cancellation, not as a broken page.
  if (!fetched && context.cancel.is_cancelled()) {
    // Dereferenced without a test: the token was just seen cancelled, so the output is present.
    return std::move(*cancelled_at_stage(context.cancel, "web_fetch", "after_fetch"));
  }
  if (!fetched) return agent_records::tool::tool_error(std::move(fetched).error());
  // A cancel that arrived once the page was in drops the page.
  if (auto stop = cancelled_at_stage(context.cancel, "web_fetch", "after_fetch")) return std::move(*stop);
  return structured_output(oxv::encode(*fetched));
}

// Gives one path component made of ASCII letters, digits and dashes, so a call id can't bring in a
// separator or "..". The call id "call_1/a" becomes "call-1-a-" followed by the first 12 hex
// digits of the URL's SHA-256.
std::string render_folder_name(std::string_view call_id, std::string_view url) {
  const std::string hash = oxv::crypto::sha256_hex(url).substr(0, 12);
  std::string id;
  // Goes by code point, so a character of several bytes becomes one dash. It also makes the cast
  // below exact, as the kept characters are ASCII.
  for (char32_t c : oxv::text::to_chars32(call_id)) {
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    id += keep ? static_cast<char>(c) : '-';
  }
  const std::size_t first = id.find_first_not_of('-');
  // Trims dashes at both ends: for "-a-b-" first is 1 and the last kept index is 3, so three
  // characters remain, "a-b". An id of nothing but dashes becomes empty and falls back to "call-"
  // and the hash.
  id = first == std::string::npos ? std::string() : id.substr(first, id.find_last_not_of('-') - first + 1);
  return id.empty() ? "call-" + hash : id + "-" + hash;
}

WebRenderTool::WebRenderTool() : BuiltinTool("web_render") {}

std::string WebRenderTool::description() const {
  return "用受控 Playwright 无痕浏览器渲染一个动态网页，自动等待、滚动和展开常见内容，提取最终正文、currentSrc "
         "图片、链接、Canvas 截图和诊断截图。仅在 web_fetch 提示动态内容或页面明显依赖 JS 时使用。";
}

oxv::Json WebRenderTool::params_schema() const {
  oxv::Json url = oxv::Json::object();
  url["type"] = "string";
  url["description"] = "完整公开 URL";
  oxv::Json properties = oxv::Json::object();
  properties["url"] = std::move(url);
  return schema_of(std::move(properties), {"url"});
}


namespace {

// The files a render or research wrote, journalled as made by the tool, so that an undo of the turn takes
// them with it: exactly those the program wrote, as it wrote them (never found again by a walk of the
// folder, which a command could have re-pointed meanwhile).
void journal_research_files(const tool::ToolContext& context, const std::vector<std::filesystem::path>& files,
                            std::string_view tool_name) {
  for (const auto& file : files) {
    run_records::workspace_backup::record_created_file_post(context.identity.session_id, context.identity.run_id,
                                                      tool_name, file);
  }
}

}  // namespace

// The workspace is opened after the origin gate, so a refused URL touches no folder. The render
// writes below that open root and lists its files in published.
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> WebRenderTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  OXV_TRY(const WebRenderParams params, decode_tool_args<WebRenderParams>(args));
  if (auto stop = cancelled_at_stage(context.cancel, "web_render", "before_render")) return std::move(*stop);
  OXV_TRY(const std::optional<std::string> origin, check_authorized_origin(params.url, context));
  // Relative on purpose: it is resolved below the opened workspace root. The call id and URL hash
  // in the name keep renders of different calls or pages apart.
  const std::filesystem::path relative = std::filesystem::path(".oxvantis") / "research" / "browser-direct" /
                                         render_folder_name(context.tool_call_id, params.url);
  if (auto stop = cancelled_at_stage(context.cancel, "web_render", "before_render")) return std::move(*stop);
  // The render's files are published below the canonical workspace held open: a link or a swapped folder
  // on the way to the render folder refuses the render by name instead of leading it outside.
  auto canonical_root = oxv::fs::canonical(context.workspace);
  if (!canonical_root) {
    // The path may hold bytes that are not valid UTF-8, so it is repaired before it goes into the
    // message.
    return agent_records::tool::tool_error("工作区根目录无法访问：" + oxv::text::to_valid_utf8(context.workspace.native()) + " (" +
                            canonical_root.error() + ")");
  }
  OXV_TRY(const oxv::fs::BeneathDir root, path_guard::open_workspace_root(*canonical_root));
  std::vector<std::filesystem::path> published;
  // Holds pointers to root and published, so both must stay alive until the render returns.
  const web_research::RenderFolder folder{&root, relative, *canonical_root, &published};
  // A cancel ends the worker at once instead of waiting for a stalled page; what it had is dropped as
  // at the stage after the render.
  const web_research::RenderCancelled cancelled = [token = context.cancel] { return token.is_cancelled(); };
  const web_research::Resolver& resolver = web_research::system_resolver();
  auto rendered = origin ? web_research::web_render_from_origin(params.url, folder, *origin, resolver, cancelled)
                         : web_research::web_render(params.url, folder, resolver, cancelled);
  // Runs before any return below, since a render that failed or was cancelled may already have
  // published files, and undo has to know about them.
  journal_research_files(context, published, "web_render");
  // A failure during a cancelled run is reported as the cancellation.
  if (!rendered && context.cancel.is_cancelled()) {
    return std::move(*cancelled_at_stage(context.cancel, "web_render", "after_render"));
  }
  if (!rendered) return agent_records::tool::tool_error(std::move(rendered).error());
  if (auto stop = cancelled_at_stage(context.cancel, "web_render", "after_render")) return std::move(*stop);
  const web_research::BrowserRenderResult& r = *rendered;
  oxv::Json value = oxv::Json::object();
  value["url"] = r.url;
  value["title"] = r.title;
  value["text"] = r.text;
  // Kept as null when absent, so the key is present in each result. review_not_shielded below is
  // left out instead.
  value["aria_snapshot"] = r.aria_snapshot ? oxv::Json(*r.aria_snapshot) : oxv::Json(nullptr);
  value["images"] = oxv::encode(r.images);
  value["links"] = oxv::encode(r.links);
  value["canvas_screenshots"] = oxv::encode(r.canvas_screenshots);
  value["diagnostic_screenshot"] = r.diagnostic_screenshot ? oxv::Json(*r.diagnostic_screenshot) : oxv::Json(nullptr);
  value["network_requests"] = r.network_requests;
  value["runtime"] = r.runtime;
  if (r.review_not_shielded) value["review_not_shielded"] = *r.review_not_shielded;
  return structured_output(std::move(value));
}

WebResearchTool::WebResearchTool() : BuiltinTool("web_research") {}

std::string WebResearchTool::description() const {
  return "从一个官网 URL 开始做有界站点研究。先用 WebFetch 读取 robots、sitemap、llms 和重点页面；静态结果不完整时自动切换 "
         "Playwright。可显式提供少量独立佐证页做单页交叉验证，最终输出带 source_refs、置信度、冲突和官网素材优先级的 "
         "manifest/brief。";
}

oxv::Json WebResearchTool::params_schema() const {
  oxv::Json url = oxv::Json::object();
  url["type"] = "string";
  url["description"] = "官网入口 URL";
  oxv::Json objective = oxv::Json::object();
  objective["type"] = "string";
  objective["description"] = "本次研究目标，例如公司宣传 PPT、产品与资质调研";
  oxv::Json render_mode = oxv::Json::object();
  render_mode["type"] = "string";
  render_mode["enum"] = oxv::Json::array({"auto", "static", "browser"});
  render_mode["default"] = "auto";
  oxv::Json max_pages = oxv::Json::object();
  max_pages["type"] = "integer";
  max_pages["minimum"] = 1;
  max_pages["maximum"] = 30;
  max_pages["default"] = 20;
  oxv::Json items = oxv::Json::object();
  items["type"] = "string";
  oxv::Json corroborating = oxv::Json::object();
  corroborating["type"] = "array";
  // Matches the bound of the loop in execute, which reads no more than six entries.
  corroborating["maxItems"] = 6;
  corroborating["items"] = std::move(items);
  corroborating["description"] =
      "可选的独立佐证页面 URL。每个来源只抓取该页，不跟随站内链接、不下载其图片；仅允许当前会话已授权的来源。";
  oxv::Json properties = oxv::Json::object();
  properties["url"] = std::move(url);
  properties["objective"] = std::move(objective);
  properties["render_mode"] = std::move(render_mode);
  properties["max_pages"] = std::move(max_pages);
  properties["corroborating_urls"] = std::move(corroborating);
  return schema_of(std::move(properties), {"url"});
}

// The entry URL and each corroborating URL must pass the gate before the research starts, so one
// refused source ends the call with nothing fetched.
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> WebResearchTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  OXV_TRY(const WebResearchParams params, decode_tool_args<WebResearchParams>(args));
  if (auto stop = cancelled_at_stage(context.cancel, "web_research", "before_research")) return std::move(*stop);
  // The research keeps to the entry URL's site by itself; the gate only refuses other sites.
  OXV_TRY(const std::optional<std::string> origin, check_authorized_origin(params.url, context));
  (void)origin;
  std::vector<std::string> corroborating;
  // Entries after the sixth are ignored without an error: of eight URLs, the first six are checked
  // and used.
  for (std::size_t i = 0; i < params.corroborating_urls.size() && i < 6; ++i) {
    // Checked for each source, so a cancel during validation takes effect at the next one.
    if (auto stop = cancelled_at_stage(context.cancel, "web_research", "validating_sources")) return std::move(*stop);
    OXV_TRY(const std::optional<std::string> source_origin,
            check_authorized_origin(params.corroborating_urls[i], context));
    (void)source_origin;
    // The gate trims its own copy of the URL, so the text handed to the research is trimmed here
    // as well.
    corroborating.emplace_back(oxv::text::trim(params.corroborating_urls[i]));
  }
  if (auto stop = cancelled_at_stage(context.cancel, "web_research", "before_research")) return std::move(*stop);
  // Captures its own copy of the token, so the callback does not refer back to the context.
  const std::function<bool()> cancelled = [token = context.cancel] { return token.is_cancelled(); };
  std::vector<std::filesystem::path> written;
  auto researched = web_research::web_research_with_sources(params.url, params.objective, params.render_mode,
                                                            params.max_pages, context.workspace, corroborating,
                                                            web_research::system_resolver(), cancelled, &written);
  // As with rendering, files are journalled before the result is examined, so those of a failed or
  // cancelled run can be undone as well.
  journal_research_files(context, written, "web_research");
  if (!researched && context.cancel.is_cancelled()) {
    return std::move(*cancelled_at_stage(context.cancel, "web_research", "after_research"));
  }
  if (!researched) return agent_records::tool::tool_error(std::move(researched).error());
  // A cancel that came in after the research finished drops the result, but the files stay
  // journalled.
  if (auto stop = cancelled_at_stage(context.cancel, "web_research", "after_research")) return std::move(*stop);
  return structured_output(web_research::to_json(*researched));
}

WebSearchTool::WebSearchTool() : BuiltinTool("web_search") {}

std::string WebSearchTool::description() const {
  return "给一个查询词联网搜索，返回候选来源（标题/URL/摘要）。在用户没有给出起始网址、需要自己发现来源时使用；"
         "随后用 web_fetch/web_research 深入核实。默认使用 Exa MCP，运行环境显式禁用时返回 search_unavailable。";
}

oxv::Json WebSearchTool::params_schema() const {
  oxv::Json query = oxv::Json::object();
  query["type"] = "string";
  query["description"] = "搜索查询词";
  oxv::Json max_results = oxv::Json::object();
  max_results["type"] = "integer";
  // These bounds guide the model; run_web_search brings other values into range itself, so 0
  // becomes 1 and 50 becomes 15.
  max_results["minimum"] = 1;
  max_results["maximum"] = 15;
  max_results["description"] = "返回结果条数上限（默认 8）";
  oxv::Json properties = oxv::Json::object();
  properties["query"] = std::move(query);
  properties["max_results"] = std::move(max_results);
  return schema_of(std::move(properties), {"query"});
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> WebSearchTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  OXV_TRY(const WebSearchParams params, decode_tool_args<WebSearchParams>(args));
  if (auto stop = cancelled_at_stage(context.cancel, "web_search", "before_search")) return std::move(*stop);
  // The gateway token is offered here, but run_web_search sends it just when no search token is
  // set and the endpoint has the gateway's origin.
  OXV_TRY(oxv::Json result, run_web_search(params.query, params.max_results, context.gateway_token));
  // The search takes no cancel token, so a cancel during the request is noticed here and its
  // result is dropped.
  if (auto stop = cancelled_at_stage(context.cancel, "web_search", "after_search")) return std::move(*stop);
  return structured_output(std::move(result));
}

}  // namespace agent::tools::web
