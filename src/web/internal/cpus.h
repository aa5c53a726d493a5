// How many CPUs the process may use, which is how many event loops serve:
// the CPUs of its affinity mask (taskset, a container's cpuset), no more than
// the CPU limit of its control group or of any ancestor of it that the
// process can see, and at least one. The limit is a quota of CPU time per
// period, rounded up to whole CPUs (1.5 CPUs give two loops): `cpu.max` in the
// unified hierarchy (cgroup v2), `cpu.cfs_quota_us` over `cpu.cfs_period_us`
// in v1's cpu controller, which hosts on v1 or hybrid hierarchies use.
//
// std::thread::hardware_concurrency() counts the machine's online CPUs
// instead: a process confined to 6 of 15 would run 15 loops that take turns
// on its 6 CPUs.
//
// Thread-safety: every function may be called from any thread; all but
// `UsableCpus` and `CgroupCpuLimit` are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

// The CPUs that the text of a `cpu.max` file allows, "QUOTA PERIOD" in
// microseconds, rounded up; nullopt for "max" (no limit) and for text of
// another form.
std::optional<unsigned> CpuMaxLimit(std::string_view cpuMax);
// The same for the texts of v1's `cpu.cfs_quota_us` and `cpu.cfs_period_us`;
// a quota of -1 is no limit.
std::optional<unsigned> CfsQuotaLimit(std::string_view quota, std::string_view period);

// The hierarchy that holds the limit: v2's unified one, or v1's cpu controller.
enum class CgroupVersion { kV1, kV2 };

// Where the hierarchy is mounted, from the text of /proc/self/mountinfo:
// `root` is the group shown at `mountPoint`.
struct CgroupMount {
  std::string root;
  std::string mountPoint;
};
std::optional<CgroupMount> CpuCgroupMount(std::string_view mountinfo, CgroupVersion version);

// The process's group in the hierarchy, from the text of /proc/self/cgroup:
// the path of its "0::PATH" line (v2), or of the "N:CONTROLLERS:PATH" line
// whose controllers include cpu (v1).
std::optional<std::string_view> CpuCgroupPath(std::string_view procCgroup, CgroupVersion version);

// The tightest limit of `group` (a path in the hierarchy) and of its
// ancestors up to the mount's root, read from their files below
// `mount.mountPoint`; nullopt when none sets one, or when `group` lies
// outside what the mount shows.
std::optional<unsigned> CgroupCpuLimit(const CgroupMount& mount, std::string_view group,
                                       CgroupVersion version);

// `affinity` CPUs, capped by `limit`, at least one.
unsigned LoopCount(unsigned affinity, std::optional<unsigned> limit);

// The CPUs this process may use now, as above, read from the system.
unsigned UsableCpus();

}  // namespace web
