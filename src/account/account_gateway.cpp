/*
 * Ties the session's JSON form to one field table, which both to_json and from_json_text work
 * through, so a written session has the keys the decoder looks for.
 */
#include "account/account_gateway.h"

#include "common/record.h"

namespace account_gateway {

const oxv::Record<GatewayAccountSession>& record_fields(oxv::Of<GatewayAccountSession>) {
  using S = GatewayAccountSession;
  // Built on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static const oxv::Record<S> record("GatewayAccountSession", {},
                                     oxv::required("session_token", &S::session_token),
                                     oxv::optional("expires_at", &S::expires_at),
                                     oxv::required("user_id", &S::user_id),
                                     oxv::optional("enterprise_id", &S::enterprise_id),
                                     oxv::required("plan", &S::plan),
                                     oxv::required("account_kind", &S::account_kind));
  return record;
}

oxv::Json GatewayAccountSession::to_json() const { return oxv::encode(*this); }

oxv::Result<GatewayAccountSession> GatewayAccountSession::from_json_text(std::string_view text) {
  return oxv::decode_text<GatewayAccountSession>(text);
}

}  // namespace account_gateway
