#!/bin/sh
# Installs, with apt-get, the Debian packages that are missing: with no argument those that
# building and installing need (a compiler, CMake, make, libmnl's headers and nlohmann-json); with --package
# those that building the Debian package needs (its Build-Depends in debian/control, and
# build-essential, which dpkg-buildpackage always asks for); with --test all of those and what
# the test suite needs besides. Safe to run again; does nothing when all are there.
set -eu
cd "$(dirname "$0")/.."
# command:package
build="g++:g++ cmake:cmake make:make"
# The tests run these programs as an ordinary user, check the package with these tools, and
# verify the example units with systemd-analyze (no running systemd needed).
test="unshare:util-linux setpriv:util-linux ip:iproute2
python3:python3 curl:curl socat:socat nc.openbsd:netcat-openbsd nginx:nginx-light
node:nodejs java:openjdk-17-jdk-headless javac:openjdk-17-jdk-headless go:golang-go caddy:caddy
clang:clang clang++:clang clang-format:clang-format run-clang-tidy:clang-tidy cppcheck:cppcheck shellcheck:shellcheck readelf:binutils
man:man-db groff:groff-base lintian:lintian
systemd-analyze:systemd"
case "${1:-}" in
  "") needs=$build; for_tests=; for_package= ;;
  --package) needs=; for_tests=; for_package=1 ;;
  --test) needs="$build $test"; for_tests=1; for_package=1 ;;
  *) echo "usage: deps.sh [--package | --test]" >&2; exit 2 ;;
esac
missing=
add_i386=
for need in $needs; do
  command -v "${need%%:*}" > /dev/null 2>&1 || [ -x "/usr/sbin/${need%%:*}" ] || missing="$missing ${need#*:}"
done
# brindlet-policy asks the kernel which sockets hold privileged ports over netlink, with libmnl.
[ -z "$needs" ] || [ -f /usr/include/libmnl/libmnl.h ] || missing="$missing libmnl-dev"
# The policy tool's --json output is written with nlohmann-json (headers only).
[ -z "$needs" ] || [ -f /usr/include/nlohmann/json.hpp ] || missing="$missing nlohmann-json3-dev"
if [ -n "$for_tests" ]; then
  [ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
  # libFuzzer's runtime, for the fuzz targets.
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a > /dev/null 2>&1 || missing="$missing libclang-rt-dev"
  # A dynamic 32-bit program, which the 64-bit library cannot be loaded into: busybox for i386,
  # with its C library, from the i386 architecture that dpkg is told of.
  if [ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ]; then
    dpkg --print-foreign-architectures | grep -qx i386 || add_i386=1
    [ "$(dpkg-query -W -f '${Status}' busybox:i386 2>/dev/null)" = "install ok installed" ] ||
      missing="$missing busybox:i386"
  fi
fi
# debian/control is the one list of what the package's build needs; dpkg-checkbuilddeps
# (dpkg-dev) reads it, build-essential included, and apt-get build-dep installs from it.
build_deps=
if [ -n "$for_package" ]; then
  command -v dpkg-checkbuilddeps > /dev/null 2>&1 && dpkg-checkbuilddeps > /dev/null 2>&1 || build_deps=1
fi
[ -z "$missing" ] && [ -z "$build_deps" ] && [ -z "$add_i386" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  [ -z "$missing" ] || echo "deps: missing packages:$missing (run as root to install them)" >&2
  [ -z "$build_deps" ] || echo "deps: the Debian package's build dependencies are missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
[ -z "$add_i386" ] || dpkg --add-architecture i386
apt-get update -q
# Services that come with a package (nginx) must not start: the tests run their own, as a user.
cleanup=
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  cleanup=/usr/sbin/policy-rc.d
fi
if [ -n "$missing" ]; then
  # shellcheck disable=SC2046,SC2086 # the package names are separate words
  apt-get install -y -q --no-install-recommends $(echo $missing | tr ' ' '\n' | sort -u)
fi
if [ -n "$build_deps" ]; then
  apt-get build-dep -y -q --no-install-recommends ./
fi
[ -z "$cleanup" ] || rm -f "$cleanup"
