// The cancel flag of one agent run, shared by the run loop, its tool calls and the brokers that park a
// run. Copies share one flag; long tools poll it between stages and stop when it is set.
#pragma once
#include <atomic>
#include <memory>

namespace agent {

class CancelToken {
 public:
  CancelToken();

  // Sets the flag for every copy; it is never cleared.
  void cancel() const;
  bool is_cancelled() const;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace agent
