/*
 * Serves scripted HTTP replies on a loopback port, builds the JSON for common replies, and can
 * start a gateway program as a child process instead. The builders only produce JSON; serve()
 * later turns its keys into status, headers, pauses and body bytes. For each request, serve()
 * records it and picks a queue entry under one mutex, then works on its own copy of the reply with
 * the mutex released, so a slow reply does not block push() or the getters.
 */
#include "support/scripted_gateway.h"

#include <algorithm>
#include <regex>
#include <cstdlib>
#include <deque>

namespace oxv::testing {

namespace gateway_script {

oxv::Json chunk(oxv::Json delta, oxv::Json finish_reason) {
  oxv::Json choice = oxv::Json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = std::move(finish_reason);
  oxv::Json out = oxv::Json::object();
  out["object"] = "chat.completion.chunk";
  out["choices"] = oxv::Json::array({std::move(choice)});
  return out;
}

oxv::Json content_event(std::string text) {
  return oxv::Json{{"data", chunk(oxv::Json{{"content", std::move(text)}})}};
}

oxv::Json text_stream(const std::vector<std::string>& pieces, const StreamOptions& options) {
  oxv::Json events = oxv::Json::array();
  bool first = true;
  for (const auto& piece : pieces) {
    // The pause is an item of its own because serve() skips the rest of an item that holds a
    // positive "delay_ms"; data placed beside it would not be sent.
    if (options.delay_ms > 0) events.push_back(oxv::Json{{"delay_ms", options.delay_ms}});
    oxv::Json event = content_event(piece);
    // Only the first content chunk names the model, so with no pieces the model appears nowhere.
    if (first && options.model) event["data"]["model"] = *options.model;
    first = false;
    events.push_back(std::move(event));
  }
  // With default options the pieces {"Hel", "lo"} give four items: two content chunks, this empty
  // delta with "stop", and "[DONE]". Usage, when given, goes between the last two.
  if (!options.finish_reason.is_null()) events.push_back(oxv::Json{{"data", chunk(oxv::Json::object(), options.finish_reason)}});
  if (!options.usage.is_null())
    events.push_back(oxv::Json{{"data", oxv::Json{{"choices", oxv::Json::array()}, {"usage", options.usage}}}});
  if (options.done) events.push_back(oxv::Json{{"data", "[DONE]"}});
  return oxv::Json{{"events", std::move(events)}};
}

// Only the head carries the id and name; later pieces repeat just the index, which ties their
// argument text to the call. The result is a bare array without the "events" wrapper, so that
// tool_call_stream() can join several calls under one ending.
oxv::Json tool_call_events(std::uint64_t index, const std::string& id, const std::string& name,
                           const std::vector<std::string>& argument_pieces) {
  oxv::Json events = oxv::Json::array();
  oxv::Json head = oxv::Json{{"index", index}, {"id", id}, {"type", "function"},
                             {"function", oxv::Json{{"name", name}, {"arguments", ""}}}};
  events.push_back(oxv::Json{{"data", chunk(oxv::Json{{"tool_calls", oxv::Json::array({head})}})}});
  for (const auto& piece : argument_pieces) {
    oxv::Json part = oxv::Json{{"index", index}, {"function", oxv::Json{{"arguments", piece}}}};
    events.push_back(oxv::Json{{"data", chunk(oxv::Json{{"tool_calls", oxv::Json::array({part})}})}});
  }
  return events;
}

oxv::Json tool_call_stream(const std::vector<oxv::Json>& event_lists) {
  oxv::Json events = oxv::Json::array();
  for (const auto& list : event_lists)
    for (const auto& event : list) events.push_back(event);
  events.push_back(oxv::Json{{"data", chunk(oxv::Json::object(), "tool_calls")}});
  events.push_back(oxv::Json{{"data", "[DONE]"}});
  return oxv::Json{{"events", std::move(events)}};
}

// The arguments travel as JSON text in a single piece, so the stream has four items: head,
// arguments, finish reason and "[DONE]".
oxv::Json tool_call(const std::string& id, const std::string& tool, const oxv::Json& args) {
  return tool_call_stream({tool_call_events(0, id, tool, {oxv::json::compact(args)})});
}

oxv::Json one_model_catalog(const std::string& id) {
  oxv::Json models = oxv::Json::array(
      {oxv::Json{{"id", id}, {"label", id}, {"description", "d"}, {"enabled", true}, {"is_default", true}}});
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", id},     {"models", models}};
}

std::vector<std::string> headless_env(const std::string& gateway_url, const std::string& catalog_url,
                                      const std::string& token) {
  return {"OXVANTIS_GATEWAY_BASE_URL=" + gateway_url,
          "OXVANTIS_MODEL_CATALOG_URL=" + catalog_url,
          "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
          "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
          "OXVANTIS_DEFAULT_MODEL=",
          "OXV_CHAT_MODEL=",
          "OXVANTIS_MODEL_CATALOG_SOURCE=",
          "OXVANTIS_SESSION_TOKEN=" + token};
}

oxv::Json tool_calls(const std::vector<std::pair<std::string, oxv::Json>>& calls, const std::string& id_prefix) {
  std::vector<oxv::Json> lists;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The loop position is both the call's index and its id suffix: with prefix "c", the second
    // call has index 1 and id "c1".
    lists.push_back(tool_call_events(i, id_prefix + std::to_string(i), calls[i].first, {oxv::json::compact(calls[i].second)}));
  }
  return tool_call_stream(lists);
}

oxv::Json completion(const std::string& content, oxv::Json usage) {
  oxv::Json message = oxv::Json{{"role", "assistant"}, {"content", content}};
  oxv::Json reply = oxv::Json::object();
  reply["id"] = "chatcmpl-scripted";
  reply["object"] = "chat.completion";
  reply["model"] = "scripted-model";
  reply["choices"] = oxv::Json::array({oxv::Json{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}});
  // A null usage is still stored, so the reply then holds "usage": null instead of lacking the
  // key.
  reply["usage"] = std::move(usage);
  return oxv::Json{{"json", std::move(reply)}};
}

oxv::Json status(int code, const std::string& body) {
  // The content type is set here because serve() would otherwise label a reply without events as
  // application/json.
  return oxv::Json{{"status", code}, {"body", body}, {"content_type", "text/plain"}};
}

}  // namespace gateway_script

// One reply of the script and how many requests it has served.
struct ScriptedReplyEntry {
  oxv::Json reply;
  // serve() compares this with the reply's "times" and erases the entry once it is reached.
  std::int64_t served = 0;
};

namespace {

// A value of another type, such as the string "2", counts as absent and yields the fallback.
std::int64_t sg_int(const oxv::Json& reply, const char* key, std::int64_t fallback) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// Accepts three shapes: an array of replies, an object wrapping them in "replies", or one bare
// reply object. Other JSON values add nothing. Callers hold the state mutex once the server is
// running.
void sg_append_replies(std::deque<ScriptedReplyEntry>& queue, const oxv::Json& script) {
  const oxv::Json* list = &script;
  if (script.is_object() && script.contains("replies")) list = &script["replies"];
  if (list->is_array()) {
    for (const auto& reply : *list) queue.push_back(ScriptedReplyEntry{reply});
  } else if (list->is_object()) {
    queue.push_back(ScriptedReplyEntry{*list});
  }
}

// A reply without "path" serves any request; one with it only requests of that path (query ignored).
// A reply with "body_contains" serves only requests whose body holds that text (every text of a list).
bool sg_serves(const oxv::Json& reply, std::string_view target, std::string_view body) {
  // A non-object entry matches whatever request comes next; serve() then uses it up and answers
  // 500.
  if (!reply.is_object()) return true;
  auto marker = reply.find("body_contains");
  if (marker != reply.end()) {
    // A single text is wrapped in an array so that both forms go through one loop, where one
    // missing text is enough to refuse the request.
    const oxv::Json texts = marker->is_array() ? *marker : oxv::Json::array({*marker});
    for (const auto& text : texts)
      if (text.is_string() && body.find(text.get_ref<const std::string&>()) == std::string_view::npos) return false;
  }
  auto path = reply.find("path");
  if (path == reply.end() || !path->is_string()) return true;
  // Without a '?' find() returns npos and substr() keeps the whole target. "/v1/models?limit=5" is
  // compared as "/v1/models", and the match must be exact, so a path of "/v1" does not serve it.
  return target.substr(0, target.find('?')) == path->get_ref<const std::string&>();
}

// "page_verdicts": the answer of a page reviewer for exactly the pages the request shows (each image
// follows a text "第 N 页（共 M 页）"): a JSON array of one verdict per page, "pass", or "fail" with the
// issues listed under that page's number.
oxv::Json sg_page_verdicts(const oxv::Json& failing, std::string_view body) {
  // A body that is not JSON becomes null here and ends in an empty verdict array, not an error.
  const oxv::Json request = oxv::json::parse(body).value_or(oxv::Json());
  oxv::Json verdicts = oxv::Json::array();
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) return verdicts;
  for (const auto& message : request["messages"]) {
    if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) continue;
    for (const auto& part : message["content"]) {
      const std::string text = part.is_object() && part.value("type", "") == "text" ? part.value("text", "") : "";
      if (!text.starts_with("第 ") || text.find(" 页（共 ") == std::string::npos) continue;
      // Skips the prefix by its size in bytes, as its first character takes several; atoi() then
      // stops at the first non-digit, so "第 3 页（共 12 页）" gives 3.
      const int page = std::atoi(text.c_str() + std::string_view("第 ").size());
      const std::string key = std::to_string(page);
      const bool fails = failing.is_object() && failing.contains(key);
      verdicts.push_back({{"page", page},
                          {"verdict", fails ? "fail" : "pass"},
                          {"severity", fails ? "medium" : "low"},
                          {"issues", fails ? failing[key] : oxv::Json::array()},
                          {"confidence", 0.9},
                          {"line_findings", oxv::Json::array()}});
    }
  }
  return verdicts;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find_header(headers, name); }

oxv::Json RecordedRequest::json() const {
  auto parsed = oxv::json::parse(body);
  return parsed ? *parsed : oxv::Json(nullptr);
}

oxv::Json RecordedRequest::to_json() const {
  oxv::Json h = oxv::Json::object();
  // The object has one slot per name, so a header sent twice keeps only its last value here, while
  // the headers vector keeps both.
  for (const auto& [n, v] : headers) h[n] = v;
  return oxv::Json{{"method", method}, {"target", target}, {"headers", h}, {"body", body}};
}

// Shared by serve() and the public methods. The mutex guards the replies, the requests and the
// observer; the condition variable is signalled after each recorded request.
struct ScriptedGateway::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ScriptedReplyEntry> replies;
  std::vector<RecordedRequest> requests;
  std::function<void(const RecordedRequest&)> observer;
};

ScriptedGateway::ScriptedGateway(const oxv::Json& script) : state_(std::make_shared<State>()) {
  // The script is queued before the server exists, so even the first request finds it, and no lock
  // is needed yet.
  sg_append_replies(state_->replies, script);
  server_ = std::make_unique<LoopbackServer>(
      [this](const ReceivedRequest& request, LoopbackConnection& connection) { serve(request, connection); });
}

// The server's handler calls serve() through a raw `this`, so the server is stopped while the
// members are still alive.
ScriptedGateway::~ScriptedGateway() { server_->stop(); }

// A request that matches no entry gets its 500 at once and does not wait for a later push, so
// replies must be queued before the client sends.
void ScriptedGateway::push(const oxv::Json& replies) {
  std::lock_guard lock(state_->mutex);
  sg_append_replies(state_->replies, replies);
}

std::string ScriptedGateway::base_url() const { return server_->url("/v1"); }
std::uint16_t ScriptedGateway::port() const { return server_->port(); }

std::vector<RecordedRequest> ScriptedGateway::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t ScriptedGateway::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

// The count covers all requests since construction, so to wait for one more, pass request_count()
// + 1. True means the requests were recorded, not that their replies have been written.
bool ScriptedGateway::wait_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

// Replaces any earlier observer; requests already recorded are not reported to the new one.
void ScriptedGateway::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

void ScriptedGateway::serve(const ReceivedRequest& request, LoopbackConnection& conn) {
  RecordedRequest recorded{request.method, request.target, request.headers, request.body};
  std::optional<oxv::Json> reply;
  {
    std::lock_guard lock(state_->mutex);
    state_->requests.push_back(recorded);
    // Runs with the mutex held, which keeps the calls in recording order. The observer must not
    // call push(), requests() or another locking method of this gateway, as std::mutex is not
    // recursive and the thread would deadlock.
    if (state_->observer) state_->observer(recorded);
    // Takes the first entry that fits, not the front one: a chat request passes over a reply with
    // path "/v1/models" and leaves it queued for its own request.
    auto entry = std::find_if(state_->replies.begin(), state_->replies.end(),
                              [&](const ScriptedReplyEntry& e) { return sg_serves(e.reply, request.target, request.body); });
    if (entry != state_->replies.end()) {
      // Copied before the erase below, which destroys the entry, and so that the rest can run
      // without the lock.
      reply = entry->reply;
      // With "times" 2 the first request raises served to 1 and keeps the entry, and the second
      // erases it. Zero or a negative value still serves once.
      if (++entry->served >= std::max<std::int64_t>(1, sg_int(*reply, "times", 1))) state_->replies.erase(entry);
    }
  }
  state_->changed.notify_all();
  if (!reply || !reply->is_object()) {
    conn.write(http_reply(500, "text/plain", "scripted gateway: script exhausted"));
    return;
  }
  if (auto failing = reply->find("page_verdicts"); failing != reply->end()) {
    // Turns the verdicts into an ordinary text stream for the code below to send. The answer is
    // completed before it replaces the reply because `failing` points into the old one; only the
    // three keys copied below carry over.
    oxv::Json answer = gateway_script::text_stream({oxv::json::compact(sg_page_verdicts(*failing, request.body))});
    for (const char* key : {"status", "headers", "delay_ms"})
      if (reply->contains(key)) answer[key] = (*reply)[key];
    reply = std::move(answer);
  }

  if (auto delay = sg_int(*reply, "delay_ms", 0); delay > 0 && !conn.pause_ms(static_cast<int>(delay))) return;
  const int code = static_cast<int>(sg_int(*reply, "status", 200));
  std::vector<std::string> extra;
  if (auto headers = reply->find("headers"); headers != reply->end() && headers->is_object())
    for (const auto& [name, value] : headers->items())
      extra.push_back(name + ": " + (value.is_string() ? value.get<std::string>() : oxv::json::compact(value)));
  // The presence of "events" decides the form, so "json" or "body" beside it is ignored.
  const bool streamed = reply->contains("events");
  std::string content_type = streamed ? "text/event-stream" : "application/json";
  if (auto ct = reply->find("content_type"); ct != reply->end() && ct->is_string()) content_type = *ct;

  // "echo_bearer": every occurrence of the marker in what is written becomes the bearer token the request
  // was sent with, as a gateway that quotes the failed credential back does.
  std::string marker, bearer;
  if (auto echo = reply->find("echo_bearer"); echo != reply->end() && echo->is_string() && !echo->empty()) {
    marker = *echo;
    // Without an Authorization header the bearer is empty and the marker is simply removed from
    // the output.
    bearer = recorded.header("Authorization").value_or("");
    if (bearer.starts_with("Bearer ")) bearer.erase(0, 7);
  }
  // "captures": the distinct matches of the pattern in the request body, in the order they first
  // appear (of its first group where it has one); "{{capture:N}}" in what is written becomes the N-th (a
  // negative N counts from the end), so a script can name what an earlier tool call returned (a task id).
  std::vector<std::string> captured;
  if (auto pattern = reply->find("captures"); pattern != reply->end() && pattern->is_string()) {
    const std::regex re(pattern->get<std::string>());
    for (auto it = std::sregex_iterator(request.body.begin(), request.body.end(), re); it != std::sregex_iterator(); ++it) {
      // Entry 0 of a match is the whole text, so a size above 1 means the pattern has a group. The
      // pattern id=(\w+) on "id=a id=b id=a" captures a, then b.
      const std::string match = it->size() > 1 ? (*it)[1].str() : it->str();
      if (std::find(captured.begin(), captured.end(), match) == captured.end()) captured.push_back(match);
    }
  }
  auto echoed = [&](std::string text) {
    // An empty marker is left out, since find() would match it at every position.
    if (!marker.empty()) {
      // The search resumes after the inserted token, so a token that contains the marker is not
      // expanded again without end.
      for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + bearer.size()))
        text.replace(at, marker.size(), bearer);
    }
    static const std::regex placeholder(R"(\{\{capture:(-?[0-9]+)\}\})");
    std::string out;
    auto last = text.cbegin();
    // The result is built in `out` because the match iterators point into `text`, which must stay
    // unchanged during the loop.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it) {
      const long long wanted = std::stoll((*it)[1].str());
      const long long size = static_cast<long long>(captured.size());
      // N counts from zero. With three captures, -1 becomes 2 and -3 becomes 0, while 3 and -4
      // fall outside and give "<no capture>".
      const long long index = wanted < 0 ? size + wanted : wanted;
      out.append(last, (*it)[0].first);
      out += index >= 0 && index < size ? captured[static_cast<std::size_t>(index)] : std::string("<no capture>");
      last = (*it)[0].second;
    }
    out.append(last, text.cend());
    return out;
  };

  if (streamed) {
    if (!conn.write(http_chunked_head(code, content_type, extra))) return;
    for (const auto& event : (*reply)["events"]) {
      if (!event.is_object()) continue;
      if (auto delay = sg_int(event, "delay_ms", 0); delay > 0) {
        if (!conn.pause_ms(static_cast<int>(delay))) return;
        continue;
      }
      // Only the key's presence is tested, whatever its value. Closing without the final chunk
      // lets the client tell a broken stream from a finished one.
      if (event.contains("cut")) {
        conn.close();
        return;
      }
      std::string text;
      if (auto data = event.find("data"); data != event.end()) {
        // "[DONE]" is handled apart because serialising it as JSON would put quotes around it.
        text = "data: " + (*data == "[DONE]" ? std::string("[DONE]") : oxv::json::compact(*data)) + "\n\n";
      } else if (auto raw = event.find("raw"); raw != event.end() && raw->is_string()) {
        text = raw->get<std::string>();
      }
      text = echoed(std::move(text));
      const std::int64_t repeat = std::max<std::int64_t>(1, sg_int(event, "repeat", 1));
      if (repeat > 1) {
        // Large repeats go out in chunks of about 64 KiB rather than one write per item: big enough that
        // the gateway is never the slower end, small enough that the first bytes leave at once.
        std::string batch;
        for (std::int64_t i = 0; i < repeat; ++i) {
          batch += text;
          // The size is checked after a whole copy is added, so items are not split: 100-byte
          // items leave in batches of 656, or 65,600 bytes.
          if (batch.size() >= (1 << 16)) {
            if (!conn.write(http_chunk(batch))) return;
            batch.clear();
          }
        }
        // A zero-length chunk ends the body in chunked encoding, so empty text is not written,
        // here or in the branch below.
        if (!batch.empty() && !conn.write(http_chunk(batch))) return;
      } else if (!text.empty() && !conn.write(http_chunk(text))) {
        return;
      }
    }
    conn.write(kHttpLastChunk);
    return;
  }

  std::string body;
  if (auto json = reply->find("json"); json != reply->end()) body = oxv::json::compact(*json);
  else if (auto text = reply->find("body"); text != reply->end() && text->is_string()) body = *text;
  body = echoed(std::move(body));
  // Padding comes after the substitutions, so N counts the final bytes; a longer body is not
  // shortened. Trailing spaces leave a JSON body valid.
  if (auto pad = sg_int(*reply, "pad_to", 0); pad > 0 && static_cast<std::size_t>(pad) > body.size())
    body.append(static_cast<std::size_t>(pad) - body.size(), ' ');
  std::string whole = http_reply(code, content_type, body, extra);
  // The default of -1 tells a missing key from 0, which sends the headers and no body.
  if (auto cut = sg_int(*reply, "cut_after", -1); cut >= 0) {
    // The size without the body is the length of the head, which stays whole. For a 150-byte reply
    // with a 100-byte body, a cut after 10 keeps 60 bytes, while the head was built for all 100.
    whole.resize(whole.size() - body.size() + std::min<std::size_t>(static_cast<std::size_t>(cut), body.size()));
    conn.write(whole);
    conn.close();
    return;
  }
  conn.write(whole);
}

ScriptedGatewayProgram::ScriptedGatewayProgram(const std::string& program, const std::filesystem::path& script,
                                               const std::optional<std::filesystem::path>& record) {
  std::vector<std::string> argv = {program, script.string()};
  if (record) {
    argv.push_back("--record");
    argv.push_back(record->string());
  }
  oxv::process::SpawnOptions options;
  // The pipe keeps the child's input open for the life of this object; the destructor closes it to
  // make the child quit.
  options.stdin_mode = oxv::process::Stdio::piped;
  auto child = oxv::process::spawn(argv, options);
  if (!child) return;
  child_.emplace(std::move(*child));
  std::string line;
  char buffer[256];
  // Blocks until the child has printed one full line, its JSON ready message. If the output ends
  // first, the URL stays empty, but child_ is set and the destructor still ends the child.
  while (line.find('\n') == std::string::npos) {
    auto n = child_->read_stdout(buffer);
    if (!n || *n == 0) return;
    line.append(buffer, *n);
  }
  // The last read may have gone past the newline, so only the first line is parsed.
  auto ready = oxv::json::parse(line.substr(0, line.find('\n')));
  if (ready && ready->is_object() && ready->contains("base_url") && (*ready)["base_url"].is_string()) {
    base_url_ = (*ready)["base_url"].get<std::string>();
  }
}

ScriptedGatewayProgram::~ScriptedGatewayProgram() {
  if (!child_) return;
  // Closing comes before waiting, because the child runs until its input ends.
  child_->close_stdin();
  (void)child_->wait_for(std::chrono::seconds(30));
}

}  // namespace oxv::testing
