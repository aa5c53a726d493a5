/*
 * Works out how many CPUs the process may use from two sources: its scheduler affinity and the CPU
 * quotas of its control groups. `UsableCpus` drives it, reading the mount and group texts under
 * /proc once and then, for each hierarchy, finding the mount and the group, climbing the group's
 * directories and keeping the tightest limit. `LoopCount` then caps the affinity count with that
 * limit. The helpers below the file reads work on text alone and answer nullopt for what they
 * cannot use, which the callers treat as no limit.
 */
#include "web/internal/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace web {
namespace {

// Nullopt means that the file could not be opened; an empty file gives an empty string. Reading to
// the end of the stream needs no size up front, which matters under /proc, where files report a
// size of zero.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The whole text must be one decimal number that fits 64 bits. Empty text, a sign, a trailing line
// feed or an overflow gives nullopt, and this is how a quota of "max" or "-1" comes to mean no
// limit.
std::optional<uint64_t> ReadNumber(std::string_view text) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Calls `line` with each line of `text`, without its line feed, until it
// returns true.
template <class F>
void ForEachLine(std::string_view text, F line) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    if (line(text.substr(0, end))) return;
    // The last line may lack a line feed; `end + 1` would then pass the end of the text, so it is
    // capped.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const size_t end = std::min(line.find(' '), line.size());
    // A run of spaces yields no empty fields. The fields are views into `line` and live no longer
    // than its text.
    if (end > 0) fields.push_back(line.substr(0, end));
    line.remove_prefix(std::min(end + 1, line.size()));
  }
  return fields;
}

// mountinfo writes a space, tab, line feed or backslash in a path as a
// backslash and three octal digits.
std::string UnescapeMountPath(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    // The bound is tested first, so `octal` never reads past the field. "\040" becomes 0 * 64 + 4
    // * 8 + 0 = 32, a space; a backslash without three octal digits after it is kept as it is.
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Falls back to the machine's count when the mask cannot be read. That count may be 0, which
// `LoopCount` raises to one.
unsigned AffinityCpus() {
  // The mask's size must cover the kernel's CPU numbers; grow it until it does.
  for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                               [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, size, set.get()) == 0) {
      return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
    }
    // EINVAL is the error for a mask that is too small, so only it is worth another, doubled try.
    if (errno != EINVAL) break;
  }
  return std::thread::hardware_concurrency();
}

// Whether the comma-separated `list` holds `item`.
bool ListHas(std::string_view list, std::string_view item) {
  for (;;) {
    const size_t comma = list.find(',');
    // Whole items are compared, so "cpu" does not match "cpuset" or "cpuacct". Without a comma,
    // `substr` takes all that is left.
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::string_view TrimLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// `quota` over `period`, rounded up.
std::optional<unsigned> QuotaLimit(std::string_view quota, std::string_view period) {
  const std::optional<uint64_t> q = ReadNumber(quota);
  const std::optional<uint64_t> p = ReadNumber(period);
  if (!q || !p || *p == 0) return std::nullopt;
  // A quota of 150000 over 100000 gives 1 + 1 = 2. Adding the remainder test, rather than `p - 1`
  // before dividing, cannot overflow on a huge quota.
  const uint64_t cpus = *q / *p + (*q % *p != 0);
  return static_cast<unsigned>(std::min<uint64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

// The tighter of two limits, where either may be none.
std::optional<unsigned> Tighter(std::optional<unsigned> a, std::optional<unsigned> b) {
  // With one limit missing the other stands; with both missing the result is nullopt.
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

// The limit that the files of the group in `dir` set.
std::optional<unsigned> GroupLimit(const std::string& dir, CgroupVersion version) {
  if (version == CgroupVersion::kV2) {
    const std::optional<std::string> cpuMax = ReadFile(dir + "/cpu.max");
    return cpuMax ? CpuMaxLimit(*cpuMax) : std::nullopt;
  }
  const std::optional<std::string> quota = ReadFile(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = ReadFile(dir + "/cpu.cfs_period_us");
  return quota && period ? CfsQuotaLimit(*quota, *period) : std::nullopt;
}

}  // namespace

std::optional<unsigned> CpuMaxLimit(std::string_view cpuMax) {
  cpuMax = TrimLineEnd(cpuMax);
  const size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return QuotaLimit(cpuMax.substr(0, space), cpuMax.substr(space + 1));
}

std::optional<unsigned> CfsQuotaLimit(std::string_view quota, std::string_view period) {
  return QuotaLimit(TrimLineEnd(quota), TrimLineEnd(period));
}

std::optional<CgroupMount> CpuCgroupMount(std::string_view mountinfo, CgroupVersion version) {
  std::optional<CgroupMount> found;
  ForEachLine(mountinfo, [&found, version](std::string_view line) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    const std::vector<std::string_view> fields = SplitSpaces(line);
    // The number of optional fields varies, so the type and what follows are found from the lone
    // "-", not by a fixed index.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // Four counts the dash, type, source and super-options. A line without a dash has a distance
    // of 0 and is skipped here too.
    if (fields.size() < 5 || fields.end() - dash < 4) return false;
    const bool wanted = version == CgroupVersion::kV2
                            ? dash[1] == "cgroup2"
                            : dash[1] == "cgroup" && ListHas(dash[3], "cpu");
    if (!wanted) return false;
    found = CgroupMount{UnescapeMountPath(fields[3]), UnescapeMountPath(fields[4])};
    return true;
  });
  return found;
}

std::optional<std::string_view> CpuCgroupPath(std::string_view procCgroup, CgroupVersion version) {
  std::optional<std::string_view> path;
  ForEachLine(procCgroup, [&path, version](std::string_view line) {
    // ID:CONTROLLERS:PATH; the unified hierarchy's line is "0::PATH".
    const size_t first = line.find(':');
    const size_t second = line.find(':', first == std::string_view::npos ? first : first + 1);
    if (second == std::string_view::npos) return false;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool wanted = version == CgroupVersion::kV2 ? id == "0" && controllers.empty()
                                                      : ListHas(controllers, "cpu");
    if (!wanted) return false;
    // The path runs to the line's end, further colons included, and is a view into `procCgroup`,
    // which must outlive it.
    path = line.substr(second + 1);
    return true;
  });
  return path;
}

std::optional<unsigned> CgroupCpuLimit(const CgroupMount& mount, std::string_view group,
                                       CgroupVersion version) {
  // The group's path below the mount point: `group` less the mount's root.
  const std::string_view root = mount.root == "/" ? std::string_view() : mount.root;
  if (!group.starts_with(root)) return std::nullopt;
  std::string_view below = group.substr(root.size());
  // The prefix must end at a path boundary: with root "/a", group "/ab" leaves "b" and is outside
  // the mount. The loop below also relies on this leading slash to shrink `below` to empty and
  // end.
  if (!below.empty() && below.front() != '/') return std::nullopt;
  while (below.ends_with('/')) below.remove_suffix(1);
  std::optional<unsigned> tightest;
  for (;;) {
    // For "/a/b" this reads the directories "/a/b", "/a" and then the mount point itself, since a
    // quota on an ancestor binds its descendants as well.
    tightest = Tighter(tightest, GroupLimit(mount.mountPoint + std::string(below), version));
    if (below.empty()) return tightest;
    below = below.substr(0, below.rfind('/'));
  }
}

unsigned LoopCount(unsigned affinity, std::optional<unsigned> limit) {
  // A quota of 0 gives a limit of 0, and one loop still runs.
  return std::max(1u, std::min(affinity, limit.value_or(affinity)));
}

unsigned UsableCpus() {
  // A hybrid host mounts both hierarchies; the one without the cpu
  // controller holds no limit files.
  std::optional<unsigned> limit;
  const std::optional<std::string> mountinfo = ReadFile("/proc/self/mountinfo");
  const std::optional<std::string> procCgroup = ReadFile("/proc/self/cgroup");
  for (const CgroupVersion version : {CgroupVersion::kV2, CgroupVersion::kV1}) {
    const std::optional<CgroupMount> mount =
        mountinfo ? CpuCgroupMount(*mountinfo, version) : std::nullopt;
    const std::optional<std::string_view> group =
        procCgroup ? CpuCgroupPath(*procCgroup, version) : std::nullopt;
    if (mount && group) limit = Tighter(limit, CgroupCpuLimit(*mount, *group, version));
  }
  return LoopCount(AffinityCpus(), limit);
}

}  // namespace web
