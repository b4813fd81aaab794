// The converter's JSON-RPC methods: one request object in, one reply object out. A connection first
// opens or resumes a session (after "system.hello"); every later request names that session and the
// protocol version. Scopes (the files and folders the user consented to) belong to the session; plans
// and jobs go to the job board. The server hands each request line here.
#pragma once
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "converter/engines.h"
#include "converter/events.h"
#include "converter/jobs.h"
#include "converter/pairing.h"
#include "converter/sessions.h"

namespace converter {

inline constexpr std::string_view kConverterVersion = "0.1.0";
// One line each way, its newline included.
inline constexpr std::size_t kMaxFrameBytes = 1'048'576;

// JSON-RPC error codes this converter answers with.
namespace rpc_code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kRefused = -32000;
inline constexpr int kNoSession = -32001;
inline constexpr int kFrameTooLarge = -32002;
}  // namespace rpc_code

// A JSON-RPC error reply; the text is what the workbench shows, so it is put in data.message_key too.
std::string error_line(const oxv::Json& id, int code, const std::string& text);

// What a connection carries between its requests.
struct Connection {
  std::optional<std::string> session_id;
};

class Service {
 public:
  Service(SessionStore& sessions, PairingBook& pairing, JobBoard& jobs, EventLog& events,
          const engines::EngineSet& engines);

  // The reply line (without its newline) for one request line; never longer than the frame limit.
  std::string handle_line(Connection& connection, std::string_view line);

 private:
  struct Scope {
    std::filesystem::path path;
    bool folder = false;
  };
  struct RpcError {
    int code;
    std::string text;
  };
  using Reply = std::expected<oxv::Json, RpcError>;
  static std::optional<RpcError> refuse_other_version(const oxv::Json& params);

  Reply dispatch(Connection& connection, const std::string& method, const oxv::Json& params);
  Reply session_open(Connection& connection, const oxv::Json& params);
  Reply session_resume(Connection& connection, const oxv::Json& params);
  Reply scope_open(const std::string& session_id, const oxv::Json& params);
  Reply input_probe(const std::string& session_id, const oxv::Json& params);
  Reply plan_create(const std::string& session_id, const oxv::Json& params);
  Reply events_subscribe(const std::string& session_id, const oxv::Json& params);
  Reply events_next(const std::string& session_id, const oxv::Json& params);
  // The scopes a path may come from: the named one, or every scope of the session when `scope_id` is null.
  std::expected<std::vector<Scope>, RpcError> scopes_for(const std::string& session_id, const oxv::Json& scope_id);

  SessionStore& sessions_;
  PairingBook& pairing_;
  JobBoard& jobs_;
  EventLog& events_;
  const engines::EngineSet& engines_;
  std::mutex mutex_;
  std::map<std::string, std::map<std::string, Scope>> scopes_;  // by session, then scope id
};

}  // namespace converter
