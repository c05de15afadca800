// Starting a helper from inside a program that we do not know, and waiting for it, so that
// nothing of the program's sees it: not its handlers of SIGCHLD or of any other signal, not its
// waits for its own children, not its cancellation. Only raw system calls run in the children.
#pragma once

// Runs the helper `argv` names (argv[0] its path, then its arguments) with the socket `fd` as
// its descriptor 0, and returns its exit status; -1 when it could not be started, did not exit
// by itself, or a thread of the host that waits for every child took its status.
int run_helper(char *const argv[], int fd);
