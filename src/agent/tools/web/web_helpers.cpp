/*
 * Describes the web tools' arguments to the record decoder and holds the checks those tools run
 * around their network work. A tool decodes its arguments, asks for a cancellation output at each
 * stage boundary, and passes its URL through the origin gate before any request. Search results go
 * through the candidate normaliser instead, which drops what it can't admit.
 */
#include "agent/tools/web/web_helpers.h"

#include "common/text.h"
#include "common/url.h"
#include "web_research/admission.h"

namespace agent::tools::web {

const oxv::Record<WebFetchParams>& record_fields(oxv::Of<WebFetchParams>) {
  using P = WebFetchParams;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The default repeats the initialiser in the struct; change both together.
  static const oxv::Record<P> record("WebFetchParams", {}, oxv::required("url", &P::url),
                                     oxv::defaulted("format", &P::format, web_research::FetchFormat::markdown));
  return record;
}

const oxv::Record<WebRenderParams>& record_fields(oxv::Of<WebRenderParams>) {
  using P = WebRenderParams;
  static const oxv::Record<P> record("WebRenderParams", {}, oxv::required("url", &P::url));
  return record;
}

const oxv::Record<WebSearchParams>& record_fields(oxv::Of<WebSearchParams>) {
  using P = WebSearchParams;
  static const oxv::Record<P> record("WebSearchParams", {}, oxv::required("query", &P::query),
                                     oxv::defaulted("max_results", &P::max_results, std::uint64_t{8}).usize());
  return record;
}

const oxv::Record<WebResearchParams>& record_fields(oxv::Of<WebResearchParams>) {
  using P = WebResearchParams;
  // A call that gives just a url decodes to an empty objective, automatic rendering, 20 pages and
  // no corroborating URLs.
  static const oxv::Record<P> record(
      "WebResearchParams", {}, oxv::required("url", &P::url), oxv::defaulted("objective", &P::objective, std::string()),
      oxv::defaulted("render_mode", &P::render_mode, web_research::RenderMode::automatic),
      oxv::defaulted("max_pages", &P::max_pages, std::uint64_t{20}).usize(),
      oxv::defaulted("corroborating_urls", &P::corroborating_urls, std::vector<std::string>{}));
  return record;
}

std::optional<agent_records::tool::ToolOutput> cancelled_at_stage(const agent_records::CancelToken& cancel, std::string_view tool_name,
                                                   std::string_view stage) {
  // Callers that have just seen the token cancelled dereference the result without a test, so this
  // must return a value whenever the token is cancelled.
  if (!cancel.is_cancelled()) return std::nullopt;
  oxv::Json value = oxv::Json::object();
  value["ok"] = false;
  value["status"] = "cancelled";
  value["cancelled"] = true;
  value["reason"] = "user_cancelled";
  value["tool"] = tool_name;
  value["stage"] = stage;
  value["message"] = "用户已停止本次运行，工具已在阶段边界终止";
  agent_records::tool::ToolOutput output;
  output.structured = std::move(value);
  return output;
}

agent_records::tool::ToolResult<std::optional<std::string>> check_authorized_origin(std::string_view url,
                                                                     const tool::ToolContext& context) {
  // Leaves before parsing, so with no authorized origins even a malformed URL passes this point.
  if (context.web_origins.empty()) return std::optional<std::string>();
  const std::string_view trimmed = oxv::text::trim(url);
  std::string text(trimmed);
  if (oxv::text::ascii_lower(trimmed.substr(0, 4)) == "www.") text = "https://" + text;
  auto parsed = oxv::url::Url::parse(text);
  if (!parsed) return agent_records::tool::tool_error("URL 无效：" + parsed.error());
  if ((parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->has_credentials()) {
    return agent_records::tool::tool_error("只允许无凭据的公开 HTTP/HTTPS URL");
  }
  if (!parsed->has_host() || parsed->host().kind == oxv::url::HostKind::empty) return agent_records::tool::tool_error("URL 缺少主机名");
  // The parser lower-cases the host and drops a port equal to the scheme's default.
  std::string origin = parsed->scheme() + "://" + oxv::text::ascii_lower(parsed->host().text);
  if (parsed->port()) origin += ":" + std::to_string(*parsed->port());
  for (const auto& allowed : context.web_origins) {
    // The comparison is exact text, so entries in web_origins must have the same form: lower-case
    // host, no default port, no trailing slash. A subdomain or another scheme counts as a
    // different origin.
    if (allowed == origin) return std::optional<std::string>(origin);
  }
  return agent_records::tool::tool_error("web-origin-not-authorized: " + origin + "; 仅允许研究用户提示词中明确给出的站点");
}

std::optional<std::pair<std::string, std::string>> public_candidate(std::string_view url) {
  auto admitted = web_research::validate_public_url_candidate(url);
  // The reason for a refusal is dropped here; the search parsers simply skip such a URL.
  if (!admitted) return std::nullopt;
  return std::pair{admitted->href(), admitted->origin()};
}

}  // namespace agent::tools::web
