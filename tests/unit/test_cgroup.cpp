/*
 * Checks how memory limits and processor quotas are read from control groups, without depending on
 * those of the machine running the tests. Each case builds a temporary tree holding a list of the
 * process's groups and a directory of limit files, then passes both paths to the hardware
 * function. The lowest value along a group's path must win, and UINT64_MAX stands for no limit.
 * The tree is removed when its object goes out of scope.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "hardware.h"

namespace {

// A scratch tree standing for /proc/self/cgroup and /sys/fs/cgroup.
class cgroup_tree {
  public:
    cgroup_tree()
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ruvo-cgroup-XXXXXX";
        const char* const made = mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        // A failed EXPECT does not stop the constructor, and a std::string cannot be built from a
        // null pointer, hence the substitute path.
        base_ = made != nullptr ? made : "/nonexistent";
        root_ = base_ + "/fs";
        mkdir(root_.c_str(), 0700);
    }

    ~cgroup_tree()
    {
        const std::string cmd = "rm -rf '" + base_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // A copy would delete the same directory a second time, or while the original still uses it.
    cgroup_tree(const cgroup_tree&) = delete;
    cgroup_tree& operator=(const cgroup_tree&) = delete;

    // path is below the root; its directories are made as needed.
    void put(const std::string& path, const std::string& text)
    {
        std::string dir = root_;
        // The search starts one past the last slash, so the leading one is skipped. For
        // "/a/b/memory.max" it stops at 2 and 4, making "/a" and then "/a/b". An error from mkdir
        // is ignored because files of one case often share directories.
        for (size_t at = 0; (at = path.find('/', at + 1)) != std::string::npos;) {
            dir = root_ + path.substr(0, at);
            mkdir(dir.c_str(), 0700);
        }
        write_file(root_ + path, text);
    }

    // Writes proc_cgroup as the group list, replacing that of an earlier call, and returns the
    // limit found with it.
    uint64_t limit(const std::string& proc_cgroup)
    {
        const std::string proc = base_ + "/cgroup";
        write_file(proc, proc_cgroup);
        return hardware_cgroup_limit(proc.c_str(), root_.c_str());
    }

    // Has the same signature as limit, so that expect_cases can take either one as its reader.
    uint64_t cpus(const std::string& proc_cgroup)
    {
        const std::string proc = base_ + "/cgroup";
        write_file(proc, proc_cgroup);
        return hardware_cgroup_cpus(proc.c_str(), root_.c_str());
    }

    const std::string& base() const
    {
        return base_;
    }

    const std::string& root() const
    {
        return root_;
    }

  private:
    // ASSERT_NE leaves the function by a plain return, which requires a void return type. The
    // caller carries on after such a failure.
    static void write_file(const std::string& name, const std::string& text)
    {
        FILE* const file = fopen(name.c_str(), "w");
        ASSERT_NE(file, nullptr) << name;
        fputs(text.c_str(), file);
        fclose(file);
    }

    // Holds the group list and the "fs" directory side by side, so the list never appears among
    // the limit files.
    std::string base_;
    std::string root_;
};

struct cgroup_case {
    const char* what;
    const char* proc_cgroup;
    // Paths start with a slash. For version 1 the first directory is the controller, as in
    // "/memory/job".
    std::vector<std::pair<const char*, const char*>> files; // below the root
    uint64_t want;
};

// Each case in a tree of its own, read by reader.
template <size_t N>
void expect_cases(const cgroup_case (&cases)[N],
                  uint64_t (cgroup_tree::*reader)(const std::string&))
{
    for (const cgroup_case& c : cases) {
        // Built inside the loop so that limit files of one case cannot lower the result of the
        // next.
        cgroup_tree tree;
        for (const auto& [path, text] : c.files)
            tree.put(path, text);
        EXPECT_EQ((tree.*reader)(c.proc_cgroup), c.want) << c.what;
    }
}

TEST(HardwareCgroup, LowestLimitOnThePath)
{
    constexpr uint64_t none = UINT64_MAX;
    // Besides picking the lowest value, these rows fix what must be ignored: "max", a number too
    // large for 64 bits, and a limit file that no valid line of the list leads to. Version 1 files
    // count only if the list names the memory controller.
    const cgroup_case cases[] = {
        {"v2 own limit",
         "0::/user.slice/app.scope\n",
         {{"/user.slice/memory.max", "max\n"},
          {"/user.slice/app.scope/memory.max", "1073741824\n"}},
         UINT64_C(1073741824)},
        {"v2 parent lower than own",
         "0::/user.slice/app.scope\n",
         {{"/user.slice/memory.max", "536870912\n"}, {"/user.slice/app.scope/memory.max", "max\n"}},
         UINT64_C(536870912)},
        {"v2 container: own cgroup is the root",
         "0::/\n",
         {{"/memory.max", "2147483648\n"}},
         UINT64_C(2147483648)},
        {"v2 all max",
         "0::/a/b\n",
         {{"/a/memory.max", "max\n"}, {"/a/b/memory.max", "max\n"}},
         none},
        {"v1 memory controller",
         "12:pids:/docker/x\n4:memory:/docker/x\n",
         {{"/memory/docker/x/memory.limit_in_bytes", "268435456\n"}},
         UINT64_C(268435456)},
        {"v1 memory among other controllers",
         "5:cpu,memory,cpuacct:/job\n",
         {{"/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"/memory/job/memory.limit_in_bytes", "134217728\n"}},
         UINT64_C(134217728)},
        {"v1 without the memory controller",
         "3:cpu,cpuacct:/job\n",
         {{"/memory/job/memory.limit_in_bytes", "134217728\n"}},
         none},
        {"v1 and v2 together: the lower",
         "4:memory:/a\n0::/b\n",
         {{"/memory/a/memory.limit_in_bytes", "300000000\n"}, {"/b/memory.max", "200000000\n"}},
         UINT64_C(200000000)},
        {"no limit files", "0::/nothing/here\n", {}, none},
        {"overflowing number", "0::/\n", {{"/memory.max", "99999999999999999999999\n"}}, none},
        {"garbage", "no colons here\n0:x\n", {{"/memory.max", "4096\n"}}, none},
    };
    expect_cases(cases, &cgroup_tree::limit);
}

TEST(HardwareCgroup, CpuQuotaInWholeProcessors)
{
    constexpr uint64_t none = UINT64_MAX;
    // The result is quota divided by period, rounded up: 150000 over 100000 gives 2, and 50000
    // over 100000 gives 1, so a small quota never becomes zero processors. A missing or zero
    // period means no quota, as does -1 in version 1. The controller name must match in full, so
    // "cpuacct" does not pass for "cpu".
    const cgroup_case cases[] = {
        {"v2 two processors", "0::/\n", {{"/cpu.max", "200000 100000\n"}}, 2},
        {"v2 part of one rounds up", "0::/a\n", {{"/a/cpu.max", "50000 100000\n"}}, 1},
        {"v2 one and a half", "0::/a\n", {{"/a/cpu.max", "150000 100000\n"}}, 2},
        {"v2 no quota", "0::/a\n", {{"/a/cpu.max", "max 100000\n"}}, none},
        {"v2 parent lower than own",
         "0::/a/b\n",
         {{"/a/cpu.max", "300000 100000\n"}, {"/a/b/cpu.max", "max 100000\n"}},
         3},
        {"v2 no period", "0::/\n", {{"/cpu.max", "200000\n"}}, none},
        {"v2 zero period", "0::/\n", {{"/cpu.max", "200000 0\n"}}, none},
        {"v1 cpu controller",
         "4:cpu,cpuacct:/docker/x\n3:memory:/docker/x\n",
         {{"/cpu/docker/x/cpu.cfs_quota_us", "400000\n"},
          {"/cpu/docker/x/cpu.cfs_period_us", "100000\n"}},
         4},
        {"v1 no quota",
         "4:cpu,cpuacct:/x\n",
         {{"/cpu/x/cpu.cfs_quota_us", "-1\n"}, {"/cpu/x/cpu.cfs_period_us", "100000\n"}},
         none},
        {"v1 cpuacct alone is no cpu controller",
         "4:cpuacct:/x\n",
         {{"/cpu/x/cpu.cfs_quota_us", "100000\n"}, {"/cpu/x/cpu.cfs_period_us", "100000\n"}},
         none},
        {"memory files are no quota", "0::/\n", {{"/memory.max", "4096\n"}}, none},
    };
    expect_cases(cases, &cgroup_tree::cpus);
}

TEST(HardwareCgroup, UnreadableListHasNoLimit)
{
    cgroup_tree tree;
    // A limit that would be found if the root were searched regardless, so the expected UINT64_MAX
    // can only come from the missing list.
    tree.put("/memory.max", "4096\n");
    const std::string missing = tree.base() + "/no-such-file";
    EXPECT_EQ(hardware_cgroup_limit(missing.c_str(), tree.root().c_str()), UINT64_MAX);
}

} // namespace
