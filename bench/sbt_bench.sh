#!/usr/bin/env bash
# Backup and restore of one piece (1 GiB unless a size in MiB is given)
# through the SBT host and the plug-in over the data-mover path, against the
# stand-in appliance on a loopback address, beside the data-mover client's
# own figures (dm_bench) in the same run: what the SBT layer costs on top.
#   sbt_bench.sh DM_BENCH APPLIANCE SBTHOST LIBRARY [MiB]
set -euo pipefail
dm_bench="$1" appliance="$2" sbthost="$3" lib="$4" mib="${5:-1024}"
block_size=262144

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

CORVANE_BASE_DIR="$work/base" BACKUP_HOST="$addr" BACKUP_SHARE=bench BACKUP_USERNAME=bench \
  BACKUP_PASSWORD=bench-only "$sbthost" --lib "$lib" init2 \
  backup piece "$work/data" "$block_size" restore piece /dev/null "$block_size" end \
  > "$work/sbt.out"
# The restore is timed into /dev/null (as dm_bench reads into memory); the
# piece itself is compared with the data.
cmp "$work/data" "$work/store/bench/piece"

b="$(sed -n 's/^OK backup .* MB\/s \(.*\)$/\1/p' "$work/sbt.out")"
r="$(sed -n 's/^OK restore .* MB\/s \(.*\)$/\1/p' "$work/sbt.out")"
dw="$(sed -n 's/^  dm write+close *\([0-9.]*\) MB.*/\1/p' "$work/dm.out")"
dr="$(sed -n 's/^  dm read *\([0-9.]*\) MB.*/\1/p' "$work/dm.out")"
echo "SBT host through the plug-in, $mib MiB piece, blocks of $block_size bytes (piece compared with cmp)"
awk -v b="$b" -v r="$r" -v dw="$dw" -v dr="$dr" 'BEGIN {
  printf "  sbt backup     %8.1f MB/s  ratio to dm write+close %.2f\n", b, (dw > 0 ? b / dw : 0)
  printf "  sbt restore    %8.1f MB/s  ratio to dm read        %.2f\n", r, (dr > 0 ? r / dr : 0)
}'
