/*
 * Answers each request with one fixed JSON-RPC message, framed as plain JSON or as a server-sent
 * event, and keeps a copy of the request. The text and answer builders prepare that message before
 * the server is constructed.
 */
#include "support/search_mcp_server.h"

namespace oxv::testing {

std::string search_mcp_text(const std::vector<SearchHit>& hits) {
  std::string text;
  for (const auto& hit : hits) {
    text += "Title: " + hit.title + "\nURL: " + hit.url + "\nPublished: 2026-01-01\nAuthor: N/A\nHighlights:\n" +
            hit.text + "\n\n";
  }
  return text;
}

oxv::Json search_mcp_answer(const std::string& text, const oxv::Json& meta, bool is_error) {
  oxv::Json result = {{"content", oxv::Json::array({{{"type", "text"}, {"text", text}}})}};
  if (!meta.is_null()) result["_meta"] = meta;
  if (is_error) result["isError"] = true;
  // The id is always 1, whatever id the request carried.
  return {{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}};
}

// The handler copies state_ while server_ is being initialised, so state_ must stay declared
// before server_. Holding its own shared pointer, the handler does not depend on `this`.
SearchMcpServer::SearchMcpServer(oxv::Json answer, Framing framing)
    : server_([state = state_, answer = std::move(answer), framing](const ReceivedRequest& request,
                                                                      LoopbackConnection& connection) {
        {
          std::lock_guard lock(state->mutex);
          state->requests.push_back(request);
        }
        const std::string json = oxv::json::compact(answer);
        if (framing == Framing::plain_json) {
          connection.write(http_reply(200, "application/json", json));
        } else {
          connection.write(http_reply(200, "text/event-stream", "event: message\ndata: " + json + "\n\n"));
        }
      }) {}

std::vector<ReceivedRequest> SearchMcpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace oxv::testing
