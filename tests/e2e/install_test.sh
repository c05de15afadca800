#!/bin/sh
# The install with DESTDIR, as the tests stage it: the helper set-user-ID root when installed by root, the
# permission directory made only where missing, and what an administrator left untouched; an
# install under another prefix than the configured one is refused before it writes anything.
set -eu
build=$1
dest=$(mktemp -d)
policy=$dest$2  # the permission directory that the build installs
prefix=$3       # the prefix that the build was configured for
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$policy/byport"
chmod 700 "$policy/byport"
echo keep > "$policy/byport/80"
chmod 750 "$policy/byport/80"

if DESTDIR=$dest/elsewhere cmake -DPREFIX=/opt/vz -P "$build/stage_install.cmake" 2> "$dest/refused"; then
  fail "an install into /opt/vz was not refused"
fi
# CMake wraps the message's lines.
tr -s ' \n' '  ' < "$dest/refused" | grep -q "configured for the prefix $prefix and cannot be installed into /opt/vz" ||
  { cat "$dest/refused" >&2; fail "the refusal does not say why"; }
[ ! -e "$dest/elsewhere" ] || fail "the refused install wrote $(cd "$dest/elsewhere" && find . -type f)"

DESTDIR=$dest cmake -DPREFIX="$prefix/" -P "$build/stage_install.cmake"

helper=$dest$prefix/lib/vavudazuvar/helper
[ -x "$helper" ] || fail "no helper at $helper"
if [ "$(id -u)" = 0 ]; then
  [ "$(stat -c '%a %u %g' "$helper")" = "4755 0 0" ] || fail "helper is $(stat -c '%a %u %g' "$helper")"
fi
[ "$(stat -c %a "$policy/byport")" = 700 ] || fail "byport's mode was changed"
[ "$(cat "$policy/byport/80")" = keep ] || fail "byport/80 was changed"
[ "$(stat -c %a "$policy/byport/80")" = 750 ] || fail "byport/80's mode was changed"
for d in byaddr byuid; do
  [ "$(stat -c %a "$policy/$d")" = 755 ] || fail "$d missing or not 755"
done
for f in bin/brindlet sbin/brindlet-policy lib/vavudazuvar/helper6 lib/vavudazuvar/libvavudazuvar.so \
         share/man/man1/brindlet.1 share/man/man5/brindlet.5 share/man/man8/brindlet-policy.8 \
         share/man/man8/vavudazuvar-helper.8 share/bash-completion/completions/brindlet \
         share/bash-completion/completions/brindlet-policy \
         share/doc/vavudazuvar/examples/brindlet-web.service \
         share/doc/vavudazuvar/examples/brindlet-web-user.service; do
  [ -f "$dest$prefix/$f" ] || fail "$f not installed"
done
