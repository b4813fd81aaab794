/*
 * Checks how the runtime settles on a number of usable cores: quota text becomes whole cores, the
 * quotas of a cgroup and its ancestors shrink to the tightest one, and the thread's affinity is
 * capped by that quota. The first two tests run tables over strings and over a made-up cgroup
 * tree. The last one changes the real thread's affinity, so it must save the CPU set, shut the
 * workers down, pin and only then spawn. It has to undo all that on every exit, because the thread
 * and the workers outlive the test.
 */
#include "common/usable_cores.h"
#include "common/runtime.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_home.h"

namespace {

namespace rt = oxv::runtime;

// Long enough that only a hang reaches it; never a measure of speed.
constexpr auto kUcHangGuard = std::chrono::seconds(60);

// A quota is divided by its period and rounded up, so 150000 over 100000 is 1.5 and gives 2, while
// 1000 over 100000 still gives 1 and not 0. A lone "300000" gives 3, as if the period were 100000.
// A zero period or unreadable text counts as no quota.
TEST(UsableCores, QuotaFilesGiveWholeCpus) {
  struct Case { std::string_view text; std::optional<std::size_t> want; } v2[] = {
      {"max 100000\n", std::nullopt}, {"150000 100000\n", 2}, {"100000 100000\n", 1}, {"200000 100000", 2},
      {"50000 100000\n", 1},          {"1000 100000\n", 1},   {"300000\n", 3},        {"", std::nullopt},
      {"garbage 100000", std::nullopt}, {"150000 0", std::nullopt},
  };
  for (const auto& c : v2) EXPECT_EQ(rt::cpu_max_cores(c.text), c.want) << c.text;

  struct V1Case { std::string_view quota, period; std::optional<std::size_t> want; } v1[] = {
      {"-1\n", "100000\n", std::nullopt}, {"250000\n", "100000\n", 3}, {"100000\n", "100000\n", 1},
      {"20000\n", "100000\n", 1},         {"150000\n", "0\n", std::nullopt},
  };
  for (const auto& c : v1) EXPECT_EQ(rt::cfs_quota_cores(c.quota, c.period), c.want) << c.quota << "/" << c.period;
}

// The smallest quota on the path wins, wherever it sits: with 150000/100000 on a and max on a/b,
// the result for a/b is 2.
TEST(UsableCores, TightestQuotaOverTheGroupAndItsAncestors) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case { std::string_view name; Files files; std::string_view groups; std::optional<std::size_t> want; } cases[] = {
      {"v2 ancestor tighter",
       {{"cgroup.controllers", "cpu memory\n"}, {"a/cpu.max", "150000 100000\n"}, {"a/b/cpu.max", "max 100000\n"}},
       "0::/a/b\n", 2},
      {"v2 own group tighter",
       {{"a/cpu.max", "400000 100000\n"}, {"a/b/cpu.max", "100000 100000\n"}}, "0::/a/b\n", 1},
      {"v2 without limits", {{"a/cpu.max", "max 100000\n"}, {"a/b/cpu.max", "max 100000\n"}}, "0::/a/b\n", std::nullopt},
      {"v1 combined controllers",
       {{"cpu,cpuacct/docker/x/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"},
        {"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       "5:memory:/docker/x\n4:cpu,cpuacct:/docker/x\n0::/\n", 3},
      // Inside a container the mount's own files are the container's group; the path named does not exist.
      {"v1 container sees its group as the root",
       {{"cpu/cpu.cfs_quota_us", "50000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, "3:cpu:/docker/x\n", 1},
      {"v1 without quota", {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, "3:cpu:/\n",
       std::nullopt},
      {"hybrid: unified tighter than v1",
       {{"unified/s/cpu.max", "200000 100000\n"}, {"cpu/s/cpu.cfs_quota_us", "300000\n"},
        {"cpu/s/cpu.cfs_period_us", "100000\n"}},
       "2:cpu:/s\n0::/s\n", 2},
      // Only the cpu controller's group counts, and a path may hold colons.
      {"other controllers ignored",
       {{"memory/x/cpu.cfs_quota_us", "100000\n"}, {"memory/x/cpu.cfs_period_us", "100000\n"},
        {"cpu/a:b/cpu.cfs_quota_us", "400000\n"}, {"cpu/a:b/cpu.cfs_period_us", "100000\n"}},
       "7:memory:/x\n6:cpuacct:/x\n3:cpu:/a:b\n", 4},
      {"no cgroup files", {}, "0::/a\n1:cpu:/a\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one row's quota files from being found by the next.
    oxv::testing::TempHome home;
    const auto root = home.root() / "cgroup";
    std::filesystem::create_directories(root);
    for (const auto& [name, text] : c.files) {
      // ofstream does not create directories, and the names hold nested paths such as a/b/cpu.max.
      std::filesystem::create_directories((root / name).parent_path());
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before the tree is read.
      std::ofstream(root / name) << text;
    }
    EXPECT_EQ(rt::cgroup_quota_cores(root, c.groups), c.want) << c.name;
  }
}

// Pid 0 means the calling thread. A failed call is reported as a test failure, and the zeroed set
// then yields an empty list, which the caller asserts against.
std::vector<int> uc_allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

bool uc_pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

TEST(UsableCores, FollowsTheThreadsAffinity) {
  const std::vector<int> allowed = uc_allowed_cpus();
  ASSERT_FALSE(allowed.empty());
  // Workers started while pinned keep the pin: start from none, and leave none behind.
  rt::shutdown();
  // A destructor does the cleanup because a failing ASSERT returns from the middle of the test.
  // The pin goes first, so that workers started later inherit the full set. It holds a reference,
  // so the list must be declared before it.
  struct Restore {
    const std::vector<int>& cpus;
    ~Restore() {
      uc_pin(cpus);
      rt::shutdown();
    }
  } restore{allowed};

  ASSERT_TRUE(uc_pin({allowed[0]}));
  // No quota term is needed here: a quota rounds up to at least one core, so one pinned CPU gives
  // exactly 1.
  EXPECT_EQ(rt::usable_cores(), 1u);
  // On one core the short-task workers still number two: a task waiting on another is not stuck behind it.
  std::promise<void> second_ran;
  auto first = rt::spawn([seen = second_ran.get_future()] { return seen.wait_for(kUcHangGuard) == std::future_status::ready; });
  auto second = rt::spawn([&] {
    second_ran.set_value();
    return true;
  });
  // The first task's wait is bounded, so both end either way.
  EXPECT_EQ(first.join(), oxv::Result<bool>(true)) << "the waiting task never saw the second one run";
  EXPECT_EQ(second.join(), oxv::Result<bool>(true));

  if (allowed.size() >= 2) {
    ASSERT_TRUE(uc_pin({allowed[0], allowed[1]}));
    // The quota may still be lower than the pin: with a quota of 1 the answer is 1, and with none
    // value_or(2) leaves the two pinned CPUs.
    EXPECT_EQ(rt::usable_cores(), std::min<std::size_t>(2, rt::process_cpu_quota().value_or(2)));
  }
  ASSERT_TRUE(uc_pin(allowed));
  EXPECT_EQ(rt::usable_cores(), std::min(allowed.size(), rt::process_cpu_quota().value_or(allowed.size())));
}

}  // namespace
