// The program as a job of its own, so that signals reach it as if the shell had started it
// directly. The program leads a process group of its own, which brindlet makes the terminal's
// foreground group when its own was, as a shell does for a job: the terminal's signals then go
// to the program alone, a signal to brindlet's group reaches brindlet alone, and brindlet passes
// on each signal that it gets, once, to the program's group. When the program stops, brindlet stops the same way, so
// the shell sees its job stop; when brindlet is continued, it continues the program's group.
//
// In a pipeline the shell puts every command in one group, and the others may read the terminal:
// there the program stays in brindlet's group, and the terminal's signals, which reach both,
// are not passed on.
#pragma once

#include "descriptor.h"

#include <sys/signalfd.h>
#include <sys/types.h>

struct ProgramGroup {
    bool own = false;         // the program leads a process group of its own
    bool foreground = false;  // and is given the terminal, since brindlet's group had it
    Descriptor terminal;      // the controlling terminal, when there is one
    pid_t program = -1;
};

// Sends `sig` to the process behind `pidfd`.
void send_signal(int pidfd, int sig);

// Decides the program's group before it starts.
void plan_group(ProgramGroup *group);

// In the program's child, before its exec: takes the group and the terminal as planned. Only
// async-signal-safe calls; SIGTTOU is blocked there.
void enter_group(const ProgramGroup &group);

// Passes a signal that brindlet got on to the program's group (in a pipeline, to the program),
// unless the terminal sent it to a group that the program is in, and so it has had it already.
void pass_on(ProgramGroup *group, int pidfd, const signalfd_siginfo &info);

// After SIGCHLD: when the program has stopped and brindlet has a terminal, brindlet stops too,
// with the same signal, and first gives the terminal back to its own group, as the shell expects
// of a stopped job.
void follow_stop(ProgramGroup *group, int pidfd);

// Gives the terminal back to brindlet's group, if the program's group still has it.
void take_back_terminal(const ProgramGroup &group);

// Ends brindlet as the program ended (`status` as waitpid tells it): with its exit status, or by
// the same signal, as a shell expects of a program killed by one.
[[noreturn]] void end_as(int status);
