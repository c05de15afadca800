// A mount namespace of this process's own in which every mount is private, so that nothing
// mounted in it is seen outside. Root's alone: it needs CAP_SYS_ADMIN and CAP_SYS_CHROOT.
#pragma once

#include <string>

namespace private_mounts {

// Leaves this process in a new mount namespace where every mount is private and / is a mount
// point, even where / is none outside (a plain chroot). False with the reason otherwise; the
// process may then be left in the new namespace, but nothing outside it has changed.
bool enter(std::string *why);

}  // namespace private_mounts
