/*
 * Rebuilds one complete chat reply from a streamed one and picks the agent's JSON action out of a
 * finished reply. assemble_event_stream cuts a body into lines, frame_event_line classifies each,
 * and StreamAccumulator::apply_chunk folds the chunks into state that finish turns into the
 * choices/message layout extract_json_action reads. Chunks must be applied in arrival order,
 * because text and tool-call pieces are joined by appending. Only the first choice of a chunk or
 * reply is read. saw_done is set by the code driving the accumulator, not by apply_chunk, and
 * finish needs it or a finish reason.
 */
#include "agent/gateway/gateway_stream.h"

#include "common/text.h"

namespace agent::gateway {
namespace {

// Appends rather than assigns, since a field may arrive in pieces; a missing key or a non-string
// value such as null leaves the field as it was.
void stream_append_string(std::string& field, const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) field += it->get_ref<const std::string&>();
}

// The pointer refers into object, so it holds only while that object lives unchanged. A key whose
// value is null still gives a non-null pointer, so presence alone does not mean a usable value.
const oxv::Json* stream_member(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Returns just the new visible text for the caller to pass on; reasoning and tool-call pieces are
// stored without being returned.
oxv::Result<std::optional<std::string>> StreamAccumulator::apply_chunk(const oxv::Json& chunk) {
  if (const oxv::Json* error = stream_member(chunk, "error"))
    return oxv::fail("gateway stream error: " + oxv::json::compact(*error));
  // Counted before the choices are looked at, so a chunk with only usage still counts as data for
  // finish, while an error chunk does not.
  ++chunk_count;
  // The first string model is kept; usage and finish_reason are instead overwritten by later
  // non-null values.
  if (!model)
    if (const oxv::Json* m = stream_member(chunk, "model"); m && m->is_string()) model = m->get<std::string>();
  if (const oxv::Json* u = stream_member(chunk, "usage"); u && !u->is_null()) usage = *u;

  const oxv::Json* choices = stream_member(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::optional<std::string>();
  const oxv::Json& choice = (*choices)[0];
  if (const oxv::Json* reason = stream_member(choice, "finish_reason"); reason && !reason->is_null())
    finish_reason = *reason;
  static const oxv::Json kEmptyDelta = oxv::Json::object();
  const oxv::Json* delta = stream_member(choice, "delta");
  if (!delta) delta = stream_member(choice, "message");
  if (!delta) delta = &kEmptyDelta;

  std::optional<std::string> forward;
  // An empty string still sets saw_content, so finish reports "" instead of null, but there is
  // nothing to forward.
  if (const oxv::Json* c = stream_member(*delta, "content"); c && c->is_string()) {
    const auto& piece = c->get_ref<const std::string&>();
    content += piece;
    saw_content = true;
    if (!piece.empty()) forward = piece;
  }
  if (const oxv::Json* r = stream_member(*delta, "reasoning_content"); r && r->is_string()) {
    reasoning += r->get_ref<const std::string&>();
    saw_reasoning = true;
  }
  if (const oxv::Json* calls = stream_member(*delta, "tool_calls"); calls && calls->is_array()) {
    for (std::size_t i = 0; i < calls->size(); ++i) {
      const oxv::Json& fragment = (*calls)[i];
      // Fragments of one call share an index across chunks; the position in this array stands in
      // when index is absent or not an unsigned number. Argument pieces {"a": and 1} sent for
      // index 0 in two chunks join to {"a":1}.
      std::uint64_t index = i;
      if (const oxv::Json* idx = stream_member(fragment, "index"))
        if (auto n = oxv::json::as_u64(*idx)) index = *n;
      ToolCallAccumulator& call = tool_calls[index];
      stream_append_string(call.id, fragment, "id");
      stream_append_string(call.type, fragment, "type");
      if (const oxv::Json* function = stream_member(fragment, "function")) {
        stream_append_string(call.name, *function, "name");
        stream_append_string(call.arguments, *function, "arguments");
      }
    }
  }
  return forward;
}

oxv::Result<oxv::Json> StreamAccumulator::finish() const {
  if (chunk_count == 0) return oxv::fail("gateway stream contained no data chunks");
  // Either end signal is enough: a stream cut off after its finish reason is accepted, one cut off
  // earlier is refused instead of passing as a short reply.
  if (!saw_done && !finish_reason) return oxv::fail("gateway_stream_incomplete: missing terminal event");

  oxv::Json calls = oxv::Json::array();
  for (const auto& [index, call] : tool_calls) {
    oxv::Json function = oxv::Json::object();
    function["name"] = call.name;
    function["arguments"] = call.arguments;
    oxv::Json entry = oxv::Json::object();
    entry["id"] = call.id;
    entry["type"] = call.type.empty() ? std::string("function") : call.type;
    entry["function"] = std::move(function);
    calls.push_back(std::move(entry));
  }
  oxv::Json message = oxv::Json::object();
  message["role"] = "assistant";
  message["content"] = saw_content ? oxv::Json(content) : oxv::Json(nullptr);
  message["reasoning_content"] = saw_reasoning ? oxv::Json(reasoning) : oxv::Json(nullptr);
  message["tool_calls"] = std::move(calls);
  oxv::Json choice = oxv::Json::object();
  choice["message"] = std::move(message);
  choice["finish_reason"] = finish_reason.value_or(nullptr);

  oxv::Json reply = oxv::Json::object();
  reply["model"] = model.value_or("oxvantis");
  reply["choices"] = oxv::Json::array({std::move(choice)});
  reply["usage"] = usage.value_or(nullptr);
  return reply;
}

// Lines without the data: prefix and data lines with an empty payload give a default FramedLine
// instead of an error.
oxv::Result<FramedLine> frame_event_line(std::string_view line) {
  line = oxv::text::trim(line);
  if (!line.starts_with("data:")) return FramedLine{};
  std::string_view payload = oxv::text::trim(line.substr(5));
  // The end marker is not valid JSON, so it has to be recognised before the parse.
  if (payload == "[DONE]") return FramedLine{FramedLine::Kind::done, {}};
  if (payload.empty()) return FramedLine{};
  auto chunk = oxv::json::parse(payload);
  if (!chunk) return oxv::fail("gateway stream parse failed: " + chunk.error());
  return FramedLine{FramedLine::Kind::chunk, std::move(*chunk)};
}

oxv::Result<oxv::Json> assemble_event_stream(std::string_view body) {
  StreamAccumulator state;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    // The last line may lack a newline; start then becomes body.size() + 1 and the loop ends.
    if (end == std::string_view::npos) end = body.size();
    OXV_TRY(FramedLine framed, frame_event_line(body.substr(start, end - start)));
    start = end + 1;
    if (framed.kind == FramedLine::Kind::done) {
      state.saw_done = true;
      break;
    }
    if (framed.kind == FramedLine::Kind::chunk) OXV_TRY_VOID(state.apply_chunk(framed.chunk));
  }
  return state.finish();
}

std::optional<std::string> extract_json_action(const oxv::Json& response) {
  const oxv::Json* choices = stream_member(response, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  const oxv::Json* message = stream_member((*choices)[0], "message");
  if (!message || !message->is_object()) return std::nullopt;

  if (const oxv::Json* c = stream_member(*message, "content"); c && c->is_string()) {
    const auto& content = c->get_ref<const std::string&>();
    // Non-blank content wins and is returned unparsed; the checks below apply just to reasoning
    // used in its place.
    if (!oxv::text::trim(content).empty()) return content;
  }
  const oxv::Json* r = stream_member(*message, "reasoning_content");
  if (!r || !r->is_string()) return std::nullopt;
  const auto& reasoning = r->get_ref<const std::string&>();
  std::string_view candidate = oxv::text::trim(reasoning);
  // Both fence openers are seven characters long. Without a closing fence, candidate keeps its
  // opener and the parse below fails.
  if (candidate.starts_with("```json") || candidate.starts_with("```JSON")) {
    std::string_view rest = candidate.substr(7);
    if (rest.ends_with("```")) candidate = rest.substr(0, rest.size() - 3);
  }
  auto parsed = oxv::json::parse(oxv::text::trim(candidate));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const oxv::Json* action = stream_member(*parsed, "action");
  if (!action || !action->is_string() || oxv::text::trim(action->get_ref<const std::string&>()).empty())
    return std::nullopt;
  if (const oxv::Json* params = stream_member(*parsed, "params"); params && !params->is_object()) return std::nullopt;
  // The reasoning goes back untrimmed, fences included; the parse only tested its shape.
  return reasoning;
}

}  // namespace agent::gateway
