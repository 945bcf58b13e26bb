#!/usr/bin/env bash
# The lock annotations take effect under clang: a file that keeps every rule
# compiles, and each broken rule of another is reported where it is broken.
#   check.sh <clang++> <infra include folder> <this folder>
set -u
cxx=$1 include=$2 here=$3
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "no $cxx: skipped"; exit 77
fi
flags=(-std=c++17 -fsyntax-only -Wthread-safety -Werror=thread-safety -I "$include")
if ! "$cxx" "${flags[@]}" "$here/held.cpp"; then
  echo "FAIL: held.cpp keeps every rule but did not compile"; exit 1
fi
out=$("$cxx" "${flags[@]}" "$here/unheld.cpp" 2>&1) && {
  echo "FAIL: unheld.cpp compiled: the annotations have no effect"; exit 1
}
status=0
while IFS= read -r line; do
  number=${line%%:*}
  expected=${line#*EXPECT: }
  # A lock left held is reported at the end, with a note where it was taken.
  if ! grep -q "unheld.cpp:$number:.*$expected" <<<"$out" &&
     ! { grep -q "unheld.cpp:$number:.*note: mutex acquired here" <<<"$out" &&
         grep -q "error: .*$expected" <<<"$out"; }; then
    echo "FAIL: line $number not reported: $expected"; status=1
  fi
done < <(grep -n "EXPECT: " "$here/unheld.cpp")
[ $status -eq 0 ] && echo "ok: $(grep -c 'error:' <<<"$out") faults reported"
[ $status -eq 0 ] || echo "$out"
exit $status
