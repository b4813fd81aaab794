// How many CPUs this process may really use: the CPUs the calling thread may run on, limited further by a
// CPU quota of the process's control group. Whatever starts work side by side (pool shares, rasteriser
// processes) sizes it from here, so a program pinned to one core, or given one CPU's worth of time by its
// container, runs one share instead of several that only take turns.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace oxv::runtime {

// The count of CPUs in the calling thread's affinity mask (threads and child processes it starts inherit
// that mask), no more than the process's control group quota allows; at least 1. Asked anew on every call,
// since the mask can be changed under a running process (taskset -p); the quota is read once per process.
std::size_t usable_cores();

// The process's control group CPU quota in whole CPUs (rounded up), read once from /proc/self/cgroup and
// /sys/fs/cgroup; none when no quota applies.
std::optional<std::size_t> process_cpu_quota();

// The parsing behind process_cpu_quota, over file contents and a cgroup file system root, so every shape
// of the files can be tried on a small tree.

// A cgroup v2 "cpu.max" ("<quota> <period>" in microseconds, quota "max" for none) in whole CPUs.
std::optional<std::size_t> cpu_max_cores(std::string_view cpu_max);
// A cgroup v1 cpu.cfs_quota_us / cpu.cfs_period_us pair (quota -1 for none) in whole CPUs.
std::optional<std::size_t> cfs_quota_cores(std::string_view quota_us, std::string_view period_us);

// The tightest quota over the process's groups named in `proc_self_cgroup` (the text of
// /proc/self/cgroup) and their ancestors, read under `cgroup_root` (/sys/fs/cgroup): the unified
// hierarchy at the root or at "unified", the v1 cpu controller at "cpu", "cpu,cpuacct" or "cpuacct,cpu".
// A level whose files are missing is passed over, so a container that sees its own group as the root of
// the mount is still read there.
std::optional<std::size_t> cgroup_quota_cores(const std::filesystem::path& cgroup_root,
                                              std::string_view proc_self_cgroup);

}  // namespace oxv::runtime
