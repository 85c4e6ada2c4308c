#!/usr/bin/env bash
# Runs every benchmark of bench/ in a Release build (build/rel, configured
# with -DCORVANE_BENCH=ON) and prints one table of figures and ratios. Each
# ratio is against a baseline measured in the same run.
#
#   bash bench/run.sh [SIZE_MIB]      (default 1024: bytes moved per figure)
#
# A benchmark prints rows "ROW<TAB>bench<TAB>measure<TAB>value<TAB>unit<TAB>
# ratio<TAB>against" (ratio "-": none) among its other output, which goes to
# the log named at the end; one that prints no rows has its own output shown
# below the table. To add one, append its command to BENCHES (and
# its build target to TARGETS); commands run from the source root with $B
# set to the build directory and $MIB to the size.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
export B="${BENCH_BUILD_DIR:-$root/build/rel}"
export MIB="${1:-1024}"
jobs="${BENCH_JOBS:-3}"

# One build target a line.
TARGETS=(
  transport_bench
  dm_bench
  bank_bench
  hash_bench
  signature_bench
  chunk_bench
  scanner_bench
  compress_bench
  runtime_bench
  net_bench
  transact_bench
  counter_bench
  session_bench
  stream_blob_bench
  filter_bench
  disk_bench
  cluster_body_bench
  disk_heap_bench
  strand_bench
  bplustree_bench
  bp_server_bench
  corvane_appliance
  bfst2_bench
  sbthost
  corvanesbt
  bnp4_bench
  cluster_bench
  blocklet_map_bench
  blocklet_extractor_bench
  bp_index_bench
  bp_index_modes_bench
  work_queue_bench
  blob_object_bench
  blockpool_bench
  blob_store_bench
  blob_tree_bench
  cluster_header_log_bench
  cluster_queue_bench
  cluster_cache_bench
  retrieve_blocklets_bench
  blocklet_matcher_bench
  verify_clusters_bench
  store_stream_bench
  verify_references_bench
  retrieve_stream_bench
  report_bench
  liberate_bench
  compact_bench
  local_file_bench
  blob_sync_bench
  blob_query_bench
  write_file_bench
  replicate_bench
  trans_report_bench
  maint_trans_bench
  rcvol_bench
  concurrent_store_bench
  mi_removal_bench
  catalogue_state_bench
  reopen_bench
)
BENCHES=(
  '"$B/bench/transport_bench"'
  # runs dm_bench too, and passes its rows on
  'bash bench/sbt_bench.sh "$B/bench/dm_bench" "$B/appliance/corvane_appliance" "$B/sbthost/sbthost" "$B/plugin/libcorvanesbt.so" "$MIB"'
  'python3 bench/gbench_rows.py "bank" "$B/bench/bank_bench"'
  'python3 bench/gbench_rows.py "hash" "$B/bench/hash_bench"'
  # these print tables of their own (shown below the common table)
  '"$B/bench/signature_bench"'
  '"$B/bench/chunk_bench" "$MIB"'
  '"$B/bench/scanner_bench"'
  '"$B/bench/compress_bench"'
  '"$B/bench/runtime_bench"'
  '"$B/bench/net_bench"'
  '"$B/bench/transact_bench"'
  '"$B/bench/counter_bench"'
  '"$B/bench/blockpool_bench"'
  '"$B/bench/filter_bench" "$MIB"'
  '"$B/bench/disk_bench"'
  '"$B/bench/cluster_body_bench"'
  '"$B/bench/disk_heap_bench"'
  '"$B/bench/strand_bench"'
  '"$B/bench/bplustree_bench"'
  '"$B/bench/session_bench"'
  '"$B/bench/bnp4_bench" "$((MIB * 4))"'
  '"$B/bench/bp_server_bench"'
  '"$B/bench/stream_blob_bench" "$MIB"'
  '"$B/bench/bfst2_bench" "$MIB"'
  '"$B/bench/cluster_bench"'
  '"$B/bench/blocklet_map_bench"'
  '"$B/bench/blocklet_extractor_bench"'
  # the Tessel path against borg and restic (skip lines when they are missing)
  'bash bench/peers.sh "$B/appliance/corvane_appliance" "$B/sbthost/sbthost" "$B/plugin/libcorvanesbt.so" "$MIB"'
  '"$B/bench/bp_index_bench"'
  '"$B/bench/bp_index_modes_bench"'
  '"$B/bench/work_queue_bench"'
  '"$B/bench/blob_object_bench" "$(( (MIB + 255) / 256 ))" /var/tmp'
  '"$B/bench/blob_store_bench" /var/tmp "$MIB"'
  '"$B/bench/blob_tree_bench" /var/tmp "$MIB"'
  '"$B/bench/cluster_header_log_bench" /var/tmp'
  '"$B/bench/cluster_queue_bench" /var/tmp'
  '"$B/bench/cluster_cache_bench" /var/tmp'
  '"$B/bench/retrieve_blocklets_bench" /var/tmp "$MIB"'
  '"$B/bench/blocklet_matcher_bench" /var/tmp'
  '"$B/bench/verify_clusters_bench" /var/tmp "$MIB"'
  '"$B/bench/store_stream_bench" /var/tmp "$MIB"'
  '"$B/bench/verify_references_bench" /var/tmp "$MIB"'
  '"$B/bench/retrieve_stream_bench" /var/tmp "$MIB"'
  '"$B/bench/report_bench" /var/tmp "$MIB"'
  '"$B/bench/liberate_bench" /var/tmp "$MIB"'
  '"$B/bench/compact_bench" /var/tmp "$MIB"'
  '"$B/bench/local_file_bench" "$B/appliance/corvane_appliance" "$(( (MIB + 3) / 4 ))" /var/tmp'
  '"$B/bench/blob_query_bench" /var/tmp'
  '"$B/bench/write_file_bench" /var/tmp "$MIB"'
  'REPLICATE_BENCH_DIR=/var/tmp "$B/bench/replicate_bench" "$MIB"'
  'bash bench/blob_sync.sh "$B/bench/blob_sync_bench" /var/tmp'
  '"$B/bench/trans_report_bench" /var/tmp'
  # BP_BENCH_MAINT_MIB=4096 or more for the target scale
  '"$B/bench/maint_trans_bench" /var/tmp'
  '"$B/bench/rcvol_bench" /var/tmp "$MIB"'
  '"$B/bench/concurrent_store_bench" "$B/appliance/corvane_appliance" "$MIB" /var/tmp'
  # pieces of 4 GiB (16 BLOBs) at the default size
  '"$B/bench/mi_removal_bench" "$B/appliance/corvane_appliance" "$B/sbthost/sbthost" "$B/plugin/libcorvanesbt.so" "$((MIB * 4))" /var/tmp'
  # catalogues of 1, 10,000 and 100,000 pieces (CATALOGUE_BENCH_SIZES; 1000000
  # for the million, CATALOGUE_BENCH_CPUS=4-5 for two CPUs)
  'python3 bench/catalogue_bench.py "$B/appliance/corvane_appliance" "$B/sbthost/sbthost" "$B/plugin/libcorvanesbt.so" /var/tmp'
  # one piece of 100, 1,000 and 4,000 extents; the waits beside a snapshot of
  # 100,000 pieces (CATALOGUE_STATE_BENCH_PIECES=100000,1000000 for the million)
  '"$B/bench/catalogue_state_bench" /var/tmp'
  # the memory a fenced pool's reopens keep, against plain session starts
  '"$B/bench/reopen_bench" /var/tmp'
)

bash scripts/bootstrap.sh --bench
cmake -S "$root" -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON \
  -DCORVANE_SANITIZE=OFF >/dev/null
cmake --build "$B" -j "$jobs" --target "${TARGETS[@]}" >/dev/null

log="$(mktemp /tmp/bench-run-XXXXXX.log)"
rows="$(mktemp /tmp/bench-rows-XXXXXX)"

own="$(mktemp /tmp/bench-own-XXXXXX)"
trap 'rm -f "$rows" "$own"' EXIT
status=0
for cmd in "${BENCHES[@]}"; do
  out="$(mktemp /tmp/bench-one-XXXXXX)"
  if ! eval "$cmd" >"$out" 2>&1; then
    echo "benchmark failed: $cmd (see $log)" >&2
    status=1
  fi
  { echo "== $cmd"; cat "$out"; } >>"$log"
  if ! grep -q $'^ROW\t' "$out"; then
    { echo; echo "== $(eval "echo $cmd" | sed "s|$B/||")"; cat "$out"; } >>"$own"
  fi
  rm -f "$out"
done
grep $'^ROW\t' "$log" | cut -f2- >"$rows" || true

echo "Benchmarks ($(nproc) cores, $(uname -r), $MIB MiB per figure; ratios against baselines of the same run)"
awk -F'\t' '
  { b[NR]=$1; m[NR]=$2; v[NR]=$3; u[NR]=$4; r[NR]=$5; a[NR]=$6
    if (length($1) > wb) wb = length($1); if (length($2) > wm) wm = length($2) }
  END {
    fmt = "%-" wb "s  %-" wm "s  %12s %-6s %6s  %s\n"
    printf fmt, "benchmark", "measure", "value", "unit", "ratio", "against"
    for (i = 1; i <= NR; i++) printf fmt, b[i], m[i], v[i], u[i], r[i], a[i]
  }' "$rows"
cat "$own"
echo
echo "full output: $log"
exit $status
