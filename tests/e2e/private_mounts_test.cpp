// The tests' way into a private mount namespace, run where users run the suite: in a plain
// chroot, whose / is no mount point, on a mount shared with the namespace around it or not.
// The program run inside must find / a private mount point of its own, in the working
// directory it was started in, and nothing that it mounts may appear outside.
#include "test_base.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Case {
    const char *name;
    unsigned long holder_propagation;  // of the mount that holds the chroot's directory
    bool root_a_mount_point;           // the chroot's directory bound onto itself first
};

const Case CASES[] = {
    {"on_a_shared_mount", MS_SHARED, false},
    {"on_a_private_mount", MS_PRIVATE, false},
    {"already_a_mount_point", MS_SHARED, true},
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

std::vector<std::string> mounts()
{
    std::ifstream in("/proc/self/mountinfo");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The lines of `after` that `before` lacks.
std::string added(const std::vector<std::string> &before, const std::vector<std::string> &after)
{
    std::string text;
    for (const auto &line : after)
        if (std::find(before.begin(), before.end(), line) == before.end())
            text += line + "\n";
    return text;
}

// Mounts, then makes sure that the namespace's root is a private mount point.
const char SCRIPT[] = "pwd && mount -t tmpfs vavudazuvar-inner /mnt && mount --make-private / && echo private";

class PrivateMounts : public SandboxTest<::testing::TestWithParam<Case>> {
protected:
    void prepare() override
    {
        holder_ = std::string("/tmp/plain-chroot-") + GetParam().name;
        root_ = holder_ + "/root";
        sandbox::make_dir(holder_, 0, 0, 0755);
        ASSERT_EQ(mount("tmpfs", holder_.c_str(), "tmpfs", 0, "mode=755"), 0) << strerror(errno);
        ASSERT_EQ(mount(nullptr, holder_.c_str(), nullptr, GetParam().holder_propagation, nullptr), 0)
            << strerror(errno);
        for (const char *dir : {"usr", "proc", "mnt"})
            sandbox::make_dir(root_ + "/" + dir, 0, 0, 0755);
        ASSERT_EQ(mount("/usr", (root_ + "/usr").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << strerror(errno);
        // Merged /usr: the top-level program and library directories are links into it.
        for (const char *dir : {"bin", "sbin", "lib", "lib64"}) {
            std::error_code error;
            const fs::path target = fs::read_symlink(std::string("/") + dir, error);
            if (!error)
                fs::create_directory_symlink(target, root_ + "/" + dir);
        }
        ASSERT_EQ(mount("proc", (root_ + "/proc").c_str(), "proc", 0, nullptr), 0) << strerror(errno);
        fs::copy_file(IN_PRIVATE_MOUNTS, root_ + "/in_private_mounts");
        chmod((root_ + "/in_private_mounts").c_str(), 0755);
        if (GetParam().root_a_mount_point) {
            ASSERT_EQ(mount(root_.c_str(), root_.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << strerror(errno);
        }
    }

    void clean_up() override { umount2(holder_.c_str(), MNT_DETACH); }

    std::string holder_, root_;
};

TEST_P(PrivateMounts, RootIsAPrivateMountPointAndNothingLeaks)
{
    const std::vector<std::string> before = mounts();
    const std::string root = root_;
    // A chroot as a user makes one: a mount namespace of its own whose mounts keep the
    // propagation they had, so that the holder, when shared, is shared with this test's.
    const sandbox::Result result = sandbox::run_hostile(
        sandbox::ROOT, "/in_private_mounts", {"in_private_mounts", "/bin/sh", "-c", SCRIPT}, {"PATH=/usr/bin:/bin"}, -1,
        [&root] {
            if (unshare(CLONE_NEWNS) != 0 || chroot(root.c_str()) != 0 || chdir("/usr/bin") != 0)
                _exit(119);
        });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "/usr/bin\nprivate\n") << result.err;
    EXPECT_EQ(added(before, mounts()), "") << "mounts made inside reached the namespace around the chroot";
}

INSTANTIATE_TEST_SUITE_P(Chroots, PrivateMounts, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case> &param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
