#!/usr/bin/env bash
# Builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs every test
# (unit, peer, e2e, fuzz corpus replays); builds the release flavour with
# warnings as errors and checks the installed kit from a user's program; then
# builds the concurrency tests with ThreadSanitizer and runs them. Prints
# CTest's summaries and one closing line.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QZ_TEST_JOBS:-$(nproc)}
export TZ=UTC0
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

passed=0; failed=0; status=0
run_ctest() {  # dir, then ctest arguments; QZ_WRAP may prefix the command
  local dir=$1; shift
  local log; log=$(mktemp)
  (cd "$dir" && ${QZ_WRAP:-} ctest --output-on-failure -j "$jobs" "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line; line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    local total bad
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad)); failed=$((failed + bad))
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  rm -f "$log"
  [ "$rc" -eq 0 ] || status=1
}

if "$root/scripts/build.sh" asan; then
  run_ctest "$root/build/asan"
else
  echo "asan build failed"; failed=$((failed + 1)); status=1
fi

# The release build stays free of warnings, and the installed kit serves a
# user's program through pkg-config and find_package.
if "$root/scripts/build.sh" check; then
  log=$(mktemp)
  bash "$root/tests/install/check.sh" "$root/build/check" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  line=$(grep -E '^install: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -1)
  if [ -n "$line" ]; then
    passed=$((passed + $(sed -E 's/install: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.*passed, ([0-9]+) failed/\1/' <<<"$line")))
  else
    failed=$((failed + 1))
  fi
  rm -f "$log"
else
  echo "release build with warnings as errors failed"; failed=$((failed + 1)); status=1
fi

# ThreadSanitizer needs an address space layout it can map; newer kernels
# randomise too much for it, so the run drops the randomisation when it can.
if "$root/scripts/build.sh" tsan tsan-tests; then
  if setarch "$(uname -m)" -R true 2>/dev/null; then QZ_WRAP="setarch $(uname -m) -R"; fi
  QZ_WRAP=${QZ_WRAP:-} run_ctest "$root/build/tsan"
else
  echo "tsan build failed"; failed=$((failed + 1)); status=1
fi

# The lock annotations, checked by clang in every library that writes them
# (the named ones and what they link).
if ! "$root/scripts/build.sh" locks api player rtspplayer varedovuradi netautoadaptor streamsvr_mediasession \
    streamsvr_transformat streamapp_modifier streamapp_rtspclient streamapp_session streamapp_talksource; then
  echo "lock annotation check failed"; failed=$((failed + 1)); status=1
fi

echo "tests: $passed passed, $failed failed"
exit $status
