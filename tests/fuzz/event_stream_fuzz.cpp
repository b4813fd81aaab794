// Fuzzes the assembly of streamed model replies: any body, framed line by line, must end in a reply or
// one of the stream failures, never a crash; what it assembles has the reply shape callers read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "agent/gateway/gateway_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = agent::gateway::assemble_event_stream(text);
  if (reply) {
    const oxv::Json& message = (*reply)["choices"][0]["message"];
    if (!message.is_object() || message["role"] != "assistant" || !message["tool_calls"].is_array()) {
      fmt::print(stderr, "fuzz_event_stream: assembled reply has the wrong shape: {}\n", oxv::json::compact(*reply));
      std::abort();
    }
    (void)agent::gateway::extract_json_action(*reply);
  }
  if (auto parsed = oxv::json::parse(text)) (void)agent::gateway::extract_json_action(*parsed);
  return 0;
}
