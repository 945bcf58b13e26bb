#!/usr/bin/env bash
# Installs the packages of the build, runtime and test lists (waiting for a
# package manager lock another install holds), builds with AddressSanitizer +
# UndefinedBehaviorSanitizer and runs every test (unit, peer, e2e, fuzz corpus
# replays); builds the concurrency tests with ThreadSanitizer and runs them;
# builds the release flavour with warnings as errors and checks the installed
# kit from a user's program; and checks the lock annotations with clang.
# Prints CTest's summaries, the time of each phase and one closing line
# "tests: N passed, N failed, N skipped".
#   scripts/test.sh [asan] [tsan] [check] [locks]   (default: all four)
# Each GoogleTest program runs all its cases in one process (see qz_test in
# cmake/QzHelpers.cmake); QZ_TEST_PER_CASE=1 runs one process per case
# instead, as a plain `ctest` does; a build directory that this script
# configures lists the cases only then. While the ASan tests run, the other
# flavours build at the lowest priority (QZ_TEST_OVERLAP=0 builds them after).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QZ_TEST_JOBS:-$(nproc)}
export TZ=UTC0
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

all_phases=(asan tsan check locks)
phases=("$@")
[ ${#phases[@]} -gt 0 ] || phases=("${all_phases[@]}")
for p in "${phases[@]}"; do
  case " ${all_phases[*]} " in *" $p "*) ;; *) echo "unknown phase $p (asan, tsan, check, locks)" >&2; exit 2 ;; esac
done
wants() { case " ${phases[*]} " in *" $1 "*) return 0 ;; esac; return 1; }

# What the tests need besides the build: peers, test libraries, fuzzing
# (a no-op when every package is there).
"$root/scripts/install-deps.sh" build runtime test || { echo "tests: 0 passed, 1 failed, 0 skipped"; exit 1; }

# Whole programs need no list of their cases, which costs a run of each
# program after it links.
[ "${QZ_TEST_PER_CASE:-0}" = 1 ] || export QZ_TEST_CASES=${QZ_TEST_CASES:-OFF}

passed=0; failed=0; skipped=0; status=0
times=()
started=$(date +%s)
clock() { date +%s; }
span() { local s=$(($2 - $1)); printf '%dm%02ds' $((s / 60)) $((s % 60)); }
note_time() { times+=("$(printf '%-14s %s%s' "$1" "$(span "$2" "$3")" "${4:-}")"); }

run_ctest() {  # dir, then ctest arguments; QZ_WRAP may prefix the command
  local dir=$1; shift
  local junit="$dir/Testing/ci-junit.xml"
  local select=(-C program -LE '^case$')
  [ "${QZ_TEST_PER_CASE:-0}" = 1 ] && select=()
  rm -rf "$dir/gtest-results" "$junit"
  (cd "$dir" && ${QZ_WRAP:-} ctest --output-on-failure -j "$jobs" "${select[@]}" --output-junit "$junit" "$@") 2>&1
  local rc=$?
  local counts=""
  if [ -f "$junit" ]; then
    counts=$(python3 "$root/scripts/gtest_counts.py" "$junit" "$dir/gtest-results")
    grep -v '^counts: ' <<<"$counts"
    counts=$(grep '^counts: ' <<<"$counts" | tail -1)
  fi
  if [ -n "$counts" ]; then
    read -r _ p f s <<<"$counts"
    passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + s))
    [ "$f" -eq 0 ] || rc=1
  else  # no count: CTest or the counting did not finish
    failed=$((failed + 1)); rc=1
  fi
  [ "$rc" -eq 0 ] || status=1
}

# The builds that run alongside the ASan tests, one after another: each writes
# its log, exit code and times into build/ci-logs and then its name into a
# pipe, on which the phase that needs it waits.
logs="$root/build/ci-logs"
background_build() {  # name, then build.sh arguments
  local name=$1; shift
  local t0; t0=$(clock)
  nice -n 19 "$root/scripts/build.sh" "$@" > "$logs/$name.log" 2>&1
  echo "$? $t0 $(clock)" > "$logs/$name.rc"
  echo "$name" > "$logs/done"
}
later=()
for p in tsan check locks; do wants "$p" && later+=("$p"); done
overlap=0
if wants asan && [ ${#later[@]} -gt 0 ] && [ "${QZ_TEST_OVERLAP:-1}" != 0 ]; then overlap=1; fi
build_args() {
  case "$1" in
    check) echo check ;;
    tsan) echo tsan tsan-tests ;;
    locks) echo locks api player rtspplayer varedovuradi netautoadaptor streamsvr_mediasession \
             streamsvr_transformat streamapp_modifier streamapp_rtspclient streamapp_session streamapp_talksource \
             p2p_tunnel ;;
  esac
}
# Runs or collects the build of flavour $1; true when it succeeded.
build_phase() {
  local name=$1 rc t0 t1
  if [ "$overlap" = 1 ]; then
    local built=""
    while [ "$built" != "$name" ] && read -r built <&3; do :; done
    echo "== $name build (in the background since the ASan tests began)"
    cat "$logs/$name.log"
    read -r rc t0 t1 < "$logs/$name.rc" || rc=1
    note_time "$name build" "$t0" "$t1" " (in the background, lowest priority)"
  else
    t0=$(clock)
    # shellcheck disable=SC2046
    "$root/scripts/build.sh" $(build_args "$name"); rc=$?
    note_time "$name build" "$t0" "$(clock)"
  fi
  return "$rc"
}

if wants asan; then
  t0=$(clock)
  "$root/scripts/build.sh" asan; rc=$?
  note_time "asan build" "$t0" "$(clock)"
  if [ "$overlap" = 1 ]; then
    rm -rf "$logs"; mkdir -p "$logs"; mkfifo "$logs/done"
    exec 3<>"$logs/done"
    (for p in "${later[@]}"; do
       # shellcheck disable=SC2046
       background_build "$p" $(build_args "$p")
     done) &
  fi
  if [ "$rc" -eq 0 ]; then
    t0=$(clock)
    run_ctest "$root/build/asan"
    note_time "asan tests" "$t0" "$(clock)"
  else
    echo "asan build failed"; failed=$((failed + 1)); status=1
  fi
fi

# ThreadSanitizer needs an address space layout it can map; newer kernels
# randomise too much for it, so the run drops the randomisation when it can.
if wants tsan; then
  if build_phase tsan; then
    if setarch "$(uname -m)" -R true 2>/dev/null; then QZ_WRAP="setarch $(uname -m) -R"; fi
    t0=$(clock)
    QZ_WRAP=${QZ_WRAP:-} run_ctest "$root/build/tsan"
    note_time "tsan tests" "$t0" "$(clock)"
  else
    echo "tsan build failed"; failed=$((failed + 1)); status=1
  fi
fi

# The release build stays free of warnings, and the installed kit serves a
# user's program through pkg-config and find_package.
if wants check; then
  if build_phase check; then
    t0=$(clock)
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
    note_time "install check" "$t0" "$(clock)"
  else
    echo "release build with warnings as errors failed"; failed=$((failed + 1)); status=1
  fi
fi

# The lock annotations, checked by clang in every library that writes them
# (the named ones and what they link).
if wants locks; then
  if ! build_phase locks; then
    echo "lock annotation check failed"; failed=$((failed + 1)); status=1
  fi
fi

echo "times (wall clock, $(nproc) cores):"
for t in "${times[@]}"; do echo "  $t"; done
echo "  $(printf '%-14s %s' total "$(span "$started" "$(clock)")")"
echo "tests: $passed passed, $failed failed, $skipped skipped"
exit $status
