/* Preloaded into a tool, it ends the process the moment the tool renames a file: a crash at
   the worst time for an atomic write. Before it ends, it says on standard error whether the
   file being renamed was synced after its last change ("synced" or "not synced"). */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The files synced so far, with their change times at the sync. */
static struct stat synced[64];
static int synced_count;

int fsync(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && synced_count < 64)
        synced[synced_count++] = st;
    return (int)syscall(SYS_fsync, fd);
}

static _Noreturn void crash(int dirfd, const char *from)
{
    struct stat now;
    int covered = 0;
    if (fstatat(dirfd, from, &now, AT_SYMLINK_NOFOLLOW) == 0)
        for (int i = 0; i < synced_count; ++i)
            covered |= synced[i].st_dev == now.st_dev && synced[i].st_ino == now.st_ino &&
                       synced[i].st_ctim.tv_sec == now.st_ctim.tv_sec &&
                       synced[i].st_ctim.tv_nsec == now.st_ctim.tv_nsec;
    const char *text = covered ? "synced\n" : "not synced\n";
    (void)!write(2, text, strlen(text));
    _exit(9);
}

int rename(const char *from, const char *to)
{
    (void)to;
    crash(AT_FDCWD, from);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    (void)to_dir;
    (void)to;
    crash(from_dir, from);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    (void)to_dir;
    (void)to;
    (void)flags;
    crash(from_dir, from);
}
