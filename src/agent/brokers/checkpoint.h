// The design checkpoint: before a deck is generated, the office tool shows the user the draft design plan
// in the main window and parks its run until the user continues (with edits to the draft) or cancels
// through "agent_ppt_checkpoint_resolve", the run is cancelled, or the wait runs out. Every ending other
// than continue cancels the run. One broker per process, registered as shared state at start-up.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/brokers/answer_slot.h"
#include "run_records/run_identity.h"
#include "agent_records/cancel.h"
#include "common/json.h"
#include "common/result.h"

namespace platform {
class AppHandle;
}

namespace agent::checkpoint {

// The largest edits a user may send back, as compact JSON text.
inline constexpr std::size_t kMaxEditsBytes = 524288;
inline constexpr std::chrono::milliseconds kCheckpointWaitLimit = std::chrono::seconds(1800);
inline constexpr std::chrono::milliseconds kCheckpointPollSlice{150};

// What resolve hands the waiting ask: "continue" or "cancel" (already trimmed and lower-cased) and the
// user's edits (null when none were sent).
struct CheckpointDecision {
  std::string decision;
  oxv::Json edits;
};

struct DesignCheckpointOutcome {
  enum class Status { continued, cancelled, timed_out, unavailable };

  Status status = Status::unavailable;
  std::string request_id;
  // continued: the user's edits (null when none).
  oxv::Json edits;
  // cancelled: "user_cancelled", "user_cancelled_at_checkpoint", "invalid_checkpoint_decision" or
  // "checkpoint_channel_closed".
  std::string reason;

  // "continued", "cancelled", "timed_out", "unavailable".
  std::string_view status_name() const;
};

// The refusal of a decision other than continue or cancel: its code, then the decisions understood.
inline constexpr std::string_view kInvalidDecisionError = "invalid_checkpoint_decision: 可用的决定为 continue 或 cancel";

// The checkpoint card's line: the design planner drafted the pages, or the pages are the request as the
// model gave it.
inline constexpr std::string_view kPlannerDraftMessage = "Design Planner 已完成，请确认后再生成 PPT";
inline constexpr std::string_view kRequestDraftMessage = "逐页草稿已整理，请确认后再生成 PPT";

class DesignCheckpointBroker {
 public:
  // `wait_limit` is how long a checkpoint stays open; only tests shorten it.
  explicit DesignCheckpointBroker(std::chrono::milliseconds wait_limit = kCheckpointWaitLimit);
  DesignCheckpointBroker(const DesignCheckpointBroker&) = delete;
  DesignCheckpointBroker& operator=(const DesignCheckpointBroker&) = delete;

  // Blocks until the checkpoint is settled; `app` may be null (unavailable, and the run is cancelled).
  // `message` is the card's line above the draft.
  DesignCheckpointOutcome ask(platform::AppHandle* app, const run_records::RunIdentity& identity, oxv::Json draft,
                              const agent_records::CancelToken& cancel, std::string_view message = kPlannerDraftMessage);

  // True when the waiting checkpoint took the decision and will act on it, false for an unknown, settled
  // or abandoned request. Errors, in this order: kInvalidDecisionError, "invalid_checkpoint_edits",
  // "checkpoint_edits_too_large", "checkpoint_identity_mismatch"; after any of them the checkpoint stays
  // pending. Only the resolver's run id and session id are compared.
  oxv::Result<bool> resolve(const std::string& request_id, const run_records::RunIdentity& resolver, std::string_view decision,
                            std::optional<oxv::Json> edits);

  // Nobody can answer a checkpoint any more (the shell's input ended): the checkpoints waiting now and
  // every later one settle as cancelled ("checkpoint_channel_closed"), which cancels their runs. There is
  // no way back.
  void end_answers();

 private:
  struct PendingCheckpoint {
    AnswerSlot<CheckpointDecision>::Sender sender;
    std::string run_id;
    std::optional<std::string> session_id;
  };

  bool withdraw(const std::string& request_id);

  const std::chrono::milliseconds wait_limit_;
  std::mutex mutex_;
  std::map<std::string, PendingCheckpoint, std::less<>> pending_;
  std::atomic<uint64_t> next_id_{0};
  std::atomic<bool> answers_ended_{false};
};

// Sends "agent://ppt_checkpoint_settled" {"request_id","status","edits"?} stamped with the identity to the
// main window; "edits" only when given and an object. Nothing without a main window.
void emit_checkpoint_settled(platform::AppHandle* app, const run_records::RunIdentity& identity, std::string_view request_id,
                             std::string_view status, const std::optional<oxv::Json>& edits);

// The process-wide broker, made on first use; start-up registers the same instance as shared state.
std::shared_ptr<DesignCheckpointBroker> shared_broker();

}  // namespace agent::checkpoint
