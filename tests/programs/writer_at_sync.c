/* Preloaded into a tool, it plays a writer that takes no lock: the first time the tool syncs a
   file, it puts RIVAL_CONTENT in place of RIVAL_FILE (a file of its own, renamed over it), as an
   editor or a configuration tool would that knows nothing of the edit lock. The tool is then
   between reading the rule file and renaming its new content over it: the moment at which the
   rival's change is lost unless the tool sees that the file is no longer the one it read. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int done;

static void replace_rule_file(void)
{
    const char *file = getenv("RIVAL_FILE");
    const char *content = getenv("RIVAL_CONTENT");
    if (file == NULL || content == NULL)
        return;
    char staged[4096];
    if (snprintf(staged, sizeof staged, "%s.rival", file) >= (int)sizeof staged)
        return;
    const int fd = open(staged, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const size_t length = strlen(content);
    const int written = write(fd, content, length) == (ssize_t)length;
    close(fd);
    if (written && syscall(SYS_renameat2, AT_FDCWD, staged, AT_FDCWD, file, 0) == 0)
        (void)!write(2, "replaced\n", 9);
}

int fsync(int fd)
{
    if (!done) {
        done = 1;
        replace_rule_file();
    }
    return (int)syscall(SYS_fsync, fd);
}
