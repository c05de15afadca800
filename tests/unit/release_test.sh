#!/bin/sh
# debian/changelog's newest entry is for the version that CMake builds, and dated the day that
# the man pages and the helpers give as its release (the one place it is set is CMakeLists.txt;
# dpkg reads the changelog as it is, so it says the day again).
set -eu
changelog=$1 version=$2 date=$3
entry_version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$changelog")
entry_date=$(date -u -d "$(sed -n 's/^ -- .*>  //p' "$changelog" | head -n 1)" +%F)
status=0
if [ "${entry_version%-*}" != "$version" ]; then
  echo "FAIL: $changelog: the newest entry is for $entry_version, CMake builds $version" >&2
  status=1
fi
if [ "$entry_date" != "$date" ]; then
  echo "FAIL: $changelog: the newest entry is dated $entry_date, the release date is $date" >&2
  status=1
fi
exit $status
