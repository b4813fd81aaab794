// Structured questions to the user: the ask_user_question tool hands its normalised questions to the
// process-wide question broker, which shows them as a card in the main window and parks the run until the
// user answers or skips through "agent_answer_question", the run is cancelled, or the wait runs out.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/brokers/answer_slot.h"
#include "run_records/run_identity.h"
#include "agent_records/cancel.h"
#include "common/json.h"
#include "common/record.h"

namespace platform {
class AppHandle;
}

namespace agent::question {

struct QuestionOption {
  std::string label;
  std::optional<std::string> description;
};
const oxv::Record<QuestionOption>& record_fields(oxv::Of<QuestionOption>);

// A normalised question as the card shows it; absent optional keys are left out.
struct QuestionItem {
  std::string id;
  std::optional<std::string> header;
  std::string question;
  std::vector<QuestionOption> options;
  bool multi_select = false;
  bool allow_custom = true;
};
const oxv::Record<QuestionItem>& record_fields(oxv::Of<QuestionItem>);

// One answer of the front end, passed through unchecked. Also read from [id, selected, custom_text].
struct QuestionItemAnswer {
  std::string id;
  std::vector<std::string> selected;
  std::optional<std::string> custom_text;

  bool operator==(const QuestionItemAnswer&) const = default;
};
const oxv::Record<QuestionItemAnswer>& record_fields(oxv::Of<QuestionItemAnswer>);

struct QuestionOutcome {
  enum class Kind { answered, skipped, timed_out, cancelled, unavailable };

  Kind kind = Kind::unavailable;
  // answered: the answers as received.
  std::vector<QuestionItemAnswer> answers;

  // "answered", "skipped", "timed_out", "cancelled", "unavailable".
  std::string_view wire_name() const;
};

inline constexpr std::chrono::milliseconds kQuestionWaitLimit = std::chrono::seconds(1800);
inline constexpr std::chrono::milliseconds kQuestionPollSlice{150};

class QuestionBroker {
 public:
  // `wait_limit` is how long a card stays open; only tests shorten it.
  explicit QuestionBroker(std::chrono::milliseconds wait_limit = kQuestionWaitLimit);
  QuestionBroker(const QuestionBroker&) = delete;
  QuestionBroker& operator=(const QuestionBroker&) = delete;

  // Blocks until the outcome is fixed. `app` may be null (unavailable).
  QuestionOutcome ask(platform::AppHandle* app, const run_records::RunIdentity& identity, std::string_view title,
                      const std::vector<QuestionItem>& questions, const agent_records::CancelToken& cancel);

  // True only when the waiting question took the message and will act on it; an unknown, settled or
  // abandoned question gives false. A skip drops the answers.
  bool resolve(const std::string& question_id, bool skipped, std::vector<QuestionItemAnswer> answers);

  // Nobody can answer a card any more (the shell's input ended): the questions waiting now and every later
  // one settle as cancelled. There is no way back.
  void end_answers();

 private:
  // Answers, or none for a skip.
  using Reply = std::optional<std::vector<QuestionItemAnswer>>;

  bool withdraw(const std::string& question_id);

  const std::chrono::milliseconds wait_limit_;
  std::mutex mutex_;
  std::map<std::string, AnswerSlot<Reply>::Sender, std::less<>> pending_;
  std::atomic<uint64_t> next_id_{0};
  std::atomic<bool> answers_ended_{false};
};

// The process-wide broker, made on first use.
std::shared_ptr<QuestionBroker> shared_broker();

}  // namespace agent::question
