// A stand-in for the model gateway on 127.0.0.1: it answers each request with the next reply of a
// script (server-sent events with pauses, plain JSON, error statuses, bodies cut off mid-way, bodies of
// any size) and records every request it received, so tests can assert on what the client sent. Tests
// use it in-process (ScriptedGateway); end-to-end tests start the program tests/scripted_gateway with
// a script file and point the product at it with OXVANTIS_GATEWAY_BASE_URL.
//
// Script format (JSON). A script is an array of replies, or an object {"replies": [...]}. Each request
// takes the first reply still in the script that serves its path: a reply with "path" (such as
// "/v1/models") serves only requests of that path, query ignored, one without serves any path, so one
// stand-in can serve the chat, the model catalog and the model list. A reply with "times": N serves N
// requests before it is used up. A reply with "body_contains": "<text>" serves only requests whose body
// holds that text, or every text of a list (the requests of one run among several sharing the stand-in). When no reply serves a request the gateway answers 500 with the body
// "scripted gateway: script exhausted".
//
// A reply is an object:
//   "status"        HTTP status, default 200.
//   "headers"       object of extra response headers ({"Retry-After": "1"}).
//   "content_type"  default "text/event-stream" for "events", else "application/json".
//   "delay_ms"      pause before anything is written.
//   "echo_bearer"   a marker text: each occurrence of it in the body or an event becomes the bearer token
//                   of the request's Authorization header (a gateway quoting the credential back).
//   "captures"      a regular expression (ECMAScript): each "{{capture:N}}" in the body or an event
//                   becomes the N-th distinct match of it (of its first group, where it has one) in
//                   the request body, in order of first appearance, a negative N counting from the end
//                   (a task id an earlier tool returned).
// and one body form:
//   "events": [...] an event stream, written with chunked transfer encoding, one chunk per item:
//       {"data": <JSON value>}  writes "data: <compact JSON>\n\n"; the string "[DONE]" is written bare
//                               ("data: [DONE]\n\n");
//       {"raw": "<text>"}       writes the text as it is (comments, "event:" lines, broken JSON, CRLF);
//       {"delay_ms": N}         pauses;
//       {"cut": true}           closes the connection at once, so the stream never ends properly.
//     "data" and "raw" items take "repeat": N to write the same item N times (large streams).
//   "json": <value>     the compact JSON of the value;
//   "body": "<text>"    the text as it is (any status; error bodies, "data:" bodies sent as JSON).
//   With "json" or "body": "pad_to": N appends spaces up to N bytes; "cut_after": N announces the whole
//   length but sends only the first N bytes, then closes.
//   "page_verdicts": {"<page>": [issues], ...}
//                   a page reviewer's answer streamed as text: a JSON array of one verdict for each page
//                   the request shows (the text "第 N 页（共 M 页）" before each image), "fail" with the
//                   listed issues for the pages named, "pass" for the others.
//   No body form: an empty body.
//
// The helpers in gateway_script build the common replies:
//   gw.push(gateway_script::text_stream({"Hel", "lo"}));
//   gw.push(gateway_script::status(503, "busy"));
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "support/loopback_server.h"

namespace oxv::testing {

namespace gateway_script {

// One streamed chunk whose delta carries `delta` ({"content": "x"}, {"tool_calls": [...]}).
oxv::Json chunk(oxv::Json delta, oxv::Json finish_reason = nullptr);
// {"data": <chunk with content text>}.
oxv::Json content_event(std::string text);

struct StreamOptions {
  std::optional<std::string> model;
  oxv::Json usage = nullptr;                  // a last chunk with "choices": [] and this usage
  oxv::Json finish_reason = "stop";           // on a last empty delta; null: none
  bool done = true;                           // "data: [DONE]" at the end
  int delay_ms = 0;                           // pause before each content piece
};
// A streamed reply whose content arrives in these pieces.
oxv::Json text_stream(const std::vector<std::string>& pieces, const StreamOptions& options = {});

// One tool call split over several chunks: the name first, then the arguments in `argument_pieces`.
oxv::Json tool_call_events(std::uint64_t index, const std::string& id, const std::string& name,
                           const std::vector<std::string>& argument_pieces);
// A streamed reply of tool calls only (events of tool_call_events, joined), finish reason "tool_calls".
oxv::Json tool_call_stream(const std::vector<oxv::Json>& event_lists);

// A streamed reply of one whole tool call `tool` with the arguments object `args`, under the id `id`.
oxv::Json tool_call(const std::string& id, const std::string& tool, const oxv::Json& args);

// What the model catalog endpoint serves for one enabled default model `id`.
oxv::Json one_model_catalog(const std::string& id = "m1");

// The environment of an `oxvantis --headless` run against a stand-in gateway at `gateway_url` and a
// catalog at `catalog_url`, signed in with `token`: one attempt per model call, no retry delay, and no
// default model or catalog source from the machine.
std::vector<std::string> headless_env(const std::string& gateway_url, const std::string& catalog_url,
                                      const std::string& token);

// A streamed reply of whole tool calls (name, arguments object), with ids "<prefix>0", "<prefix>1", ...
oxv::Json tool_calls(const std::vector<std::pair<std::string, oxv::Json>>& calls, const std::string& id_prefix);

// A chat-completion object sent as plain JSON.
oxv::Json completion(const std::string& content, oxv::Json usage = nullptr);
// An error status with a text body.
oxv::Json status(int code, const std::string& body = "");

}  // namespace gateway_script

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; null when it is not JSON.
  oxv::Json json() const;
  // {"method", "target", "headers": {name: value}, "body"} for the program's record file.
  oxv::Json to_json() const;
};

class ScriptedGateway {
 public:
  // An empty script, or the replies of a script in the format above (array or {"replies": [...]}).
  explicit ScriptedGateway(const oxv::Json& script = oxv::Json::array());
  ~ScriptedGateway();
  ScriptedGateway(const ScriptedGateway&) = delete;
  ScriptedGateway& operator=(const ScriptedGateway&) = delete;

  // Appends replies to the script (one reply object, or an array / {"replies": [...]}).
  void push(const oxv::Json& replies);

  // "http://127.0.0.1:<port>/v1": the value for OXVANTIS_GATEWAY_BASE_URL.
  std::string base_url() const;
  std::uint16_t port() const;

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool wait_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Called with each request as it is recorded (the program appends it to its record file).
  void on_request(std::function<void(const RecordedRequest&)> observer);

 private:
  struct State;
  void serve(const ReceivedRequest& request, LoopbackConnection& connection);

  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackServer> server_;
};

// The tests/scripted_gateway program serving a script file, as a child process of its own (so that what
// it keeps of large requests stays out of the caller's memory). The end of its input quits it.
class ScriptedGatewayProgram {
 public:
  // `program`: the program's path; `record`: the file it appends every request to, if any.
  ScriptedGatewayProgram(const std::string& program, const std::filesystem::path& script,
                         const std::optional<std::filesystem::path>& record = std::nullopt);
  ~ScriptedGatewayProgram();
  ScriptedGatewayProgram(const ScriptedGatewayProgram&) = delete;
  ScriptedGatewayProgram& operator=(const ScriptedGatewayProgram&) = delete;

  // The value for OXVANTIS_GATEWAY_BASE_URL; empty when the program did not start or never got ready.
  const std::string& base_url() const { return base_url_; }

 private:
  std::optional<oxv::process::Child> child_;
  std::string base_url_;
};

}  // namespace oxv::testing
