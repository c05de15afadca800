#!/bin/sh
# Installs, with apt-get, the Debian packages that the build and the tests need and that are
# missing. Safe to run again; does nothing when all are there.
set -eu
packages="g++ cmake make libgtest-dev util-linux iproute2 python3 curl"
missing=
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "deps: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# Services that come with a package (nginx, say) must not start: the tests run their own.
printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d.vavudazuvar
chmod +x /usr/sbin/policy-rc.d.vavudazuvar
[ -e /usr/sbin/policy-rc.d ] || ln -s policy-rc.d.vavudazuvar /usr/sbin/policy-rc.d
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
if [ "$(readlink /usr/sbin/policy-rc.d 2>/dev/null)" = policy-rc.d.vavudazuvar ]; then
  rm -f /usr/sbin/policy-rc.d
fi
rm -f /usr/sbin/policy-rc.d.vavudazuvar
