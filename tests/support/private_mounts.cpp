#include "private_mounts.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace private_mounts {
namespace {

bool fail(std::string *why, const std::string &what)
{
    *why = what + ": " + strerror(errno);
    return false;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes the root of this mount namespace for this process's root, from inside a chroot: with
// the root moved to a directory below the working directory, ".." climbs freely again.
bool step_out(int chroot_dir, std::string *why)
{
    bool rooted_below = false;
    for (const char *below : {"/proc", "/dev", "/tmp", "/etc", "/usr"})
        if (chroot(below) == 0) {
            rooted_below = true;
            break;
        }
    if (!rooted_below)
        return fail(why, "finding a directory to step out of the chroot by");
    if (fchdir(chroot_dir) != 0)
        return fail(why, "returning to the chroot's directory");
    for (int depth = 0; depth < 4096; ++depth) {
        struct stat here {
        }, up{};
        if (stat(".", &here) != 0 || stat("..", &up) != 0)
            return fail(why, "climbing out of the chroot");
        if (same_file(here, up))
            return chroot(".") == 0 || fail(why, "taking the namespace's root");
        if (chdir("..") != 0)
            return fail(why, "climbing out of the chroot");
    }
    errno = ELOOP;
    return fail(why, "climbing out of the chroot");
}

}  // namespace

bool enter(std::string *why)
{
    if (unshare(CLONE_NEWNS) != 0)
        return fail(why, "unshare of the mount namespace");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return true;
    if (errno != EINVAL)
        return fail(why, "making mounts private");
    // / is no mount point: this process runs in a chroot. The mount that holds the chroot's
    // directory lies outside it, out of reach by path, and it may well be shared with the
    // machine's namespace: anything mounted on it now, / onto itself included, would appear
    // there too. So the process steps out to this namespace's own root, makes every mount of
    // the namespace private from there, binds the chroot's tree onto itself and goes back
    // into it, where / is now a mount point of this namespace alone.
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        strcpy(cwd, "/");
    const int chroot_dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (chroot_dir < 0)
        return fail(why, "opening the chroot's directory");
    bool ok = step_out(chroot_dir, why);
    if (ok && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ok = fail(why, "making mounts private from the namespace's root");
    const int tree = ok ? open_tree(chroot_dir, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH)
                        : -1;
    if (ok && tree < 0)
        ok = fail(why, "copying the chroot's mounts");
    if (ok && move_mount(tree, "", chroot_dir, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
        ok = fail(why, "binding the chroot's directory onto itself");
    if (ok && (fchdir(tree) != 0 || chroot(".") != 0))
        ok = fail(why, "going back into the chroot");
    if (ok && chdir(cwd) != 0 && chdir("/") != 0)
        ok = fail(why, "going back to the working directory");
    if (tree >= 0)
        close(tree);
    close(chroot_dir);
    return ok;
}

}  // namespace private_mounts
