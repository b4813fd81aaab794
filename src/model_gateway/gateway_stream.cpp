#include "model_gateway/gateway_stream.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "common/json_scan.h"
#include "common/text.h"

namespace model_gateway {
namespace {

void stream_append_string(std::string& field, const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) field += it->get_ref<const std::string&>();
}

const oxv::Json* stream_member(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}


// ---- reading the usual chunk shape without building a tree ----
//
// A streamed reply is thousands of tiny chunks; building and destroying a whole value for each one costs
// far more than the few fields the assembly reads. ChunkReader checks a payload completely (it accepts
// exactly the JSON the full parser accepts, or gives up) and keeps only where the fields it needs lie.
// Whatever it is unsure of (an "error" member, a repeated or escaped key among the fields it reads,
// exponents, lone surrogate escapes, deep nesting, a payload that is not an object) makes it give up, and the
// caller takes the full parser and apply_chunk, so results and errors stay the same by construction.

struct ChunkSpan {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool escaped = false;  // a string holding an escape: its text must be decoded, not copied
  bool present() const { return begin != nullptr; }
  char kind() const { return *begin; }  // '"', '{', '[', 'n', 't', 'f' or a number's first character
  std::string_view text() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

struct FragmentView {
  bool is_object = false;
  ChunkSpan index, id, type, name, arguments;
};

struct DeltaView {
  bool is_object = false;
  ChunkSpan content, reasoning;
  bool has_calls = false;  // a "tool_calls" array
  std::size_t calls_begin = 0, calls_end = 0;  // its fragments in ChunkView::fragments
};

struct ChunkView {
  ChunkSpan model, usage;
  bool choice_is_object = false;  // "choices" is an array whose first element is an object
  ChunkSpan finish_reason;
  bool has_delta = false, has_message = false;
  DeltaView delta, message;
  std::vector<FragmentView> fragments;
};

// Past this depth the reader gives up and the full parser applies its own cap.
constexpr int kChunkReaderMaxDepth = 64;
// Past this many digits a number might not be finite as a float; the full parser decides.
constexpr std::size_t kChunkReaderMaxDigits = 300;

// Equality with a field name that the compiler sees whole, so no library call is made for it.
template <std::size_t N>
[[gnu::always_inline]] inline bool chunk_key(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

class ChunkReader {
 public:
  explicit ChunkReader(std::string_view text) : scan_(text) {}

  bool read(ChunkView& view) {
    view_ = &view;
    scan_.ws();
    if (scan_.at_end() || scan_.peek() != '{') return false;
    if (!object(0, [&](std::string_view key, int depth) { return top_member(key, depth); })) return false;
    scan_.ws();
    return scan_.at_end();
  }

 private:
  // Marks a field as seen; a second sighting means the full parser's last-wins rule would apply.
  static bool once(ChunkSpan& span) { return !span.present(); }

  // An escaped key could spell a field name; only the full parser compares it decoded, so such a key
  // reaches `on_member` as "\\", which no field is named.
  template <class OnMember>
  bool object(int depth, OnMember&& on_member) {
    if (depth >= kChunkReaderMaxDepth) return false;
    return scan_.object(nullptr, [&](std::string_view key, bool escaped) {
      return on_member(escaped ? std::string_view("\\") : key, depth + 1);
    });
  }

  template <class OnElement>
  bool array(int depth, OnElement&& on_element) {
    if (depth >= kChunkReaderMaxDepth) return false;
    return scan_.array([&](std::size_t i) { return on_element(i, depth + 1); });
  }

  bool skip_value(int depth) {
    switch (scan_.peek()) {
      case '{': return object(depth, [&](std::string_view, int d) { return skip_value(d); });
      case '[': return array(depth, [&](std::size_t, int d) { return skip_value(d); });
      case '"': return scan_.string(nullptr);
      case 't': return scan_.literal("true");
      case 'f': return scan_.literal("false");
      case 'n': return scan_.literal("null");
      default: return number();
    }
  }

  bool value(ChunkSpan& span, int depth) {
    span.begin = scan_.pos();
    if (next() == '"') {
      if (!scan_.string(nullptr, &span.escaped)) return false;
    } else if (!skip_value(depth)) {
      return false;
    }
    span.end = scan_.pos();
    return true;
  }

  // The JSON number grammar, without exponents (the full parser decides whether those stay finite).
  bool number() {
    oxv::json::JsonScanner::Number n;
    if (!scan_.number(n) || n.exponent) return false;
    return static_cast<std::size_t>(n.end - n.begin) <= kChunkReaderMaxDigits;
  }

  char next() const { return scan_.peek(); }

  bool top_member(std::string_view key, int depth) {
    ChunkView& v = *view_;
    if (chunk_key(key, "error") || chunk_key(key, "\\")) return false;
    if (chunk_key(key, "model")) return once(v.model) && value(v.model, depth);
    if (chunk_key(key, "usage")) return once(v.usage) && value(v.usage, depth);
    if (!chunk_key(key, "choices")) return skip_value(depth);
    if (seen_choices_) return false;
    seen_choices_ = true;
    if (next() != '[') return skip_value(depth);
    // Only an object as the first choice gives the assembly anything to read.
    return array(depth, [&](std::size_t i, int d) {
      if (i > 0 || next() != '{') return skip_value(d);
      v.choice_is_object = true;
      return object(d, [&](std::string_view k, int dd) { return choice_member(k, dd); });
    });
  }

  bool choice_member(std::string_view key, int depth) {
    ChunkView& v = *view_;
    if (chunk_key(key, "\\")) return false;
    if (chunk_key(key, "finish_reason")) return once(v.finish_reason) && value(v.finish_reason, depth);
    if (chunk_key(key, "delta")) {
      if (v.has_delta) return false;
      v.has_delta = true;
      return delta_value(v.delta, depth);
    }
    if (chunk_key(key, "message")) {
      if (v.has_message) return false;
      v.has_message = true;
      return delta_value(v.message, depth);
    }
    return skip_value(depth);
  }

  bool delta_value(DeltaView& delta, int depth) {
    if (next() != '{') return skip_value(depth);
    delta.is_object = true;
    bool seen_calls = false;
    return object(depth, [&](std::string_view key, int d) {
      if (chunk_key(key, "\\")) return false;
      if (chunk_key(key, "content")) return once(delta.content) && value(delta.content, d);
      if (chunk_key(key, "reasoning_content")) return once(delta.reasoning) && value(delta.reasoning, d);
      if (!chunk_key(key, "tool_calls")) return skip_value(d);
      if (seen_calls) return false;
      seen_calls = true;
      if (next() != '[') return skip_value(d);
      delta.has_calls = true;
      delta.calls_begin = view_->fragments.size();
      const bool ok = array(d, [&](std::size_t, int dd) { return fragment(dd); });
      delta.calls_end = view_->fragments.size();
      return ok;
    });
  }

  bool fragment(int depth) {
    view_->fragments.emplace_back();
    if (next() != '{') return skip_value(depth);
    // Index by position: the vector may grow while a nested value is read.
    const std::size_t at = view_->fragments.size() - 1;
    view_->fragments[at].is_object = true;
    bool seen_function = false;
    return object(depth, [&](std::string_view key, int d) {
      FragmentView& f = view_->fragments[at];
      if (chunk_key(key, "\\")) return false;
      if (chunk_key(key, "index")) return once(f.index) && value(f.index, d);
      if (chunk_key(key, "id")) return once(f.id) && value(f.id, d);
      if (chunk_key(key, "type")) return once(f.type) && value(f.type, d);
      if (!chunk_key(key, "function")) return skip_value(d);
      if (seen_function) return false;
      seen_function = true;
      if (next() != '{') return skip_value(d);
      return object(d, [&](std::string_view k, int dd) {
        FragmentView& g = view_->fragments[at];
        if (chunk_key(k, "\\")) return false;
        if (chunk_key(k, "name")) return once(g.name) && value(g.name, dd);
        if (chunk_key(k, "arguments")) return once(g.arguments) && value(g.arguments, dd);
        return skip_value(dd);
      });
    });
  }

  oxv::json::JsonScanner scan_;
  ChunkView* view_ = nullptr;
  bool seen_choices_ = false;
};

// The text of a string the reader accepted (quotes included in the span). Without escapes the text
// between the quotes is already the decoded text.
void chunk_append_string(std::string& out, ChunkSpan span) {
  if (!span.escaped) {
    out.append(span.begin + 1, static_cast<std::size_t>(span.end - span.begin - 2));
    return;
  }
  oxv::json::JsonScanner::append_string(out, span.text());
}

std::string chunk_string(ChunkSpan span) {
  std::string out;
  chunk_append_string(out, span);
  return out;
}

// What the full parser's value would give to as_u64: a non-negative integer that fits, "-0" included.
std::optional<std::uint64_t> chunk_index(ChunkSpan span) {
  const std::string_view text = span.text();
  if (text == "-0") return 0;
  std::uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Folds a chunk the reader accepted into the state exactly as apply_chunk would fold its parsed value.
// The text to forward is what this chunk added to `content`, from `forward_from` on (npos: nothing);
// the caller copies it out only when it forwards text. False when a member must be parsed after all
// and that fails (it cannot for an accepted chunk; the check keeps the state untouched should it ever).
bool chunk_apply(StreamAccumulator& state, const ChunkView& view, std::size_t& forward_from) {
  forward_from = std::string::npos;
  std::optional<oxv::Json> usage;
  if (view.usage.present() && view.usage.kind() != 'n') {
    auto parsed = oxv::json::parse(view.usage.text());
    if (!parsed) return false;
    usage = std::move(*parsed);
  }
  std::optional<oxv::Json> reason;
  if (view.choice_is_object && view.finish_reason.present() && view.finish_reason.kind() != 'n') {
    if (view.finish_reason.kind() == '"') {
      reason = oxv::Json(chunk_string(view.finish_reason));
    } else {
      auto parsed = oxv::json::parse(view.finish_reason.text());
      if (!parsed) return false;
      reason = std::move(*parsed);
    }
  }

  ++state.chunk_count;
  if (!state.model && view.model.present() && view.model.kind() == '"') state.model = chunk_string(view.model);
  if (usage) state.usage = std::move(usage);
  if (!view.choice_is_object) return true;
  if (reason) state.finish_reason = std::move(reason);
  const DeltaView* delta = view.has_delta ? &view.delta : view.has_message ? &view.message : nullptr;
  if (delta == nullptr || !delta->is_object) return true;

  if (delta->content.present() && delta->content.kind() == '"') {
    const std::size_t before = state.content.size();
    chunk_append_string(state.content, delta->content);
    state.saw_content = true;
    if (state.content.size() > before) forward_from = before;
  }
  if (delta->reasoning.present() && delta->reasoning.kind() == '"') {
    chunk_append_string(state.reasoning, delta->reasoning);
    state.saw_reasoning = true;
  }
  if (delta->has_calls) {
    for (std::size_t i = delta->calls_begin; i < delta->calls_end; ++i) {
      const FragmentView& fragment = view.fragments[i];
      std::uint64_t index = i - delta->calls_begin;
      if (fragment.is_object && fragment.index.present())
        if (auto n = chunk_index(fragment.index)) index = *n;
      ToolCallAccumulator& call = state.tool_calls[index];
      if (!fragment.is_object) continue;
      if (fragment.id.present() && fragment.id.kind() == '"') chunk_append_string(call.id, fragment.id);
      if (fragment.type.present() && fragment.type.kind() == '"') chunk_append_string(call.type, fragment.type);
      if (fragment.name.present() && fragment.name.kind() == '"') chunk_append_string(call.name, fragment.name);
      if (fragment.arguments.present() && fragment.arguments.kind() == '"')
        chunk_append_string(call.arguments, fragment.arguments);
    }
  }
  return true;
}

}  // namespace

oxv::Result<std::optional<std::string>> StreamAccumulator::apply_chunk(const oxv::Json& chunk) {
  if (const oxv::Json* error = stream_member(chunk, "error"))
    return oxv::fail("gateway stream error: " + oxv::json::compact(*error));
  ++chunk_count;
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
  auto reply = close();
  if (!reply) return oxv::fail(std::move(reply.error().text));
  return std::move(*reply);
}

std::expected<oxv::Json, StreamError> StreamAccumulator::close() const {
  if (chunk_count == 0)
    return std::unexpected(StreamError{StreamFailure::no_chunks, "gateway stream contained no data chunks", {}});
  if (!saw_done && !finish_reason) {
    return std::unexpected(
        StreamError{StreamFailure::incomplete, "gateway_stream_incomplete: missing terminal event", {}});
  }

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

namespace {

// oxv::text::trim with the ASCII bytes handled inline: a data line is ASCII at both ends nearly always,
// and only a byte of 0x80 or more at an end needs the Unicode look-up.
std::string_view stream_trim(std::string_view text) {
  const auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  if (!text.empty() && static_cast<unsigned char>(text.front()) >= 0x80) text = oxv::text::trim_start(text);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0x80) text = oxv::text::trim_end(text);
  return text;
}

// Steps 1 and 2 of the framing: which kind of line, and the trimmed payload of a data line.
FramedLine::Kind stream_frame(std::string_view line, std::string_view& payload) {
  line = stream_trim(line);
  if (!line.starts_with("data:")) return FramedLine::Kind::skip;
  payload = stream_trim(line.substr(5));
  if (payload == "[DONE]") return FramedLine::Kind::done;
  if (payload.empty()) return FramedLine::Kind::skip;
  return FramedLine::Kind::chunk;
}

oxv::Result<oxv::Json> stream_parse_chunk(std::string_view payload) {
  auto chunk = oxv::json::parse(payload);
  if (!chunk) return oxv::fail("gateway stream parse failed: " + chunk.error());
  return std::move(*chunk);
}

// A chunk of the remembered shape: the same bytes as a chunk the reader accepted, but for another
// well-formed string in place of its content text. Replacing one string by another keeps the JSON valid
// and every other member the same, so folding it in is appending its text, exactly as chunk_apply would.
// False (the state untouched) when the payload does not match.
bool stream_apply_repeated(StreamAccumulator& state, std::string_view payload, std::size_t& forward_from) {
  const std::string& prefix = state.shape_prefix;
  const std::string& suffix = state.shape_suffix;
  if (prefix.empty() || payload.size() < prefix.size() + suffix.size() ||
      std::memcmp(payload.data(), prefix.data(), prefix.size()) != 0)
    return false;
  const std::size_t before = state.content.size();
  // From the opening quote, which the prefix ends with.
  oxv::json::JsonScanner scan(payload.substr(prefix.size() - 1));
  if (!scan.string(&state.content) ||
      std::string_view(scan.pos(), static_cast<std::size_t>(payload.data() + payload.size() - scan.pos())) !=
          std::string_view(suffix).substr(1)) {
    state.content.resize(before);
    return false;
  }
  ++state.chunk_count;
  state.saw_content = true;
  forward_from = state.content.size() > before ? before : std::string::npos;
  return true;
}

// Remembers the shape of an accepted chunk whose only effect, once folded in, was its content text: no
// usage, no finish reason, no reasoning text, no tool-call fragment (a model name counts only once).
void stream_remember_shape(StreamAccumulator& state, std::string_view payload, const ChunkView& view) {
  const DeltaView& delta = view.delta;
  const bool only_content =
      view.choice_is_object && view.has_delta && !view.has_message && delta.is_object &&
      delta.content.present() && delta.content.kind() == '"' &&
      (!view.usage.present() || view.usage.kind() == 'n') &&
      (!view.finish_reason.present() || view.finish_reason.kind() == 'n') &&
      (!delta.reasoning.present() || delta.reasoning.kind() != '"') && delta.calls_begin == delta.calls_end;
  if (!only_content) return;
  const std::size_t open = static_cast<std::size_t>(delta.content.begin - payload.data()) + 1;
  const std::size_t close = static_cast<std::size_t>(delta.content.end - payload.data()) - 1;
  state.shape_prefix.assign(payload.substr(0, open));
  state.shape_suffix.assign(payload.substr(close));
}

// Reads the usual chunk shape in place and folds it in; false when the reader gave up and the payload
// must go through the full parser and apply_chunk.
bool stream_apply_in_place(StreamAccumulator& state, std::string_view payload, std::size_t& forward_from) {
  if (stream_apply_repeated(state, payload, forward_from)) return true;
  ChunkView view;
  if (!ChunkReader(payload).read(view) || !chunk_apply(state, view, forward_from)) return false;
  stream_remember_shape(state, payload, view);
  return true;
}

// Both assembly paths share the framing and the finish; only how a chunk is read differs.
template <class ApplyPayload>
std::expected<oxv::Json, StreamError> stream_assemble(std::string_view body, ApplyPayload&& apply_payload) {
  StreamAccumulator state;
  std::size_t start = 0;
  while (start < body.size()) {
    // Events are separated by blank lines: half the lines of a stream are empty.
    if (body[start] == '\n') {
      ++start;
      continue;
    }
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view payload;
    const FramedLine::Kind kind = stream_frame(body.substr(start, end - start), payload);
    start = end + 1;
    if (kind == FramedLine::Kind::done) {
      state.saw_done = true;
      break;
    }
    if (kind == FramedLine::Kind::chunk) OXV_TRY_VOID(apply_payload(state, payload));
  }
  return state.close();
}

std::expected<void, StreamError> stream_apply_parsed(StreamAccumulator& state, std::string_view payload) {
  auto chunk = stream_parse_chunk(payload);
  if (!chunk) return std::unexpected(StreamError{StreamFailure::unparsable, std::move(chunk.error()), {}});
  if (auto applied = state.apply_chunk(*chunk); !applied) {
    const oxv::Json* member = stream_member(*chunk, "error");
    return std::unexpected(StreamError{StreamFailure::error_member, std::move(applied.error()),
                                       member ? std::optional<oxv::Json>(*member) : std::nullopt});
  }
  return {};
}

oxv::Result<oxv::Json> stream_text_only(std::expected<oxv::Json, StreamError> reply) {
  if (!reply) return oxv::fail(std::move(reply.error().text));
  return std::move(*reply);
}

}  // namespace

oxv::Result<FramedLine> frame_event_line(std::string_view line) {
  std::string_view payload;
  const FramedLine::Kind kind = stream_frame(line, payload);
  if (kind != FramedLine::Kind::chunk) return FramedLine{kind, {}};
  OXV_TRY(oxv::Json chunk, stream_parse_chunk(payload));
  return FramedLine{FramedLine::Kind::chunk, std::move(chunk)};
}

oxv::Result<std::optional<std::string>> StreamAccumulator::apply_payload(std::string_view payload) {
  std::size_t forward_from = std::string::npos;
  if (stream_apply_in_place(*this, payload, forward_from)) {
    if (forward_from == std::string::npos) return std::optional<std::string>();
    return std::optional<std::string>(content.substr(forward_from));
  }
  OXV_TRY(oxv::Json chunk, stream_parse_chunk(payload));
  return apply_chunk(chunk);
}

oxv::Status StreamAccumulator::apply_payload(std::string_view payload, std::string& forward,
                                             std::optional<oxv::Json>& error) {
  std::size_t forward_from = std::string::npos;
  if (stream_apply_in_place(*this, payload, forward_from)) {
    if (forward_from != std::string::npos) forward.append(content, forward_from);
    return {};
  }
  OXV_TRY(oxv::Json chunk, stream_parse_chunk(payload));
  auto piece = apply_chunk(chunk);
  if (!piece) {
    if (const oxv::Json* member = stream_member(chunk, "error")) error = *member;
    return oxv::fail(std::move(piece.error()));
  }
  if (*piece) forward += **piece;
  return {};
}

FramedLine::Kind frame_event_payload(std::string_view line, std::string_view& payload) {
  return stream_frame(line, payload);
}

oxv::Result<oxv::Json> assemble_event_stream(std::string_view body) {
  return stream_text_only(assemble_event_stream_checked(body));
}

std::expected<oxv::Json, StreamError> assemble_event_stream_checked(std::string_view body) {
  // Nothing is forwarded here, so no piece of text is copied out of a chunk.
  return stream_assemble(body,
                         [](StreamAccumulator& state, std::string_view payload) -> std::expected<void, StreamError> {
                           std::size_t forward_from = std::string::npos;
                           if (stream_apply_in_place(state, payload, forward_from)) return {};
                           return stream_apply_parsed(state, payload);
                         });
}

oxv::Result<oxv::Json> assemble_event_stream_parsed(std::string_view body) {
  return stream_text_only(stream_assemble(body, stream_apply_parsed));
}

std::optional<std::string> extract_json_action(const oxv::Json& response) {
  const oxv::Json* choices = stream_member(response, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  const oxv::Json* message = stream_member((*choices)[0], "message");
  if (!message || !message->is_object()) return std::nullopt;

  if (const oxv::Json* c = stream_member(*message, "content"); c && c->is_string()) {
    const auto& content = c->get_ref<const std::string&>();
    if (!oxv::text::trim(content).empty()) return content;
  }
  const oxv::Json* r = stream_member(*message, "reasoning_content");
  if (!r || !r->is_string()) return std::nullopt;
  const auto& reasoning = r->get_ref<const std::string&>();
  std::string_view candidate = oxv::text::trim(reasoning);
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
  return reasoning;
}

}  // namespace model_gateway
