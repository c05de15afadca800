/* A statically linked program that binds by the system call itself, as Go programs and static
 * binaries do, so that nothing can be preloaded into it. One action per run:
 *   serve ADDR PORT            bind, listen, and greet every client
 *   fork-serve ADDR PORT       a child binds and serves; the parent waits for it
 *   daemon ADDR PORT           the server runs in a double-forked daemon; the parent exits at once
 *   bind ADDR PORT [HOW]       one bind; prints "bind: 0" or "bind: ERRNO-NAME"
 *                              HOW: plain, nondumpable, restart, norestart, stop (a signal or a
 *                              stop and continue arrives while the bind waits), killed-child (a
 *                              child's bind is killed while it waits, then this one binds)
 *   rewrite ADDR PORT OTHER    binds 200 sockets while a thread flips the port of the address
 *                              between PORT and OTHER; prints each bound port
 *   count-interrupts           prints how many SIGINTs came within a moment of the first
 * ADDR is IPv4 or IPv6 text. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static struct sockaddr_storage address;
static socklen_t address_length;
static int family;

static unsigned number(const char *text)
{
    return (unsigned)strtoul(text, NULL, 10);
}

static void set_port(unsigned port)
{
    volatile uint16_t *field = family == AF_INET ? &((struct sockaddr_in *)&address)->sin_port
                                                 : &((struct sockaddr_in6 *)&address)->sin6_port;
    *field = htons((uint16_t)port);
}

static void make_address(const char *text, unsigned port)
{
    static const struct sockaddr_storage empty;
    struct sockaddr_in *four = (struct sockaddr_in *)&address;
    struct sockaddr_in6 *six = (struct sockaddr_in6 *)&address;
    address = empty;
    family = strchr(text, ':') != NULL ? AF_INET6 : AF_INET;
    address.ss_family = (sa_family_t)family;
    address_length = family == AF_INET6 ? sizeof *six : sizeof *four;
    if (inet_pton(family, text, family == AF_INET6 ? (void *)&six->sin6_addr : (void *)&four->sin_addr) != 1)
        exit(64);
    set_port(port);
}

static void pause_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* The system call itself: no C library wrapper that a preloaded library could replace. */
static int direct_bind(int s)
{
    return (int)syscall(SYS_bind, s, (struct sockaddr *)&address, address_length);
}

static int bound_port(int s)
{
    union {
        struct sockaddr_storage storage;
        struct sockaddr_in four;
        struct sockaddr_in6 six;
    } name = {0};
    socklen_t length = sizeof name;
    if (getsockname(s, (struct sockaddr *)&name.storage, &length) != 0)
        return -1;
    return ntohs(name.storage.ss_family == AF_INET ? name.four.sin_port : name.six.sin6_port);
}

static int report_bind(void)
{
    const int s = socket(family, SOCK_STREAM, 0);
    const int result = direct_bind(s);
    if (result == 0)
        printf("bind: 0\n");
    else
        printf("bind: %s\n", strerrorname_np(errno));
    (void)fflush(stdout);
    return result == 0 ? 0 : 1;
}

static void serve(void)
{
    const int s = socket(family, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (direct_bind(s) != 0) {
        printf("bind: %s\n", strerrorname_np(errno));
        exit(1);
    }
    listen(s, 16);
    printf("serving\n");
    (void)fflush(stdout);
    for (;;) {
        const int client = accept(s, NULL, NULL);
        if (client < 0)
            continue;
        static const char greeting[] = "hello from a direct binder\n";
        (void)!write(client, greeting, sizeof greeting - 1);
        close(client);
    }
}

static atomic_int handled;
static void on_signal(int sig)
{
    (void)sig;
    atomic_fetch_add(&handled, 1);
}

/* Arrives while the bind waits: the supervisor's helper is slowed down by the tests. */
static void disturb_later(pid_t target, const char *how)
{
    if (fork() != 0)
        return;
    pause_ms(150);
    if (strcmp(how, "stop") == 0) {
        kill(target, SIGSTOP);
        pause_ms(100);
        kill(target, SIGCONT);
    } else {
        kill(target, SIGUSR1);
    }
    _exit(0);
}

/* Counts the SIGINTs that arrive within a moment of the first. */
static int count_interrupts(void)
{
    struct sigaction action = {0};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, NULL);
    for (int i = 0; i < 300 && atomic_load(&handled) == 0; ++i)
        pause_ms(10);
    pause_ms(300);
    printf("interrupts: %d\n", atomic_load(&handled));
    return 0;
}

static int bind_with(const char *how)
{
    if (strcmp(how, "nondumpable") == 0) {
        prctl(PR_SET_DUMPABLE, 0);
    } else if (strcmp(how, "restart") == 0 || strcmp(how, "norestart") == 0) {
        struct sigaction action = {0};
        action.sa_handler = on_signal;
        action.sa_flags = strcmp(how, "restart") == 0 ? SA_RESTART : 0;
        sigaction(SIGUSR1, &action, NULL);
        disturb_later(getpid(), how);
    } else if (strcmp(how, "stop") == 0) {
        disturb_later(getpid(), how);
    } else if (strcmp(how, "killed-child") == 0) {
        const pid_t child = fork();
        if (child == 0) {
            report_bind();
            _exit(0);
        }
        pause_ms(150);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        printf("child: %s\n", WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "killed" : "not killed");
    }
    const int result = report_bind();
    if (strcmp(how, "restart") == 0 || strcmp(how, "norestart") == 0)
        printf("handled: %d\n", atomic_load(&handled));
    while (wait(NULL) > 0) {
    }
    return result;
}

static unsigned ports[2];
static atomic_int done;
static void *flip(void *arg)
{
    (void)arg;
    for (unsigned i = 0; !atomic_load(&done); ++i)
        set_port(ports[i & 1]);
    return NULL;
}

static int rewrite(void)
{
    pthread_t thread;
    pthread_create(&thread, NULL, flip, NULL);
    for (int i = 0; i < 200; ++i) {
        const int s = socket(family, SOCK_STREAM, 0);
        if (direct_bind(s) == 0)
            printf("bound %d\n", bound_port(s));
        close(s);
    }
    atomic_store(&done, 1);
    pthread_join(thread, NULL);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "count-interrupts") == 0)
        return count_interrupts();
    if (argc < 4)
        return 64;
    make_address(argv[2], number(argv[3]));
    const char *action = argv[1];
    if (strcmp(action, "serve") == 0)
        serve();
    if (strcmp(action, "fork-serve") == 0) {
        if (fork() == 0)
            serve();
        while (wait(NULL) > 0) {
        }
        return 0;
    }
    if (strcmp(action, "daemon") == 0) {
        if (fork() != 0)
            return 0;
        setsid();
        const pid_t daemon = fork();
        if (daemon != 0) {
            printf("daemon %d\n", (int)daemon);
            (void)fflush(stdout);
            _exit(0);
        }
        /* A daemon lets go of its caller's descriptors. */
        if (freopen("/dev/null", "r", stdin) == NULL || freopen("/dev/null", "w", stdout) == NULL ||
            freopen("/dev/null", "w", stderr) == NULL)
            _exit(1);
        pause_ms(200);  /* the first parent is long gone */
        serve();
    }
    if (strcmp(action, "bind") == 0)
        return bind_with(argc > 4 ? argv[4] : "plain");
    if (strcmp(action, "rewrite") == 0 && argc > 4) {
        ports[0] = number(argv[3]);
        ports[1] = number(argv[4]);
        return rewrite();
    }
    return 64;
}
