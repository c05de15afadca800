/* Preloaded into a tool, it ends the process the moment the tool renames a file: a crash at
   the worst time for an atomic write. Before it ends, it says on standard error whether the
   file being renamed was synced after its last change ("synced" or "not synced").

   With CRASH_AT_RENAME=after in the environment it lets renames and removals happen instead,
   and says as the process exits whether the directory of the last one was synced after it
   ("directory synced" or "directory not synced"): until then a crash can bring back the old
   name. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The files synced so far, with their change times at the sync. */
static struct stat synced[64];
static int synced_count;

/* The directory of the last rename or removal, while it waits for its sync. */
static struct stat changed_dir;
static int changed, dir_synced;

static int letting_through(void)
{
    const char *mode = getenv("CRASH_AT_RENAME");
    return mode != NULL && strcmp(mode, "after") == 0;
}

int fsync(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if (synced_count < 64)
            synced[synced_count++] = st;
        if (changed && st.st_dev == changed_dir.st_dev && st.st_ino == changed_dir.st_ino)
            dir_synced = 1;
    }
    return (int)syscall(SYS_fsync, fd);
}

static void note_change(int dirfd)
{
    changed = fstat(dirfd, &changed_dir) == 0;
    dir_synced = 0;
}

static void __attribute__((destructor)) report(void)
{
    if (!changed)
        return;
    const char *text = dir_synced ? "directory synced\n" : "directory not synced\n";
    (void)!write(2, text, strlen(text));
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

static int renamed(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    if (!letting_through())
        crash(from_dir, from);
    const int result = (int)syscall(SYS_renameat2, from_dir, from, to_dir, to, flags);
    if (result == 0)
        note_change(to_dir);
    return result;
}

int rename(const char *from, const char *to) { return renamed(AT_FDCWD, from, AT_FDCWD, to, 0); }

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    return renamed(from_dir, from, to_dir, to, 0);
}

/* The C library declares it only for _GNU_SOURCE. */
int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags);
int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    return renamed(from_dir, from, to_dir, to, flags);
}

int unlinkat(int dirfd, const char *name, int flags)
{
    const int result = (int)syscall(SYS_unlinkat, dirfd, name, flags);
    /* Only the removal of a file that an edit means to take away counts, not of its own
       temporary file (hidden), which a crash may leave. */
    if (result == 0 && letting_through() && name[0] != '.')
        note_change(dirfd);
    return result;
}
