// Turns the model gateway's server-sent-event stream of small JSON chunks into one chat-completion
// object, the same shape as a reply that was not streamed, and says which piece of each chunk is text
// for live display. The gateway client's attempt worker feeds it line by line; the run loop and history
// compaction read any reply's answer text with extract_json_action.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace model_gateway {

// Why an event stream gave no reply, for the decisions made on it (the client's retry, the run's one
// recovery from a broken stream); `text` is the error text the caller reports.
enum class StreamFailure {
  unparsable,          // a data payload that is not JSON
  error_member,        // a chunk with an "error" member, kept in `error`
  no_chunks,           // no data chunk at all
  incomplete,          // chunks, but neither "[DONE]" nor a finish reason
};
struct StreamError {
  StreamFailure kind = StreamFailure::unparsable;
  std::string text;
  std::optional<oxv::Json> error;
};

struct ToolCallAccumulator {
  std::string id;
  std::string type;
  std::string name;
  std::string arguments;
};

class StreamAccumulator {
 public:
  // An empty state (StreamAccumulator::new).
  StreamAccumulator() = default;

  // Folds one data chunk in. The text to forward (non-empty content) or none; an error text for a chunk
  // with an "error" member ("gateway stream error: " + its compact JSON), which changes nothing.
  oxv::Result<std::optional<std::string>> apply_chunk(const oxv::Json& chunk);

  // The same for a data payload as text: the usual chunk shape is read in place, without building a
  // value; anything else is parsed and goes through apply_chunk. Results and errors are those of
  // parsing and apply_chunk, "gateway stream parse failed: " + the parser's message included.
  oxv::Result<std::optional<std::string>> apply_payload(std::string_view payload);
  // The same for a caller that forwards text in batches: the text to forward is appended to `forward`
  // (nothing appended: none), and a chunk refused for its "error" member leaves that member in `error`,
  // the value the gateway client decides a retry from.
  oxv::Status apply_payload(std::string_view payload, std::string& forward, std::optional<oxv::Json>& error);

  // The assembled reply, or "gateway stream contained no data chunks" /
  // "gateway_stream_incomplete: missing terminal event".
  oxv::Result<oxv::Json> finish() const;
  // finish with the kind of failure beside its text (no_chunks or incomplete).
  std::expected<oxv::Json, StreamError> close() const;

  std::string content;
  std::string reasoning;
  std::optional<std::string> model;
  std::optional<oxv::Json> usage;
  std::optional<oxv::Json> finish_reason;
  std::map<std::uint64_t, ToolCallAccumulator> tool_calls;
  bool saw_content = false;
  bool saw_reasoning = false;
  bool saw_done = false;
  std::uint64_t chunk_count = 0;

  // The bytes around the content text of the last chunk read in full whose only effect was that text:
  // up to and with the text's opening quote, and from its closing quote on (both empty: none yet). A
  // stream repeats one chunk shape thousands of times, and a chunk that matches it byte for byte around
  // a well-formed string needs only that string read.
  std::string shape_prefix;
  std::string shape_suffix;
};

// One line of an event stream, framed: skipped (not a data line, or an empty payload), the "[DONE]"
// terminator, or a parsed chunk. A payload that is not JSON fails with "gateway stream parse failed: "
// followed by the parser's message.
struct FramedLine {
  enum class Kind { skip, done, chunk };
  Kind kind = Kind::skip;
  oxv::Json chunk;
};
oxv::Result<FramedLine> frame_event_line(std::string_view line);
// The framing alone, nothing parsed: the kind of line and, for a chunk, its trimmed payload (a view
// into `line`), for apply_payload.
FramedLine::Kind frame_event_payload(std::string_view line, std::string_view& payload);

// A whole event stream held in memory (lines split at "\n"): framing, chunks and finish, without
// forwarding any text. "[DONE]" ends the stream; what follows it is not read.
oxv::Result<oxv::Json> assemble_event_stream(std::string_view body);
// assemble_event_stream with the kind of failure beside its text.
std::expected<oxv::Json, StreamError> assemble_event_stream_checked(std::string_view body);
// The same with every chunk parsed into a value first: the reference the fast chunk reading is held to.
oxv::Result<oxv::Json> assemble_event_stream_parsed(std::string_view body);

// The answer text of a reply, streamed or not: the first choice's non-blank "content", else its
// "reasoning_content" when that holds (possibly fenced) JSON with a non-blank "action" string.
std::optional<std::string> extract_json_action(const oxv::Json& response);

}  // namespace model_gateway
