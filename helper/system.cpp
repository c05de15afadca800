#include "system.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

int enter_directory(void *) { return chdir(PERMISSION_DIRECTORY) == 0 ? 0 : errno; }

// access judges by the real IDs: the entry's execute bit and the search permission of the
// directories on the way are the invoking user's, not the helper's.
int test_entry(void *, const char *name) { return access(name, X_OK) == 0 ? 0 : errno; }

unsigned long user_id(void *) { return static_cast<unsigned long>(getuid()); }

int open_rules(void *, const char *name, int *unreadable) { return open_rule_file(AT_FDCWD, name, unreadable); }

ByteSource rule_source(void *, int fd) { return descriptor_source(fd); }

// The rule file is never closed: the end of the run releases it.
const PolicyAccess SYSTEM = {nullptr, enter_directory, test_entry, user_id, open_rules, rule_source, nullptr, nullptr};

}  // namespace

const PolicyAccess &system_access() { return SYSTEM; }
