/*
 * Checks how a CPU limit is worked out from Linux control-group text and files, and how a loop
 * count follows from it. The parsers are tested first on literal strings: quota over period, then
 * the group's path in the process's cgroup listing, then the mount that shows the hierarchy.
 * CgroupTree next writes real limit files to a temporary folder and asks for the tightest limit
 * between a group and the mounted root. The last test caps an affinity count by such a limit. An
 * empty optional stands for no limit, no path or no mount.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "web/internal/cpus.h"

namespace {

namespace fs = std::filesystem;

// An empty `cpus` covers both an unlimited group and text that does not parse: the caller cannot
// tell the two apart.
struct CpuMaxCase {
  std::string text;
  std::optional<unsigned> cpus;
};

class CpuMaxTest : public testing::TestWithParam<CpuMaxCase> {};

TEST_P(CpuMaxTest, RoundsQuotaOverPeriodUp) {
  // The suite has no name generator, so its cases are numbered; the streamed text shows which one
  // failed.
  EXPECT_EQ(web::CpuMaxLimit(GetParam().text), GetParam().cpus) << GetParam().text;
}

// A remainder rounds up: 100001 over 100000 gives 2, and 1000 over 100000 gives 1 and not 0. In
// 250000 over 50000 the answer 5 depends on the period being read, not taken as 100000. A missing
// or zero period, a negative quota, an exponent or a second space between the numbers yields no
// limit. The final newline is optional.
INSTANTIATE_TEST_SUITE_P(
    Texts, CpuMaxTest,
    testing::Values(CpuMaxCase{"max 100000\n", std::nullopt}, CpuMaxCase{"max", std::nullopt},
                    CpuMaxCase{"200000 100000\n", 2}, CpuMaxCase{"150000 100000\n", 2},
                    CpuMaxCase{"100001 100000", 2}, CpuMaxCase{"100000 100000", 1},
                    CpuMaxCase{"1000 100000\n", 1}, CpuMaxCase{"1500000 100000\n", 15},
                    CpuMaxCase{"250000 50000\n", 5}, CpuMaxCase{"", std::nullopt},
                    CpuMaxCase{"100000", std::nullopt}, CpuMaxCase{"100000 0\n", std::nullopt},
                    CpuMaxCase{"-100000 100000", std::nullopt},
                    CpuMaxCase{"1e5 100000", std::nullopt},
                    CpuMaxCase{"100000  100000", std::nullopt}));

// Version 1 keeps quota and period in separate files, so each text has its own newline. Rounding
// is as for cpu.max: 50000 over 100000 gives 1. An empty quota, or a period of 0, which cannot
// divide, yields no limit.
TEST(CfsQuotaTest, RoundsQuotaOverPeriodUpAndMinusOneIsNoLimit) {
  struct Case {
    std::string quota, period;
    std::optional<unsigned> cpus;
  };
  for (const Case& c : std::vector<Case>{{"-1\n", "100000\n", std::nullopt},
                                         {"200000\n", "100000\n", 2},
                                         {"150000\n", "100000\n", 2},
                                         {"50000\n", "100000\n", 1},
                                         {"200000\n", "0\n", std::nullopt},
                                         {"", "100000\n", std::nullopt}}) {
    EXPECT_EQ(web::CfsQuotaLimit(c.quota, c.period), c.cpus) << c.quota << " over " << c.period;
  }
}

using web::CgroupVersion;

struct CgroupFileCase {
  // Becomes part of the test's name through the suite's lambda, so it must be unique there and
  // hold just letters, digits or underscores, as GoogleTest demands.
  std::string name;
  std::string procCgroup;
  std::optional<std::string> v2, v1;  // the path found for each version
};

class CpuCgroupPathTest : public testing::TestWithParam<CgroupFileCase> {};

TEST_P(CpuCgroupPathTest, TakesTheLineOfTheHierarchy) {
  // Turns the optional view into the type of the expected value. An absent path stays absent and
  // does not turn into an empty string.
  const auto text = [](std::optional<std::string_view> path) {
    return path ? std::optional<std::string>(*path) : std::nullopt;
  };
  // Both versions are asked about the same text, so a case also shows that one version does not
  // take the other's line.
  EXPECT_EQ(text(web::CpuCgroupPath(GetParam().procCgroup, CgroupVersion::kV2)), GetParam().v2);
  EXPECT_EQ(text(web::CpuCgroupPath(GetParam().procCgroup, CgroupVersion::kV1)), GetParam().v1);
}

// Version 2 takes the "0::" line, version 1 the line whose controller list has "cpu" as a whole
// item. In Hybrid that skips "cpuset" and "name=systemd" and gives "/a" from "cpu,cpuacct".
// CpuControllerAlone lists "cpuacct" before "cpu", so a match on the prefix would give "/x"
// instead of "/y".
INSTANTIATE_TEST_SUITE_P(
    Files, CpuCgroupPathTest,
    testing::Values(
        CgroupFileCase{"UnifiedOnly", "0::/system.slice/currency-api.service\n",
                       "/system.slice/currency-api.service", std::nullopt},
        CgroupFileCase{"NamespaceRoot", "0::/\n", "/", std::nullopt},
        CgroupFileCase{"Hybrid", "12:cpuset:/s\n3:cpu,cpuacct:/a\n1:name=systemd:/b\n0::/c\n", "/c",
                       "/a"},
        CgroupFileCase{"CpuControllerAlone", "4:cpuacct:/x\n2:cpu:/y\n", std::nullopt, "/y"},
        CgroupFileCase{"NoCpuController", "12:cpuset:/s\n5:cpuacct:/a\n", std::nullopt,
                       std::nullopt},
        CgroupFileCase{"Empty", "", std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct MountCase {
  std::string name;
  std::string mountinfo;
  CgroupVersion version;
  // `root` is the group that the mount shows at its top, `mountPoint` the folder where it appears.
  // Both are set, or both are empty when no mount fits.
  std::optional<std::string> root, mountPoint;
};

class CpuCgroupMountTest : public testing::TestWithParam<MountCase> {};

TEST_P(CpuCgroupMountTest, FindsTheHierarchysFileSystem) {
  const auto got = web::CpuCgroupMount(GetParam().mountinfo, GetParam().version);
  EXPECT_EQ(got ? std::optional(got->root) : std::nullopt, GetParam().root);
  EXPECT_EQ(got ? std::optional(got->mountPoint) : std::nullopt, GetParam().mountPoint);
}

// A mount of another type that the search has to pass over. It must stay defined above kHybrid,
// which is built from it during start-up in the order of definition.
const std::string kRootMount = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
// A hybrid host: v1 controllers beside a unified hierarchy without them.
const std::string kHybrid =
    kRootMount +
    "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"
    "34 32 0:31 /docker/c1 /sys/fs/cgroup/cpu,cpuacct rw shared:7 - cgroup cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /mnt/cgroup2 rw - tmpfs cgroup2 rw\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";

// The type follows the lone "-", and the fields before that vary in number: none, one or two here.
// In kHybrid the line for /mnt/cgroup2 has the source "cgroup2" but the type tmpfs, so neither
// name may decide. For version 1 "cpu" must be a whole option, which rules out cpuset and cpuacct.
// The octal escape \040 comes back as a space in both paths.
INSTANTIATE_TEST_SUITE_P(
    Files, CpuCgroupMountTest,
    testing::Values(
        MountCase{"Host",
                  kRootMount +
                      "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev shared:4 - cgroup2 cgroup2 "
                      "rw,nsdelegate\n",
                  CgroupVersion::kV2, "/", "/sys/fs/cgroup"},
        MountCase{"ContainerWithoutOptionalFields",
                  kRootMount + "700 690 0:26 /kubepods/pod1 /sys/fs/cgroup ro,nosuid - cgroup2 "
                               "cgroup ro\n",
                  CgroupVersion::kV2, "/kubepods/pod1", "/sys/fs/cgroup"},
        MountCase{"SeveralOptionalFields",
                  "31 23 0:27 / /run/cg rw shared:9 master:2 - cgroup2 none rw\n",
                  CgroupVersion::kV2, "/", "/run/cg"},
        MountCase{"EscapedSpace", "31 23 0:27 /a\\040b /mnt/my\\040cgroups rw - cgroup2 x rw\n",
                  CgroupVersion::kV2, "/a b", "/mnt/my cgroups"},
        MountCase{"HybridUnified", kHybrid, CgroupVersion::kV2, "/", "/sys/fs/cgroup/unified"},
        MountCase{"HybridCpuController", kHybrid, CgroupVersion::kV1, "/docker/c1",
                  "/sys/fs/cgroup/cpu,cpuacct"},
        MountCase{"NoCpuController",
                  kRootMount +
                      "33 32 0:30 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"
                      "34 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
                  CgroupVersion::kV1, std::nullopt, std::nullopt},
        MountCase{"None", kRootMount, CgroupVersion::kV2, std::nullopt, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A hierarchy of control groups in a temporary folder, written as `version`
// writes it: each group's limit, where it has one, in CPUs (0: the file says
// there is none).
class CgroupTree : public testing::TestWithParam<CgroupVersion> {
 protected:
  void SetUp() override {
    // The version is part of the folder's name, so the two instances do not share a tree.
    root_ = fs::path(testing::TempDir()) /
            ("cgroup-tree-" + std::to_string(static_cast<int>(GetParam())));
    // A run that broke off before TearDown may have left files, and a stale limit would change the
    // answers.
    fs::remove_all(root_);
    Group("", std::nullopt);  // the hierarchy's root has no limit files
    // Along this branch the limits are 2, none, then 3.5, 0.5 or none, so the tightest one may be
    // a group's own or an ancestor's.
    Group("/kubepods", 2);
    Group("/kubepods/pod", 0);
    Group("/kubepods/pod/wide", 3.5);
    Group("/kubepods/pod/narrow", 0.5);
    Group("/kubepods/pod/unlimited", 0);
    Group("/system.slice", std::nullopt);
    Group("/system.slice/api.service", 1.5);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Group(const std::string& path, std::optional<double> cpus) {
    // Joined as strings on purpose: `path` starts with "/", and fs::path's operator/ would let an
    // absolute right side replace root_.
    const std::string dir = root_.string() + path;
    fs::create_directories(dir);
    // A folder without limit files is a case apart from a file that says there is no limit.
    if (!cpus) return;
    // CPUs times the fixed period of 100000: 3.5 becomes 350000, which reads back rounded up as 4.
    // An empty string marks no limit, spelled "max" or "-1" below.
    const std::string quota = *cpus == 0 ? "" : std::to_string(static_cast<int>(*cpus * 100000));
    if (GetParam() == CgroupVersion::kV2) {
      // The temporary stream closes at the end of the statement, so the text is on disk before the
      // limit is read.
      std::ofstream(dir + "/cpu.max") << (quota.empty() ? "max" : quota) << " 100000\n";
    } else {
      std::ofstream(dir + "/cpu.cfs_quota_us") << (quota.empty() ? "-1" : quota) << "\n";
      std::ofstream(dir + "/cpu.cfs_period_us") << "100000\n";
    }
  }

  // Describes a mount with `shownRoot` at its top, so the mount point is that group's own folder.
  // For "/" nothing is appended, which keeps a trailing slash out of the path.
  web::CgroupMount Mount(const std::string& shownRoot) const {
    return {shownRoot, root_.string() + (shownRoot == "/" ? "" : shownRoot)};
  }

  fs::path root_;
};

TEST_P(CgroupTree, TightestLimitOfTheGroupAndItsAncestors) {
  struct Case {
    std::string shownRoot, group;
    std::optional<unsigned> cpus;
  };
  // The same answers must hold for both versions. For wide, its own 3.5 counts as 4, pod adds
  // nothing and /kubepods has 2, so the result is 2; with pod as the mounted root the 2 is out of
  // view and 4 remains. "/kubepods/po" begins the group's text but is no ancestor of it, so a
  // plain prefix match is not enough.
  const std::vector<Case> cases = {
      {"/", "/system.slice/api.service", 2},
      {"/", "/system.slice", std::nullopt},
      {"/", "/", std::nullopt},
      {"/", "/kubepods/pod/narrow", 1},     // its own is the tightest
      {"/", "/kubepods/pod/wide", 2},       // an ancestor's is
      {"/", "/kubepods/pod/unlimited", 2},  // no limit of its own leaves the ancestor's
      {"/", "/kubepods/pod/wide/", 2},
      {"/", "/no/such/group", std::nullopt},
      // A container's view: its mount shows /kubepods/pod as the root, whose
      // own files count, not those above it.
      {"/kubepods/pod", "/kubepods/pod/wide", 4},
      {"/kubepods/pod", "/kubepods/pod/narrow", 1},
      {"/kubepods", "/kubepods/pod/wide", 2},
      {"/kubepods", "/kubepods", 2},
      // Groups that the mount does not show.
      {"/kubepods/pod", "/system.slice/api.service", std::nullopt},
      {"/kubepods/po", "/kubepods/pod/narrow", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web::CgroupCpuLimit(Mount(c.shownRoot), c.group, GetParam()), c.cpus)
        << "root " << c.shownRoot << ", group " << c.group;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, CgroupTree,
                         testing::Values(CgroupVersion::kV1, CgroupVersion::kV2),
                         [](const auto& info) {
                           return info.param == CgroupVersion::kV1 ? "V1" : "V2";
                         });

// The smaller of the two numbers, raised to 1 if it is 0. A limit of 0 is a real limit and differs
// from none: with 4 CPUs it gives 1, where no limit would give 4.
TEST(LoopCountTest, AffinityCappedByTheLimitAtLeastOne) {
  struct Case {
    unsigned affinity;
    std::optional<unsigned> limit;
    unsigned loops;
  };
  for (const Case& c : std::vector<Case>{{6, std::nullopt, 6},
                                         {6, 2, 2},
                                         {2, 8, 2},
                                         {15, 15, 15},
                                         {0, std::nullopt, 1},
                                         {4, 0, 1}}) {
    // An absent limit prints as 0 here, the same as a limit of 0.
    EXPECT_EQ(web::LoopCount(c.affinity, c.limit), c.loops)
        << c.affinity << " CPUs, limit " << c.limit.value_or(0);
  }
}

}  // namespace
