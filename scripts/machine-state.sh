#!/bin/sh
# Prints what no test may change on this machine, exactly enough to tell a change: every path
# under /usr, /etc/brindlet and /var/lib/dpkg with its type, size, mode, owner, group,
# modification and change times and link target; a digest of every file in /etc/brindlet and
# /var/lib/dpkg (the dpkg database); and a digest of each file named on the command line (the
# install manifest of a user's build tree).
set -eu
export LC_ALL=C
for dir in /usr /etc/brindlet /var/lib/dpkg; do
  if [ -e "$dir" ]; then
    find "$dir" -xdev -printf '%p %y %s %m %U %G %T@ %C@ %l\n' | sort
  else
    echo "absent: $dir"
  fi
done
for dir in /etc/brindlet /var/lib/dpkg; do
  [ ! -e "$dir" ] || find "$dir" -xdev -type f -exec sha256sum {} + | sort -k 2
done
for file in "$@"; do
  if [ -e "$file" ]; then sha256sum "$file"; else echo "absent: $file"; fi
done
