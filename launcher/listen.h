// brindlet --listen: the listening sockets that brindlet makes and binds, through the helper
// where the port needs privilege, and hands to the program as a service manager does: on
// descriptors 3, 4, ..., named by LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES. The program then
// needs neither the library nor the supervisor.
#pragma once

#include "descriptor.h"
#include "requests.h"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// One socket to be handed over.
struct ListenSocket {
    Request request;   // the address and port, as --check reads them
    int type;          // SOCK_STREAM or SOCK_DGRAM
    std::string name;  // its name in LISTEN_FDNAMES
};

// The name of a descriptor whose name nobody gave, as service managers call it.
inline constexpr char UNNAMED_SOCKET[] = "unknown";

// True for a name that LISTEN_FDNAMES can carry: 1 to 255 printable ASCII characters, no ':'.
bool is_socket_name(std::string_view name);

// The helper's status when the helper was not asked: the kernel bound the socket itself, or a
// step before the helper failed.
constexpr int HELPER_NOT_ASKED = -2;

// Makes the socket for `wanted` (close-on-exec, blocking), with SO_REUSEADDR for a stream
// socket, as a service manager makes it; binds it, by the kernel where it may (a port from 1024
// up, root, a capability) and otherwise by the helper; and listens on a stream socket with a
// backlog of SOMAXCONN. Returns 0 with the socket in `*socket`, or the errno of the step that
// failed. `*helper_status` is the helper's exit status where it was asked (0: granted; -1: it
// could not run), HELPER_NOT_ASKED otherwise.
int open_listen_socket(const ListenSocket &wanted, Descriptor *socket, int *helper_status);

// Puts `sockets` on descriptors 3, 4, ... in their order, without close-on-exec, closing
// whatever was there, and sets LISTEN_FDS, LISTEN_FDNAMES (the sockets' names, separated by
// colons) and LISTEN_PID (this process, which the program becomes by exec), replacing any that
// were inherited. Returns 0 or the errno of the step that failed.
int hand_over(std::vector<Descriptor> *sockets, const std::vector<ListenSocket> &wanted);

// Sockets that whoever started brindlet handed to it (a service manager, or a brindlet with
// --listen in front of this one) are the program's, which takes brindlet's place: a LISTEN_PID
// that names this process is taken over as hand_over's own, so that in seccomp mode it names
// the program too and the supervisor lets go of its copies. Any other is left as it is.
void take_over_listen_pid();

// For a program that starts as a child of this process (the seccomp supervisor): LISTEN_PID
// names the child. Called in the child just before its exec; takes no lock and no memory, so
// it may run in a child that shares this process's memory. Does nothing unless hand_over ran or
// take_over_listen_pid took one over.
void name_child_in_listen_pid();
