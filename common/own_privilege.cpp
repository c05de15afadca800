/*
 * Checks the user IDs first and asks the kernel for the capability sets only when neither ID is
 * root.
 */
#include "own_privilege.h"

#include <cstdint>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

bool binds_privileged_ports_by_itself()
{
    if (getuid() == 0 || geteuid() == 0)
        return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return true;
    // The capability is number 10, so its bit lies in the first 32-bit word, data[0].
    const uint32_t bit = 1u << CAP_NET_BIND_SERVICE;
    return ((data[0].effective | data[0].permitted) & bit) != 0;
}
