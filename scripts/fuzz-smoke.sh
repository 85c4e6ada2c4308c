#!/usr/bin/env bash
# Builds every fuzz harness with clang and libFuzzer (plus ASan and UBSan)
# and runs each one briefly from its seed corpus. Usage:
#   bash scripts/fuzz-smoke.sh [SECONDS_PER_HARNESS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh

secs="${1:-${CORVANE_FUZZ_SECONDS:-10}}"
build="${CORVANE_FUZZ_BUILD_DIR:-$root/build/fuzz}"
jobs="$(nproc)"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCORVANE_WERROR=OFF >/dev/null
targets=$(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ -z "$targets" ]; then
  echo "fuzz-smoke: no harness"
  exit 0
fi
# shellcheck disable=SC2086
ninja -C "$build" -j "$jobs" $targets

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
run_one() {
  local t="$1" name="${1#fuzz_}"
  local bin
  bin="$(find "$build" -type f -name "$t" -perm -u+x | head -n1)"
  mkdir -p "$work/$name"
  if "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=20 -print_final_stats=0 \
       -artifact_prefix="$work/$name/" "$work/$name" "$root/fuzz/corpus/$name" \
       >"$work/$name.log" 2>&1; then
    echo "fuzz-smoke: $name ok"
  else
    echo "fuzz-smoke: $name FAILED"; tail -n 40 "$work/$name.log"
    return 1
  fi
}
pids=(); names=()
for t in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
  run_one "$t" & pids+=($!); names+=("$t")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=$((failed + 1))
done
n=${#pids[@]}
echo "fuzz-smoke: $n harnesses run, $failed with findings"
[ "$failed" -eq 0 ]
