// The model gateway client: one chat-completions request, given back as one chat-completion object,
// with retries and back-off (or the wait the gateway's Retry-After asks for), a deadline per attempt,
// cancellation, streaming of the reply text, a cap on the reply size, the home-path scrub of the request
// and its restoring in the reply, and an optional JSON-lines trace of sizes and ids. The run loop calls it
// through LlmProvider once per step; history compaction and the office, inspection and design-planning
// tools call post_chat_with_retries directly.
//
// A call runs on the caller's thread; each attempt's HTTP exchange runs on a thread of the runtime's
// blocking pool, with copies of everything it uses, so the caller can poll for cancellation and forward
// text while it waits, and can walk away from an attempt without waiting for it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "model_gateway/gateway_stream.h"
#include "model_gateway/path_privacy.h"

namespace model_gateway {

inline constexpr std::size_t kMaxResponseBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxErrorBodyBytes = 8192;

struct GatewayReply {
  // The gateway's chat-completion object as it arrived, or the one assembled from a stream.
  oxv::Json response;
  // The attempt that succeeded, counting from 1.
  std::uint32_t attempts = 0;
};

// The failures a caller decides on (the run's one recovery from a broken reply); the rest are `other`.
enum class GatewayErrorKind {
  other,
  read_failed,             // the reply broke off while it was read ("gateway read failed: …")
  stream_incomplete,       // the stream ended without its terminal event ("gateway_stream_incomplete: …")
  worker_disconnected,     // the attempt's worker went without an outcome ("gateway worker disconnected")
  transient_stream_error,  // the stream carried an error object that asks for another try
};

struct GatewayError {
  std::string message;
  // The attempt during which the call ended; 0 when none was made.
  std::uint32_t attempts = 0;
  GatewayErrorKind kind = GatewayErrorKind::other;

  const std::string& to_string() const { return message; }
};

using GatewayResult = std::expected<GatewayReply, GatewayError>;

// Receives each piece of reply text as it arrives, and an empty text whenever the client polls while
// waiting; false cancels the call ("agent_cancelled"). Only ever called on the caller's thread.
using DeltaFn = std::function<bool(std::string_view text)>;

// The whole client. `token` is the signed-in account's session token; `body` the JSON text of a
// chat-completions request.
GatewayResult post_chat_with_retries(const std::string& token, const std::string& body, const DeltaFn& on_delta);

// What one caller may set for its calls beyond the request itself. The product's callers all keep the
// defaults; the throughput benchmark raises the reply cap to time replies larger than a model sends.
struct CallOptions {
  // The most reply bytes read (line terminators included); one more fails with "gateway response too large".
  std::size_t max_response_bytes = kMaxResponseBytes;
};
GatewayResult post_chat_with_retries(const std::string& token, const std::string& body, const DeltaFn& on_delta,
                                     const CallOptions& options);

// The chat-model service the run loop resolves as "llm.provider".
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  // One request whose reply is not streamed to the caller.
  virtual GatewayResult post_chat_with_meta(const std::string& token, const std::string& body) = 0;
  // One request whose reply text goes to `on_delta` as it arrives.
  virtual GatewayResult post_chat_with_meta_streaming(const std::string& token, const std::string& body,
                                                      const DeltaFn& on_delta) = 0;
};

class DefaultLlmProvider final : public LlmProvider {
 public:
  GatewayResult post_chat_with_meta(const std::string& token, const std::string& body) override;
  GatewayResult post_chat_with_meta_streaming(const std::string& token, const std::string& body,
                                              const DeltaFn& on_delta) override;
};

// Retry classification: statuses worth another attempt, and error objects met in a stream (or by the
// run loop) that say the same.
bool is_retryable_status(std::uint16_t status);
bool is_retryable_error_body(const oxv::Json& error);

// The wait a Retry-After header value asks for, in milliseconds from `now_ms` (wall time): delta-seconds,
// or an HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime), a date already past asking
// for none. None when the value is neither. Not capped here: the client caps it.
std::optional<std::uint64_t> retry_after_ms(std::string_view value, std::uint64_t now_ms);

// Removes "allOf", "if", "then", "else", "not" and "anyOf" at any depth (the last member of an object
// takes a removed member's place); returns how many keys went.
std::size_t strip_schema_combinators(oxv::Json& value);
// False only when the body's text shows that neither stripping its "tools" nor scrubbing its "messages"
// with `redactor` can change it, so the client may send it as it stands; true when it might.
bool body_needs_rewrite(std::string_view body, const std::optional<path_privacy::UserHomeRedactor>& redactor);

// A setting trimmed and parsed as an unsigned number; the default when absent or unparsable; clamped.
std::uint64_t gateway_env_u64(std::string_view name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max);
// OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS: 3 by default, 0 gives 1, above 4 gives 4.
std::uint32_t gateway_max_attempts();

// The sizes-and-ids description of a request body that the trace records (never message text).
oxv::Json describe_request_body(std::string_view body);

}  // namespace model_gateway
