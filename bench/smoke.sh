#!/usr/bin/env bash
# One smoke run of a benchmark, the CTest entry bench_smoke_NAME that
# bench/CMakeLists.txt adds for each: the command runs once at a tiny size in
# a scratch directory of its own (every "@DIR@" in the arguments and in the
# NAME=VALUE environment settings before the command stands for it), which
# is removed afterwards. It passes when the command exits 0 and printed
# something; its output is shown, then one line with the exit status and
# the seconds it took. The figures of a smoke run mean nothing: it only
# shows that the benchmark builds, runs and ends.
#   smoke.sh NAME [VAR=VALUE...] COMMAND [ARG...]
set -uo pipefail
name="$1"; shift
dir="$(mktemp -d "${TMPDIR:-/tmp}/bench-smoke-XXXXXX")"
trap 'rm -rf "$dir"' EXIT
args=()
for a in "$@"; do args+=("${a//@DIR@/$dir}"); done
out="$dir/.smoke-output"
start=$(date +%s)
( cd "$dir" && exec env "${args[@]}" ) >"$out" 2>&1
rc=$?
cat "$out"
if [ "$rc" = 0 ] && [ ! -s "$out" ]; then
  echo "bench smoke: $name printed nothing"
  rc=1
fi
echo "bench smoke: $name exit $rc, $(( $(date +%s) - start )) s"
exit "$rc"
