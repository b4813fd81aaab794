// A stand-in for the search MCP service on 127.0.0.1: it answers the stateless tools/call POST of
// web_search_exa with a result text in the service's "Title:/URL:" form, as plain JSON or as
// server-sent events, and records the requests it got. Search tests point OXVANTIS_SEARCH_ENDPOINT at
// url() (with its host and port named in OXVANTIS_WEB_ALLOW_HOSTS, since it is a loopback address).
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/loopback_server.h"

namespace oxv::testing {

struct SearchHit {
  std::string title;
  std::string url;
  std::string text;
};

// The result text the service writes for these hits.
std::string search_mcp_text(const std::vector<SearchHit>& hits);
// The JSON-RPC answer carrying `text` as its one text block; `meta` goes under result._meta if given.
oxv::Json search_mcp_answer(const std::string& text, const oxv::Json& meta = nullptr, bool is_error = false);

class SearchMcpServer {
 public:
  enum class Framing { plain_json, events };

  SearchMcpServer(oxv::Json answer, Framing framing);

  // "http://127.0.0.1:<port>/mcp".
  std::string url() const { return server_.url("/mcp"); }
  std::vector<ReceivedRequest> requests() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<ReceivedRequest> requests;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  LoopbackServer server_;
};

}  // namespace oxv::testing
