/*
 * Shows a set of questions and blocks the asking thread until they are answered, skipped or given
 * up. ask files a one-use sender under a fresh id, emits the card and waits in short slices;
 * resolve takes that sender from the table on another thread and passes the reply through it.
 * Removing the table entry decides who settles the question, so a reply accepted at the last
 * moment is still used. The outcome is only reported: nothing here cancels the run. The records at
 * the top define the JSON form of questions and answers.
 */
#include "agent/brokers/question.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/run/run_event.h"
#include "platform/shell.h"

namespace agent::question {

const oxv::Record<QuestionOption>& record_fields(oxv::Of<QuestionOption>) {
  using R = QuestionOption;
  static const oxv::Record<R> record("QuestionOption", {}, oxv::required("label", &R::label),
                                     oxv::optional("description", &R::description).omit_when_absent());
  return record;
}

const oxv::Record<QuestionItem>& record_fields(oxv::Of<QuestionItem>) {
  using R = QuestionItem;
  // A question without the two flags is read as single choice with custom text allowed.
  static const oxv::Record<R> record("QuestionItem", {}, oxv::required("id", &R::id),
                                     oxv::optional("header", &R::header).omit_when_absent(),
                                     oxv::required("question", &R::question), oxv::required("options", &R::options),
                                     oxv::defaulted("multi_select", &R::multi_select, false),
                                     oxv::defaulted("allow_custom", &R::allow_custom, true));
  return record;
}

const oxv::Record<QuestionItemAnswer>& record_fields(oxv::Of<QuestionItemAnswer>) {
  using R = QuestionItemAnswer;
  // An answer may leave out "selected", for instance when it holds only custom text; only the id
  // is required.
  static const oxv::Record<R> record("QuestionItemAnswer", {}, oxv::required("id", &R::id),
                                     oxv::defaulted("selected", &R::selected),
                                     oxv::optional("custom_text", &R::custom_text).omit_when_absent());
  return record;
}

std::string_view QuestionOutcome::wire_name() const {
  switch (kind) {
    case Kind::answered: return "answered";
    case Kind::skipped: return "skipped";
    case Kind::timed_out: return "timed_out";
    case Kind::cancelled: return "cancelled";
    case Kind::unavailable: return "unavailable";
  }
  return "unavailable";
}

QuestionBroker::QuestionBroker(std::chrono::milliseconds wait_limit) : wait_limit_(wait_limit) {}

bool QuestionBroker::withdraw(const std::string& question_id) {
  std::lock_guard lock(mutex_);
  return pending_.erase(question_id) > 0;
}

QuestionOutcome QuestionBroker::ask(platform::AppHandle* app, const run_records::RunIdentity& identity, std::string_view title,
                                    const std::vector<QuestionItem>& questions, const agent_records::CancelToken& cancel) {
  using Kind = QuestionOutcome::Kind;
  // Tested before the window, so a cancelled run reports cancelled even when there is nowhere to
  // show a card. Neither early return uses up an id or emits an event.
  if (cancel.is_cancelled() || answers_ended_.load()) return QuestionOutcome{Kind::cancelled, {}};
  // The null test must stay first, as has_window is called through the pointer.
  if (app == nullptr || !app->has_window("main")) return QuestionOutcome{Kind::unavailable, {}};

  const std::string question_id = fmt::format("q_{}_{}", identity.run_id, next_id_.fetch_add(1));
  oxv::Json request = oxv::Json::object();
  request["id"] = question_id;
  request["run_id"] = identity.run_id;
  if (identity.session_id) request["session_id"] = *identity.session_id;
  request["title"] = std::string(title);
  request["questions"] = oxv::encode(questions);

  auto [sender, receiver] = AnswerSlot<Reply>::make();
  // In the table before the card goes out, so that an answer given as soon as the card shows finds it.
  {
    std::lock_guard lock(mutex_);
    pending_[question_id] = std::move(sender);
  }

  // An empty reply is a skip, while a reply holding an empty list still counts as answered, with
  // no answers.
  auto from_reply = [](Reply reply) {
    if (!reply) return QuestionOutcome{Kind::skipped, {}};
    return QuestionOutcome{Kind::answered, std::move(*reply)};
  };
  // When the waiter stops for a reason of its own it first takes the question back; when resolve took
  // it first, the message resolve reported as delivered is the one used.
  auto stop_waiting = [&](Kind fixed) {
    if (withdraw(question_id)) return QuestionOutcome{fixed, {}};
    // resolve already holds the sender, so the wait is short and needs no limit. If the sender
    // goes away without a message, the question ends as unavailable.
    auto late = receiver.recv();
    return late ? from_reply(std::move(*late)) : QuestionOutcome{Kind::unavailable, {}};
  };

  QuestionOutcome outcome;
  if (!try_emit_run_event(app, identity, "agent://question", std::move(request))) {
    // No card was shown: no settled event either, unless somebody answered the id all the same.
    outcome = stop_waiting(Kind::unavailable);
    // The entry has been taken back or used up by now, so returning here leaves nothing in the
    // table.
    if (outcome.kind == Kind::unavailable) return outcome;
  } else {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      // Checked before each wait, so a cancellation is noticed within about one slice.
      if (cancel.is_cancelled() || answers_ended_.load()) {
        outcome = stop_waiting(Kind::cancelled);
        break;
      }
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (elapsed >= wait_limit_) {
        outcome = stop_waiting(Kind::timed_out);
        break;
      }
      // The check above guarantees that time remains, so the wait is never zero or negative. The
      // last slice is cut to fit: a limit of 400 ms waits 150, 150 and then 100 ms.
      auto received = receiver.recv_for(std::min(wait_limit_ - elapsed, kQuestionPollSlice));
      if (received) {
        outcome = from_reply(std::move(*received));
        break;
      }
      // Nobody can reply once the sender is gone. If only the slice ran out, the loop goes round
      // again.
      if (received.error() == oxv::runtime::RecvError::closed) {
        outcome = QuestionOutcome{Kind::unavailable, {}};
        break;
      }
    }
  }
  withdraw(question_id);
  receiver.close();

  oxv::Json settled = oxv::Json::object();
  settled["id"] = question_id;
  settled["outcome"] = std::string(outcome.wire_name());
  // The key is present for every outcome, as an empty array unless the user answered.
  settled["answers"] = outcome.kind == Kind::answered ? oxv::encode(outcome.answers) : oxv::Json::array();
  emit_run_event(app, identity, "agent://question_settled", std::move(settled));
  return outcome;
}

bool QuestionBroker::resolve(const std::string& question_id, bool skipped, std::vector<QuestionItemAnswer> answers) {
  // Taking the sender out of the table makes a question answerable once; no sender means the id is
  // unknown, already answered or withdrawn.
  auto sender = take_pending_sender(mutex_, pending_, question_id);
  if (!sender) return false;
  if (skipped) return sender->send(std::nullopt);
  // The explicit Reply keeps an empty list apart from the skip sent above.
  return sender->send(Reply(std::move(answers)));
}

// Takes no lock and wakes nobody; waiting questions find the flag at their next poll.
void QuestionBroker::end_answers() { answers_ended_.store(true); }

std::shared_ptr<QuestionBroker> shared_broker() {
  // Built once even when several threads ask first, and shared by all callers.
  static const std::shared_ptr<QuestionBroker> broker = std::make_shared<QuestionBroker>();
  return broker;
}

}  // namespace agent::question
