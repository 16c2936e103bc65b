#!/bin/sh
# Runs the compile given as arguments, which reads a precompiled header (cmake/pavix.cmake), so
# that the header's lost pragmas cannot fail it with false alarms and no warning is weakened.
#
# g++ 12 does not keep libstdc++'s diagnostic pragmas in a precompiled header, and char_traits.h
# silences with them three warnings that the optimiser raises in std::string's inlined code
# (-Warray-bounds, -Wstringop-overflow, -Wstringop-overread): through the header they come out as
# ours. So the compile runs first with those three as warnings only. If none of them comes out,
# its result stands (every other warning is still an error). If one does, it may be ours or a
# false alarm, and the compile runs again as the per-source build runs it: without the
# precompiled header and with every warning an error; that result stands.
#
# A compiler cache keeps the first run's messages with its object, so a build from the cache
# takes the same way.
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
"$@" -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread >"$out" 2>&1
status=$?
if ! grep -Eq '\[-W(error=)?(array-bounds|stringop-overflow|stringop-overread)(=[0-9]*)?\]' "$out"; then
  cat "$out" >&2
  exit $status
fi

# The same command without "-Winvalid-pch" and "-include <...>/cmake_pch.hxx"; the first run's
# object goes first, so that a failure leaves none behind.
include=
object=
previous=
for arg do
  shift
  if [ -n "$include" ]; then
    include=
    case $arg in
      */cmake_pch.hxx) continue ;;
    esac
    set -- "$@" -include
  fi
  case $arg in
    -Winvalid-pch) ;;
    -include) include=1 ;;
    *) set -- "$@" "$arg" ;;
  esac
  [ "$previous" = -o ] && object=$arg
  previous=$arg
done
[ -n "$object" ] && rm -f "$object"
exec "$@"
