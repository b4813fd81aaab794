// Fuzzes the assembly of streamed model replies: any body, framed line by line, must end in a reply or
// one of the stream failures, never a crash; what it assembles has the reply shape callers read. The
// in-place chunk reading and the parse-every-chunk path must agree on every input: the same reply or the
// same error, and the same piece forwarded for every chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/text.h"
#include "model_gateway/gateway_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = model_gateway::assemble_event_stream(text);
  auto reference = model_gateway::assemble_event_stream_parsed(text);
  if (reply.has_value() != reference.has_value() ||
      (reply ? oxv::json::compact(*reply) != oxv::json::compact(*reference) : reply.error() != reference.error())) {
    fmt::print(stderr, "fuzz_event_stream: the two assembly paths disagree: {} / {}\n",
               reply ? oxv::json::compact(*reply) : reply.error(),
               reference ? oxv::json::compact(*reference) : reference.error());
    std::abort();
  }
  model_gateway::StreamAccumulator fast, parsed;
  using Kind = model_gateway::FramedLine::Kind;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // The framing must trim exactly as the text helpers do.
    std::string_view payload = oxv::text::trim(line);
    const bool data = payload.starts_with("data:");
    if (data) payload = oxv::text::trim(payload.substr(5));
    const Kind expected = !data || payload.empty() ? Kind::skip : payload == "[DONE]" ? Kind::done : Kind::chunk;
    auto framed = model_gateway::frame_event_line(line);
    if (framed ? framed->kind != expected : expected != Kind::chunk) {
      fmt::print(stderr, "fuzz_event_stream: a line is framed differently: {}\n", line);
      std::abort();
    }
    if (!framed || framed->kind != Kind::chunk) continue;
    auto a = fast.apply_payload(payload);
    auto b = parsed.apply_chunk(framed->chunk);
    if (a.has_value() != b.has_value() || (a ? *a != *b : a.error() != b.error()) || fast.chunk_count != parsed.chunk_count) {
      fmt::print(stderr, "fuzz_event_stream: a chunk folds differently: {}\n", payload);
      std::abort();
    }
  }
  if (reply) {
    const oxv::Json& message = (*reply)["choices"][0]["message"];
    if (!message.is_object() || message["role"] != "assistant" || !message["tool_calls"].is_array()) {
      fmt::print(stderr, "fuzz_event_stream: assembled reply has the wrong shape: {}\n", oxv::json::compact(*reply));
      std::abort();
    }
    (void)model_gateway::extract_json_action(*reply);
  }
  if (auto parsed = oxv::json::parse(text)) (void)model_gateway::extract_json_action(*parsed);
  return 0;
}
