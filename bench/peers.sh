#!/usr/bin/env bash
# The Tessel path beside the backup tools a DBA would otherwise pick, on two
# inputs of MiB bytes (the argument): the seeded RMAN-like stream (the
# generator of sbt_bench.sh, seed PEERS_SEED, default 4146) and real data, a
# tar of system files (/usr/lib, then /usr/share and /usr/bin, cut at the
# size). Each input is backed up twice by the SBT host through the plug-in
# (IO_PATH=4, 256 KiB blocks, against the stand-in appliance with its
# Blockpool on disk), by `borg create` (no encryption, its default lz4) and
# by `restic backup --stdin`, the tools into local repositories on the same
# file system as the input; the second backup finds everything stored. The
# tools read the input from stdin, so that neither skips an unchanged file
# by its metadata, and every tool reads it from the page cache (it is read
# once before each tool's backups: a cold read would add its system time to
# whichever tool read first).
#
# CPUs: those this script may run on (its affinity; pin it with taskset).
# "One CPU": the client on the first, the appliance on the next three. "Four
# CPUs": the SBT host on the first four, the appliance on the others; borg
# and restic get every CPU. Figures: throughput (MB/s, wall of the client
# process) and CPU seconds per GiB: the client's (user + system, from
# /usr/bin/time) and, beside every Tessel row, the appliance's (user +
# system from /proc/PID/stat of the stand-in before and after the run, read
# once it has gone quiet), and the bytes the pool on disk gained.
#
# Restores on one client CPU, to /dev/null, the page cache dropped before
# each when the script may (root; PEERS_WARM=1 keeps it: the table says
# "warm" then): the IO_PATH=4 piece, the same input backed up on IO_PATH=1,
# `borg extract --stdout` and `restic dump`; then four restores of the
# IO_PATH=4 piece at once, each client on its own CPU (aggregate MB/s). The
# IO_PATH=4 piece is restored once more to a file and compared with the input.
# Then the other input is backed up to the same appliance: new data once the
# appliance is warm (the first backup's figures include the pool's open and
# the first touch of its tables).
#
# Beside them, in the same run: the duplicate backup at 8 KiB blocks against
# 256 KiB (the stream), and what sbtinit2 + sbtend cost on IO_PATH=4 above
# the SBT host's own start (CPU and resident memory, the best of five).
#   peers.sh APPLIANCE SBTHOST LIBRARY [MiB]
# Prints table rows for bench/run.sh; a tool that is not installed gets a
# skip line and no rows.
set -euo pipefail
appliance="$1" sbthost="$2" lib="$3" mib="${4:-1024}"
seed="${PEERS_SEED:-4146}"
work="$(mktemp -d "${PEERS_DIR:-/tmp}/peers-XXXXXX")"
pid=""
stop_appliance() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=""; fi
}
cleanup() { stop_appliance; rm -rf "$work"; }
trap cleanup EXIT

[ -x /usr/bin/time ] || { echo "peers: /usr/bin/time is missing, skipped"; exit 0; }

# ---- CPUs ----
read -r -a cpu <<<"$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')"
ncpu="${#cpu[@]}"
join() { local IFS=,; echo "$*"; }
client1="${cpu[0]}"
if [ "$ncpu" -ge 4 ]; then appl1="$(join "${cpu[@]:1:3}")"
elif [ "$ncpu" -gt 1 ]; then appl1="$(join "${cpu[@]:1}")"
else appl1="${cpu[0]}"; fi
if [ "$ncpu" -ge 5 ]; then client4="$(join "${cpu[@]:0:4}")" appl4="$(join "${cpu[@]:4}")"
else client4="$(join "${cpu[@]}")" appl4="$client4"; fi
all="$(join "${cpu[@]}")"
# The four restore clients: the CPUs the appliance of the one-CPU set does
# not use, taken round when there are fewer than four.
free_cpu=("$client1")
[ "$ncpu" -gt 4 ] && free_cpu+=("${cpu[@]:4}")
restore4=()
for i in 0 1 2 3; do restore4+=("${free_cpu[$((i % ${#free_cpu[@]}))]}"); done

cache=warm
if [ "${PEERS_WARM:-0}" != 1 ] && { sync; echo 3 > /proc/sys/vm/drop_caches; } 2>/dev/null; then cache=cold; fi
drop_cache() { if [ "$cache" = cold ]; then sync; echo 3 > /proc/sys/vm/drop_caches; fi; }
warm_input() { cat "$1" > /dev/null; }

# ---- inputs ----
python3 "$(dirname "$0")/rman_stream.py" "$work/stream" "$mib" "$seed"
( tar cf - /usr/lib /usr/share /usr/bin 2>/dev/null || true ) | head -c "$((mib << 20))" > "$work/tar"
inputs=(stream tar)
declare -A label=([stream]="the seeded RMAN-like stream" [tar]="a tar of system files")
declare -A suffix=([stream]="" [tar]=" (tar)")
declare -A bytes gib
for d in "${inputs[@]}"; do
  bytes[$d]="$(stat -c %s "$work/$d")"
  gib[$d]="$(awk -v b="${bytes[$d]}" 'BEGIN { print b / 1073741824 }')"
done

# timed OUT CMD...: runs CMD under /usr/bin/time; OUT gets "wall user sys maxrss_kib".
timed() {
  local out="$1"; shift
  /usr/bin/time -f "%e %U %S %M" -o "$out.time" "$@" >"$out.log" 2>&1 \
    || { echo "peers: failed: $*" >&2; tail -20 "$out.log" >&2; return 1; }
  tail -1 "$out.time" >"$out"
}
# Figures of a result file of input D (bytes moved: n times the input).
rate() { awk -v b="${bytes[$2]}" -v n="${3:-1}" '{ printf "%.1f", ($1 > 0 ? n * b / 1e6 / $1 : 0) }' "$1"; }
cpu_gib() { awk -v g="${gib[$2]}" -v n="${3:-1}" '{ printf "%.3f", ($2 + $3) / (n * g) }' "$1"; }
appl_gib() { awk -v g="${gib[$2]}" -v n="${3:-1}" '{ printf "%.3f", $1 / (n * g) }' "$1.appl"; }
sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
row() { printf 'ROW\tpeers\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "${4:--}" "${5:-}"; }

mkdir -m 700 "$work/base" "$work/base1" "$work/store"
printf 'IO_PATH=4\nDEBUG_LEVEL=WARNING\n' > "$work/base/CorvanePlugin.conf"
printf 'IO_PATH=1\nDEBUG_LEVEL=WARNING\n' > "$work/base1/CorvanePlugin.conf"
( umask 077; printf 'BFST_LINK_PASSWORD=benchlnk\nBFST_LINK_CREDENTIAL=00112233445566778899AABBCCDDEEFF\n' \
    > "$work/base/bfst_link.conf"; printf 'bench:bench-only\n' > "$work/users" )
addr=""
# start_appliance CPUS: a fresh stand-in appliance (empty store and pool) on those CPUs.
start_appliance() {
  stop_appliance
  rm -rf "$work/store" "$work/bproot"; mkdir -m 700 "$work/store" "$work/bproot"
  for _ in $(seq 20); do
    addr="127.$((RANDOM % 150 + 100)).$((RANDOM % 250 + 1)).1"
    taskset -c "$1" "$appliance" --listen "$addr" --users "$work/users" --store "$work/store" \
      --record "$work/mi.record" --bp-port 1062 --bfst-link "$work/base/bfst_link.conf" \
      --bp-root "$work/bproot" --open-flags 0xC00 >"$work/appl.out" 2>"$work/appl.err" &
    pid=$!
    for _ in $(seq 200); do
      grep -q ready "$work/appl.out" 2>/dev/null && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=""
  done
  cat "$work/appl.err" >&2
  return 1
}
ticks_per_s="$(getconf CLK_TCK)"
# The appliance's CPU time (user + system of every thread) in clock ticks.
appl_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
# The appliance's CPU time once it has gone quiet (its flushes after a
# backup are the backup's): two readings a quarter second apart agree, at
# most ten seconds.
appl_quiet_ticks() {
  local a b
  a="$(appl_ticks)"
  for _ in $(seq 40); do
    sleep 0.25
    b="$(appl_ticks)"
    [ "$a" = "$b" ] && break
    a="$b"
  done
  echo "$a"
}
pool_bytes() { du -s -B1 "$work/bproot" | cut -f1; }
# host OUT CPUS BASE OPS...: the SBT host on CPUS with the plug-in's
# configuration from BASE; OUT.appl gets the appliance's CPU seconds over it.
host() {
  local out="$1" cpuset="$2" base="$3"; shift 3
  local before
  before="$(appl_quiet_ticks)"
  CORVANE_BASE_DIR="$base" BACKUP_HOST="$addr" BACKUP_SHARE=bench BACKUP_USERNAME=bench \
    BACKUP_PASSWORD=bench-only timed "$out" taskset -c "$cpuset" "$sbthost" --lib "$lib" "$@"
  awk -v a="$before" -v b="$(appl_quiet_ticks)" -v t="$ticks_per_s" 'BEGIN { print (b - a) / t }' >"$out.appl"
}
# host4 OUT BASE PIECE: four restores of PIECE at once, each client on its
# own CPU; OUT gets the aggregate's "wall user sys" (the clients' sum).
host4() {
  local out="$1" base="$2" piece="$3" before start end
  before="$(appl_quiet_ticks)"
  start="$(date +%s.%N)"
  for i in 0 1 2 3; do
    CORVANE_BASE_DIR="$base" BACKUP_HOST="$addr" BACKUP_SHARE=bench BACKUP_USERNAME=bench \
      BACKUP_PASSWORD=bench-only timed "$out.$i" taskset -c "${restore4[$i]}" "$sbthost" --lib "$lib" \
      init2 restore "$piece" /dev/null 262144 end &
  done
  local failed=0
  for _ in 0 1 2 3; do wait -n || failed=1; done
  end="$(date +%s.%N)"
  [ "$failed" = 0 ] || return 1
  awk -v a="$before" -v b="$(appl_quiet_ticks)" -v t="$ticks_per_s" 'BEGIN { print (b - a) / t }' >"$out.appl"
  cat "$out".[0-3] | awk -v w="$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')" \
    '{ u += $2; s += $3 } END { print w, u, s, 0 }' >"$out"
}

declare -A pool
for d in "${inputs[@]}"; do
  data="$work/$d"
  # One client CPU: two backups, the restores, the same input on IO_PATH=1.
  start_appliance "$appl1"
  warm_input "$data"
  host "$work/t_${d}_one_1" "$client1" "$work/base" init2 backup p1 "$data" 262144 end
  pool[${d}_1]="$(pool_bytes)"
  host "$work/t_${d}_one_2" "$client1" "$work/base" init2 backup p2 "$data" 262144 end
  pool[${d}_2]="$(pool_bytes)"
  if [ "$d" = stream ]; then
    host "$work/t_8k" "$client1" "$work/base" init2 backup p3 "$data" 8192 end
  fi
  drop_cache
  host "$work/t_${d}_restore" "$client1" "$work/base" init2 restore p1 /dev/null 262144 end
  drop_cache
  host4 "$work/t_${d}_restore4" "$work/base" p1
  host "$work/t_${d}_check" "$client1" "$work/base" init2 restore p1 "$work/back" 262144 end
  cmp "$data" "$work/back"
  rm -f "$work/back"
  warm_input "$data"
  host "$work/d_${d}_1" "$client1" "$work/base1" init2 backup q1 "$data" 262144 end
  drop_cache
  host "$work/d_${d}_restore" "$client1" "$work/base1" init2 restore q1 /dev/null 262144 end
  # New data once the appliance is warm (its pool open, its tables in use):
  # the other input, which this pool has not seen.
  other=stream; [ "$d" = stream ] && other=tar
  warm_input "$work/$other"
  host "$work/t_${other}_warm" "$client1" "$work/base" init2 backup p4 "$work/$other" 262144 end
  # The SBT host on four CPUs, the appliance on the others.
  start_appliance "$appl4"
  warm_input "$data"
  host "$work/t_${d}_four_1" "$client4" "$work/base" init2 backup p1 "$data" 262144 end
  host "$work/t_${d}_four_2" "$client4" "$work/base" init2 backup p2 "$data" 262144 end
  stop_appliance
  rm -rf "$work/store" "$work/bproot"
done

have_borg=0 have_restic=0
command -v borg >/dev/null && have_borg=1
command -v restic >/dev/null && have_restic=1
[ "$have_borg" = 1 ] || echo "peers: borg is not installed (Debian borgbackup), its rows are skipped"
[ "$have_restic" = 1 ] || echo "peers: restic is not installed (Debian restic), its rows are skipped"
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
export BORG_BASE_DIR="$work/borgbase" RESTIC_PASSWORD=bench-only RESTIC_CACHE_DIR="$work/resticcache"
for d in "${inputs[@]}"; do
  data="$work/$d"
  for set in one all; do
    cpuset="$client1"; [ "$set" = all ] && cpuset="$all"
    if [ "$have_borg" = 1 ]; then
      rm -rf "$work/borg"; borg init --encryption=none "$work/borg" >/dev/null 2>&1
      warm_input "$data"
      for pass in 1 2; do
        timed "$work/b_${d}_${set}_$pass" taskset -c "$cpuset" sh -c \
          'exec borg create --stdin-name stream "$1::a$2" - < "$3"' sh "$work/borg" "$pass" "$data"
      done
      if [ "$set" = one ]; then
        drop_cache
        timed "$work/b_${d}_restore" taskset -c "$cpuset" sh -c \
          'exec borg extract --stdout "$1::a1" > /dev/null' sh "$work/borg"
      fi
      rm -rf "$work/borg" "$work/borgbase"
    fi
    if [ "$have_restic" = 1 ]; then
      rm -rf "$work/restic"; restic init --repo "$work/restic" >/dev/null 2>&1
      warm_input "$data"
      for pass in 1 2; do
        timed "$work/r_${d}_${set}_$pass" taskset -c "$cpuset" sh -c \
          'exec restic --repo "$1" backup --stdin --stdin-filename stream < "$2"' sh "$work/restic" "$data"
      done
      if [ "$set" = one ]; then
        drop_cache
        timed "$work/r_${d}_restore" taskset -c "$cpuset" sh -c \
          'exec restic --repo "$1" dump latest /stream > /dev/null' sh "$work/restic"
      fi
      rm -rf "$work/restic" "$work/resticcache"
    fi
  done
done

# sbtinit2 + sbtend against the stand-in, above the SBT host's own start.
start_appliance "$appl1"
best_idle_cpu=9 best_idle_rss=999999999 best_cpu=9 best_rss=999999999
for _ in 1 2 3 4 5; do
  host "$work/idle" "$client1" "$work/base"
  host "$work/sess" "$client1" "$work/base" init2 end
  read -r _ u s m < "$work/idle"
  best_idle_cpu="$(awk -v a="$best_idle_cpu" -v b="$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')" 'BEGIN { print (b < a ? b : a) }')"
  [ "$m" -lt "$best_idle_rss" ] && best_idle_rss="$m"
  read -r _ u s m < "$work/sess"
  best_cpu="$(awk -v a="$best_cpu" -v b="$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')" 'BEGIN { print (b < a ? b : a) }')"
  [ "$m" -lt "$best_rss" ] && best_rss="$m"
done
stop_appliance

# ---- the table ----
echo "Peers, $mib MiB per input; CPUs $all (one CPU: client $client1, appliance $appl1; four CPUs:" \
  "client $client4, appliance $appl4; borg and restic on all: $all); restores $cache"
echo "MB/s wall of the client; CPU s per GiB (user+system) of the client and of the appliance"
fmt='  %-46s %9s %10s %10s %10s\n'
show() {  # show LABEL FILE INPUT [N]
  [ -f "$2" ] || return 0
  local a="-" s="-"
  if [ -f "$2.appl" ]; then a="$(appl_gib "$2" "$3" "${4:-1}")"; s="$(sum "$(cpu_gib "$2" "$3" "${4:-1}")" "$a")"; fi
  printf "$fmt" "$1" "$(rate "$2" "$3" "${4:-1}")" "$(cpu_gib "$2" "$3" "${4:-1}")" "$a" "$s"
}
for d in "${inputs[@]}"; do
  echo "${label[$d]} (${bytes[$d]} bytes)"
  printf "$fmt" "" "MB/s" "client" "appliance" "sum"
  show "Tessel first backup, one CPU" "$work/t_${d}_one_1" "$d"
  show "Tessel second backup, one CPU" "$work/t_${d}_one_2" "$d"
  [ "$d" = stream ] && show "Tessel second backup, 8 KiB blocks, one CPU" "$work/t_8k" "$d"
  show "Tessel first backup, four CPUs" "$work/t_${d}_four_1" "$d"
  show "Tessel second backup, four CPUs" "$work/t_${d}_four_2" "$d"
  show "IO_PATH=1 backup, one CPU" "$work/d_${d}_1" "$d"
  show "Tessel new data, appliance warm, one CPU" "$work/t_${d}_warm" "$d"
  for set in one all; do
    l="one CPU"; [ "$set" = all ] && l="all CPUs"
    show "borg create first, $l" "$work/b_${d}_${set}_1" "$d"
    show "borg create second, $l" "$work/b_${d}_${set}_2" "$d"
    show "restic backup first, $l" "$work/r_${d}_${set}_1" "$d"
    show "restic backup second, $l" "$work/r_${d}_${set}_2" "$d"
  done
  show "Tessel restore ($cache)" "$work/t_${d}_restore" "$d"
  show "Tessel, four restores at once ($cache)" "$work/t_${d}_restore4" "$d" 4
  show "IO_PATH=1 restore ($cache)" "$work/d_${d}_restore" "$d"
  show "borg extract --stdout ($cache)" "$work/b_${d}_restore" "$d"
  show "restic dump ($cache)" "$work/r_${d}_restore" "$d"
  printf '  pool on disk: %d bytes after the first backup, %d after the second\n' "${pool[${d}_1]}" "${pool[${d}_2]}"
done
printf '  sbtinit2 + sbtend: %.3f s CPU, %d KiB resident (the host alone: %.3f s, %d KiB)\n' \
  "$best_cpu" "$best_rss" "$best_idle_cpu" "$best_idle_rss"

# ---- rows ----
for d in "${inputs[@]}"; do
  x="${suffix[$d]}"
  for set in one four; do
    l="one CPU"; [ "$set" = four ] && l="four CPUs"
    for pass in 1 2; do
      what="first"; [ "$pass" = 2 ] && what="second"
      t="$work/t_${d}_${set}_$pass"
      row "Tessel $what backup, $l$x" "$(rate "$t" "$d")" MB/s
      row "Tessel $what backup CPU, $l$x" "$(cpu_gib "$t" "$d")" "s/GiB"
      if [ "$set" = one ]; then
        target="1.2"; [ "$pass" = 2 ] && target="0.2"
        row "Tessel $what backup appliance CPU, $l$x" "$(appl_gib "$t" "$d")" "s/GiB" "-" "target at most $target"
        row "Tessel $what backup client+appliance CPU, $l$x" \
          "$(sum "$(cpu_gib "$t" "$d")" "$(appl_gib "$t" "$d")")" "s/GiB"
        row "Tessel $what backup pool on disk$x" "${pool[${d}_$pass]}" bytes \
          "$(ratio "${pool[${d}_$pass]}" "${bytes[$d]}")" "bytes backed up (both backups so far)"
      fi
    done
  done
  for set in one all; do
    l="one CPU"; [ "$set" = all ] && l="all CPUs"
    for pass in 1 2; do
      what="first"; [ "$pass" = 2 ] && what="second"
      t="$work/t_${d}_one_$pass"
      [ "$set" = all ] && t="$work/t_${d}_four_$pass"
      tl="one CPU"; [ "$set" = all ] && tl="four CPUs"
      if [ -f "$work/b_${d}_${set}_$pass" ]; then
        b="$work/b_${d}_${set}_$pass"
        row "borg $what backup, $l$x" "$(rate "$b" "$d")" MB/s "$(ratio "$(rate "$b" "$d")" "$(rate "$t" "$d")")" \
          "Tessel, $tl"
        row "borg $what backup CPU, $l$x" "$(cpu_gib "$b" "$d")" "s/GiB"
        if [ "$set" = one ]; then
          target="0.75"; [ "$pass" = 2 ] && target="0.25"
          row "Tessel $what CPU / borg's, one CPU$x" "$(ratio "$(cpu_gib "$t" "$d")" "$(cpu_gib "$b" "$d")")" "x" "-" \
            "target at most $target"
          if [ "$pass" = 1 ]; then
            row "Tessel first client+appliance CPU / borg's, one CPU$x" \
              "$(ratio "$(sum "$(cpu_gib "$t" "$d")" "$(appl_gib "$t" "$d")")" "$(cpu_gib "$b" "$d")")" "x" "-" \
              "target at most 1"
            row "Tessel first MB/s / borg's, one CPU$x" "$(ratio "$(rate "$t" "$d")" "$(rate "$b" "$d")")" "x" "-" \
              "target at least 1.2"
            row "Tessel first MB/s, four CPUs / borg's one CPU$x" \
              "$(ratio "$(rate "$work/t_${d}_four_1" "$d")" "$(rate "$b" "$d")")" "x" "-" "target at least 2"
          fi
        fi
      fi
      if [ -f "$work/r_${d}_${set}_$pass" ]; then
        r="$work/r_${d}_${set}_$pass"
        row "restic $what backup, $l$x" "$(rate "$r" "$d")" MB/s "$(ratio "$(rate "$r" "$d")" "$(rate "$t" "$d")")" \
          "Tessel, $tl"
        row "restic $what backup CPU, $l$x" "$(cpu_gib "$r" "$d")" "s/GiB"
        if [ "$set" = all ]; then
          row "Tessel $what MB/s, four CPUs / restic's all CPUs$x" \
            "$(ratio "$(rate "$t" "$d")" "$(rate "$r" "$d")")" "x" "-" "target at least 2"
        fi
      fi
    done
  done
  t="$work/t_${d}_warm"
  row "Tessel new data, appliance warm, one CPU$x" "$(rate "$t" "$d")" MB/s "-" "after the other input, on the same appliance"
  row "Tessel new data, appliance warm, client CPU$x" "$(cpu_gib "$t" "$d")" "s/GiB"
  row "Tessel new data, appliance warm, appliance CPU$x" "$(appl_gib "$t" "$d")" "s/GiB" "-" "target at most 1.2"
  row "Tessel first backup, four CPUs / one CPU$x" \
    "$(ratio "$(rate "$work/t_${d}_four_1" "$d")" "$(rate "$work/t_${d}_one_1" "$d")")" "x" "-" "target at least 2"
  # Restores.
  t="$work/t_${d}_restore" t4="$work/t_${d}_restore4" dm="$work/d_${d}_restore"
  row "Tessel restore, one CPU, $cache$x" "$(rate "$t" "$d")" MB/s
  row "Tessel restore client CPU$x" "$(cpu_gib "$t" "$d")" "s/GiB" "$(ratio "$(cpu_gib "$t" "$d")" "$(cpu_gib "$dm" "$d")")" \
    "IO_PATH=1 restore client CPU (target at most 1)"
  row "Tessel restore appliance CPU$x" "$(appl_gib "$t" "$d")" "s/GiB" "-" "target at most 1.5"
  row "IO_PATH=1 backup, one CPU$x" "$(rate "$work/d_${d}_1" "$d")" MB/s
  row "IO_PATH=1 restore, one CPU, $cache$x" "$(rate "$dm" "$d")" MB/s
  row "IO_PATH=1 restore client CPU$x" "$(cpu_gib "$dm" "$d")" "s/GiB"
  row "IO_PATH=1 restore appliance CPU$x" "$(appl_gib "$dm" "$d")" "s/GiB"
  row "Tessel restore / IO_PATH=1 restore$x" "$(ratio "$(rate "$t" "$d")" "$(rate "$dm" "$d")")" "x" "-" \
    "target at least 0.9"
  row "Tessel four restores at once, aggregate$x" "$(rate "$t4" "$d" 4)" MB/s
  row "Tessel four restores at once appliance CPU$x" "$(appl_gib "$t4" "$d" 4)" "s/GiB"
  row "Tessel four restores at once / one$x" "$(ratio "$(rate "$t4" "$d" 4)" "$(rate "$t" "$d")")" "x" "-" \
    "target at least 2.5"
  if [ -f "$work/b_${d}_restore" ]; then
    b="$work/b_${d}_restore"
    row "borg extract --stdout, one CPU, $cache$x" "$(rate "$b" "$d")" MB/s
    row "borg extract CPU$x" "$(cpu_gib "$b" "$d")" "s/GiB"
    row "Tessel restore / borg extract$x" "$(ratio "$(rate "$t" "$d")" "$(rate "$b" "$d")")" "x" "-" "target at least 2"
  fi
  if [ -f "$work/r_${d}_restore" ]; then
    r="$work/r_${d}_restore"
    row "restic dump, one CPU, $cache$x" "$(rate "$r" "$d")" MB/s
    row "restic dump CPU$x" "$(cpu_gib "$r" "$d")" "s/GiB"
    row "Tessel restore / restic dump$x" "$(ratio "$(rate "$t" "$d")" "$(rate "$r" "$d")")" "x"
  fi
done
row "Tessel second backup, 8 KiB blocks" "$(rate "$work/t_8k" stream)" MB/s \
  "$(ratio "$(rate "$work/t_8k" stream)" "$(rate "$work/t_stream_one_2" stream)")" "256 KiB blocks (target 0.8)"
row "sbtinit2 + sbtend CPU above the host's own" \
  "$(awk -v a="$best_cpu" -v b="$best_idle_cpu" 'BEGIN { printf "%.0f", (a - b) * 1000 }')" ms "-" "target at most 50"
row "sbtinit2 + sbtend resident above the host's own" \
  "$(awk -v a="$best_rss" -v b="$best_idle_rss" 'BEGIN { printf "%.1f", (a - b) / 1024 }')" MB "-" "target at most 24"
