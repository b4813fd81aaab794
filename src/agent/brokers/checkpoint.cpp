/*
 * Parks the calling thread on a design draft until one decision settles it. ask puts a one-use
 * sender in a table guarded by a mutex, sends the draft to the window and polls the matching
 * receiver; resolve, called from another thread, checks the answer, takes the sender out and sends
 * through it. Whoever erases the table entry owns the ending, so a decision and a timeout can't
 * both win. Unless the decision is continue, the run's cancel token is set before ask returns.
 */
#include "agent/brokers/checkpoint.h"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "agent/run/run_event.h"
#include "common/text.h"

namespace agent::checkpoint {

namespace {

using Status = DesignCheckpointOutcome::Status;

DesignCheckpointOutcome checkpoint_outcome(Status status, const std::string& request_id, std::string reason = {}) {
  DesignCheckpointOutcome out;
  out.status = status;
  out.request_id = request_id;
  out.reason = std::move(reason);
  return out;
}

// What a delivered decision means for the run; every ending but continue cancels it.
DesignCheckpointOutcome checkpoint_from_decision(CheckpointDecision decision, const std::string& request_id,
                                                 const agent_records::CancelToken& cancel) {
  // The words arrive here already normalised by resolve, so an exact comparison is enough.
  if (decision.decision == "continue") {
    auto out = checkpoint_outcome(Status::continued, request_id);
    out.edits = std::move(decision.edits);
    return out;
  }
  cancel.cancel();
  if (decision.decision == "cancel") return checkpoint_outcome(Status::cancelled, request_id, "user_cancelled_at_checkpoint");
  // resolve lets only "continue" and "cancel" through, so this is a fallback that still ends the
  // run.
  return checkpoint_outcome(Status::cancelled, request_id, "invalid_checkpoint_decision");
}

// {"outline_items": items of the edits' "outline" array, "design_plan": whether "design_plan" is an object}.
oxv::Json checkpoint_edits_summary(const oxv::Json& edits) {
  // Both values keep their defaults when the edits are null or a key has another type. Edits with
  // three outline entries and an object as plan give 3 and true; null edits give 0 and false.
  size_t outline_items = 0;
  bool design_plan = false;
  if (edits.is_object()) {
    auto outline = edits.find("outline");
    if (outline != edits.end() && outline->is_array()) outline_items = outline->size();
    auto plan = edits.find("design_plan");
    design_plan = plan != edits.end() && plan->is_object();
  }
  return oxv::Json{{"outline_items", outline_items}, {"design_plan", design_plan}};
}

}  // namespace

std::string_view DesignCheckpointOutcome::status_name() const {
  switch (status) {
    case Status::continued: return "continued";
    case Status::cancelled: return "cancelled";
    case Status::timed_out: return "timed_out";
    case Status::unavailable: return "unavailable";
  }
  // Reached only by a value outside the enum, since the switch names every status.
  return "unavailable";
}

DesignCheckpointBroker::DesignCheckpointBroker(std::chrono::milliseconds wait_limit) : wait_limit_(wait_limit) {}

// The result tells who won: true means the waiter took the entry back and no resolve can find it
// now, false means it was already gone.
bool DesignCheckpointBroker::withdraw(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  return pending_.erase(request_id) > 0;
}

DesignCheckpointOutcome DesignCheckpointBroker::ask(platform::AppHandle* app, const run_records::RunIdentity& identity,
                                                    oxv::Json draft, const agent_records::CancelToken& cancel,
                                                    std::string_view message) {
  // The counter keeps ids apart within one run: for run id "r7" the broker's first request is
  // "ppt_checkpoint_r7_0". A number is used up even when ask returns early just below.
  const std::string request_id = fmt::format("ppt_checkpoint_{}_{}", identity.run_id, next_id_.fetch_add(1));
  if (cancel.is_cancelled()) return checkpoint_outcome(Status::cancelled, request_id, "user_cancelled");
  if (answers_ended_.load()) {
    cancel.cancel();
    return checkpoint_outcome(Status::cancelled, request_id, "checkpoint_channel_closed");
  }

  auto [sender, receiver] = AnswerSlot<CheckpointDecision>::make();
  {
    // Registered before the event goes out, because an answer may come as soon as the window has
    // the id.
    std::lock_guard lock(mutex_);
    pending_[request_id] = PendingCheckpoint{std::move(sender), identity.run_id, identity.session_id};
  }

  // When the waiter stops for a reason of its own it first takes the checkpoint back; when resolve took
  // it first, the decision resolve reported as delivered is the one acted on.
  auto stop_waiting = [&](DesignCheckpointOutcome fixed) {
    if (withdraw(request_id)) {
      // Timed out and unavailable also cancel the run here, not just the cancelled endings.
      if (fixed.status != Status::continued) cancel.cancel();
      return fixed;
    }
    // The entry is gone, so resolve holds the sender and is about to use it. This wait therefore
    // needs no time limit, and a "continue" arriving now beats the timeout or cancellation that
    // brought us here.
    auto late = receiver.recv();
    if (late) return checkpoint_from_decision(std::move(*late), request_id, cancel);
    cancel.cancel();
    return checkpoint_outcome(Status::cancelled, request_id, "checkpoint_channel_closed");
  };

  oxv::Json payload = oxv::Json::object();
  payload["request_id"] = request_id;
  payload["stage"] = "design_review";
  payload["message"] = message;
  payload["draft"] = std::move(draft);

  DesignCheckpointOutcome outcome;
  if (!try_emit_run_event(app, identity, "agent://ppt_checkpoint", std::move(payload))) {
    outcome = stop_waiting(checkpoint_outcome(Status::unavailable, request_id));
  } else {
    // The run now waits on the user alone; the log says on what and for how long, so a client that
    // misses the event still sees why nothing moves.
    std::fprintf(stderr, "[agent] run %s waits for design checkpoint %s (agent_ppt_checkpoint_resolve, at most %lld s)\n",
                 identity.run_id.c_str(), request_id.c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(wait_limit_).count()));
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      // Receiving comes before the other checks, so a decision already delivered wins over a
      // cancellation seen in the same round. The slice also bounds how long a cancellation or
      // end_answers goes unnoticed, about 150 ms.
      auto received = receiver.recv_for(kCheckpointPollSlice);
      if (received) {
        outcome = checkpoint_from_decision(std::move(*received), request_id, cancel);
        break;
      }
      // The sender vanished without a value, so no decision can follow. A plain timeout of the
      // slice falls through to the checks below.
      if (received.error() == oxv::runtime::RecvError::closed) {
        cancel.cancel();
        outcome = checkpoint_outcome(Status::cancelled, request_id, "checkpoint_channel_closed");
        break;
      }
      if (cancel.is_cancelled()) {
        outcome = stop_waiting(checkpoint_outcome(Status::cancelled, request_id, "user_cancelled"));
        break;
      }
      if (answers_ended_.load()) {
        outcome = stop_waiting(checkpoint_outcome(Status::cancelled, request_id, "checkpoint_channel_closed"));
        break;
      }
      // Checked only between slices, so the wait can overrun by up to one slice: a limit of 1000
      // ms ends at about 1050 ms.
      if (std::chrono::steady_clock::now() - started >= wait_limit_) {
        outcome = stop_waiting(checkpoint_outcome(Status::timed_out, request_id));
        break;
      }
    }
  }
  // resolve or stop_waiting has normally removed the entry by now, and erasing a missing id does
  // nothing.
  withdraw(request_id);
  receiver.close();

  // The settled event carries only this summary; the full edits go back to the caller in the
  // outcome.
  std::optional<oxv::Json> summary;
  if (outcome.status == Status::continued) summary = checkpoint_edits_summary(outcome.edits);
  emit_checkpoint_settled(app, identity, request_id, outcome.status_name(), summary);
  return outcome;
}

oxv::Result<bool> DesignCheckpointBroker::resolve(const std::string& request_id, const run_records::RunIdentity& resolver,
                                                  std::string_view decision, std::optional<oxv::Json> edits) {
  std::string normalized = oxv::text::ascii_lower(oxv::text::trim(decision));
  // The refusal names the words that are understood, so the caller can answer again: the checkpoint
  // stays pending for a decision it can act on.
  if (normalized != "continue" && normalized != "cancel") return oxv::fail(std::string(kInvalidDecisionError));
  // Edits are checked before the table is touched, since taking the sender out can't be undone and
  // a refused answer must leave the checkpoint open.
  if (edits) {
    std::string text;
    try {
      text = oxv::json::compact(*edits);
    } catch (const std::exception&) {
      return oxv::fail("invalid_checkpoint_edits");
    }
    // The limit is inclusive and counts bytes of compact text: 524288 pass, 524289 are refused.
    if (text.size() > kMaxEditsBytes) return oxv::fail("checkpoint_edits_too_large");
  }

  // Declared outside the locked block so that the send below happens after the mutex is released.
  AnswerSlot<CheckpointDecision>::Sender sender;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return false;
    // An absent session id matches only another absent one.
    if (it->second.run_id != resolver.run_id || it->second.session_id != resolver.session_id) {
      return oxv::fail("checkpoint_identity_mismatch");
    }
    // Moving the sender out and erasing the entry in one hold of the lock makes a checkpoint
    // answerable once; a second resolve finds nothing and gets false.
    sender = std::move(it->second.sender);
    pending_.erase(it);
  }
  return sender.send(CheckpointDecision{std::move(normalized), edits ? std::move(*edits) : oxv::Json(nullptr)});
}

void emit_checkpoint_settled(platform::AppHandle* app, const run_records::RunIdentity& identity, std::string_view request_id,
                             std::string_view status, const std::optional<oxv::Json>& edits) {
  oxv::Json payload = oxv::Json::object();
  payload["request_id"] = std::string(request_id);
  payload["status"] = std::string(status);
  // Without an object the key is left out, not written as null.
  if (edits && edits->is_object()) payload["edits"] = *edits;
  emit_run_event(app, identity, "agent://ppt_checkpoint_settled", std::move(payload));
}

// Only sets the flag; a waiting ask sees it after its current slice and withdraws its own entry.
void DesignCheckpointBroker::end_answers() { answers_ended_.store(true); }

std::shared_ptr<DesignCheckpointBroker> shared_broker() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get the same
  // broker.
  static const std::shared_ptr<DesignCheckpointBroker> broker = std::make_shared<DesignCheckpointBroker>();
  return broker;
}

}  // namespace agent::checkpoint
