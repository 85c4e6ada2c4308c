#!/usr/bin/env bash
# Timed fuzzing of every harness within one fixed budget of CPU seconds.
#   bash scripts/fuzz-smoke.sh [BUDGET_CPU_SECONDS]     (default 360)
# The harnesses are the libFuzzer binaries of the sanitizer build that
# scripts/test.sh makes (build/sanitize, or CORVANE_FUZZ_BUILD_DIR); the
# build is configured or brought up to date first, unless the caller has
# just built it (CORVANE_FUZZ_BUILT=1). Harnesses whose decoder
# changed lately (the commits of the last day, or since CORVANE_FUZZ_BASE)
# get a longer share first; the rest of the budget is shared evenly, at
# least 2 s each. As many run at once as there are CPUs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh
# shellcheck source=build-env.sh
source scripts/build-env.sh

budget="${1:-${CORVANE_FUZZ_BUDGET:-360}}"
build="${CORVANE_FUZZ_BUILD_DIR:-$root/build/sanitize}"
jobs="$(nproc)"
if [ "${CORVANE_FUZZ_BUILT:-0}" != "1" ]; then
  configure_check_build "$build"
fi
targets=$(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ -z "$targets" ]; then
  echo "fuzz-smoke: no harness"
  exit 0
fi
if [ "${CORVANE_FUZZ_BUILT:-0}" != "1" ]; then
  # shellcheck disable=SC2086
  ninja -C "$build" -j "$jobs" $targets >/dev/null
fi
# Each harness's binary, looked up once.
declare -A binary
while IFS= read -r path; do
  binary["${path##*/}"]="$path"
done < <(find "$build" -type f -name 'fuzz_*' -perm -u+x)

# Which harnesses the recent change touched: its own source or seeds, or a
# changed source file of the same name (the decoder it drives).
base="${CORVANE_FUZZ_BASE:-$(git rev-list -1 --before='24 hours ago' HEAD 2>/dev/null || true)}"
changed=""
if [ -n "$base" ]; then
  changed=$(git diff --name-only "$base" HEAD 2>/dev/null | sed 's|.*/||; s|\.[^.]*$||' | sort -u)
fi
# The changed paths, listed once.
changed_paths=""
if [ -n "$base" ]; then
  changed_paths=$(git diff --name-only "$base" HEAD 2>/dev/null || true)
fi
touched=()
for t in $targets; do
  name="${t#fuzz_}"
  if grep -qxF -e "fuzz/$name.cpp" <<<"$changed_paths" || grep -q "^fuzz/corpus/$name/" <<<"$changed_paths"; then
    touched+=("$name"); continue
  fi
  for c in $changed; do
    case "$name" in "$c"|"$c"_*) touched+=("$name"); break ;; esac
  done
done

n=$(echo "$targets" | wc -w)
k=${#touched[@]}
# The touched ones get 30 s while that takes at most half the budget;
# when so many were touched that it would not, all share evenly.
long=30
if [ $((k * long)) -gt $((budget / 2)) ]; then
  k=0; touched=()
fi
rest=$(( (budget - k * long) / (n > k ? n - k : 1) ))
[ "$rest" -lt 2 ] && rest=2
echo "fuzz-smoke: $n harnesses, budget $budget CPU s: ${long} s each for $k touched lately, ${rest} s for the others"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Each harness's result is the exit status libFuzzer gave, written beside
# its log by the job that ran it: a job's status is read from that file, not
# from `wait`, which can answer for a job the shell has already reaped that
# it is not its child. A harness without a status file never finished.
run_one() {
  local t="$1" secs="$2" name="${1#fuzz_}"
  local bin="${binary[$t]:-}" rc=0
  if [ -z "$bin" ]; then
    echo "fuzz-smoke: $name has no binary in $build" >"$work/$name.log"
    echo 127 >"$work/$name.rc"
    return
  fi
  mkdir -p "$work/$name"
  # libFuzzer ends once the whole seconds since its start exceed
  # -max_total_time: a value of N fuzzes N + 1 s.
  "$bin" -max_total_time="$((secs - 1))" -rss_limit_mb=2048 -timeout=20 -print_final_stats=0 \
    -artifact_prefix="$work/$name/" "$work/$name" "$root/fuzz/corpus/$name" \
    >"$work/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$name.rc"
  if [ "$rc" = 0 ]; then echo "fuzz-smoke: $name ok (${secs} s)"; fi
}
for t in $targets; do
  secs="$rest"
  for u in "${touched[@]+"${touched[@]}"}"; do [ "fuzz_$u" = "$t" ] && secs="$long"; done
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
  run_one "$t" "$secs" &
done
wait || true
failed=0
for t in $targets; do
  name="${t#fuzz_}"
  rc="$(cat "$work/$name.rc" 2>/dev/null || echo none)"
  if [ "$rc" = 0 ]; then continue; fi
  failed=$((failed + 1))
  if [ "$rc" = none ]; then
    echo "fuzz-smoke: $name FAILED: it left no exit status (its run ended before libFuzzer did)"
  else
    echo "fuzz-smoke: $name FAILED with exit status $rc; the end of its log:"
  fi
  tail -n 40 "$work/$name.log" 2>/dev/null | sed "s/^/  $name: /"
  # A crash's input, when libFuzzer wrote one.
  for a in "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-* "$work/$name"/oom-*; do
    if [ -e "$a" ]; then
      echo "  $name: input $(basename "$a"): $(od -An -tx1 -v "$a" | head -c 600 | tr -s ' \n' ' ')"
    fi
  done
done
echo "fuzz-smoke: $n harnesses run, $failed with findings"
[ "$failed" -eq 0 ]
