// What the web tools share: their argument records, the cancellation checkpoint they run at each stage
// boundary, the gate that keeps fetching to the web sites the user's prompt named, and the normaliser
// that turns a URL from search results into its public form and origin.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tool.h"
#include "common/record.h"
#include "web_research/records.h"

namespace agent::tools::web {

struct WebFetchParams {
  std::string url;
  web_research::FetchFormat format = web_research::FetchFormat::markdown;
};
const oxv::Record<WebFetchParams>& record_fields(oxv::Of<WebFetchParams>);

struct WebRenderParams {
  std::string url;
};
const oxv::Record<WebRenderParams>& record_fields(oxv::Of<WebRenderParams>);

struct WebSearchParams {
  std::string query;
  std::uint64_t max_results = 8;
};
const oxv::Record<WebSearchParams>& record_fields(oxv::Of<WebSearchParams>);

struct WebResearchParams {
  std::string url;
  std::string objective;
  web_research::RenderMode render_mode = web_research::RenderMode::automatic;
  std::uint64_t max_pages = 20;
  std::vector<std::string> corroborating_urls;
};
const oxv::Record<WebResearchParams>& record_fields(oxv::Of<WebResearchParams>);

// The successful output a tool returns when the run was cancelled before `stage`; none otherwise.
std::optional<agent_records::tool::ToolOutput> cancelled_at_stage(const agent_records::CancelToken& cancel, std::string_view tool_name,
                                                   std::string_view stage);

// None when the run has no authorized origins (no check at all); the URL's origin text when it is one of
// them; otherwise the refusal.
agent_records::tool::ToolResult<std::optional<std::string>> check_authorized_origin(std::string_view url,
                                                                     const tool::ToolContext& context);

// The normalised URL text and its origin for an admissible public candidate; none otherwise.
std::optional<std::pair<std::string, std::string>> public_candidate(std::string_view url);

}  // namespace agent::tools::web
