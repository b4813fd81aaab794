#include "common/usable_cores.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace oxv::runtime {
namespace {

// Every file read here is a line of a few numbers; /proc/self/cgroup is a few lines per hierarchy.
constexpr std::size_t kCgroupFileBytes = 64 * 1024;
// The kernel's period when cpu.max gives the quota alone.
constexpr std::uint64_t kDefaultCpuPeriodUs = 100000;

std::optional<std::string> uc_read_small(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || text.size() + static_cast<std::size_t>(got) > kCgroupFileBytes) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::string_view uc_trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::optional<std::uint64_t> uc_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whole CPUs for `quota` microseconds of CPU time in every `period`: a share of one more CPU counts as one.
std::optional<std::size_t> uc_whole_cpus(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) return std::nullopt;
  const std::uint64_t cpus = quota / period + (quota % period != 0);
  return static_cast<std::size_t>(std::max<std::uint64_t>(cpus, 1));
}

void uc_tighten(std::optional<std::size_t>& tightest, std::optional<std::size_t> quota) {
  if (quota && (!tightest || *quota < *tightest)) tightest = quota;
}

// The group's path below the hierarchy's root ("/a/b" gives "a/b"), for joining under a mount point.
std::filesystem::path uc_relative(std::string_view group) {
  while (!group.empty() && group.front() == '/') group.remove_prefix(1);
  return std::filesystem::path(std::string(group));
}

// Applies `level_quota` to the group folder and to each of its ancestors up to the hierarchy's root.
template <class LevelQuota>
void uc_walk_up(const std::filesystem::path& mount, std::string_view group, std::optional<std::size_t>& tightest,
                LevelQuota level_quota) {
  std::filesystem::path relative = uc_relative(group);
  for (;;) {
    uc_tighten(tightest, level_quota(relative.empty() ? mount : mount / relative));
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
}

std::optional<std::size_t> uc_v2_level(const std::filesystem::path& dir) {
  auto text = uc_read_small(dir / "cpu.max");
  return text ? cpu_max_cores(*text) : std::nullopt;
}

std::optional<std::size_t> uc_v1_level(const std::filesystem::path& dir) {
  auto quota = uc_read_small(dir / "cpu.cfs_quota_us");
  if (!quota) return std::nullopt;
  auto period = uc_read_small(dir / "cpu.cfs_period_us");
  return period ? cfs_quota_cores(*quota, *period) : std::nullopt;
}

bool uc_lists_cpu(std::string_view controllers) {
  while (!controllers.empty()) {
    const auto comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

std::size_t uc_online_cpus() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

// The CPUs of the calling thread's mask; the set is grown for machines with more CPUs than cpu_set_t holds.
std::size_t uc_affinity_count() {
  cpu_set_t fixed;
  CPU_ZERO(&fixed);
  if (::sched_getaffinity(0, sizeof fixed, &fixed) == 0)
    return static_cast<std::size_t>(std::max(CPU_COUNT(&fixed), 1));
  if (errno != EINVAL) return uc_online_cpus();
  for (int cpus = 2 * CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int got = ::sched_getaffinity(0, bytes, set);
    const std::size_t count = got == 0 ? static_cast<std::size_t>(CPU_COUNT_S(bytes, set)) : 0;
    const bool too_small = got != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (got == 0) return std::max<std::size_t>(count, 1);
    if (!too_small) break;
  }
  return uc_online_cpus();
}

}  // namespace

std::optional<std::size_t> cpu_max_cores(std::string_view cpu_max) {
  std::string_view text = uc_trim(cpu_max);
  const auto space = text.find_first_of(" \t");
  const std::string_view quota_text = text.substr(0, space);
  const std::string_view period_text = space == std::string_view::npos ? std::string_view() : uc_trim(text.substr(space));
  if (quota_text == "max") return std::nullopt;
  auto quota = uc_number(quota_text);
  auto period = period_text.empty() ? std::optional<std::uint64_t>(kDefaultCpuPeriodUs) : uc_number(period_text);
  if (!quota || !period) return std::nullopt;
  return uc_whole_cpus(*quota, *period);
}

std::optional<std::size_t> cfs_quota_cores(std::string_view quota_us, std::string_view period_us) {
  // -1 (no quota) and anything else that is not a count of microseconds leave the group unlimited.
  auto quota = uc_number(uc_trim(quota_us));
  auto period = uc_number(uc_trim(period_us));
  if (!quota || !period) return std::nullopt;
  return uc_whole_cpus(*quota, *period);
}

std::optional<std::size_t> cgroup_quota_cores(const std::filesystem::path& cgroup_root,
                                              std::string_view proc_self_cgroup) {
  std::optional<std::size_t> tightest;
  std::string_view rest = proc_self_cgroup;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // "<hierarchy id>:<controllers>:<path>"; the path itself may hold colons.
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = uc_trim(line.substr(second + 1));
    if (group.empty() || group.front() != '/') continue;
    if (id == "0" && controllers.empty()) {
      for (const char* mount : {"", "unified"})
        uc_walk_up(*mount ? cgroup_root / mount : cgroup_root, group, tightest, uc_v2_level);
    } else if (uc_lists_cpu(controllers)) {
      for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"})
        uc_walk_up(cgroup_root / mount, group, tightest, uc_v1_level);
    }
  }
  return tightest;
}

std::optional<std::size_t> process_cpu_quota() {
  // Read once: the group and its quota are set by whoever started the process (a container runtime, a
  // service manager) and hardly ever change while it runs, whereas finding them again costs several file
  // reads per level of the group's path on every call.
  static const std::optional<std::size_t> quota = [] {
    auto groups = uc_read_small("/proc/self/cgroup");
    return groups ? cgroup_quota_cores("/sys/fs/cgroup", *groups) : std::nullopt;
  }();
  return quota;
}

std::size_t usable_cores() {
  const std::size_t cores = uc_affinity_count();
  const std::optional<std::size_t> quota = process_cpu_quota();
  return std::max<std::size_t>(1, quota ? std::min(cores, *quota) : cores);
}

}  // namespace oxv::runtime
