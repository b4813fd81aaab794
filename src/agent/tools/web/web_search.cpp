/*
 * Runs one web search from settings to result record. The settings decide the endpoint, the
 * protocol, the token and the HTTP method, and a bad value ends the call before anything is sent.
 * The answer is collected under a size limit and handed to one of two parsers, which both yield
 * the same candidate list with URLs normalised by public_candidate. A disabled search, an HTTP
 * error status or a failure before any response head comes back as an ordinary record the model
 * can read; other failures are tool errors.
 */
#include "agent/tools/web/web_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/tools/web/web_helpers.h"
#include "common/http.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/url.h"
#include "web_research/admission.h"

namespace agent::tools::web {
namespace {

// Equal to the maximum in the tool's parameter schema. A larger request is cut down to it, not
// refused.
constexpr std::size_t kMaxSearchResults = 15;
// Counted in bytes: 2,097,152. An answer of exactly this size is still accepted.
constexpr std::size_t kSearchBodyLimit = 2 * 1024 * 1024;
constexpr std::size_t kSnippetChars = 1600;
constexpr std::size_t kErrorChars = 240;

enum class SearchProtocol { json, exa_mcp };

// The url and origin come from the same public_candidate call, so they belong together and are
// already normalised.
struct SearchCandidate {
  std::string title;
  std::string url;
  std::string snippet;
  std::string origin;
};

// A setting trimmed; unset and not valid UTF-8 both count as unset.
std::optional<std::string> search_setting(std::string_view name) {
  auto value = oxv::settings::get(name);
  // A setting that is present but blank comes back as an empty string, not as none. Callers depend
  // on the difference: an unset endpoint means the built-in one, a blank endpoint turns search
  // off.
  if (!value || !oxv::text::is_valid_utf8(*value)) return std::nullopt;
  return std::string(oxv::text::trim(*value));
}

// Returned as a normal result, so the model gets the hint on how to go on without search.
oxv::Json unavailable_output() {
  oxv::Json out = oxv::Json::object();
  out["status"] = "search_unavailable";
  out["detail"] = "网络搜索已被运行环境禁用。";
  out["degraded"] = true;
  out["hint"] = "若用户已提供 URL，继续用 web_research 做同站研究，否则明确请求一个起始网址。不得用模型记忆补造搜索结果。";
  return out;
}

std::string endpoint_host(const oxv::url::Url& endpoint) { return endpoint.host().text; }

// Also a normal result, marked degraded. It names the host and cuts the error text to 240
// characters.
oxv::Json error_output(const oxv::url::Url& endpoint, std::string_view error) {
  oxv::Json out = oxv::Json::object();
  out["status"] = "search_error";
  out["degraded"] = true;
  out["endpoint_host"] = endpoint_host(endpoint);
  out["error"] = std::string(oxv::text::first_chars(error, kErrorChars));
  return out;
}

// Keeps colons, spaces and line breaks out of the header name, which could otherwise split or add
// header lines. An empty name would pass, so the caller fills in its default first.
bool header_name_ok(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string form_encode(std::string_view text) {
  std::string out;
  // Works byte by byte, so "a b&c" becomes "a+b%26c" and "é" becomes "%C3%A9". The bytes must be
  // unsigned: a negative char would not format as two hex digits.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Sends the query and the count under two names each, so an endpoint that reads either name finds
// them.
std::string with_query_pairs(const oxv::url::Url& endpoint, std::string_view query, std::size_t n) {
  const std::string q = form_encode(query);
  const std::string pairs = fmt::format("q={}&query={}&count={}&max_results={}", q, q, n, n);
  // A fragment would put the added pairs behind the "#", where they are no longer part of the
  // query.
  std::string href = endpoint.without_fragment().href();
  const auto& existing = endpoint.query();
  if (!existing) return href + "?" + pairs;
  if (existing->empty()) return href + pairs;
  return href + "&" + pairs;
}

// An inadmissible URL adds nothing, so a caller that counts results must look at the vector's size
// afterwards.
void add_candidate(std::vector<SearchCandidate>& results, std::string title, std::string_view url, std::string snippet) {
  auto normalised = public_candidate(url);
  if (!normalised) return;
  results.push_back({std::move(title), std::move(normalised->first), std::move(snippet), std::move(normalised->second)});
}

// Tells a JSON-RPC answer from other JSON in the stream, such as a notification that has just a
// "method".
bool is_payload(const oxv::Json& value) { return value.is_object() && (value.contains("result") || value.contains("error")); }

// Works in three steps: find the JSON-RPC payload, take the first text item of its content, then
// read that text line by line as "Title:", "URL:" and snippet lines. Rate limits and provider
// errors are turned into failures before the text is read, so their message can't pass for an
// empty result list.
agent_records::tool::ToolResult<std::vector<SearchCandidate>> parse_mcp(const std::string& body, std::size_t n) {
  std::optional<oxv::Json> payload;
  // A plain JSON answer parses as a whole. An event stream does not, and is searched line by line
  // below.
  if (auto whole = oxv::json::parse(oxv::text::trim(body)); whole && is_payload(*whole)) payload = std::move(*whole);
  if (!payload) {
    std::size_t start = 0;
    while (start < body.size() && !payload) {
      std::size_t end = body.find('\n', start);
      if (end == std::string::npos) end = body.size();
      std::string_view line(body.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Each data line is parsed by itself and the first one that holds a payload ends the search.
      // Lines of other kinds, and data that is not a payload, are passed over.
      if (line.starts_with("data: ")) {
        if (auto data = oxv::json::parse(oxv::text::trim(line.substr(6))); data && is_payload(*data)) payload = std::move(*data);
      }
      start = end + 1;
    }
  }
  if (!payload) return agent_records::tool::tool_error("Exa MCP 搜索响应缺少可解析的 JSON payload");

  std::optional<std::string> text;
  // A payload that carries just "error" has no content, so it ends in the missing-text failure
  // below.
  if (const oxv::Json* content = oxv::json::pointer(*payload, "/result/content"); content && content->is_array()) {
    for (const auto& item : *content) {
      if (item.is_object() && item.contains("text") && item["text"].is_string()) {
        text = item["text"].get<std::string>();
        break;
      }
    }
  }
  if (!text) return agent_records::tool::tool_error("Exa MCP 搜索响应缺少可解析的 text content");

  // The key is known to exist here, because the text was found below /result/content.
  const oxv::Json& result = (*payload)["result"];
  // Two signs count as a rate limit: this phrase in the text, or the flag under _meta being the
  // boolean true.
  bool rate_limited = text->find("free MCP rate limit") != std::string::npos;
  if (result.is_object() && result.contains("_meta") && result["_meta"].is_object()) {
    const oxv::Json& meta = result["_meta"];
    const std::string key(kRateLimitedMetaKey);
    rate_limited = rate_limited || (meta.contains(key) && meta[key] == true);
  }
  // Tested before isError, so an answer that carries both signs is reported as the more specific
  // rate limit.
  if (rate_limited) {
    return agent_records::tool::tool_error(
        "web_search_rate_limited: Exa 搜索额度受限，未取得候选来源；不得把限流提示当成正常零结果。可继续研究已知且已授权的权威网站。");
  }
  if (result.is_object() && result.contains("isError") && result["isError"] == true) {
    return agent_records::tool::tool_error("web_search_provider_error: Exa MCP 工具返回错误，未取得候选来源");
  }

  std::vector<SearchCandidate> results;
  std::string title, url;
  std::vector<std::string> snippet;
  // Closes the record being read: joins its snippet lines with single spaces, cuts the result to
  // 1600 characters, offers it as a candidate and clears the state for the next record. The state
  // is cleared even when the URL was refused, so nothing leaks into the following record.
  auto finish = [&] {
    std::string joined;
    for (const auto& line : snippet) {
      if (!joined.empty()) joined += ' ';
      joined += line;
    }
    add_candidate(results, std::string(oxv::text::trim(title)), url,
                  std::string(oxv::text::first_chars(oxv::text::trim(joined), kSnippetChars)));
    title.clear();
    url.clear();
    snippet.clear();
  };
  std::size_t start = 0;
  bool stopped = false;
  // The "<=" lets an empty last line through once. For "a\n", start is 0 and then 2, which equals
  // the size, and the next value, 3, ends the loop.
  while (start <= text->size() && !stopped) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string_view line = oxv::text::trim(std::string_view(*text).substr(start, end - start));
    start = end + 1;
    if (line.starts_with("Title:")) {
      // A new title closes the record before it if that record had a URL. A title with no URL
      // after it is simply replaced.
      if (!url.empty()) {
        finish();
        // Checked after finish(), since a refused URL leaves the count where it was.
        if (results.size() >= n) {
          stopped = true;
          break;
        }
      }
      title = std::string(oxv::text::trim(line.substr(6)));
    } else if (line.starts_with("URL:")) {
      url = std::string(oxv::text::trim(line.substr(4)));
    } else if (line.empty() || line == "Highlights:" || line.starts_with("Published:") || line.starts_with("Author:")) {
      // Blank lines and these labels carry no snippet text.
      continue;
    } else if (!url.empty()) {
      // Text before the record's URL line is ignored.
      snippet.emplace_back(line);
    }
  }
  // The last record has no following title to close it, so it is closed here.
  if (!stopped && results.size() < n && !url.empty()) finish();
  if (results.size() > n) results.resize(n);
  return results;
}

// Returns a pointer into root, which must outlive it. The places are tried in a fixed order, and
// the first that holds an array wins, even an empty one.
const oxv::Json* first_array(const oxv::Json& root) {
  auto array_at = [](const oxv::Json& object, const char* key) -> const oxv::Json* {
    if (!object.is_object() || !object.contains(key) || !object[key].is_array()) return nullptr;
    return &object[key];
  };
  if (auto* a = array_at(root, "results")) return a;
  // {"data":{"results":[...]}} is answered here. With {"data":[...]} the helper returns null, and
  // the loop below finds the array under "data" itself.
  if (root.is_object() && root.contains("data")) {
    if (auto* a = array_at(root["data"], "results")) return a;
  }
  for (const char* key : {"data", "items", "organic", "organic_results"}) {
    if (auto* a = array_at(root, key)) return a;
  }
  if (root.is_object() && root.contains("webPages")) {
    if (auto* a = array_at(root["webPages"], "value")) return a;
  }
  return nullptr;
}

std::string string_of_first(const oxv::Json& element, std::initializer_list<const char*> keys) {
  // The first key that is present decides, whatever its type: {"title":null,"name":"A"} gives an
  // empty string, not "A".
  for (const char* key : keys) {
    if (element.contains(key)) return element[key].is_string() ? element[key].get<std::string>() : std::string();
  }
  return {};
}

agent_records::tool::ToolResult<std::vector<SearchCandidate>> parse_json(const std::string& body, std::size_t n) {
  auto parsed = oxv::json::parse(body);
  if (!parsed) return agent_records::tool::tool_error("搜索响应不是 JSON：" + parsed.error());
  std::vector<SearchCandidate> results;
  const oxv::Json* items = first_array(*parsed);
  // JSON with none of the known arrays counts as zero results, not as a failure.
  if (!items) return results;
  for (const auto& element : *items) {
    // Counts kept results, so skipped elements don't use up the limit.
    if (results.size() >= n) break;
    if (!element.is_object()) continue;
    const oxv::Json* url = nullptr;
    // The first of these keys that is present is used; if its value is not a string, the element
    // is skipped.
    for (const char* key : {"url", "link", "href"}) {
      if (element.contains(key)) {
        url = &element[key];
        break;
      }
    }
    if (!url || !url->is_string()) continue;
    auto normalised = public_candidate(url->get<std::string>());
    if (!normalised) continue;
    // Compared after normalisation, so two spellings that normalise to the same URL count as one.
    // The first one stays, with its title and snippet.
    const bool taken = std::any_of(results.begin(), results.end(),
                                   [&](const SearchCandidate& c) { return c.url == normalised->first; });
    if (taken) continue;
    results.push_back({string_of_first(element, {"title", "name"}), std::move(normalised->first),
                       string_of_first(element, {"snippet", "description", "content", "body"}),
                       std::move(normalised->second)});
  }
  return results;
}

}  // namespace

agent_records::tool::ToolResult<oxv::Json> run_web_search(std::string_view query_text, std::uint64_t max_results,
                                           std::string_view session_token) {
  const std::string query(oxv::text::trim(query_text));
  if (query.empty()) return agent_records::tool::tool_error("query 不能为空");

  // Unset selects the built-in endpoint; a blank value stays blank and disables search in the test
  // below.
  const std::string endpoint_text = search_setting("OXVANTIS_SEARCH_ENDPOINT").value_or(std::string(kDefaultSearchEndpoint));
  const std::string endpoint_word = oxv::text::ascii_lower(endpoint_text);
  if (endpoint_word.empty() || endpoint_word == "off" || endpoint_word == "none" || endpoint_word == "disabled") {
    return unavailable_output();
  }
  // Admission yields the parsed URL together with the addresses it checked. Both are used for the
  // request, and the endpoint reference below points into this object.
  auto admitted = web_research::admit_public_url(endpoint_text);
  if (!admitted) return agent_records::tool::tool_error("搜索端点不可用：" + admitted.error());
  const oxv::url::Url& endpoint = admitted->url;

  const std::string protocol_word = oxv::text::ascii_lower(search_setting("OXVANTIS_SEARCH_PROTOCOL").value_or("auto"));
  SearchProtocol protocol;
  if (protocol_word == "auto") {
    // Under "auto" the host alone decides, so a different path on the built-in host still speaks
    // MCP, and a different host gets the JSON protocol.
    auto builtin = oxv::url::Url::parse(kDefaultSearchEndpoint);
    protocol = builtin && builtin->host().text == endpoint.host().text ? SearchProtocol::exa_mcp : SearchProtocol::json;
  } else if (protocol_word == "json") {
    protocol = SearchProtocol::json;
  } else if (protocol_word == "exa-mcp" || protocol_word == "exa_mcp" || protocol_word == "mcp-exa") {
    protocol = SearchProtocol::exa_mcp;
  } else {
    return agent_records::tool::tool_error("OXVANTIS_SEARCH_PROTOCOL 只支持 auto、json 或 exa-mcp，当前为 " + protocol_word);
  }

  std::optional<std::string> token;
  // A token set for search takes precedence over the account's. A blank one counts as unset.
  if (auto own = search_setting("OXVANTIS_SEARCH_TOKEN"); own && !own->empty()) {
    token = *own;
  } else if (!session_token.empty()) {
    // The account's token goes only to a search endpoint at the gateway's own origin.
    if (auto gateway = search_setting("OXVANTIS_GATEWAY_BASE_URL")) {
      auto gateway_url = oxv::url::Url::parse(*gateway);
      if (gateway_url && gateway_url->origin() == endpoint.origin()) token = std::string(session_token);
    }
  }

  std::string auth_header = search_setting("OXVANTIS_SEARCH_AUTH_HEADER").value_or("");
  // Must come before the name check, which an empty string would pass.
  if (auth_header.empty()) auth_header = "Authorization";
  if (!header_name_ok(auth_header)) return agent_records::tool::tool_error("OXVANTIS_SEARCH_AUTH_HEADER 不是合法 HTTP header 名");
  // With token "abc", the default header sends "Bearer abc", while a header such as "X-Api-Key"
  // sends "abc" alone.
  std::string auth_scheme = oxv::text::equal_ignoring_ascii_case(auth_header, "authorization") ? "Bearer" : "";
  // A blank scheme setting replaces the default too, which sends the bare token even under
  // Authorization.
  if (auto scheme = search_setting("OXVANTIS_SEARCH_AUTH_SCHEME")) auth_scheme = *scheme;

  std::string method = "POST";
  // MCP calls stay POST. The method setting is not read for them, so a bad value there can't fail
  // an MCP search.
  if (protocol == SearchProtocol::json) {
    method = oxv::text::ascii_upper(search_setting("OXVANTIS_SEARCH_METHOD").value_or("POST"));
    if (method != "GET" && method != "POST") {
      return agent_records::tool::tool_error("OXVANTIS_SEARCH_METHOD 只支持 GET 或 POST，当前为 " + method);
    }
  }

  // 0 becomes 1, 8 stays 8 and 100 becomes 15. The minimum is taken in 64 bits before the cast, so
  // a huge value can't wrap to a small one.
  const std::size_t n = max_results == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(max_results, kMaxSearchResults));

  oxv::http::Request request;
  request.method = method;
  request.connect_timeout = std::chrono::seconds(8);
  request.total_timeout = std::chrono::seconds(20);
  // Ties the connection to the addresses that admission checked; a fresh lookup of the host could
  // give a different one.
  for (const auto& address : admitted->addresses) request.pinned_addresses.push_back(address.text());
  if (method == "GET") {
    request.url = with_query_pairs(endpoint, query, n);
  } else {
    request.url = endpoint.href();
    request.headers.push_back({"Content-Type", "application/json"});
  }
  // An MCP server may answer with either type, and parse_mcp reads both.
  request.headers.push_back(
      {"Accept", protocol == SearchProtocol::exa_mcp ? "application/json, text/event-stream" : "application/json"});
  if (token) request.headers.push_back({auth_header, auth_scheme.empty() ? *token : auth_scheme + " " + *token});
  if (method == "POST") {
    oxv::Json body = oxv::Json::object();
    if (protocol == SearchProtocol::exa_mcp) {
      oxv::Json arguments = oxv::Json::object();
      arguments["query"] = query;
      arguments["type"] = "auto";
      arguments["numResults"] = n;
      arguments["livecrawl"] = "fallback";
      arguments["contextMaxCharacters"] = 12000;
      oxv::Json params = oxv::Json::object();
      params["name"] = "web_search_exa";
      params["arguments"] = std::move(arguments);
      body["jsonrpc"] = "2.0";
      // A constant id is enough, as each HTTP request carries one call and its answer.
      body["id"] = 1;
      body["method"] = "tools/call";
      body["params"] = std::move(params);
    } else {
      // Both spellings of the query and the limit go into the body, as in the GET form.
      body["query"] = query;
      body["q"] = query;
      body["max_results"] = n;
      body["count"] = n;
    }
    request.body = oxv::json::compact(body);
  }

  // Kept outside the callbacks, because an aborted transfer and a broken one are told apart by
  // these values after the call.
  std::optional<int> status;
  std::string body;
  bool too_large = false;
  auto sent = oxv::http::send_streaming(
      request,
      [&](const oxv::http::ResponseHead& head) {
        status = head.status;
        // False stops the transfer at the head, so the body of an error answer is not read.
        return head.status < 400;
      },
      [&](std::string_view piece) {
        // One byte past the limit is enough to know the answer is too long.
        body.append(piece.substr(0, kSearchBodyLimit + 1 - body.size()));
        // The append leaves at most one byte over the limit. Stopping right here keeps the
        // subtraction above from going below zero on another piece.
        if (body.size() > kSearchBodyLimit) {
          too_large = true;
          return false;
        }
        return true;
      });
  // The status and size tests come before the transfer result, since both stops are made by the
  // callbacks and would otherwise be reported as a transfer failure.
  if (status && *status >= 400) {
    return error_output(endpoint, fmt::format("HTTP status {} for url ({})", *status, request.url));
  }
  if (too_large) return agent_records::tool::tool_error("搜索响应过大");
  if (!sent) {
    // No status means no response head arrived, so the search is reported as degraded. A failure
    // after the head is a tool error.
    if (!status) return error_output(endpoint, sent.error().message);
    return agent_records::tool::tool_error("搜索响应读取失败：" + sent.error().message);
  }
  // Checked on the whole body, since a multi-byte character may be split between two pieces.
  if (!oxv::text::is_valid_utf8(body)) return agent_records::tool::tool_error("搜索响应读取失败：stream did not contain valid UTF-8");

  std::vector<SearchCandidate> results;
  if (protocol == SearchProtocol::exa_mcp) {
    auto parsed = parse_mcp(body, n);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    results = std::move(*parsed);
  } else {
    auto parsed = parse_json(body, n);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    results = std::move(*parsed);
  }

  oxv::Json list = oxv::Json::array();
  oxv::Json refs = oxv::Json::array();
  // Removes duplicates and sorts: three results from two origins give independent_origins 2.
  std::set<std::string> origins;
  for (const auto& result : results) {
    oxv::Json item = oxv::Json::object();
    item["title"] = result.title;
    item["url"] = result.url;
    item["snippet"] = result.snippet;
    item["source_ref"] = result.url;
    item["source_origin"] = result.origin;
    item["candidate_only"] = true;
    list.push_back(std::move(item));
    refs.push_back(result.url);
    origins.insert(result.origin);
  }
  oxv::Json cross = oxv::Json::object();
  cross["status"] = "candidate_only";
  cross["independent_origins"] = origins.size();
  cross["source_origins"] = oxv::Json(std::vector<std::string>(origins.begin(), origins.end()));
  cross["source_refs"] = std::move(refs);
  // Stays at zero however many origins agree, because no page has been opened yet.
  cross["confidence"] = 0.0;
  cross["next"] = "搜索摘要不是已核实事实；选择官网和 2-4 个独立来源，交给 web_research.corroborating_urls 做单页交叉验证。";

  oxv::Json out = oxv::Json::object();
  out["status"] = "ok";
  out["query"] = query;
  out["endpoint_host"] = endpoint_host(endpoint);
  out["method"] = method;
  out["protocol"] = protocol == SearchProtocol::exa_mcp ? "exa-mcp" : "json";
  // Counts the candidates kept, which can be fewer than the endpoint returned.
  out["count"] = results.size();
  out["results"] = std::move(list);
  out["cross_source"] = std::move(cross);
  out["note"] = "这些只是候选来源，不能直接作为事实；深入前先判断相关性与可信度，再用 web_research 核实。";
  return out;
}

}  // namespace agent::tools::web
