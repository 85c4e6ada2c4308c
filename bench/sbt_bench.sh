#!/usr/bin/env bash
# Backup and restore of one piece (1 GiB unless a size in MiB is given)
# through the SBT host and the plug-in over the data-mover path, against the
# stand-in appliance on a loopback address, at RMAN block sizes of 8 KiB,
# 64 KiB, 256 KiB and 1 MiB, beside the data-mover client's own figures in
# the same run (dm_bench against its in-process service and raw TCP, whose
# output is passed on, and dm_bench against this same appliance, a round
# before each round of the SBT host's): what the SBT layer costs on top, and
# what small blocks cost against 256 KiB ones. Every piece is compared with
# the data. Prints table rows for bench/run.sh.
#
# Then the Tessel path (IO_PATH=4) on a synthetic RMAN-like stream (8 KiB
# blocks with block headers, random, zero and repeated contents; 4 GiB
# unless TESSEL_MIB says otherwise; seeded by TESSEL_SEED, default 4146, so
# the same data can be made again): backed up twice (the second time the
# deduplication finds everything), a piece of new data (a quarter of the
# size, another seed), and a restore, beside IO_PATH=1 on the same data in
# the same run; with the bytes sent on the wire by each Tessel backup. The
# Tessel backups go into the appliance's Blockpool on disk (its default
# store) and, in the same run, into the in-memory stand-in store of a second
# appliance; beside them fio's sequential write of as many bytes on the same
# file system (when fio is installed) and the cluster-body and header-log
# bytes the pool on disk gained per backup (per byte on the wire: the new
# bytes after compression).
#   sbt_bench.sh DM_BENCH APPLIANCE SBTHOST LIBRARY [MiB]   (SBT_BENCH_ROUNDS: the rounds, default 5)
set -euo pipefail
dm_bench="$1" appliance="$2" sbthost="$3" lib="$4" mib="${5:-1024}"
tessel_mib="${TESSEL_MIB:-4096}" tessel_seed="${TESSEL_SEED:-4146}" rounds="${SBT_BENCH_ROUNDS:-5}"
sizes=(8192 65536 262144 1048576)

work="$(mktemp -d)"
pid=""
mem_pid=""
cleanup() {
  for p in $pid $mem_pid; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$dm_bench" "$mib" | tee "$work/dm.out"

mkdir -m 700 "$work/base" "$work/base4"
printf 'IO_PATH=1\nDEBUG_LEVEL=WARNING\n' > "$work/base/CorvanePlugin.conf"
printf 'IO_PATH=4\nDEBUG_LEVEL=WARNING\n' > "$work/base4/CorvanePlugin.conf"
( umask 077; printf 'BFST_LINK_PASSWORD=benchlnk\nBFST_LINK_CREDENTIAL=00112233445566778899AABBCCDDEEFF\n' \
    > "$work/base4/bfst_link.conf" )
( umask 077; printf 'bench:bench-only\n' > "$work/users" )
# 64 MiB of random data repeated (the appliance does not deduplicate), cut
# at the size without a pipe whose reader stops first.
chunk_mib=$(( mib < 64 ? mib : 64 ))
head -c $((chunk_mib << 20)) /dev/urandom > "$work/chunk"
: > "$work/data"
for _ in $(seq $((mib / chunk_mib))); do cat "$work/chunk" >> "$work/data"; done
head -c $(( (mib % chunk_mib) << 20 )) "$work/chunk" >> "$work/data"
rm -f "$work/chunk"

# start_appliance NAME ARGS...: an appliance on a free loopback address with
# its own store and MI record under $work/NAME; sets addr and pid.
start_appliance() {
  local name="$1"; shift
  mkdir -p "$work/$name.store"
  for _ in $(seq 20); do
    addr="127.$((RANDOM % 150 + 100)).$((RANDOM % 250 + 1)).1"
    "$appliance" --listen "$addr" --users "$work/users" --store "$work/$name.store" \
      --record "$work/$name.record" --bp-port 1062 --bfst-link "$work/base4/bfst_link.conf" \
      --open-flags 0xC00 "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pid=$!
    for _ in $(seq 200); do
      grep -q ready "$work/$name.out" 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    grep -q ready "$work/$name.out" && return 0
    kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=""
  done
  cat "$work/$name.err" >&2
  exit 1
}
start_appliance appl --bp-root "$work/bproot"
dm_port="$(sed -n 's/.*dm_port=\([0-9]*\).*/\1/p' "$work/appl.out")"

store_sync() { sync; }

declare -A backup restore
best() { awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN { print (a > b ? a : b) }'; }
dw=0 dr=0
# Rounds of every size, interleaved; the best of each counts (the machine
# may be shared, and the sync of a piece to the disk varies most). The data
# mover's own figures that the SBT figures are set against come from
# dm_bench against this same appliance, a round of it before each round of
# the SBT host's, so both sides of a ratio have the same chances (the
# in-process figures above measure the data mover against raw TCP). The SBT
# host's figures run from sbtbackup (sbtrestore) to the end of sbtclose2:
# the piece's opens and closes with MI and the data mover, the sync of the
# piece and its backup_info are in them, the start of the host process and
# sbtinit2 are not; dm_bench's from the first block to the end of the close
# (write: with the sync).
for round in $(seq "$rounds"); do
"$dm_bench" "$mib" "$addr" "$dm_port" bench bench-only > "$work/dm_appl.out" || { cat "$work/dm_appl.out" >&2; exit 1; }
dw="$(best "$dw" "$(sed -n 's/^  appliance dm write+sync+close *\([0-9.]*\) MB.*/\1/p' "$work/dm_appl.out")")"
dr="$(best "$dr" "$(sed -n 's/^  appliance dm read+close *\([0-9.]*\) MB.*/\1/p' "$work/dm_appl.out")")"
for bs in "${sizes[@]}"; do
  store_sync
  # The restore is timed into /dev/null (as dm_bench reads into memory); the
  # piece itself is compared with the data.
  CORVANE_BASE_DIR="$work/base" BACKUP_HOST="$addr" BACKUP_SHARE=bench BACKUP_USERNAME=bench \
    BACKUP_PASSWORD=bench-only "$sbthost" --lib "$lib" init2 \
    backup "p$bs" "$work/data" "$bs" restore "p$bs" /dev/null "$bs" remove "p$bs" end \
    > "$work/sbt.out" 2>&1 || { cat "$work/sbt.out" >&2; exit 1; }
  b="$(sed -n 's/^OK backup .* MB\/s \(.*\)$/\1/p' "$work/sbt.out")"
  r="$(sed -n 's/^OK restore .* MB\/s \(.*\)$/\1/p' "$work/sbt.out")"
  [ -n "$b" ] && [ -n "$r" ] || { cat "$work/sbt.out" >&2; exit 1; }
  backup[$bs]="$(best "${backup[$bs]:-0}" "$b")"
  restore[$bs]="$(best "${restore[$bs]:-0}" "$r")"
done
done
# One more backup at 256 KiB kept for the comparison with the data.
CORVANE_BASE_DIR="$work/base" BACKUP_HOST="$addr" BACKUP_SHARE=bench BACKUP_USERNAME=bench \
  BACKUP_PASSWORD=bench-only "$sbthost" --lib "$lib" init2 \
  backup piece "$work/data" 262144 end > "$work/sbt.out" 2>&1 || { cat "$work/sbt.out" >&2; exit 1; }
cmp "$work/data" "$work/appl.store/bench/piece"

# ---- the Tessel path beside the data-mover path on the same data ----
rm -f "$work/data" "$work/appl.store/bench/piece"
gen() {  # gen PATH MiB SEED: the synthetic RMAN-like stream
  python3 "$(dirname "$0")/rman_stream.py" "$1" "$2" "$3"
}
gen "$work/rman" "$tessel_mib" "$tessel_seed"
gen "$work/rman_new" "$(( (tessel_mib + 3) / 4 ))" "$((tessel_seed + 1))"
rman_bytes="$(stat -c %s "$work/rman")"
sbt() {  # sbt BASE OPS...
  local base="$1"; shift
  CORVANE_BASE_DIR="$base" BACKUP_HOST="$addr" BACKUP_SHARE=bench BACKUP_USERNAME=bench \
    BACKUP_PASSWORD=bench-only "$sbthost" --lib "$lib" init2 "$@" end > "$work/sbt.out" 2>&1 \
    || { cat "$work/sbt.out" >&2; exit 1; }
}
rate() { sed -n "s/^OK $1 $2 .* MB\/s \(.*\)\$/\1/p" "$work/sbt.out"; }
# Bytes sent on the wire for a piece: the actual-bytes-sent counters of its
# extents (the MI record of the appliance, then the piece).
wire() {
  python3 - "$1" "$2" <<'EOF'
import sys
ids, sent = set(), 0
for line in open(sys.argv[1]):
    words = line.split()
    f = dict(w.split("=", 1) for w in words[1:] if "=" in w)
    if words and words[0] == "MI_OPEN_FILE" and f.get("path", "").endswith("/" + sys.argv[2]):
        ids.add(f.get("id"))
    elif words and words[0].startswith("MI_BFST_SET_EXTENT") and f.get("status") == "0" \
            and f.get("id") in ids:
        sent += int(f.get("atx", "0"))
print(sent)
EOF
}
# Bytes of the Blockpool on disk: "BODIES HEADER_LOG" as stored (allocated).
pool_bytes() {
  local c="$work/bproot/blockpool/clusters"
  echo "$(du -s -B1 "$c/cluster_bodies" | cut -f1) $(du -s -B1 "$c/cluster_headers" | cut -f1)"
}
sbt "$work/base" backup d1 "$work/rman" 262144 restore d1 /dev/null 262144
dm_backup="$(rate backup d1)" dm_restore="$(rate restore d1)"
sbt "$work/base" remove d1
sync
read -r body0 log0 < <(pool_bytes)
sbt "$work/base4" backup t1 "$work/rman" 262144
t_first="$(rate backup t1)"
read -r body1 log1 < <(pool_bytes)
sbt "$work/base4" backup t2 "$work/rman" 262144
t_second="$(rate backup t2)"
read -r body2 log2 < <(pool_bytes)
sbt "$work/base4" backup tn "$work/rman_new" 262144
t_new="$(rate backup tn)"
sync
sbt "$work/base4" restore t1 "$work/back" 262144
t_restore="$(rate restore t1)"
cmp "$work/rman" "$work/back"
rm -f "$work/back"
w1="$(wire "$work/appl.record" t1)" w2="$(wire "$work/appl.record" t2)"
# The same backups into the in-memory stand-in store of a second appliance.
disk_addr="$addr" disk_pid="$pid"
start_appliance mem --bp-store memory
mem_pid="$pid" pid="$disk_pid"
sync
sbt "$work/base4" backup m1 "$work/rman" 262144
m_first="$(rate backup m1)"
sbt "$work/base4" backup m2 "$work/rman" 262144
m_second="$(rate backup m2)"
kill -TERM "$mem_pid" 2>/dev/null || true; wait "$mem_pid" 2>/dev/null || true; mem_pid=""
addr="$disk_addr"
# fio's sequential write of the stream's bytes on the pool's file system.
fio_write=0
if fio --version >/dev/null 2>&1; then
  sync
  fio --name=sbt_seq --filename="$work/bproot/fio.dat" --rw=write --bs=1M --size="$rman_bytes" \
    --ioengine=psync --end_fsync=1 --output-format=json --output="$work/fio.json" >/dev/null 2>&1 &&
    fio_write="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["jobs"][0]["write"]["bw_bytes"] / 1e6)' "$work/fio.json")"
  rm -f "$work/bproot/fio.dat" "$work/fio.json"
fi
gained1=$(( body1 - body0 + log1 - log0 )) body_second=$(( body2 - body1 ))
echo "Tessel path (IO_PATH=4) on a $tessel_mib MiB RMAN-like stream (seed $tessel_seed; restore compared with cmp)"
printf '  first backup  %8.1f MB/s, %d of %d bytes on the wire; the pool on disk gained %d bytes (bodies, header log)\n' \
  "$t_first" "$w1" "$rman_bytes" "$gained1"
printf '  second backup %8.1f MB/s, %d of %d bytes on the wire; %d body bytes gained\n' \
  "$t_second" "$w2" "$rman_bytes" "$body_second"
printf '  new data      %8.1f MB/s\n' "$t_new"
printf '  restore       %8.1f MB/s (first piece)\n' "$t_restore"
printf '  in-memory stand-in store: first backup %8.1f MB/s, second %8.1f MB/s\n' "$m_first" "$m_second"
printf '  fio sequential write of as many bytes on the same file system: %8.1f MB/s\n' "$fio_write"
printf '  IO_PATH=1     backup %8.1f MB/s, restore %8.1f MB/s\n' "$dm_backup" "$dm_restore"

echo "SBT host through the plug-in, $mib MiB piece (piece compared with cmp)"
printf '  data mover against the same appliance: write+sync+close %8.1f MB/s  read+close %8.1f MB/s\n' "$dw" "$dr"
for bs in "${sizes[@]}"; do
  printf '  block %7d  backup %8.1f MB/s  restore %8.1f MB/s\n' "$bs" "${backup[$bs]}" "${restore[$bs]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
b256="${backup[262144]}" r256="${restore[262144]}"
printf 'ROW\tSBT\tdm write+sync+close, same appliance\t%s\tMB/s\t-\t\n' "$dw"
printf 'ROW\tSBT\tdm read+close, same appliance\t%s\tMB/s\t-\t\n' "$dr"
printf 'ROW\tSBT\tbackup, 256 KiB blocks\t%s\tMB/s\t%s\tdm write+sync+close\n' "$b256" "$(ratio "$b256" "$dw")"
printf 'ROW\tSBT\trestore, 256 KiB blocks\t%s\tMB/s\t%s\tdm read+close\n' "$r256" "$(ratio "$r256" "$dr")"
for bs in 8192 65536 1048576; do
  label="$((bs / 1024)) KiB"; [ "$bs" -eq 1048576 ] && label="1 MiB"
  printf 'ROW\tSBT\tbackup, %s blocks\t%s\tMB/s\t%s\tbackup, 256 KiB blocks\n' "$label" "${backup[$bs]}" "$(ratio "${backup[$bs]}" "$b256")"
  printf 'ROW\tSBT\trestore, %s blocks\t%s\tMB/s\t%s\trestore, 256 KiB blocks\n' "$label" "${restore[$bs]}" "$(ratio "${restore[$bs]}" "$r256")"
done
printf 'ROW\tSBT\tTessel first backup\t%s\tMB/s\t%s\tIO_PATH=1 backup\n' "$t_first" "$(ratio "$t_first" "$dm_backup")"
printf 'ROW\tSBT\tTessel second backup\t%s\tMB/s\t%s\tIO_PATH=1 backup\n' "$t_second" "$(ratio "$t_second" "$dm_backup")"
printf 'ROW\tSBT\tTessel new data\t%s\tMB/s\t%s\tIO_PATH=1 backup\n' "$t_new" "$(ratio "$t_new" "$dm_backup")"
printf 'ROW\tSBT\tTessel restore\t%s\tMB/s\t%s\tIO_PATH=1 restore\n' "$t_restore" "$(ratio "$t_restore" "$dm_restore")"
printf 'ROW\tSBT\tTessel first backup, pool on disk\t%s\tMB/s\t%s\tin-memory stand-in first backup\n' "$t_first" "$(ratio "$t_first" "$m_first")"
printf 'ROW\tSBT\tTessel second backup, pool on disk\t%s\tMB/s\t%s\tin-memory stand-in second backup\n' "$t_second" "$(ratio "$t_second" "$m_second")"
if [ "$fio_write" != 0 ]; then
  printf 'ROW\tSBT\tTessel first backup, pool on disk\t%s\tMB/s\t%s\tfio sequential write\n' "$t_first" "$(ratio "$t_first" "$fio_write")"
fi
ratio4() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }'; }
printf 'ROW\tSBT\tTessel second backup on the wire\t%s\tbytes\t%s\tbytes backed up\n' "$w2" "$(ratio4 "$w2" "$rman_bytes")"
printf 'ROW\tSBT\tTessel first backup on the wire\t%s\tbytes\t%s\tbytes backed up\n' "$w1" "$(ratio4 "$w1" "$rman_bytes")"
printf 'ROW\tSBT\tTessel first backup, pool bytes gained\t%s\tbytes\t%s\tbytes on the wire\n' "$gained1" "$(ratio4 "$gained1" "$w1")"
printf 'ROW\tSBT\tTessel second backup, body bytes gained\t%s\tbytes\t%s\tbytes backed up\n' "$body_second" "$(ratio4 "$body_second" "$rman_bytes")"
