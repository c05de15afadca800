/* A 32-bit x86 program without a C library that binds 127.0.0.1:80 through one of the two doors
 * that such programs have: the bind system call (BY_SOCKETCALL undefined) or the older socketcall
 * multiplexer. Its exit status is 0 when bound, else the errno. */
static long system_call(long number, long a, long b, long c)
{
    long result;
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c) : "memory");
    return result;
}

enum { SOCKETCALL = 102, SOCKET = 359, BIND = 361, EXIT = 1, SYS_SOCKET = 1, SYS_BIND = 2 };

void _start(void)
{
    /* 127.0.0.1 port 80, in network byte order, as sockaddr_in holds them */
    static const unsigned char address[16] = {2, 0, 0, 80, 127, 0, 0, 1};
    long args[3] = {2, 1, 0}; /* AF_INET, SOCK_STREAM, 0 */
#ifdef BY_SOCKETCALL
    const long s = system_call(SOCKETCALL, SYS_SOCKET, (long)args, 0);
    args[0] = s;
    args[1] = (long)address;
    args[2] = sizeof address;
    const long result = system_call(SOCKETCALL, SYS_BIND, (long)args, 0);
#else
    const long s = system_call(SOCKET, args[0], args[1], args[2]);
    const long result = system_call(BIND, s, (long)address, sizeof address);
#endif
    system_call(EXIT, result < 0 ? -result : 0, 0, 0);
    for (;;) {
    }
}
