#include "system.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int SystemAccess::enter_directory() { return chdir(PERMISSION_DIRECTORY) == 0 ? 0 : errno; }

// access judges by the real IDs: the entry's execute bit and the search permission of the
// directories on the way are the invoking user's, not the helper's.
int SystemAccess::test_entry(const char *name) { return access(name, X_OK) == 0 ? 0 : errno; }

unsigned long SystemAccess::user_id() { return static_cast<unsigned long>(getuid()); }

int SystemAccess::open_rules(const char *name, int *fd, bool *refused)
{
    return open_rule_file(AT_FDCWD, name, fd, refused);
}

ByteSource SystemAccess::rule_source(int fd) { return descriptor_source(fd); }
