#!/usr/bin/env bash
# Installs a built kit into a temporary prefix and builds and runs a user's
# program against it twice: through pkg-config and through find_package; then
# a program that plays against nothing, once at the fatal level and once at
# the default one, checking that the kit writes nothing to its standard
# output or standard error and that the level filters the kit's log file.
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

# A port of 127.0.0.1 where nobody listens (taken from the system, then let go).
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
if (
  set -e
  cd "$work"
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  cc -Wall -Werror -o quiet "$here/quiet/quiet.c" $(pkg-config --cflags --libs qzopensdk) -lpthread
) > "$work/quiet-build.log" 2>&1; then
  quiet_run() {  # level, name; leaves out.txt, err.txt and the log in $work/<name>
    mkdir -p "$work/$2"
    (cd "$work/$2" && LD_LIBRARY_PATH=$libdir "$work/quiet" "$1" "$work/$2/log/kit" "$closed_port" \
       > out.txt 2> err.txt)
  }
  # The fatal level: nothing on the streams, no debug or trace line in the log.
  status=0
  quiet_run 0 fatal || { status=1; cat "$work/fatal/quiet_failure.txt" 2>/dev/null; }
  [ -s "$work/fatal/out.txt" ] && { echo "stdout:"; head -5 "$work/fatal/out.txt"; status=1; }
  [ -s "$work/fatal/err.txt" ] && { echo "stderr:"; head -5 "$work/fatal/err.txt"; status=1; }
  [ -f "$work/fatal/log/kit_0.log" ] || { echo "no log file"; status=1; }
  if grep -E '\|(DEBUG|TRACE|INFOF)\||\] (debug|trace) ' "$work/fatal/log/kit_0.log"; then status=1; fi
  result "quiet at the fatal level" $status
  # The default level: still nothing on the streams; the log has the debug
  # lines (so the fatal run's empty log was the level's doing) under the tag
  # of this platform and version.
  status=0
  quiet_run 5 all || { status=1; cat "$work/all/quiet_failure.txt" 2>/dev/null; }
  [ -s "$work/all/out.txt" ] && { echo "stdout:"; head -5 "$work/all/out.txt"; status=1; }
  [ -s "$work/all/err.txt" ] && { echo "stderr:"; head -5 "$work/all/err.txt"; status=1; }
  version=$(pkg-config --modversion --with-path="$libdir/pkgconfig" qzopensdk)
  grep -qF "linux_QZOpenSDK[$version]|DEBUG|" "$work/all/log/kit_0.log" 2>/dev/null \
    || { echo "no debug line tagged linux_QZOpenSDK[$version]"; status=1; }
  if grep -E 'win32_|unknownSvnVersion|\[ver:\]' "$work/all/log/kit_0.log"; then status=1; fi
  result "quiet at the default level" $status
else
  cat "$work/quiet-build.log"
  result "quiet at the fatal level" 1
  result "quiet at the default level" 1
fi

echo "install: $passed passed, $failed failed"
[ $failed -eq 0 ]
