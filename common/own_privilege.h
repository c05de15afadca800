// Whether the caller binds privileged ports by itself, without a helper. The supervisor refuses
// to lend such a privilege to a tree it runs, and the library's exec wrappers hand nothing to a
// supervisor for it. Fit for the library: system calls alone.
#pragma once

// True when this process is root (real or effective) or has CAP_NET_BIND_SERVICE in its
// effective or permitted set; true as well when its capabilities cannot be read, so that
// nothing is lent on a guess.
bool binds_privileged_ports_by_itself();
