#!/bin/sh
# Installs, with apt-get, the Debian packages that are missing: with no argument those that
# building and installing need (a compiler, CMake, make and libmnl's headers), with --test also
# those that the test suite needs. Safe to run again; does nothing when all are there.
set -eu
# command:package
build="g++:g++ cmake:cmake make:make"
# The tests run these programs as an ordinary user, check the package with these tools, and
# verify the example units with systemd-analyze (no running systemd needed).
test="unshare:util-linux setpriv:util-linux ip:iproute2
python3:python3 curl:curl socat:socat nc.openbsd:netcat-openbsd nginx:nginx-light
node:nodejs java:openjdk-17-jdk-headless javac:openjdk-17-jdk-headless go:golang-go caddy:caddy
clang:clang clang++:clang run-clang-tidy:clang-tidy cppcheck:cppcheck readelf:binutils
man:man-db groff:groff-base dh:debhelper lintian:lintian dpkg-buildpackage:dpkg-dev
systemd-analyze:systemd"
case "${1:-}" in
  "") needs=$build; for_tests= ;;
  --test) needs="$build $test"; for_tests=1 ;;
  *) echo "usage: deps.sh [--test]" >&2; exit 2 ;;
esac
missing=
for need in $needs; do
  command -v "${need%%:*}" > /dev/null 2>&1 || [ -x "/usr/sbin/${need%%:*}" ] || missing="$missing ${need#*:}"
done
# brindlet-policy asks the kernel which sockets hold privileged ports over netlink, with libmnl.
[ -f /usr/include/libmnl/libmnl.h ] || missing="$missing libmnl-dev"
if [ -n "$for_tests" ]; then
  [ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
  # libFuzzer's runtime, for the fuzz targets.
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a > /dev/null 2>&1 || missing="$missing libclang-rt-dev"
fi
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "deps: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# Services that come with a package (nginx) must not start: the tests run their own, as a user.
cleanup=
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  cleanup=/usr/sbin/policy-rc.d
fi
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $(echo $missing | tr ' ' '\n' | sort -u)
[ -z "$cleanup" ] || rm -f "$cleanup"
