/* Runs a program as another user under the rules of an older kernel, as far as brindlet's
 * supervisor can tell: pidfd_open refuses PIDFD_THREAD (as before Linux 6.9) and pidfds know no
 * PIDFD_GET_INFO (as before 6.13); for 5.18, seccomp filters cannot wait killably either.
 * Started as root, which may install the filter without no_new_privs, so that the set-user-ID
 * helper keeps its privilege.
 *   older_kernel 6.8|5.18 UID GID PROGRAM [ARG...] */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define GET_INFO 0xC040FF0Bu /* _IOWR(0xFF, 11, the 64 bytes of the first struct pidfd_info) */
#define ARG1 (offsetof(struct seccomp_data, args) + 8)

int main(int argc, char **argv)
{
    if (argc < 5)
        return 64;
    const unsigned refused_filter_flags = strcmp(argv[1], "5.18") == 0 ? SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV : 0;
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 10),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG1),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_EXCL, 7, 6),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG1),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, GET_INFO, 4, 3),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG1),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refused_filter_flags, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL), /* what such a kernel answers */
    };
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    const uid_t uid = (uid_t)strtoul(argv[2], NULL, 10);
    const gid_t gid = (gid_t)strtoul(argv[3], NULL, 10);
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        perror("older_kernel: seccomp");
        return 70;
    }
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        perror("older_kernel: identity");
        return 71;
    }
    execv(argv[4], argv + 4);
    perror("older_kernel: exec");
    return 127;
}
