#!/bin/sh
# The installed set-user-ID helpers and the other programs carry the compiler's hardening:
# checked from the built files themselves.
set -eu
failures=0
fail() { echo "FAIL: $1: $2" >&2; failures=$((failures + 1)); }

check() {
  file=$1; kind=$2
  [ -f "$file" ] || { fail "$file" "missing"; return; }
  header=$(readelf -hW "$file"); dynamic=$(readelf -dW "$file"); segments=$(readelf -lW "$file")
  # A statically linked program carries its C library, so its own symbol table is searched.
  symbols=$(readelf --dyn-syms -W "$file"; readelf -sW "$file")
  if [ "$kind" = program ]; then
    echo "$header" | grep -q 'Type:.*DYN' || fail "$file" "not position-independent"
    echo "$dynamic" | grep -q 'FLAGS_1.*PIE' || fail "$file" "no PIE flag"
  fi
  echo "$segments" | grep -q 'GNU_RELRO' || fail "$file" "no RELRO segment"
  echo "$dynamic" | grep -Eq 'BIND_NOW|FLAGS.*NOW' || fail "$file" "not bound at load (no BIND_NOW)"
  echo "$segments" | grep 'GNU_STACK' | grep -q 'RWE' && fail "$file" "executable stack"
  echo "$segments" | grep -q 'GNU_STACK' || fail "$file" "no GNU_STACK header"
  echo "$symbols" | grep -q '__stack_chk_fail' || fail "$file" "no stack protector"
  echo "$symbols" | grep -Eq ' __[a-z]+_chk(@| |$)' || fail "$file" "no fortified calls"
  if echo "$dynamic" | grep -Eq 'RPATH|RUNPATH'; then fail "$file" "has an RPATH or RUNPATH"; fi
}

stage=$1
for f in "$stage"/lib/vavudazuvar/helper "$stage"/lib/vavudazuvar/helper6 "$stage"/bin/brindlet "$stage"/sbin/brindlet-policy; do
  check "$f" program
done
check "$stage"/lib/vavudazuvar/libvavudazuvar.so library
# The library runs inside every program it is preloaded into: nothing but the C library.
needed=$(readelf -dW "$stage"/lib/vavudazuvar/libvavudazuvar.so | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] || fail libvavudazuvar.so "needs more than the C library: $needed"
# It exports bind and the exec wrappers, nothing else.
exports=$(readelf --dyn-syms -W "$stage"/lib/vavudazuvar/libvavudazuvar.so | awk '$5 == "GLOBAL" && $7 != "UND" {print $8}' | sort | tr '\n' ' ')
wrappers="bind execl execle execlp execv execve execveat execvp execvpe fexecve posix_spawn posix_spawnp "
[ "$exports" = "$wrappers" ] || fail libvavudazuvar.so "exports other than bind and the exec wrappers: $exports"
[ "$failures" = 0 ]
