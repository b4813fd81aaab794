// The agent-run jobs of this process that have not ended yet. The agent_run command takes a hold before
// it answers and the job gives it back after its last event ("agent://done"), so once every call has been
// answered, waiting here covers every run that was started. The end of the shell's input waits here.
#pragma once
#include <memory>

namespace main_app {

// One job counted while it lives.
class RunJobHold {
 public:
  RunJobHold();
  ~RunJobHold();
  RunJobHold(const RunJobHold&) = delete;
  RunJobHold& operator=(const RunJobHold&) = delete;
};

// Shared, so that the job's closure stays copyable; the count drops when the last copy goes.
std::shared_ptr<RunJobHold> hold_run_job();

// Returns once no hold is left.
void await_run_jobs();

}  // namespace main_app
