/*
 * Holds the help text and writes brindlet's complaints about its command line and about programs
 * that cannot be executed. The messages go to standard error, each begun with "brindlet: " except
 * the pointer to --help. The functions that end a complaint return an exit status instead of
 * exiting, so the caller decides how to leave: set_up_supervision passes the result of
 * say_exec_failure straight to _exit. The statuses are also promised in the help text, so the two
 * must change together. PERMISSION_DIRECTORY is joined to the text by the preprocessor and
 * compiler, so it has to remain a macro for a string literal.
 */
#include "usage.h"

#include "helper_call.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// The help text is laid out line by line as it prints.
// clang-format off
const char USAGE[] =
    "usage: brindlet [--mode=auto|preload|seccomp] [--depth N] [--quiet|--verbose]\n"
    "                [--listen [ADDRESS:]PORT]... [--datagram] [--fdname NAME[:NAME...]]\n"
    "                [--argv0 NAME] [--] PROGRAM [ARG...]\n"
    "       brindlet --check [[ADDRESS:]PORT...]\n"
    "\n"
    "Runs PROGRAM so that it may bind the privileged ports (below 1024) that the policy in\n"
    PERMISSION_DIRECTORY " grants you: with the vavudazuvar library, or under a seccomp supervisor.\n"
    "\n"
    "  --mode=MODE  preload: the library goes into PROGRAM and what it runs, and sees the binds\n"
    "               made through the C library\n"
    "               seccomp: brindlet stays PROGRAM's parent and sees every bind of the whole\n"
    "               process tree, by any thread, Go programs and static programs included\n"
    "               (Linux 5.19 or later; not as root)\n"
    "               auto: seccomp for a PROGRAM that the library cannot enter (static, Go,\n"
    "               another architecture), preload for everything else, where the execs of\n"
    "               such programs get seccomp (the default; VAVUDAZUVAR_MODE may name another)\n"
    "  --depth N    keep the library for N levels of programs: PROGRAM is 1, what it runs is 2\n"
    "               (default: the whole process tree); preload mode only\n"
    "  --quiet      say nothing of the privileged binds; by default each one that is refused\n"
    "               or fails is reported on standard error\n"
    "  --verbose    report every privileged bind on standard error, granted ones too\n"
    "  --listen [ADDRESS:]PORT\n"
    "               make a listening socket, bound through the helper where the port needs\n"
    "               privilege, and hand it to PROGRAM on descriptor 3 (the next on 4, ...)\n"
    "               with LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES, as a service manager\n"
    "               does; ADDRESS as for --check; PROGRAM then runs with neither the\n"
    "               library nor the supervisor, unless a mode is asked for\n"
    "  --datagram   make the sockets of --listen datagram (UDP) sockets\n"
    "  --fdname NAME[:NAME...]\n"
    "               the sockets' names in LISTEN_FDNAMES, in order (default: unknown)\n"
    "  --argv0 NAME run PROGRAM with NAME as its argv[0], the name it is told it was\n"
    "               started by, as a shell's exec -a does\n"
    "  --check      ask the helper, as you, whether each bind would be granted, without\n"
    "               binding anything; ADDRESS is A.B.C.D, [IPV6] or a name in /etc/hosts,\n"
    "               0.0.0.0 when left out; with no request, lists what the port and\n"
    "               address entries and your own rule file grant you\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "Exit status: PROGRAM's; 126 when it is not executable, 127 when it cannot be found or run,\n"
    "1 when a socket of --listen is refused or cannot be made (PROGRAM is not started), 2 for\n"
    "bad usage. With --check: 0 when every bind is granted, 1 when any is refused, 2 when\n"
    "any request cannot be read (the others are answered all the same) or a helper is missing\n"
    "or not set-user-ID root.\n";
// clang-format on

void say_bad_usage(std::string_view why)
{
    (void)fflush(stdout);  // after the answers before it, where both go to one place
    (void)fprintf(stderr, "brindlet: %.*s\n", static_cast<int>(why.size()), why.data());
}

// Kept apart from say_bad_usage so that a complaint can also be printed without this hint and
// without settling the exit status.
int point_to_help()
{
    (void)fputs("Try 'brindlet --help' for more information.\n", stderr);
    // The status that the help text gives for bad usage; bad_usage hands it on unchanged.
    return 2;
}

// The complaint and the hint in one call, for a caller that gives up at once: it can return the
// result as its own exit status.
int bad_usage(std::string_view why)
{
    say_bad_usage(why);
    return point_to_help();
}

// Takes the error as an argument because errno may no longer hold it: the supervisor passes the
// value that its child saved after execv, and has called waitpid and take_back_terminal since.
// `program` is the name as the user typed it, not the path that was tried.
int say_exec_failure(const char *program, int error)
{
    // ENOENT gets a shell's wording in place of the system's text. For a program called foo,
    // ENOENT prints "brindlet: foo: command not found", while EACCES prints "brindlet: foo: " and
    // what strerror says for it.
    if (error == ENOENT)
        (void)fprintf(stderr, "brindlet: %s: command not found\n", program);
    else
        (void)fprintf(stderr, "brindlet: %s: %s\n", program, strerror(error));
    // Worked out from the same error as the message, so the two agree; the help text promises 126
    // or 127 here.
    return exec_failure_status(error);
}
