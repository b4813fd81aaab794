// The back end of the web_search tool: chooses the search endpoint and wire protocol from the settings
// (read afresh on every call), sends one request to the admitted endpoint at the addresses its admission
// checked, and turns the answer into candidate sources that the model must still verify. Two protocols:
// a JSON endpoint (GET query pairs or a POST body) and one stateless tools/call of a search MCP service,
// answered as plain JSON or server-sent events.
#pragma once
#include <cstdint>
#include <string_view>

#include "agent/tool.h"
#include "common/json.h"

namespace agent::tools::web {

// The built-in value of OXVANTIS_SEARCH_ENDPOINT: the public search MCP service.
inline constexpr std::string_view kDefaultSearchEndpoint = "https://mcp.exa.ai/mcp";
// The key under result._meta by which that service flags a rate-limited answer.
inline constexpr std::string_view kRateLimitedMetaKey = "ai.exa/rateLimited";

// One of the three output records (unavailable, error, ok), or the call's failure.
agent_records::tool::ToolResult<oxv::Json> run_web_search(std::string_view query, std::uint64_t max_results,
                                           std::string_view session_token);

}  // namespace agent::tools::web
