// The signed-in account as the rest of the application sees it: the session whose token authenticates
// every request to the model gateway and the catalog, and the account service that renews a session
// before it expires. The orchestrator owns the session; the gateway clients only read it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"
#include "common/result.h"

namespace account_gateway {

struct GatewayAccountSession {
  // The bearer token of gateway requests. Never written to a log, an error text or a status record.
  std::string session_token;
  // When the token stops working, in Unix seconds; none: it does not expire.
  std::optional<uint64_t> expires_at;
  std::string user_id;
  // None for a personal account.
  std::optional<std::string> enterprise_id;
  std::string plan;
  // "configured" for a session taken from the settings, else the account service's own word.
  std::string account_kind;

  // Every field, the token included: only for the owner-only session file.
  oxv::Json to_json() const;
  static oxv::Result<GatewayAccountSession> from_json_text(std::string_view text);
};

// The account service renewed the session.
struct Refreshed {
  GatewayAccountSession session;
};
// The account service refused the session: the user has to sign in again.
struct Rejected {};
using RefreshOutcome = std::variant<Refreshed, Rejected>;

// The account service. Its sign-in protocol lives with the implementation; the orchestrator only needs
// the renewal of a session that is about to expire.
class AccountGateway {
 public:
  virtual ~AccountGateway() = default;
  // A new session, a rejection, or the error text of a failed exchange.
  virtual oxv::Result<RefreshOutcome> refresh(const GatewayAccountSession& session) = 0;
};

}  // namespace account_gateway
