// Closing a staged revert before a new turn starts, and the receipt of a finished agent turn: where the
// turn starts and ends in the transcript and the summary its result card carries. The agent-run command
// commits the revert; the agent-run job merges the receipt into the run's completion event.
#pragma once
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "office_store/session.h"

namespace office_store {

// Drops the messages the staged revert took back and the revert itself; the record unchanged when none
// was staged. "invalid session_id" for an unsafe id.
oxv::Result<SessionInfo> office_session_revert_commit(std::string_view session_id);

// {"user_seq","start_seq","end_seq","turn_meta"} of the turn whose result card names `run_id`; none when
// the transcript cannot be read or holds no such card.
std::optional<oxv::Json> office_latest_turn_receipt(std::string_view session_id, std::string_view run_id);

}  // namespace office_store
