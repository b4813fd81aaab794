/*
 * Finishes a staged revert under the session lock and works out which messages belong to a
 * finished agent run. The receipt is found from the run's result card: backwards to the user
 * message that began the turn, forwards to the next visible one.
 */
#include "office_store/turn_receipt.h"

#include "office_store/message.h"
#include "office_store/store.h"

namespace office_store {
namespace {

bool receipt_is_result_card(const StoredMessage& message, std::string_view run_id) {
  // The display value is free JSON, so its shape is tested first; a run_id that is not a string is
  // simply no match.
  if (!message.display || !message.display->is_object()) return false;
  const oxv::Json& display = *message.display;
  auto kind = display.find("kind");
  auto run = display.find("run_id");
  return kind != display.end() && *kind == "agent_result" && run != display.end() && run->is_string() &&
         run->get_ref<const std::string&>() == run_id;
}

}  // namespace

oxv::Result<SessionInfo> office_session_revert_commit(std::string_view session_id) {
  if (!is_safe_id(session_id)) return oxv::fail("invalid session_id");
  // Held until return, so the session is read and changed under one lock.
  auto stripe = session_lock(session_id);
  OXV_TRY(SessionInfo session, office_session_get(session_id));
  OXV_TRY_VOID(commit_staged_revert(session_id, session));
  return session;
}

std::optional<oxv::Json> office_latest_turn_receipt(std::string_view session_id, std::string_view run_id) {
  auto listed = office_messages(session_id);
  if (!listed) return std::nullopt;
  const auto& messages = *listed;
  std::optional<std::size_t> card;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (receipt_is_result_card(messages[i], run_id)) {
      card = i;
      break;
    }
  }
  if (!card) return std::nullopt;
  std::optional<uint32_t> visible_user;
  std::optional<uint32_t> any_user;
  for (std::size_t i = *card; i-- > 0;) {
    if (messages[i].msg.role != "user") continue;
    if (!any_user) any_user = messages[i].seq;
    if (messages[i].to_view) {
      visible_user = messages[i].seq;
      break;
    }
  }
  // With a visible user message at seq 4, a hidden one at 6 and the card at 9, the turn starts at
  // 4. The hidden one counts only when no visible one precedes the card.
  const std::optional<uint32_t> user_seq = visible_user ? visible_user : any_user;
  const uint64_t start_seq = user_seq ? *user_seq : messages[*card].seq;
  // The end is exclusive: one past the last message, or the seq of the next visible user message.
  // Widening first keeps the addition from wrapping.
  uint64_t end_seq = uint64_t{messages.back().seq} + 1;
  for (std::size_t i = *card + 1; i < messages.size(); ++i) {
    if (messages[i].msg.role == "user" && messages[i].to_view) {
      end_seq = messages[i].seq;
      break;
    }
  }
  oxv::Json receipt = oxv::Json::object();
  receipt["user_seq"] = user_seq ? oxv::Json(*user_seq) : oxv::Json(nullptr);
  receipt["start_seq"] = start_seq;
  receipt["end_seq"] = end_seq;
  const oxv::Json& display = *messages[*card].display;
  auto meta = display.find("turn_meta");
  receipt["turn_meta"] = meta != display.end() ? *meta : oxv::Json(nullptr);
  return receipt;
}

}  // namespace office_store
