// Conversion plans and jobs. A plan waits for approval; an approved plan is submitted once as a job,
// which a small pool of workers runs in the background through the engines: into a fresh work folder
// beside the output, then moved to the output's names without replacing anything, so a failed,
// cancelled or timed-out job leaves nothing at the output. Every job change is saved as a record in the
// state folder and posted as an event to the job's session.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "converter/engines.h"
#include "converter/events.h"

namespace converter {

inline constexpr std::string_view kJobEventTopic = "converter.job.event";
inline constexpr std::string_view kInterruptedMessage = "the converter stopped while this job ran";

// What a plan converts, checked by the caller (paths, scopes, route).
struct PlanRequest {
  std::string session_id;
  std::filesystem::path input;
  std::filesystem::path output;
  engines::Route route;
  bool overwrite = false;
};

class JobBoard {
 public:
  JobBoard(std::filesystem::path records_dir, const engines::EngineSet& engines, std::chrono::seconds job_timeout,
           EventLog& events, std::size_t workers = 2);
  ~JobBoard();
  JobBoard(const JobBoard&) = delete;
  JobBoard& operator=(const JobBoard&) = delete;

  // Loads the saved jobs; those a stopped converter left queued or running become "interrupted" and
  // their work folders go. Call once, before any other use.
  void recover();

  // {"plan_id", "approval_id", "status": "awaiting_approval", "route", "output"}.
  oxv::Json create_plan(PlanRequest request);
  oxv::Result<oxv::Json> approve(const std::string& session_id, const std::string& plan_id,
                                 const std::string& approval_id, const std::string& decision);
  oxv::Result<oxv::Json> submit(const std::string& session_id, const std::string& plan_id,
                                const std::string& approval_id, const std::string& idempotency_key);
  oxv::Result<oxv::Json> get(const std::string& session_id, const std::string& job_id) const;
  // Cancels a queued job at once and a running one by stopping its engine; waits (bounded) until a
  // running job has ended, so the reply carries its final status.
  oxv::Result<oxv::Json> cancel(const std::string& session_id, const std::string& job_id);
  oxv::Result<oxv::Json> report(const std::string& session_id, const std::string& job_id) const;
  oxv::Result<oxv::Json> artifact(const std::string& session_id, const std::string& job_id) const;

  // Quitting: queued jobs and running ones (cancelled) end "interrupted", their work folders go, and the
  // workers are joined. Idempotent.
  void stop();

 private:
  struct Plan {
    std::string plan_id;
    std::string approval_id;
    PlanRequest request;
    std::string status;  // awaiting_approval, approved, rejected, submitted
    std::string job_id;
  };
  struct Job {
    std::string job_id;
    std::string plan_id;
    std::string session_id;
    std::string idempotency_key;
    std::string status;
    std::string message;
    int progress = 0;
    std::string src_format;
    std::string dst_format;
    std::filesystem::path input;
    std::filesystem::path output;
    bool overwrite = false;
    engines::Route route;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::filesystem::path work_dir;
    std::string engine;
    oxv::Json report_items = oxv::Json::array();
    std::uint64_t duration_ms = 0;
    oxv::Json artifact;  // null until the job succeeded
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  };
  struct Outcome {
    std::string status;
    std::string message;
    oxv::Json report_items = oxv::Json::array();
    oxv::Json artifact;
  };

  static bool finished(const std::string& status);
  static oxv::Json snapshot(const Job& job);
  oxv::Result<Job*> own_job(const std::string& session_id, const std::string& job_id);
  oxv::Result<const Job*> own_job(const std::string& session_id, const std::string& job_id) const;
  // Saves the record and posts the event; the lock is held.
  void changed(Job& job);
  void work();
  Outcome run(const Job& job);

  std::filesystem::path records_dir_;
  const engines::EngineSet& engines_;
  std::chrono::seconds job_timeout_;
  EventLog& events_;

  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable ended_;  // a job reached a finished status
  bool stopping_ = false;
  std::map<std::string, Plan> plans_;
  std::map<std::string, Job> jobs_;
  std::map<std::pair<std::string, std::string>, std::string> by_key_;  // (session, idempotency key) -> job
  std::deque<std::string> queue_;
  std::vector<oxv::runtime::JoinHandle<void>> workers_;
};

}  // namespace converter
