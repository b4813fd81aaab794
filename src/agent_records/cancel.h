// The cancel flag of one agent run, shared by the run registry, the run loop, its tool calls, its child
// runs and the brokers that park a run. Copies share one flag; long tools poll it between stages and
// stop when it is set. The registry sets it under its own lock; everybody else reads it without a lock.
#pragma once
#include <atomic>
#include <memory>

namespace agent_records {

class CancelToken {
 public:
  CancelToken();

  // Sets the flag for every copy; it is never cleared. Returns whether it was already set.
  bool cancel() const;
  bool is_cancelled() const;

  // Whether two tokens are copies of one flag.
  bool shares_flag_with(const CancelToken& other) const { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace agent_records
