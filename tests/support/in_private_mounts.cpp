// in_private_mounts PROGRAM [ARG...]: runs PROGRAM (searched in PATH) in a mount namespace of
// its own where every mount is private and / is a mount point, as `unshare --mount
// --propagation private` does where / is one already; for the shell tests, which mount over
// the machine's directories, in a plain chroot too.
#include "private_mounts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        (void)fputs("usage: in_private_mounts PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    std::string why;
    if (!private_mounts::enter(&why)) {
        (void)fprintf(stderr, "in_private_mounts: %s\n", why.c_str());
        return 1;
    }
    execvp(argv[1], argv + 1);
    (void)fprintf(stderr, "in_private_mounts: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
