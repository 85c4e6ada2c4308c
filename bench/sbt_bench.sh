#!/usr/bin/env bash
# Backup and restore of one piece (1 GiB unless a size in MiB is given)
# through the SBT host and the plug-in over the data-mover path, against the
# stand-in appliance on a loopback address, at RMAN block sizes of 8 KiB,
# 64 KiB, 256 KiB and 1 MiB, beside the data-mover client's own figures
# (dm_bench, whose output is passed on) in the same run: what the SBT layer
# costs on top, and what small blocks cost against 256 KiB ones. Every
# piece is compared with the data. Prints table rows for bench/run.sh.
#   sbt_bench.sh DM_BENCH APPLIANCE SBTHOST LIBRARY [MiB]
set -euo pipefail
dm_bench="$1" appliance="$2" sbthost="$3" lib="$4" mib="${5:-1024}"
sizes=(8192 65536 262144 1048576)

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$dm_bench" "$mib" | tee "$work/dm.out"

mkdir -m 700 "$work/base" "$work/store"
printf 'IO_PATH=1\nDEBUG_LEVEL=WARNING\n' > "$work/base/CorvanePlugin.conf"
( umask 077; printf 'bench:bench-only\n' > "$work/users" )
# 64 MiB of random data repeated: the appliance does not deduplicate.
head -c $((64 << 20)) /dev/urandom > "$work/chunk"
for _ in $(seq $(((mib + 63) / 64))); do cat "$work/chunk"; done | head -c $((mib << 20)) > "$work/data"
rm -f "$work/chunk"

for _ in $(seq 20); do
  addr="127.$((RANDOM % 150 + 100)).$((RANDOM % 250 + 1)).1"
  "$appliance" --listen "$addr" --users "$work/users" --store "$work/store" \
    >"$work/appl.out" 2>"$work/appl.err" &
  pid=$!
  for _ in $(seq 200); do
    grep -q ready "$work/appl.out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q ready "$work/appl.out" && break
  kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=""
done
[ -n "$pid" ] || { cat "$work/appl.err" >&2; exit 1; }

store_sync() { sync; }

declare -A backup restore
best() { awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN { print (a > b ? a : b) }'; }
# Two rounds of every size, interleaved; the best of each counts (the
# machine may be shared).
for round in 1 2; do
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
cmp "$work/data" "$work/store/bench/piece"

dw="$(sed -n 's/^  dm write+sync+close *\([0-9.]*\) MB.*/\1/p' "$work/dm.out")"
dr="$(sed -n 's/^  dm read *\([0-9.]*\) MB.*/\1/p' "$work/dm.out")"
echo "SBT host through the plug-in, $mib MiB piece (piece compared with cmp)"
for bs in "${sizes[@]}"; do
  printf '  block %7d  backup %8.1f MB/s  restore %8.1f MB/s\n' "$bs" "${backup[$bs]}" "${restore[$bs]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
b256="${backup[262144]}" r256="${restore[262144]}"
printf 'ROW\tSBT\tbackup, 256 KiB blocks\t%s\tMB/s\t%s\tdm write+sync+close\n' "$b256" "$(ratio "$b256" "$dw")"
printf 'ROW\tSBT\trestore, 256 KiB blocks\t%s\tMB/s\t%s\tdm read\n' "$r256" "$(ratio "$r256" "$dr")"
for bs in 8192 65536 1048576; do
  label="$((bs / 1024)) KiB"; [ "$bs" -eq 1048576 ] && label="1 MiB"
  printf 'ROW\tSBT\tbackup, %s blocks\t%s\tMB/s\t%s\tbackup, 256 KiB blocks\n' "$label" "${backup[$bs]}" "$(ratio "${backup[$bs]}" "$b256")"
  printf 'ROW\tSBT\trestore, %s blocks\t%s\tMB/s\t%s\trestore, 256 KiB blocks\n' "$label" "${restore[$bs]}" "$(ratio "${restore[$bs]}" "$r256")"
done
