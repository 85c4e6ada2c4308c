#!/usr/bin/env bash
# Syncs per stored BLOB (a regression figure): blob_sync_bench stores COUNT
# BLOBs, one committed transaction each, under strace, and the fdatasync and
# fsync calls of the whole run are divided by COUNT.
#   bash bench/blob_sync.sh BENCH_BINARY DIRECTORY [COUNT]
set -euo pipefail
bin="$1"; dir="$2"; count="${3:-200}"
trace="$(mktemp /tmp/blob-sync-XXXXXX)"
trap 'rm -f "$trace"' EXIT
strace -f -c -o "$trace" -e trace=fdatasync,fsync "$bin" "$dir" "$count" 65536
calls() { awk -v n="$1" '$NF == n { print $4 }' "$trace" | head -1; }
d="$(calls fdatasync)"; f="$(calls fsync)"
d="${d:-0}"; f="${f:-0}"
awk -v d="$d" -v f="$f" -v n="$count" 'BEGIN {
  printf "ROW\tblob_sync\tfdatasync per stored BLOB\t%.2f\tcalls\t-\tregression figure (%d BLOBs)\n", d / n, n
  printf "ROW\tblob_sync\tfsync per stored BLOB\t%.2f\tcalls\t-\tregression figure (%d BLOBs)\n", f / n, n }'
