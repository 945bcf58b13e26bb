#!/usr/bin/env bash
# Installs a built kit into a temporary prefix and builds and runs a user's
# program against it twice: through pkg-config and through find_package.
# Prints one line per way and "install: N passed, N failed" at the end.
#   tests/install/check.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build directory}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0; failed=0
result() {  # name, status
  if [ "$2" -eq 0 ]; then echo "install: $1 ok"; passed=$((passed + 1))
  else echo "install: $1 FAILED"; failed=$((failed + 1)); fi
}

if ! cmake --install "$build" --prefix "$work/prefix" > "$work/install.log" 2>&1; then
  cat "$work/install.log"; echo "install: 0 passed, 2 failed"; exit 1
fi
prefix=$work/prefix
libdir=$(dirname "$(find "$prefix" -name 'libqzopensdk.so' | head -1)")

# The soname carries the major version and the headers stand where users look.
status=0
readelf -d "$libdir/libqzopensdk.so" | grep -q 'SONAME.*libqzopensdk\.so\.[0-9]' || status=1
for h in qzopensdk.h qzopensdk_class.h; do
  [ -f "$prefix/include/qzopensdk/$h" ] || { echo "missing include/qzopensdk/$h"; status=1; }
done
result "layout (soname, headers)" $status

(
  set -e
  cd "$work"
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  cc -Wall -Werror -o app_pc "$here/consumer/main.c" $(pkg-config --cflags --libs qzopensdk)
  LD_LIBRARY_PATH=$libdir ./app_pc
) > "$work/pc.log" 2>&1
status=$?; [ $status -eq 0 ] || cat "$work/pc.log"
result "pkg-config" $status

(
  set -e
  cmake -S "$here/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
  cmake --build "$work/consumer"
  cd "$work"
  LD_LIBRARY_PATH=$libdir "$work/consumer/consumer"
) > "$work/cmake.log" 2>&1
status=$?; [ $status -eq 0 ] || cat "$work/cmake.log"
result "find_package" $status

echo "install: $passed passed, $failed failed"
[ $failed -eq 0 ]
