#!/bin/sh
# The manual pages render without a warning.
set -eu
status=0
for page in "$1"/*.[0-9]; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)
  if [ -n "$warnings" ]; then
    echo "FAIL: $page:" >&2
    echo "$warnings" >&2
    status=1
  fi
  grep -q '^\.SH EXAMPLES' "$page" || { echo "FAIL: $page has no EXAMPLES" >&2; status=1; }
  grep -q '^\.SH SEE ALSO' "$page" || { echo "FAIL: $page has no SEE ALSO" >&2; status=1; }
done
exit $status
