#!/bin/sh
# As root, an end-to-end test whose sandbox cannot be made fails, naming what was refused; it
# never skips, so that a run where root lacks what the tests need cannot pass. Here root runs
# one without CAP_SYS_ADMIN, which making namespaces and mounts takes.
# Usage: sandbox_refused_test.sh E2E_TEST_PROGRAM
set -eu
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root: it takes a capability away from root"; exit 77; }
if out=$(setpriv --bounding-set -sys_admin env -u CI "$1" 2>&1); then
  echo "$out" >&2
  fail "the tests passed without a sandbox"
fi
! echo "$out" | grep -q '^\[  SKIPPED \]' || { echo "$out" >&2; fail "a test skipped"; }
echo "$out" | grep -q '^\[  FAILED  \]' || { echo "$out" >&2; fail "no test failed"; }
echo "$out" | grep -q 'unshare of the mount namespace: Operation not permitted' ||
  { echo "$out" >&2; fail "the failure does not say what was refused"; }
