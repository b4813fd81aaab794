#include "common/runtime.h"
#include "common/runtime_helpers.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace {

namespace rt = oxv::runtime;
using std::chrono::milliseconds;

// Long enough that only a hang reaches it; never a measure of speed.
constexpr auto kRuntimeHangGuard = std::chrono::seconds(60);

// Routes the default logger into memory for the life of the object.
class RuntimeLogCapture {
 public:
  RuntimeLogCapture()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), previous_(spdlog::default_logger()) {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("runtime-test", sink_));
  }
  // The capturing logger is kept for the rest of the process: a thread nobody joins may still be inside
  // one of its calls when the capture ends.
  ~RuntimeLogCapture() {
    static auto* retired = new std::vector<std::shared_ptr<spdlog::logger>>();
    retired->push_back(spdlog::default_logger());
    spdlog::set_default_logger(previous_);
  }
  std::string text() const {
    std::string all;
    for (const auto& line : sink_->last_formatted()) all += line;
    return all;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST(RuntimeBlocking, ThrowingJobGivesItsMessageAndThePoolKeepsWorking) {
  RuntimeLogCapture log;
  struct Case { std::function<int()> job; oxv::Result<int> want; } cases[] = {
      {[]() -> int { throw std::runtime_error("disk on fire"); }, oxv::fail("disk on fire")},
      {[]() -> int { throw 42; }, oxv::fail("unknown exception")},
      {[] { return 7; }, 7},
  };
  for (auto& c : cases) {
    auto handle = rt::spawn_blocking(c.job);
    auto got = handle.join_for(kRuntimeHangGuard);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(handle.join(), oxv::Result<int>(oxv::fail("join handle already joined")));
  }
  EXPECT_NE(log.text().find("blocking job on thread \"oxvantis-blocking-"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("ended by an exception: disk on fire"), std::string::npos) << log.text();

  // The same guard holds on the short-task workers.
  auto task = rt::spawn([]() -> std::string { throw std::logic_error("bad task"); });
  EXPECT_EQ(task.join(), oxv::Result<std::string>(oxv::fail("bad task")));
  EXPECT_EQ(rt::spawn([] { return std::string("fine"); }).join(), oxv::Result<std::string>("fine"));
}

TEST(RuntimeBlocking, LongJobsDoNotStarveShortOnes) {
  constexpr int kLongJobs = 64;
  // Every long job waits until all of them run at once, so a pool that queued any of them behind
  // another would never let them finish.
  std::latch all_running(kLongJobs);
  rt::Channel<int> release;
  std::vector<rt::JoinHandle<int>> long_jobs;
  for (int i = 0; i < kLongJobs; ++i) {
    long_jobs.push_back(rt::spawn_blocking([&all_running, release, i]() mutable {
      all_running.count_down();
      all_running.wait();
      release.recv();  // held until the test lets go, like an agent run
      return i;
    }));
  }
  auto short_job = rt::spawn_blocking([] { return rt::current_thread_name(); });
  auto short_result = short_job.join_for(kRuntimeHangGuard);
  ASSERT_TRUE(short_result.has_value()) << "a short job starved behind long ones";
  EXPECT_TRUE(short_result->value().starts_with("oxvantis-blocking-")) << short_result->value();
  auto task = rt::spawn([] { return rt::current_thread_name(); }).join_for(kRuntimeHangGuard);
  ASSERT_TRUE(task.has_value());
  EXPECT_TRUE(task->value().starts_with("oxvantis-worker-")) << task->value();

  release.close();
  for (int i = 0; i < kLongJobs; ++i) {
    auto got = long_jobs[i].join_for(kRuntimeHangGuard);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(*got, i);
  }
  rt::shutdown();
  // The runtime starts again after a shut-down.
  EXPECT_EQ(rt::spawn_blocking([] { return 5; }).join(), 5);
  EXPECT_EQ(rt::spawn([] { return 6; }).join(), 6);
  rt::shutdown();
}

TEST(RuntimeTasks, WorkersStartAsTasksFindThemBusy) {
  // Two tasks that each wait for the other: they end only when a second worker starts while the first
  // is busy, including after a shut-down has ended the workers.
  rt::shutdown();
  for (int round = 0; round < 2; ++round) {
    std::latch both_running(2);
    std::vector<rt::JoinHandle<std::string>> tasks;
    for (int i = 0; i < 2; ++i) {
      tasks.push_back(rt::spawn([&both_running] {
        both_running.count_down();
        both_running.wait();
        return rt::current_thread_name();
      }));
    }
    std::set<std::string> names;
    for (auto& task : tasks) {
      auto got = task.join_for(kRuntimeHangGuard);
      ASSERT_TRUE(got.has_value()) << "a task waited for a worker that never started";
      names.insert(got->value());
    }
    EXPECT_EQ(names, (std::set<std::string>{"oxvantis-worker-0", "oxvantis-worker-1"}));
    rt::shutdown();
  }
}

TEST(RuntimeChannel, TimeOutIsNotClosed) {
  rt::Channel<std::string> channel;
  EXPECT_EQ(channel.try_recv().error(), rt::RecvError::empty);
  EXPECT_EQ(channel.recv_for(milliseconds(20)).error(), rt::RecvError::timed_out);
  ASSERT_TRUE(channel.send("a"));
  ASSERT_TRUE(channel.send("b"));
  channel.close();
  EXPECT_FALSE(channel.send("c"));
  // What was sent before the close is still delivered, in order; then the channel reads as closed.
  EXPECT_EQ(channel.recv_for(milliseconds(20)).value(), "a");
  EXPECT_EQ(channel.try_recv().value(), "b");
  EXPECT_EQ(channel.recv_for(milliseconds(20)).error(), rt::RecvError::closed);
  EXPECT_EQ(channel.try_recv().error(), rt::RecvError::closed);
  EXPECT_EQ(channel.recv().error(), rt::RecvError::closed);

  // A receiver blocked on another thread is woken by the close.
  rt::Channel<int> idle;
  auto waiter = rt::spawn_named("oxvantis-test-waiter", [idle]() mutable { return idle.recv_for(kRuntimeHangGuard); });
  idle.close();
  auto woke = waiter.join();
  ASSERT_TRUE(woke);
  EXPECT_EQ(woke->error(), rt::RecvError::closed);
}

TEST(RuntimeChannel, ManyProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
  rt::Channel<int> channel;
  std::vector<std::move_only_function<long()>> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([channel, p]() mutable {
      for (int i = 1; i <= kEach; ++i) channel.send(p * kEach + i);
      return 0L;
    });
  std::vector<rt::JoinHandle<long>> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.push_back(rt::spawn_named(fmt::format("oxvantis-test-consumer-{}", c), [channel]() mutable {
      long sum = 0;
      while (auto value = channel.recv()) sum += *value;
      return sum;
    }));
  for (auto& r : rt::run_scoped("oxvantis-test-producer", std::move(producers))) EXPECT_TRUE(r);
  channel.close();
  long total = 0;
  for (auto& consumer : consumers) total += consumer.join().value_or(0);
  long n = static_cast<long>(kProducers) * kEach;
  EXPECT_EQ(total, n * (n + 1) / 2);
}

TEST(RuntimeNamedThread, KeepsTheFullNameAndGivesTheOsTheFirst15Bytes) {
  EXPECT_EQ(rt::current_thread_name(), "unnamed");
  struct Case { std::string name; std::string os_name; } cases[] = {
      {"oxvantis-mcp-command-forwarder", "oxvantis-mcp-co"},
      {"oxvantis-retention", "oxvantis-retent"},
      {"short", "short"},
  };
  for (const auto& c : cases) {
    auto names = rt::spawn_named(c.name, [] {
      char os_name[32] = {};
      pthread_getname_np(pthread_self(), os_name, sizeof os_name);
      return std::pair<std::string, std::string>(rt::current_thread_name(), os_name);
    });
    auto got = names.join();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->first, c.name);
    EXPECT_EQ(got->second, c.os_name);
  }
}

TEST(RuntimeNamedThread, ThrowingThreadIsLoggedAndTheProcessGoesOn) {
  RuntimeLogCapture log;
  auto thrower = rt::spawn_named("oxvantis-test-thrower", [] { throw std::runtime_error("gateway gone"); });
  EXPECT_EQ(thrower.join(), oxv::Status(oxv::fail("gateway gone")));
  EXPECT_NE(log.text().find("thread \"oxvantis-test-thrower\" ended by an exception: gateway gone"), std::string::npos)
      << log.text();

  // Nobody joins this one: the thread still ends alone, and the process with it untouched. The test
  // waits for its log line, so that the capture is not taken down while the thread still logs into it.
  rt::spawn_named("oxvantis-test-orphan", [] { throw std::runtime_error("unobserved"); });
  const std::string orphan_line = "thread \"oxvantis-test-orphan\" ended by an exception: unobserved";
  for (int i = 0; i < 6000 && log.text().find(orphan_line) == std::string::npos; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_NE(log.text().find(orphan_line), std::string::npos) << log.text();
  EXPECT_EQ(rt::spawn_named("oxvantis-test-after", [] { return 1; }).join(), 1);
}

TEST(RuntimeScoped, JoinsEveryClosureAndReportsEachFailure) {
  constexpr int kClosures = 4;
  std::latch together(kClosures);  // all closures run at once, each on its own thread
  std::vector<std::string> seen(kClosures);
  std::vector<std::move_only_function<int()>> closures;
  for (int i = 0; i < kClosures; ++i)
    closures.emplace_back([&, i]() -> int {
      together.arrive_and_wait();
      seen[i] = rt::current_thread_name();
      if (i % 2 == 1) throw std::runtime_error(fmt::format("closure {} failed", i));
      return i * 10;
    });
  auto results = rt::run_scoped("oxvantis-test-scope", std::move(closures));
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kClosures));
  for (int i = 0; i < kClosures; ++i) {
    if (i % 2 == 1) EXPECT_EQ(results[i], oxv::Result<int>(oxv::fail(fmt::format("closure {} failed", i))));
    else EXPECT_EQ(results[i], i * 10);
    EXPECT_EQ(seen[i], fmt::format("oxvantis-test-scope-{}", i));  // written before run_scoped returned
  }
  EXPECT_TRUE(rt::run_scoped("oxvantis-test-empty", std::vector<std::move_only_function<void()>>{}).empty());
}

// Shared work is taken by the caller and pool helpers together; the call returns only once no helper is
// still inside the body, so the body may use the caller's locals, and a helper that comes late is harmless.
TEST(RuntimeHelpers, SharedWorkEndsBeforeTheCallReturns) {
  constexpr int kItems = 64;
  std::atomic<int> next{0}, inside{0}, done{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  const auto started = std::chrono::steady_clock::now();
  const std::function<void()> body = [&] {
    ++inside;
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    for (int i = next++; i < kItems; i = next++) {
      // The first items wait until a helper has joined in (or a generous while has passed).
      while (i < 8 && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
        std::lock_guard lock(mutex);
        if (threads.size() >= 2) break;
      }
      ++done;
    }
    --inside;
  };
  rt::run_with_helpers(3, body);
  EXPECT_EQ(done.load(), kItems);
  EXPECT_EQ(inside.load(), 0);
  EXPECT_GE(threads.size(), 2u);

  // Many short calls in a row: helpers that start after their call has returned never touch its locals.
  for (int call = 0; call < 200; ++call) {
    std::vector<int> items(16, 0);
    std::atomic<std::size_t> at{0};
    rt::run_with_helpers(2, [&] {
      for (std::size_t i = at++; i < items.size(); i = at++) items[i] = call;
    });
    for (int item : items) ASSERT_EQ(item, call);
  }
  rt::run_with_helpers(0, body);  // no helpers: the caller does it all
}

TEST(RuntimeExitDeathTest, ExitWithThreadsStillRunningNeitherHangsNorCrashes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::latch started(3);
        rt::spawn_blocking([&started] {
          started.count_down();
          std::this_thread::sleep_for(std::chrono::hours(1));
        });
        rt::spawn([&started] {
          started.count_down();
          std::this_thread::sleep_for(std::chrono::hours(1));
        });
        rt::Channel<int> never;
        rt::spawn_named("oxvantis-test-stuck", [&started, never]() mutable {
          started.count_down();
          never.recv();
        });
        started.wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

std::atomic<int> runtime_test_hook_calls{0};
std::string runtime_test_hook_message;

void runtime_test_hook(std::string_view, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    runtime_test_hook_message = e.what();
  }
  runtime_test_hook_calls.fetch_add(1);
}

TEST(Runtime, FaultHookSeesEveryEscapedException) {
  oxv::runtime::set_fault_hook(runtime_test_hook);
  auto job = oxv::runtime::spawn_blocking([]() -> int { throw std::runtime_error("job broke"); });
  EXPECT_EQ(job.join().error(), "job broke");
  EXPECT_EQ(runtime_test_hook_calls.load(), 1);
  EXPECT_EQ(runtime_test_hook_message, "job broke");
  oxv::runtime::set_fault_hook(nullptr);
  (void)oxv::runtime::spawn_blocking([]() -> int { throw std::runtime_error("unhooked"); }).join();
  EXPECT_EQ(runtime_test_hook_calls.load(), 1);
}

}  // namespace
