// The library's lines on standard error. The host never asked for them, so writing one must not
// end or disturb the host: no SIGPIPE from a reader that has gone (a pipe, or a socket such as
// the journal's). Only system calls: it runs in children between vfork and exec too.
#pragma once

// Writes `line` (`length` bytes) to descriptor 2, held back from a reader that has gone. With a
// `socket_fd` (-1: none), nothing is written when descriptor 2 is that socket: a program that
// closed its standard error can get the socket it binds as descriptor 2.
void write_to_standard_error(const char *line, unsigned long length, int socket_fd);
