// The signed-in account as the rest of the application sees it: the session whose token authenticates
// every request to the model gateway and the catalog, and the account service that renews a session
// before it expires. The orchestrator owns the session; the gateway clients only read it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// What an account service operation answers when this build has no account service.
inline constexpr const char* kServiceUnavailable = "account service not available: sign-in is not supported by this build";

// One enterprise the signed-in user belongs to, as the account service lists it.
struct EnterpriseIdentity {
  uint64_t enterprise_id = 0;
  // The enterprise's own code; the service's text, never used to name a file, folder or window.
  std::string enterprise_code;
  std::string enterprise_display_name;
  // The user's role in the enterprise ("admin", "owner", "member"...).
  std::string role;
  std::optional<std::string> brand_logo_url;
  std::optional<std::string> brand_color;
};

// A single sign-on into an enterprise's administration portal. The token and the address (which
// carries it) are credentials: never written to a log, a reply, an error text or a file.
struct EnterpriseSso {
  std::string sso_token;
  std::string sso_url;
  // When the sign-on stops working, in Unix milliseconds.
  uint64_t expires_at_unix_ms = 0;
};

// The account service. Its protocol lives with the implementation; the orchestrator needs the renewal
// of a session that is about to expire, the enterprise portal the user's enterprises and a sign-on.
class AccountGateway {
 public:
  virtual ~AccountGateway() = default;
  // A new session, a rejection, or the error text of a failed exchange.
  virtual oxv::Result<RefreshOutcome> refresh(const GatewayAccountSession& session) = 0;
  // The enterprises of the session's user, or the error text of a failed exchange. A service without
  // enterprises answers kServiceUnavailable.
  virtual oxv::Result<std::vector<EnterpriseIdentity>> enterprise_identities(const GatewayAccountSession&) {
    return oxv::fail(kServiceUnavailable);
  }
  // A sign-on into the portal of the enterprise, or the error text of a failed exchange (the service
  // may refuse a user who does not administer it).
  virtual oxv::Result<EnterpriseSso> enterprise_sso(const GatewayAccountSession&, uint64_t /*enterprise_id*/) {
    return oxv::fail(kServiceUnavailable);
  }
};

}  // namespace account_gateway
