#!/usr/bin/env bash
# Configures and builds one flavour: release (default), asan, tsan, bench, check or locks.
#   scripts/build.sh [release|asan|tsan|bench|check|locks] [ninja targets...]
# locks: clang with its lock analysis, warnings as errors (a compile check).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
shift || true
case "$flavour" in
  # The kit, the demo and the C program; no tests, so only the build packages are needed.
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DQZ_BUILD_BENCH=OFF) ;;
  # Benchmarks, optimised as users build the kit.
  bench)   args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DQZ_BUILD_BENCH=ON) ;;
  # CI's check of the release build: warnings are errors; no debug information, to keep it quick.
  # Each library is one unity translation unit here, so a name that two of its
  # sources both keep private fails this build whichever batches the others use.
  check)   args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DBUILD_TESTING=OFF -DQZ_BUILD_BENCH=OFF
                 -DQZ_WERROR=ON -DQZ_UNITY_BATCH_SIZE=0) ;;
  # Line tables are enough for sanitizer reports and keep the test builds quick.
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1"
                 -DQZ_SANITIZE=address -DQZ_BUILD_BENCH=OFF) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1"
                 -DQZ_SANITIZE=thread -DQZ_BUILD_BENCH=OFF -DQZ_DEMO_UNDER_TSAN=ON) ;;
  # No debug information: the check is the compiler's analysis, nobody runs what it builds.
  locks)   args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0" "-DCMAKE_C_FLAGS_DEBUG=-O0"
                 "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety"
                 -DQZ_BUILD_BENCH=OFF -DQZ_BUILD_DEMO=OFF -DBUILD_TESTING=OFF)
           export CC=clang CXX=clang++ ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
# QZ_TEST_CASES=OFF (scripts/test.sh) leaves the per-case CTest entries out.
[ -n "${QZ_TEST_CASES:-}" ] && args+=("-DQZ_TEST_CASES=$QZ_TEST_CASES")
build="$root/build/$flavour"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja "${args[@]}"
fi
cmake --build "$build" ${1:+--target "$@"}
