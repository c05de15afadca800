#!/bin/sh
# The steps of the package test, inside the throwaway root that scripts/package-test.sh makes
# (it refuses to run anywhere else): build, lintian, install, the end-to-end suite against the
# installed package (the example units and the bash completion among it), remove and purge.
set -eu
source=$1
fail() { echo "package-test: FAIL: $*" >&2; exit 1; }
[ -e /.vavudazuvar-private-root ] && [ "$(stat -f -c %T /)" = overlayfs ] ||
  fail "not in a private root: run scripts/package-test.sh"
work=$(mktemp -d)
! command -v git > /dev/null 2>&1 || fail "git is reachable"
# This root starts as a copy of the machine: whatever policy or package the machine has is
# put out of the way here, and only here.
dpkg -P vavudazuvar > /dev/null 2>&1 || true
dpkg-statoverride --remove /usr/lib/vavudazuvar/helper6 > /dev/null 2>&1 || true
rm -rf /etc/brindlet

echo "package-test: building from the exported source, as a user would"
# The build dependencies come as users get them; what is missing is installed in this root only.
(cd "$source" && sh scripts/deps.sh --package > "$work/deps.log" 2>&1) ||
  { tail -n 40 "$work/deps.log" >&2; fail "deps.sh --package"; }
(cd "$source" && dpkg-buildpackage -us -uc -b > "$work/build.log" 2>&1) ||
  { tail -n 40 "$work/build.log" >&2; fail "dpkg-buildpackage"; }
# The package's version is debian/changelog's, which must be the top CMakeLists.txt's
# (tests/unit/release_test.sh).
version=$(sed -n 's/^project(vavudazuvar VERSION \([^ ]*\) .*/\1/p' "$source/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
deb=$(dirname "$source")/vavudazuvar_${version}_amd64.deb

echo "package-test: lintian"
# Every warning is fixed or explained in debian/vavudazuvar.lintian-overrides.
findings=$(lintian "${deb%.deb}.changes" 2>&1 | grep -E '^[EW]:' || true)
[ -z "$findings" ] || { echo "$findings" >&2; fail "lintian"; }

echo "package-test: installing"
dpkg -i "$deb" > /dev/null
[ "$(stat -c '%a %U' /usr/lib/vavudazuvar/helper)" = "4755 root" ] || fail "helper is not 4755 root"
for d in /etc/brindlet /etc/brindlet/byport /etc/brindlet/byaddr /etc/brindlet/byuid; do
  [ "$(stat -c '%a %U' "$d")" = "755 root" ] || fail "$d is not 755 root"
done
for page in man1/brindlet.1 man5/brindlet.5 man8/brindlet-policy.8 man8/vavudazuvar-helper.8; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "/usr/share/man/$page.gz" 2>&1 > /dev/null) ||
    fail "man page $page does not render"
  [ -z "$warnings" ] || fail "man page $page: $warnings"
done

echo "package-test: the end-to-end suite against the installed package"
(cd "$source" && cmake --preset installed-package -B "$work/tests" > /dev/null)
cmake --build "$work/tests" -j"$(nproc)" > /dev/null
# The source build's own install checks (layout, hardening of the unstripped files, the build
# and install of a scratch tree) stay with the source build, and so does the reading of the
# kernel's grants through namespaces of the test's own, which this private root cannot make (a
# chroot gets no user namespace); everything else runs against /usr.
VAVUDAZUVAR_TEST_INSTALLED=1 ctest --test-dir "$work/tests" -j"$(nproc)" \
  -E '^(install_layout|hardening|build_install_uninstall|Tools.TheKernelsGrantsAreReadForEachProcess)$' \
  --output-on-failure > "$work/ctest.log" 2>&1 || { tail -n 60 "$work/ctest.log" >&2; fail "end-to-end suite"; }
grep -E 'tests passed' "$work/ctest.log"

echo "package-test: removing and purging keep the policy"
install -m 0755 /dev/null /etc/brindlet/byport/80
echo "127.0.0.1/32:443,443" > /etc/brindlet/byuid/1000
dpkg -r vavudazuvar > /dev/null
[ ! -e /usr/lib/vavudazuvar/helper ] || fail "remove left the helper"
[ ! -e /usr/bin/brindlet ] || fail "remove left brindlet"
[ -f /etc/brindlet/byport/80 ] && [ -f /etc/brindlet/byuid/1000 ] || fail "remove took the policy"
[ -d /etc/brindlet/byaddr ] || fail "remove took the skeleton"
dpkg -P vavudazuvar > /dev/null
[ -f /etc/brindlet/byport/80 ] && [ "$(cat /etc/brindlet/byuid/1000)" = "127.0.0.1/32:443,443" ] ||
  fail "purge took the policy"
[ ! -e /etc/brindlet/byaddr ] || fail "purge left the empty byaddr"
rm /etc/brindlet/byport/80 /etc/brindlet/byuid/1000
dpkg -i "$deb" > /dev/null
# An edit leaves brindlet-policy's lock behind (the revoke takes away the emptied rule file).
brindlet-policy grant nobody 80 > /dev/null 2>&1 && brindlet-policy revoke nobody 80 > /dev/null 2>&1
[ -e /etc/brindlet/.edit-lock ] || fail "brindlet-policy's edits took no lock"
dpkg -P vavudazuvar > /dev/null
[ ! -e /etc/brindlet ] || fail "purge left the empty skeleton: $(ls -A /etc/brindlet)"

echo "package-test: a mode set with dpkg-statoverride survives installing"
dpkg-statoverride --add root root 4750 /usr/lib/vavudazuvar/helper6
dpkg -i "$deb" > /dev/null
[ "$(stat -c %a /usr/lib/vavudazuvar/helper6)" = 4750 ] || fail "the override was not kept"
dpkg -i "$deb" > /dev/null
[ "$(stat -c %a /usr/lib/vavudazuvar/helper6)" = 4750 ] || fail "reinstalling lost the override"
rm -rf "$work"
echo "package-test: passed"
