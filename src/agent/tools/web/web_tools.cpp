#include "agent/tools/web/web_tools.h"

#include "agent/tools/tool_args.h"
#include "agent/tools/web/web_helpers.h"
#include "agent/tools/web/web_search.h"
#include "web_research/page_fetch.h"

namespace agent::tools::web {
namespace {

tool::ToolOutput structured_output(oxv::Json value) {
  tool::ToolOutput output;
  output.structured = std::move(value);
  return output;
}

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
  format["default"] = "markdown";
  oxv::Json properties = oxv::Json::object();
  properties["url"] = std::move(url);
  properties["format"] = std::move(format);
  return schema_of(std::move(properties), {"url"});
}

tool::ToolResult<tool::ToolOutput> WebFetchTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  OXV_TRY(const WebFetchParams params, decode_tool_args<WebFetchParams>(args));
  if (auto stop = cancelled_at_stage(context.cancel, "web_fetch", "before_fetch")) return std::move(*stop);
  OXV_TRY(const std::optional<std::string> origin, check_authorized_origin(params.url, context));
  if (auto stop = cancelled_at_stage(context.cancel, "web_fetch", "before_fetch")) return std::move(*stop);
  auto fetched = origin ? web_research::web_fetch_from_origin(params.url, params.format, *origin)
                        : web_research::web_fetch(params.url, params.format);
  if (!fetched) return tool::tool_error(std::move(fetched).error());
  // A cancel that arrived while the page was in flight drops the page.
  if (auto stop = cancelled_at_stage(context.cancel, "web_fetch", "after_fetch")) return std::move(*stop);
  return structured_output(oxv::encode(*fetched));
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
  max_results["minimum"] = 1;
  max_results["maximum"] = 15;
  max_results["description"] = "返回结果条数上限（默认 8）";
  oxv::Json properties = oxv::Json::object();
  properties["query"] = std::move(query);
  properties["max_results"] = std::move(max_results);
  return schema_of(std::move(properties), {"query"});
}

tool::ToolResult<tool::ToolOutput> WebSearchTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  OXV_TRY(const WebSearchParams params, decode_tool_args<WebSearchParams>(args));
  if (auto stop = cancelled_at_stage(context.cancel, "web_search", "before_search")) return std::move(*stop);
  OXV_TRY(oxv::Json result, run_web_search(params.query, params.max_results, context.gateway_token));
  if (auto stop = cancelled_at_stage(context.cancel, "web_search", "after_search")) return std::move(*stop);
  return structured_output(std::move(result));
}

}  // namespace agent::tools::web
