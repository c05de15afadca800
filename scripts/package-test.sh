#!/bin/sh
# The Debian package, end to end, in a throwaway root: a private mount namespace where an
# overlay lies over /, its writable layer in memory, and a chroot into it, so that dpkg installs,
# removes and purges there alone and the machine's /usr, /etc and dpkg database never change.
# The package is built from a copy of the source as a release tarball holds it (no .git, no
# build trees) with git out of reach, checked with lintian, installed, tested end to end,
# removed and purged. Run as root.
set -eu
cd "$(dirname "$0")/.."
fail() { echo "package-test: FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root: it makes a private root to install the package in"
if [ "${1:-}" != --in-namespace ]; then
  # The test build's way in works where / is no mount point (a plain chroot) too, where
  # unshare cannot make the mounts private.
  in_private_mounts=build/tests/in_private_mounts
  [ -x "$in_private_mounts" ] || exec unshare --mount --propagation private sh "$0" --in-namespace
  exec "$in_private_mounts" sh "$0" --in-namespace
fi

# The end-to-end suite inside lays overlays of its own over this root's; where / is an overlay
# already (a container), that stacks deeper than the kernel allows.
[ "$(stat -f -c %T /)" != overlayfs ] ||
  fail "/ is an overlay already (a container?): the private root cannot hold the end-to-end suite"
layers=$(mktemp -d)
cleanup() {
  umount -R "$layers" 2> /dev/null || umount -R -l "$layers"
  rmdir "$layers"
}
trap cleanup EXIT
mount -t tmpfs -o mode=700 vavudazuvar-private-root "$layers"
mkdir "$layers/upper" "$layers/work" "$layers/root"
root=$layers/root
mount -t overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" vavudazuvar-private-root "$root"
[ "$(stat -f -c %T "$root")" = overlayfs ] || fail "no private root at $root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=755 tmpfs "$root/run"
# What the steps inside check before they touch anything.
touch "$root/.vavudazuvar-private-root"

# The source as a release tarball holds it: the tree without .git and without build trees.
# The version is the one the top CMakeLists.txt sets.
version=$(sed -n 's/^project(vavudazuvar VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
source=/tmp/vavudazuvar-$version
mkdir "$root$source"
tar -cf - --exclude=./.git --exclude='./build*' --exclude='./obj-*' . | tar -xf - -C "$root$source"
# Without git, as on a machine that has only the tarball.
for git in "$root/usr/bin/git" "$root/bin/git"; do
  [ ! -e "$git" ] || rm -f "$git"
done

env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 CI="${CI:-}" \
  chroot "$root" /bin/sh "$source/scripts/package-test-steps.sh" "$source"
