/* The floor of `brindlet-policy ports`: the least any program could do to list the privileged
 * sockets and their holders. One raw sock_diag dump for each protocol and family, of sockets in
 * every state (a connection holds its port as a listener does), the kernel keeping it to ports
 * 1..1023, and, unless the first argument is "dump", one pass over /proc/PID/fd reading each
 * link. Nothing is judged, nothing printed. */
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char buffer[1 << 16];

static int dump(int nl, int protocol, int family)
{
    struct {
        struct nlmsghdr nlh;
        struct inet_diag_req_v2 req;
        struct nlattr attr;
        struct inet_diag_bc_op ops[4];
    } msg = {0};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = (unsigned char)family;
    msg.req.sdiag_protocol = (unsigned char)protocol;
    msg.req.idiag_states = ~0u;
    msg.attr.nla_len = sizeof msg.attr + sizeof msg.ops;
    msg.attr.nla_type = INET_DIAG_REQ_BYTECODE;
    msg.ops[0] = (struct inet_diag_bc_op){INET_DIAG_BC_S_GE, 8, 20};
    msg.ops[1] = (struct inet_diag_bc_op){0, 0, 1};
    msg.ops[2] = (struct inet_diag_bc_op){INET_DIAG_BC_S_LE, 8, 12};
    msg.ops[3] = (struct inet_diag_bc_op){0, 0, 1023};
    if (send(nl, &msg, sizeof msg, 0) < 0)
        return -1;
    int count = 0;
    for (;;) {
        ssize_t n = recv(nl, buffer, sizeof buffer, 0);
        if (n <= 0)
            return -1;
        for (struct nlmsghdr *h = (struct nlmsghdr *)buffer; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return count;
            if (h->nlmsg_type == NLMSG_ERROR)
                return -1;
            ++count;
        }
    }
}

static int scan_proc(void)
{
    int sockets = 0;
    DIR *proc = opendir("/proc");
    if (proc == NULL)
        return -1;
    struct dirent *p;
    /* cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated */
    while ((p = readdir(proc)) != NULL) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9')
            continue;
        const int process = openat(dirfd(proc), p->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int fd_dir = process < 0 ? -1 : openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (process >= 0)
            close(process);
        DIR *fds = fd_dir < 0 ? NULL : fdopendir(fd_dir);
        if (fds == NULL) {
            if (fd_dir >= 0)
                close(fd_dir);
            continue;
        }
        struct dirent *f;
        /* cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated */
        while ((f = readdir(fds)) != NULL) {
            char link[64];
            if (readlinkat(dirfd(fds), f->d_name, link, sizeof link) > 7 && memcmp(link, "socket:", 7) == 0)
                ++sockets;
        }
        closedir(fds);
    }
    closedir(proc);
    return sockets;
}

int main(int argc, char **argv)
{
    const int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return 1;
    const int protocols[] = {IPPROTO_TCP, IPPROTO_UDP}, families[] = {AF_INET, AF_INET6};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            if (dump(nl, protocols[i], families[j]) < 0)
                return 1;
    if (argc < 2 || strcmp(argv[1], "dump") != 0)
        if (scan_proc() < 0)
            return 1;
    return 0;
}
