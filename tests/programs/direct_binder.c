/* A statically linked program that binds by the system call itself, as Go programs and static
 * binaries do, so that nothing can be preloaded into it. One action per run:
 *   serve ADDR PORT            bind, listen, and greet every client
 *   fork-serve ADDR PORT       a child binds and serves; the parent waits for it
 *   daemon ADDR PORT           the server runs in a double-forked daemon; the parent exits at once
 *   bind ADDR PORT [HOW]       one bind; prints "bind: 0" or "bind: ERRNO-NAME"
 *                              HOW: plain, nondumpable, restart, norestart, stop (a signal or a
 *                              stop and continue arrives while the bind waits), killed-child (a
 *                              child's bind is killed while it waits, then this one binds),
 *                              name (also prints "bound: PORT", the port the socket holds after),
 *                              pipe-fence (after the bind, sends SIGRTMAX to brindlet, and once it
 *                              has been passed back prints "sigpipe: N", the SIGPIPEs that came),
 *                              unspec or inet (the address's family field AF_UNSPEC or AF_INET,
 *                              the socket's from ADDR; prints the bound port as name does),
 *                              length=N (binds with address length N), euid=N (takes N as its
 *                              effective user ID first)
 *   threads ADDR PORT...       one thread per port, all binding at once; prints "PORT: 0 bound
 *                              PORT" or "PORT: ERRNO-NAME" for each, in the order they finish
 *   unheld ADDR PORT OTHER     a thread binds PORT, whose helper waits (the tests give a helper
 *                              that waits for the file $HOME/release); once the helper has begun
 *                              ($HOME/helper-began), this thread binds OTHER and prints whether
 *                              the helper still waited then ($HOME/helper-gave-up), then
 *                              releases it
 *   rewrite ADDR PORT OTHER    binds 200 sockets while a thread flips the port of the address
 *                              between PORT and OTHER; prints each bound port
 *   waiting-child ADDR PORT    a child prints "child PID fd FD", waits for the file $HOME/go and
 *                              binds; this process prints "child ended" once it has reaped it
 *   many ADDR PORT COUNT       catches every signal that it was not started with ignored (but
 *                              SIGCHLD), prints "ready", binds COUNT fresh sockets one after
 *                              another, and prints "granted: N of COUNT" with the errno of each
 *                              failure, then "done"
 *   refused-line ADDR PORT OTHER  binds OTHER, which the tests refuse, so that its line goes to
 *                              standard error (which they stop), then PORT; prints each result,
 *                              then has brindlet pass it a SIGUSR1 and prints "signal passed".
 *                              A supervisor that never answers ends it after 30 seconds: it lets
 *                              its standard error go on first, and exits with 3
 *   count-interrupts           prints how many SIGINTs came within a moment of the first
 *   count-signals              catches every signal but SIGCHLD; prints "ready", and at SIGRTMAX
 *                              how many of each other signal came, as "signal N: COUNT" (with
 *                              "no fence" first when SIGRTMAX has not come within 30 seconds)
 * ADDR is IPv4 or IPv6 text. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static struct sockaddr_storage address;
static socklen_t address_length;
static int family;

static unsigned number(const char *text) { return (unsigned)strtoul(text, NULL, 10); }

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
static int direct_bind(int s) { return (int)syscall(SYS_bind, s, (struct sockaddr *)&address, address_length); }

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

static int show_name;

static int report_bind(void)
{
    const int s = socket(family, SOCK_STREAM, 0); /* from ADDR, whatever the address's field says */
    const int result = direct_bind(s);
    if (result == 0)
        printf("bind: 0\n");
    else
        printf("bind: %s\n", strerrorname_np(errno));
    if (show_name)
        printf("bound: %d\n", bound_port(s));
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

static atomic_int counts[NSIG];
static void count_signal(int sig) { atomic_fetch_add(&counts[sig], 1); }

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
    if (strcmp(how, "name") == 0) {
        show_name = 1;
    } else if (strcmp(how, "unspec") == 0 || strcmp(how, "inet") == 0) {
        /* The family field says another family than the socket's: AF_UNSPEC, which an IPv4
         * socket takes with 0.0.0.0, or AF_INET over an IPv6 address. */
        address.ss_family = strcmp(how, "unspec") == 0 ? AF_UNSPEC : AF_INET;
        show_name = 1;
    } else if (strncmp(how, "length=", 7) == 0) {
        address_length = (socklen_t)number(how + 7);
    } else if (strncmp(how, "euid=", 5) == 0) {
        if (setresuid((uid_t)-1, (uid_t)number(how + 5), (uid_t)-1) != 0) {
            printf("euid: %s\n", strerrorname_np(errno));
            return 2;
        }
    } else if (strcmp(how, "stderr-closed") == 0) {
        /* As a daemon that closed its standard error: the socket becomes descriptor 2. */
        close(2);
    } else if (strcmp(how, "stderr-stalled") == 0) {
        /* Standard error a pipe that nobody reads, already full; a supervisor that waits on it
         * never answers, and the alarm ends the test instead of a hang. */
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], 2) != 2)
            return 2;
        const int flags = fcntl(2, F_GETFL);
        fcntl(2, F_SETFL, flags | O_NONBLOCK);
        static const char filler[4096] = {0};
        while (write(2, filler, sizeof filler) > 0) {
        }
        fcntl(2, F_SETFL, flags);
        alarm(5);
    } else if (strcmp(how, "nondumpable") == 0) {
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
    if (strcmp(how, "pipe-fence") == 0) {
        struct sigaction counting = {0};
        counting.sa_handler = count_signal;
        sigaction(SIGPIPE, &counting, NULL);
        sigaction(SIGRTMAX, &counting, NULL);
    }
    const int result = report_bind();
    if (strcmp(how, "restart") == 0 || strcmp(how, "norestart") == 0)
        printf("handled: %d\n", atomic_load(&handled));
    if (strcmp(how, "pipe-fence") == 0) {
        /* brindlet passes signals on in the order it takes them, a SIGPIPE of its own from the
         * bind's report line before this fence. */
        kill(getppid(), SIGRTMAX);
        for (int i = 0; i < 6000 && atomic_load(&counts[SIGRTMAX]) == 0; ++i)
            pause_ms(5);
        printf("sigpipe: %d\n", atomic_load(&counts[SIGPIPE]));
    }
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

/* Each thread binds its own port once all are ready, so that the binds meet in the supervisor. */
static pthread_barrier_t start_line;
static pthread_mutex_t output = PTHREAD_MUTEX_INITIALIZER;

static void *bind_one(void *arg)
{
    const unsigned port = *(const unsigned *)arg;
    struct sockaddr_storage own = address;
    volatile uint16_t *field = family == AF_INET ? &((struct sockaddr_in *)&own)->sin_port
                                                 : &((struct sockaddr_in6 *)&own)->sin6_port;
    *field = htons((uint16_t)port);
    const int s = socket(family, SOCK_STREAM, 0);
    pthread_barrier_wait(&start_line);
    const int result = (int)syscall(SYS_bind, s, (struct sockaddr *)&own, address_length);
    const int error = errno;
    pthread_mutex_lock(&output);
    if (result == 0)
        printf("%u: 0 bound %d\n", port, bound_port(s));
    else
        printf("%u: %s\n", port, strerrorname_np(error));
    pthread_mutex_unlock(&output);
    return NULL;
}

static int threads(int count, char **port_texts)
{
    pthread_t thread[256];
    if (count > 256)
        return 64;
    pthread_barrier_init(&start_line, NULL, (unsigned)count);
    static unsigned port[256];
    for (int i = 0; i < count; ++i) {
        port[i] = number(port_texts[i]);
        pthread_create(&thread[i], NULL, bind_one, &port[i]);
    }
    for (int i = 0; i < count; ++i)
        pthread_join(thread[i], NULL);
    return 0;
}

static void *bind_held(void *arg)
{
    (void)arg;
    report_bind();
    return NULL;
}

static int exists(const char *name)
{
    char path[4096];
    (void)snprintf(path, sizeof path, "%s/%s", getenv("HOME"), name);
    return access(path, F_OK) == 0;
}

static int unheld(unsigned other)
{
    pthread_t thread;
    pthread_create(&thread, NULL, bind_held, NULL);
    for (int i = 0; !exists("helper-began"); ++i) {
        if (i == 12000) {
            printf("the helper never began\n");
            return 1;
        }
        pause_ms(5);
    }
    make_address(family == AF_INET6 ? "::1" : "127.0.0.1", other);
    const int s = socket(family, SOCK_STREAM, 0);
    const int result = direct_bind(s);
    printf("other: %s, helper %s\n", result == 0 ? "0" : strerrorname_np(errno),
           exists("helper-gave-up") ? "gave up first" : "still waiting");
    (void)fflush(stdout);
    char release[4096];
    (void)snprintf(release, sizeof release, "%s/release", getenv("HOME"));
    close(open(release, O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    pthread_join(thread, NULL);
    return 0;
}


static void wait_for_mark(const char *name)
{
    while (!exists(name))
        pause_ms(5);
}

/* Two privileged binds, the second made while the first one's helper runs, and then a bind of
 * `other`, each when the test has left its mark in $HOME: "go", then (after the helper's own
 * "helper-began") "second", then "other-go". The helpers go on once "release" is there. */
static int busy_then_other(unsigned first, unsigned second, unsigned other)
{
    pthread_barrier_init(&start_line, NULL, 1);
    static unsigned asked[2];
    asked[0] = first;
    asked[1] = second;
    pthread_t thread[2];
    wait_for_mark("go");
    pthread_create(&thread[0], NULL, bind_one, &asked[0]);
    wait_for_mark("helper-began");
    wait_for_mark("second");
    pthread_create(&thread[1], NULL, bind_one, &asked[1]);
    wait_for_mark("other-go");
    make_address(family == AF_INET6 ? "::1" : "127.0.0.1", other);
    const int s = socket(family, SOCK_STREAM, 0);
    const int result = direct_bind(s);
    pthread_mutex_lock(&output);
    printf("other: %s\n", result == 0 ? "0" : strerrorname_np(errno));
    (void)fflush(stdout);
    pthread_mutex_unlock(&output);
    char release[4096];
    (void)snprintf(release, sizeof release, "%s/release", getenv("HOME"));
    close(open(release, O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    for (int i = 0; i < 2; ++i)
        pthread_join(thread[i], NULL);
    return 0;
}

/* Every signal but the fence (SIGRTMAX) is counted; the fence comes last, sent to brindlet's own
 * PID, so whatever brindlet passed on before it has arrived by then. */
static int count_signals(void)
{
    struct sigaction action = {0};
    action.sa_handler = count_signal;
    sigfillset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD)
            sigaction(sig, &action, NULL);
    printf("ready\n");
    (void)fflush(stdout);
    for (int i = 0; atomic_load(&counts[SIGRTMAX]) == 0; ++i) {
        if (i == 6000) {
            printf("no fence\n");
            break;
        }
        pause_ms(5);
    }
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGRTMAX && atomic_load(&counts[sig]) != 0)
            printf("signal %d: %d\n", sig, atomic_load(&counts[sig]));
    return 0;
}

static int many(int count)
{
    struct sigaction action = {0};
    action.sa_handler = count_signal;
    action.sa_flags = SA_RESTART;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current;
        if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD && sigaction(sig, NULL, &current) == 0 &&
            current.sa_handler != SIG_IGN)
            sigaction(sig, &action, NULL);
    }
    printf("ready\n");
    (void)fflush(stdout);
    int granted = 0;
    for (int i = 0; i < count; ++i) {
        const int s = socket(family, SOCK_STREAM, 0);
        if (direct_bind(s) == 0)
            ++granted;
        else
            printf("failed: %s\n", strerrorname_np(errno));
        close(s);
    }
    printf("granted: %d of %d\ndone\n", granted, count);
    return 0;
}

/* A thread of its own, since the waiting bind takes no signal but a fatal one. */
static void *give_up(void *arg)
{
    (void)arg;
    pause_ms(30000);
    tcflow(2, TCOON);
    _exit(3);
}

static int refused_line(unsigned port, unsigned other)
{
    pthread_t guard;
    pthread_create(&guard, NULL, give_up, NULL);
    struct sigaction action = {0};
    action.sa_handler = count_signal;
    sigaction(SIGUSR1, &action, NULL);
    for (int i = 0; i < 2; ++i) {
        set_port(i == 0 ? other : port);
        const int s = socket(family, SOCK_STREAM, 0);
        printf("%u: %s\n", i == 0 ? other : port, direct_bind(s) == 0 ? "0" : strerrorname_np(errno));
        (void)fflush(stdout);
    }
    kill(getppid(), SIGUSR1);
    while (atomic_load(&counts[SIGUSR1]) == 0)
        pause_ms(5);
    printf("signal passed\n");
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "count-interrupts") == 0)
        return count_interrupts();
    if (argc == 2 && strcmp(argv[1], "count-signals") == 0)
        return count_signals();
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
        pause_ms(200); /* the first parent is long gone */
        serve();
    }
    if (strcmp(action, "bind") == 0)
        return bind_with(argc > 4 ? argv[4] : "plain");
    if (strcmp(action, "waiting-child") == 0) {
        const pid_t child = fork();
        if (child == 0) {
            const int s = socket(family, SOCK_STREAM, 0);
            printf("child %d fd %d\n", (int)getpid(), s);
            (void)fflush(stdout);
            while (!exists("go"))
                pause_ms(5);
            direct_bind(s);
            _exit(0);
        }
        waitpid(child, NULL, 0);
        printf("child ended\n");
        return 0;
    }
    if (strcmp(action, "refused-line") == 0 && argc > 4)
        return refused_line(number(argv[3]), number(argv[4]));
    if (strcmp(action, "many") == 0 && argc > 4)
        return many((int)number(argv[4]));
    if (strcmp(action, "threads") == 0)
        return threads(argc - 3, argv + 3);
    if (strcmp(action, "unheld") == 0 && argc > 4)
        return unheld(number(argv[4]));
    if (strcmp(action, "busy-then-other") == 0 && argc > 5)
        return busy_then_other(number(argv[3]), number(argv[4]), number(argv[5]));
    if (strcmp(action, "rewrite") == 0 && argc > 4) {
        ports[0] = number(argv[3]);
        ports[1] = number(argv[4]);
        return rewrite();
    }
    return 64;
}
