/*
 * Keeps plans, jobs, the idempotency index and the queue under one mutex. A request moves through
 * create_plan, approve and submit, which queues a job id; a worker thread in work() takes the id,
 * marks the job running, and calls run() on a copy with the lock released, then writes the outcome
 * back under the lock. Status changes of a job go through changed(), which saves, posts and wakes
 * waiters. cancel() and stop() reach a running conversion only through the atomic flag that the
 * job and its copy share.
 */
#include "converter/jobs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "converter/secrets.h"

namespace converter {

namespace fs = std::filesystem;

namespace {

// Marks the work folders as ours: work() builds their names with it and remove_work_dir refuses a
// folder without it, so the two must change together. Folders left under an older prefix would no
// longer be removed by recover().
constexpr std::string_view kWorkPrefix = ".oxvconv-";

oxv::Json route_json(const engines::Route& route) {
  return {{"src", route.src}, {"dst", route.dst}, {"engine", route.engine}};
}

// A work folder is only ever removed when its name is one we give, so a damaged record cannot point
// the removal elsewhere.
void remove_work_dir(const fs::path& dir) {
  // A job that never left the queue has an empty work_dir and stops here, so callers need not
  // check for it.
  if (dir.empty() || !dir.filename().string().starts_with(kWorkPrefix)) return;
  if (auto removed = oxv::fs::remove_all(dir); !removed)
    spdlog::warn("cannot remove the work folder {}: {}", dir.string(), removed.error());
}

// A produced file name must be one plain name inside the work folder.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

// The threads start in the body, when all members exist, because work() takes the mutex and looks
// at the queue at once. The engines and the event log are held by reference and must outlive the
// board.
JobBoard::JobBoard(fs::path records_dir, const engines::EngineSet& engines, std::chrono::seconds job_timeout,
                   EventLog& events, std::size_t workers)
    : records_dir_(std::move(records_dir)), engines_(engines), job_timeout_(job_timeout), events_(events) {
  for (std::size_t i = 0; i < workers; ++i)
    workers_.push_back(oxv::runtime::spawn_named("converter-job", [this] { work(); }));
}

// Joins the workers before the members go; a thread still in work() would otherwise use a
// destroyed mutex and map.
JobBoard::~JobBoard() { stop(); }

// Any other text counts as unfinished, an empty one too, so a saved record without a status is
// turned into "interrupted" by recover().
bool JobBoard::finished(const std::string& status) {
  return status == "succeeded" || status == "failed" || status == "cancelled" || status == "interrupted";
}

// The view of a job that get() returns and events carry. Session, idempotency key, input and work
// folder are left out here and stand beside the snapshot in the saved record, where recover()
// looks for them.
oxv::Json JobBoard::snapshot(const Job& job) {
  return {{"job_id", job.job_id},         {"plan_id", job.plan_id},       {"status", job.status},
          {"message", job.message},       {"progress", job.progress},     {"src_format", job.src_format},
          {"dst_format", job.dst_format}, {"output", job.output.string()}, {"created_at", job.created_at},
          {"updated_at", job.updated_at}};
}

void JobBoard::recover() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  for (auto it = fs::directory_iterator(records_dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto text = oxv::fs::read_regular_file(it->path(), 4 << 20);
    if (!text) continue;
    auto record = oxv::json::parse(*text);
    if (!record || !record->is_object() || !record->contains("snapshot")) {
      spdlog::warn("skipping the unreadable job record {}", it->path().string());
      continue;
    }
    try {
      const oxv::Json& snap = (*record)["snapshot"];
      Job job;
      job.job_id = snap.at("job_id").get<std::string>();
      // changed() names the file after the job id, so a record under another name would be
      // rewritten to a second file instead of its own.
      if (it->path().stem().string() != job.job_id) continue;
      job.plan_id = snap.value("plan_id", "");
      job.status = snap.value("status", "");
      job.message = snap.value("message", "");
      job.progress = snap.value("progress", 0);
      job.src_format = snap.value("src_format", "");
      job.dst_format = snap.value("dst_format", "");
      job.output = snap.value("output", "");
      job.created_at = snap.value("created_at", std::uint64_t{0});
      job.updated_at = snap.value("updated_at", std::uint64_t{0});
      job.session_id = record->value("session_id", "");
      job.idempotency_key = record->value("idempotency_key", "");
      job.input = record->value("input", "");
      job.work_dir = record->value("work_dir", "");
      job.engine = record->value("engine", "");
      job.duration_ms = record->value("duration_ms", std::uint64_t{0});
      if (record->contains("report") && (*record)["report"].is_array()) job.report_items = (*record)["report"];
      if (record->contains("artifact")) job.artifact = (*record)["artifact"];
      // Must be read before the job is moved into the map on the next line, which leaves
      // job.status unspecified.
      const bool left_running = !finished(job.status);
      auto& stored = jobs_[job.job_id] = std::move(job);
      // With the keys restored, a key used before the restart still cannot start a job for another
      // plan in the same session.
      if (!stored.idempotency_key.empty()) by_key_[{stored.session_id, stored.idempotency_key}] = stored.job_id;
      if (left_running) {
        // A loaded job is never put back in the queue. The record does not hold its route or
        // overwrite choice, which run() would need.
        stored.status = "interrupted";
        stored.message = std::string(kInterruptedMessage);
        stored.updated_at = oxv::clock::now_ms();
        remove_work_dir(stored.work_dir);
        changed(stored);
      }
    } catch (const std::exception& error) {
      // A missing job_id or a field of the wrong type ends up here and costs only this record; the
      // loop goes on with the next file.
      spdlog::warn("skipping the job record {}: {}", it->path().string(), error.what());
    }
  }
}

void JobBoard::changed(Job& job) {
  const oxv::Json snap = snapshot(job);
  const oxv::Json record = {{"snapshot", snap},
                            {"session_id", job.session_id},
                            {"idempotency_key", job.idempotency_key},
                            {"input", job.input.string()},
                            {"work_dir", job.work_dir.string()},
                            {"engine", job.engine},
                            {"duration_ms", job.duration_ms},
                            {"report", job.report_items},
                            {"artifact", job.artifact}};
  oxv::fs::WriteOptions options;
  options.owner_only = true;
  // A failed save is only logged: the job in memory stays the current one, and the event still
  // goes out.
  if (auto saved = oxv::fs::write_file_atomic(records_dir_ / (job.job_id + ".json"), oxv::json::compact(record), options); !saved)
    spdlog::warn("cannot save the job record of {}: {}", job.job_id, saved.error());
  events_.append(job.session_id, std::string(kJobEventTopic), {{"job", snap}});
  // Wakes all waiters, because several cancel() calls may wait on the same condition for different
  // jobs, and each must look at its own.
  if (finished(job.status)) ended_.notify_all();
}

oxv::Json JobBoard::create_plan(PlanRequest request) {
  std::lock_guard lock(mutex_);
  Plan plan;
  plan.plan_id = "plan_" + secrets::random_alnum(24);
  plan.approval_id = "apr_" + secrets::random_alnum(24);
  plan.status = "awaiting_approval";
  // Built before the request and the plan are moved away below; after those moves their ids, route
  // and output could no longer be read from here.
  oxv::Json out = {{"plan_id", plan.plan_id},
                   {"approval_id", plan.approval_id},
                   {"status", plan.status},
                   {"route", route_json(request.route)},
                   {"output", request.output.string()}};
  plan.request = std::move(request);
  plans_[plan.plan_id] = std::move(plan);
  return out;
}

oxv::Result<oxv::Json> JobBoard::approve(const std::string& session_id, const std::string& plan_id,
                                         const std::string& approval_id, const std::string& decision) {
  std::lock_guard lock(mutex_);
  auto it = plans_.find(plan_id);
  // A plan of another session gets the same answer as one that does not exist, so the reply does
  // not tell that the id is in use.
  if (it == plans_.end() || it->second.request.session_id != session_id) return oxv::fail("unknown plan " + plan_id);
  Plan& plan = it->second;
  if (!secrets::same_secret(plan.approval_id, approval_id)) return oxv::fail("the approval id does not belong to this plan");
  if (decision != "approved" && decision != "rejected")
    return oxv::fail("the decision must be \"approved\" or \"rejected\", not \"" + decision + "\"");
  // A plan is decided once, but repeating the same decision succeeds: "approved" twice is fine,
  // "rejected" after "approved" fails. Once the plan is submitted, both decisions fail.
  if (plan.status == "awaiting_approval") plan.status = decision;
  else if (plan.status != decision) return oxv::fail("the plan is already " + plan.status);
  return oxv::Json{{"plan_id", plan.plan_id}, {"status", plan.status}};
}

oxv::Result<oxv::Json> JobBoard::submit(const std::string& session_id, const std::string& plan_id,
                                        const std::string& approval_id, const std::string& idempotency_key) {
  std::lock_guard lock(mutex_);
  auto it = plans_.find(plan_id);
  if (it == plans_.end() || it->second.request.session_id != session_id) return oxv::fail("unknown plan " + plan_id);
  Plan& plan = it->second;
  if (!secrets::same_secret(plan.approval_id, approval_id)) return oxv::fail("the approval id does not belong to this plan");
  if (idempotency_key.empty()) return oxv::fail("an idempotency key is required");
  // Looked up before the plan's status, because a repeated call finds the plan already
  // "submitted". With the same key it gets the first job's id and present status; with a new key
  // it fails below.
  if (auto known = by_key_.find({session_id, idempotency_key}); known != by_key_.end()) {
    const Job& job = jobs_.at(known->second);
    if (job.plan_id != plan_id) return oxv::fail("this idempotency key was already used for another plan");
    return oxv::Json{{"job_id", job.job_id}, {"status", job.status}};
  }
  if (plan.status == "submitted") return oxv::fail("this plan was already submitted as job " + plan.job_id);
  if (plan.status != "approved") return oxv::fail("the plan is not approved (it is " + plan.status + ")");

  Job job;
  job.job_id = "job_" + secrets::random_alnum(24);
  job.plan_id = plan_id;
  job.session_id = session_id;
  job.idempotency_key = idempotency_key;
  job.status = "queued";
  job.src_format = plan.request.route.src;
  job.dst_format = plan.request.route.dst;
  job.input = plan.request.input;
  job.output = plan.request.output;
  job.overwrite = plan.request.overwrite;
  job.route = plan.request.route;
  job.engine = plan.request.route.engine;
  job.created_at = job.updated_at = oxv::clock::now_ms();
  // Set under the same lock as the check above, so two calls at the same time cannot both turn one
  // plan into a job.
  plan.status = "submitted";
  plan.job_id = job.job_id;
  by_key_[{session_id, idempotency_key}] = job.job_id;
  // The map is never erased from and its nodes do not move, so this reference and the pointers
  // from own_job stay valid; reading or changing what they point at still needs the lock.
  Job& stored = jobs_[job.job_id] = std::move(job);
  changed(stored);
  queue_.push_back(stored.job_id);
  queued_.notify_one();
  return oxv::Json{{"job_id", stored.job_id}, {"status", stored.status}};
}

// Does not lock: the caller must already hold mutex_, which is not recursive, and keep it while
// using the pointer.
oxv::Result<JobBoard::Job*> JobBoard::own_job(const std::string& session_id, const std::string& job_id) {
  auto it = jobs_.find(job_id);
  if (it == jobs_.end() || it->second.session_id != session_id) return oxv::fail("unknown job " + job_id);
  return &it->second;
}

oxv::Result<const JobBoard::Job*> JobBoard::own_job(const std::string& session_id, const std::string& job_id) const {
  auto it = jobs_.find(job_id);
  if (it == jobs_.end() || it->second.session_id != session_id) return oxv::fail("unknown job " + job_id);
  return &it->second;
}

oxv::Result<oxv::Json> JobBoard::get(const std::string& session_id, const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  OXV_TRY(const Job* job, own_job(session_id, job_id));
  return snapshot(*job);
}

oxv::Result<oxv::Json> JobBoard::cancel(const std::string& session_id, const std::string& job_id) {
  std::unique_lock lock(mutex_);
  OXV_TRY(Job * job, own_job(session_id, job_id));
  if (finished(job->status)) return oxv::fail("job " + job_id + " has already ended (" + job->status + ")");
  // A running job is not given a new status here; its engine and run() see the flag, and work()
  // records the end. A job that is past the last look at the flag in run() may still end
  // "succeeded".
  job->cancelled->store(true);
  if (job->status == "queued") {
    // The id stays in the queue; work() drops it later because the status is no longer "queued".
    job->status = "cancelled";
    job->message = "cancelled before it started";
    job->updated_at = oxv::clock::now_ms();
    changed(*job);
  }
  // A running job ends "cancelled" once its engine has stopped and the work folder is gone.
  ended_.wait_for(lock, std::chrono::seconds(20), [&] { return finished(jobs_.at(job_id).status); });
  // Read again because the wait released the lock meanwhile. When the 20 seconds run out first,
  // this is still "running".
  const Job& now = jobs_.at(job_id);
  return oxv::Json{{"job_id", job_id}, {"status", now.status}};
}

oxv::Result<oxv::Json> JobBoard::report(const std::string& session_id, const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  OXV_TRY(const Job* job, own_job(session_id, job_id));
  // Open to jobs that ended in any way, unlike artifact(), which needs a success. A job that ended
  // without a report has an empty list of items.
  if (!finished(job->status)) return oxv::fail("job " + job_id + " has not finished yet (" + job->status + ")");
  return oxv::Json{{"job_id", job->job_id}, {"status", job->status},         {"items", job->report_items},
                   {"engine", job->engine}, {"duration_ms", job->duration_ms}, {"input", job->input.string()},
                   {"output", job->output.string()}};
}

oxv::Result<oxv::Json> JobBoard::artifact(const std::string& session_id, const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  OXV_TRY(const Job* job, own_job(session_id, job_id));
  if (job->status != "succeeded" || !job->artifact.is_object())
    return oxv::fail("job " + job_id + " has no output (it is " + job->status + ")");
  oxv::Json out = {{"job_id", job->job_id}};
  // Puts the artifact's fields beside the job id at the top level instead of nesting them.
  for (const auto& [key, value] : job->artifact.items()) out[key] = value;
  return out;
}

void JobBoard::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The condition is tested before sleeping, so a job queued while all workers were busy is
    // picked up without a new notification.
    queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Comes before the queue is touched: once stopping, no further job is started, and stop() has
    // already ended the queued ones.
    if (stopping_) return;
    const std::string job_id = queue_.front();
    queue_.pop_front();
    auto it = jobs_.find(job_id);
    if (it == jobs_.end() || it->second.status != "queued") continue;
    Job& job = it->second;
    job.status = "running";
    // Lies in the output's own folder, so the final step can be a rename rather than a copy across
    // file systems. For the output /data/roads.gpkg and job_x it is /data/.oxvconv-job_x.
    job.work_dir = job.output.parent_path() / (std::string(kWorkPrefix) + job.job_id);
    job.updated_at = oxv::clock::now_ms();
    changed(job);
    // run() works on this copy without the lock, so other calls can go on reading the job. The
    // copy shares the cancelled flag through its shared_ptr, which is how a later cancel() or
    // stop() still reaches it.
    const Job copy = job;
    const std::uint64_t started = oxv::clock::monotonic_ms();
    lock.unlock();
    Outcome outcome;
    try {
      outcome = run(copy);
    } catch (const std::exception& error) {
      // A fault in one conversion fails that job; the worker and its other jobs carry on.
      remove_work_dir(copy.work_dir);
      outcome = Outcome{"failed", std::string("internal error: ") + error.what(), oxv::Json::array(), nullptr};
    }
    lock.lock();
    Job& done = jobs_.at(job_id);
    // Stopped by quitting rather than by a user: the job did not get to end on its own.
    if (outcome.status == "cancelled" && stopping_) {
      outcome.status = "interrupted";
      outcome.message = std::string(kInterruptedMessage);
    }
    done.status = outcome.status;
    done.message = outcome.message;
    // Progress goes to 100 only on success; a job that ended otherwise keeps the value it had.
    done.progress = outcome.status == "succeeded" ? 100 : done.progress;
    done.report_items = std::move(outcome.report_items);
    done.artifact = std::move(outcome.artifact);
    // Taken from the monotonic clock, so a change of the system time cannot bend it; it covers the
    // engine, the moving of the files and the checksum.
    done.duration_ms = oxv::clock::monotonic_ms() - started;
    done.updated_at = oxv::clock::now_ms();
    changed(done);
  }
}

JobBoard::Outcome JobBoard::run(const Job& job) {
  Outcome out;
  const fs::path& work = job.work_dir;
  // mkdir fails when the name exists, so the engine never starts in a folder with earlier content.
  // On failure there is nothing of this job to remove.
  if (::mkdir(work.c_str(), 0700) != 0) {
    out.status = "failed";
    out.message = "cannot make the work folder " + work.string() + ": " + std::strerror(errno);
    return out;
  }
  engines::RunControl control;
  control.cancelled = job.cancelled.get();
  // The time counts from here, so waiting in the queue does not use it up.
  control.deadline = std::chrono::steady_clock::now() + job_timeout_;
  auto produced = engines_.run(job.route, job.input, work, job.output.filename().string(), control);
  if (!produced) {
    remove_work_dir(work);
    using Kind = engines::RunFailure::Kind;
    // A timeout counts as "failed", with its own text below; only a cancelled run ends as
    // "cancelled".
    out.status = produced.error().kind == Kind::cancelled ? "cancelled" : "failed";
    out.message = produced.error().kind == Kind::timed_out
                      ? fmt::format("the conversion timed out after {} s and was stopped", job_timeout_.count())
                      : produced.error().message;
    if (out.message.empty()) out.message = out.status == "cancelled" ? "cancelled" : "the conversion failed";
    return out;
  }
  // Set before the checks that follow, so a job that fails or is cancelled after the engine ran
  // still carries the engine's report.
  out.report_items = produced->report.is_array() ? produced->report : oxv::Json::array();
  // The last look at the flag: a cancel that comes after the engine finished but before this line
  // still leaves the output untouched.
  if (job.cancelled->load()) {
    remove_work_dir(work);
    out.status = "cancelled";
    out.message = "cancelled";
    return out;
  }
  // Shared exit for failures after the engine ran: the work folder goes first, then the outcome is
  // filled in and returned.
  auto fail = [&](std::string message) {
    remove_work_dir(work);
    out.status = "failed";
    out.message = std::move(message);
    out.artifact = nullptr;
    return out;
  };
  const auto& files = produced->files;
  if (files.empty()) return fail("the conversion produced no file");
  for (const auto& name : files) {
    struct stat st {};
    // The name is tested before it is joined to a path, and lstat does not follow links, so a link
    // or a folder under a listed name fails the job.
    if (!plain_name(name) || ::lstat((work / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail("the conversion did not produce " + name);
  }
  // The main file takes the output's own name; companions keep the names the engine gave them, which
  // it made from the output's stem.
  std::vector<fs::path> placed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path from = work / files[i];
    // The first file in the list is the main one, so engines must list it first. For the output
    // /data/roads.shp, the files roads.shp and roads.dbf go to /data/roads.shp and
    // /data/roads.dbf.
    const fs::path to = i == 0 ? job.output : job.output.parent_path() / files[i];
    int error = 0;
    if (i == 0 && job.overwrite) {
      struct stat st {};
      // Overwriting is meant for regular files: a link, folder or other special file at the output
      // is treated as already existing. Companions never replace anything, even with overwrite
      // set.
      const bool link = ::lstat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
      error = link ? EEXIST : (::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno);
    } else {
      error = oxv::fs::rename_no_replace(from, to);
    }
    if (error != 0) {
      for (const auto& path : placed) {
        std::error_code ignored;
        fs::remove(path, ignored);
      }
      return fail(error == EEXIST ? to.string() + " already exists; nothing was written"
                                  : "cannot move the result to " + to.string() + ": " + std::strerror(error));
    }
    placed.push_back(to);
  }
  remove_work_dir(work);
  std::error_code ec;
  // Size and checksum describe the main file at its final place, not its companions. Failing to
  // read either does not fail the job, since the files are already in place.
  const auto size = fs::file_size(job.output, ec);
  auto digest = oxv::crypto::sha256_file_hex(job.output);
  oxv::Json paths = oxv::Json::array();
  for (const auto& path : placed) paths.push_back(path.string());
  out.status = "succeeded";
  out.message = "";
  out.artifact = {{"path", job.output.string()},
                  {"files", std::move(paths)},
                  {"size_bytes", ec ? 0 : size},
                  {"sha256", digest ? *digest : std::string()},
                  {"format", job.dst_format}};
  return out;
}

void JobBoard::stop() {
  std::vector<oxv::runtime::JoinHandle<void>> workers;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      // Set under the lock, so a worker that has just tested its condition and is about to sleep
      // cannot miss the notification below.
      stopping_ = true;
      for (auto& [id, job] : jobs_) {
        if (job.status == "queued") {
          job.status = "interrupted";
          job.message = std::string(kInterruptedMessage);
          job.updated_at = oxv::clock::now_ms();
          changed(job);
        } else if (job.status == "running") {
          // Only asks the job to end; its worker writes the final record, and turns "cancelled"
          // into "interrupted" because stopping_ is set.
          job.cancelled->store(true);
        }
      }
      queue_.clear();
    }
    // Takes the handles out under the lock, so a second call finds none and joins nothing.
    workers.swap(workers_);
  }
  queued_.notify_all();
  // Joined with the lock released, because a worker coming back from run() needs it to store its
  // outcome; holding it here would block both for good.
  for (auto& worker : workers) (void)worker.join();
}

}  // namespace converter
