#!/usr/bin/env bash
# The Tessel path beside the backup tools a DBA would otherwise pick: the
# same seeded RMAN-like stream (the generator of sbt_bench.sh; MiB from the
# argument, seed PEERS_SEED, default 4146) backed up twice by the SBT host
# through the plug-in (IO_PATH=4, 256 KiB blocks, against the stand-in
# appliance), by `borg create` (no encryption, its default lz4) and by
# `restic backup --stdin`, the tools into local repositories on the same
# file system as the stream. Each on one CPU (taskset -c 0; the stand-in
# appliance on the other CPUs) and on all CPUs. The second backup finds
# everything stored. Figures: throughput (MB/s, wall) and the client's CPU
# seconds per GiB backed up (user + system of the SBT host, of borg, of
# restic), both from /usr/bin/time. The tools read the stream from stdin,
# so that neither skips an unchanged file by its metadata.
#
# Beside them, in the same run: the duplicate backup at 8 KiB blocks against
# 256 KiB, and what sbtinit2 + sbtend cost on IO_PATH=4 above the SBT host's
# own start (CPU and resident memory, the best of five).
#   peers.sh APPLIANCE SBTHOST LIBRARY [MiB]
# Prints table rows for bench/run.sh; a tool that is not installed gets a
# skip line and no rows.
set -euo pipefail
appliance="$1" sbthost="$2" lib="$3" mib="${4:-1024}"
seed="${PEERS_SEED:-4146}"
cpus="$(nproc)"
work="$(mktemp -d "${PEERS_DIR:-/tmp}/peers-XXXXXX")"
pid=""
stop_appliance() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=""; fi
}
cleanup() { stop_appliance; rm -rf "$work"; }
trap cleanup EXIT

[ -x /usr/bin/time ] || { echo "peers: /usr/bin/time is missing, skipped"; exit 0; }

python3 "$(dirname "$0")/rman_stream.py" "$work/stream" "$mib" "$seed"
bytes="$(stat -c %s "$work/stream")"
gib="$(awk -v b="$bytes" 'BEGIN { print b / 1073741824 }')"

# timed OUT CMD...: runs CMD under /usr/bin/time; OUT gets "wall user sys maxrss_kib".
timed() {
  local out="$1"; shift
  /usr/bin/time -f "%e %U %S %M" -o "$out.time" "$@" >"$out.log" 2>&1 \
    || { echo "peers: failed: $*" >&2; tail -20 "$out.log" >&2; return 1; }
  cat "$out.time" | tail -1 >"$out"
}
rate() { awk '{ printf "%.1f", ($1 > 0 ? b / 1e6 / $1 : 0) }' b="$bytes" "$1"; }
cpu_gib() { awk '{ printf "%.3f", ($2 + $3) / g }' g="$gib" "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
row() { printf 'ROW\tpeers\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "${4:--}" "${5:-}"; }

mkdir -m 700 "$work/base" "$work/store"
printf 'IO_PATH=4\nDEBUG_LEVEL=WARNING\n' > "$work/base/CorvanePlugin.conf"
( umask 077; printf 'BFST_LINK_PASSWORD=benchlnk\nBFST_LINK_CREDENTIAL=00112233445566778899AABBCCDDEEFF\n' \
    > "$work/base/bfst_link.conf"; printf 'bench:bench-only\n' > "$work/users" )
addr=""
# start_appliance CPUS: a fresh stand-in appliance (empty store) on those CPUs.
start_appliance() {
  stop_appliance
  rm -rf "$work/store"; mkdir -m 700 "$work/store"
  for _ in $(seq 20); do
    addr="127.$((RANDOM % 150 + 100)).$((RANDOM % 250 + 1)).1"
    taskset -c "$1" "$appliance" --listen "$addr" --users "$work/users" --store "$work/store" \
      --record "$work/mi.record" --bp-port 1062 --bfst-link "$work/base/bfst_link.conf" \
      --open-flags 0xC00 >"$work/appl.out" 2>"$work/appl.err" &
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
host() {  # host OUT TASKSET_CPUS OPS...
  local out="$1" cpuset="$2"; shift 2
  CORVANE_BASE_DIR="$work/base" BACKUP_HOST="$addr" BACKUP_SHARE=bench BACKUP_USERNAME=bench \
    BACKUP_PASSWORD=bench-only timed "$out" taskset -c "$cpuset" "$sbthost" --lib "$lib" "$@"
}

all="0-$((cpus - 1))"
others="1-$((cpus - 1))"
[ "$cpus" -gt 1 ] || others=0
declare -A fig
# One set: KEY TOOL-CPUS APPLIANCE-CPUS
tessel_set() {
  start_appliance "$3"
  host "$work/t_$1_1" "$2" init2 backup "p1" "$work/stream" 262144 end
  host "$work/t_$1_2" "$2" init2 backup "p2" "$work/stream" 262144 end
  if [ "$1" = one ]; then
    host "$work/t_8k" "$2" init2 backup "p3" "$work/stream" 8192 end
  fi
  stop_appliance
}
tessel_set one 0 "$others"
tessel_set all "$all" "$all"

have_borg=0 have_restic=0
command -v borg >/dev/null && have_borg=1
command -v restic >/dev/null && have_restic=1
[ "$have_borg" = 1 ] || echo "peers: borg is not installed (Debian borgbackup), its rows are skipped"
[ "$have_restic" = 1 ] || echo "peers: restic is not installed (Debian restic), its rows are skipped"
export BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
export BORG_BASE_DIR="$work/borgbase" RESTIC_PASSWORD=bench-only RESTIC_CACHE_DIR="$work/resticcache"
for set in one all; do
  cpuset=0; [ "$set" = all ] && cpuset="$all"
  if [ "$have_borg" = 1 ]; then
    rm -rf "$work/borg"; borg init --encryption=none "$work/borg" >/dev/null 2>&1
    for pass in 1 2; do
      timed "$work/b_${set}_$pass" taskset -c "$cpuset" sh -c \
        'exec borg create --stdin-name stream "$1::a$2" - < "$3"' sh "$work/borg" "$pass" "$work/stream"
    done
    rm -rf "$work/borg" "$work/borgbase"
  fi
  if [ "$have_restic" = 1 ]; then
    rm -rf "$work/restic"; restic init --repo "$work/restic" >/dev/null 2>&1
    for pass in 1 2; do
      timed "$work/r_${set}_$pass" taskset -c "$cpuset" sh -c \
        'exec restic --repo "$1" backup --stdin --stdin-filename stream < "$2"' sh "$work/restic" "$work/stream"
    done
    rm -rf "$work/restic" "$work/resticcache"
  fi
done

# sbtinit2 + sbtend against the stand-in, above the SBT host's own start.
start_appliance "$others"
best_idle_cpu=9 best_idle_rss=999999999 best_cpu=9 best_rss=999999999
for _ in 1 2 3 4 5; do
  host "$work/idle" 0
  host "$work/sess" 0 init2 end
  read -r _ u s m < "$work/idle"
  best_idle_cpu="$(awk -v a="$best_idle_cpu" -v b="$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')" 'BEGIN { print (b < a ? b : a) }')"
  [ "$m" -lt "$best_idle_rss" ] && best_idle_rss="$m"
  read -r _ u s m < "$work/sess"
  best_cpu="$(awk -v a="$best_cpu" -v b="$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')" 'BEGIN { print (b < a ? b : a) }')"
  [ "$m" -lt "$best_rss" ] && best_rss="$m"
done
stop_appliance

echo "Peers on a $mib MiB RMAN-like stream (seed $seed), $cpus CPUs; MB/s wall, CPU s per GiB (user+system)"
printf '  %-34s %10s %10s\n' "" "MB/s" "CPU s/GiB"
show() { [ -f "$2" ] && printf '  %-34s %10s %10s\n' "$1" "$(rate "$2")" "$(cpu_gib "$2")"; return 0; }
for set in one all; do
  label="one CPU"; [ "$set" = all ] && label="all CPUs"
  show "Tessel first backup, $label" "$work/t_${set}_1"
  show "Tessel second backup, $label" "$work/t_${set}_2"
  show "borg create first, $label" "$work/b_${set}_1"
  show "borg create second, $label" "$work/b_${set}_2"
  show "restic backup first, $label" "$work/r_${set}_1"
  show "restic backup second, $label" "$work/r_${set}_2"
done
show "Tessel second backup, 8 KiB blocks, one CPU" "$work/t_8k"
printf '  sbtinit2 + sbtend: %.3f s CPU, %d KiB resident (the host alone: %.3f s, %d KiB)\n' \
  "$best_cpu" "$best_rss" "$best_idle_cpu" "$best_idle_rss"

for set in one all; do
  label="one CPU"; [ "$set" = all ] && label="all CPUs"
  for pass in 1 2; do
    what="first"; [ "$pass" = 2 ] && what="second"
    t="$work/t_${set}_$pass"
    row "Tessel $what backup, $label" "$(rate "$t")" MB/s
    row "Tessel $what backup CPU, $label" "$(cpu_gib "$t")" "s/GiB"
    if [ -f "$work/b_${set}_$pass" ]; then
      b="$work/b_${set}_$pass"
      row "borg $what backup, $label" "$(rate "$b")" MB/s "$(ratio "$(rate "$b")" "$(rate "$t")")" "Tessel"
      row "borg $what backup CPU, $label" "$(cpu_gib "$b")" "s/GiB"
      target="0.60"; [ "$pass" = 2 ] && target="0.25"
      row "Tessel $what CPU / borg's, $label" "$(ratio "$(cpu_gib "$t")" "$(cpu_gib "$b")")" "x" "-" \
        "target at most $target"
    fi
    if [ -f "$work/r_${set}_$pass" ]; then
      r="$work/r_${set}_$pass"
      row "restic $what backup, $label" "$(rate "$r")" MB/s "$(ratio "$(rate "$r")" "$(rate "$t")")" "Tessel"
      row "restic $what backup CPU, $label" "$(cpu_gib "$r")" "s/GiB"
      if [ "$set" = all ]; then
        row "Tessel $what MB/s / restic's, all CPUs" "$(ratio "$(rate "$t")" "$(rate "$r")")" "x" "-" \
          "target at least 2"
      fi
    fi
  done
done
row "Tessel first backup, all CPUs / one CPU" "$(ratio "$(rate "$work/t_all_1")" "$(rate "$work/t_one_1")")" "x" \
  "-" "target at least 2"
row "Tessel second backup, 8 KiB blocks" "$(rate "$work/t_8k")" MB/s \
  "$(ratio "$(rate "$work/t_8k")" "$(rate "$work/t_one_2")")" "256 KiB blocks (target 0.8)"
row "sbtinit2 + sbtend CPU above the host's own" \
  "$(awk -v a="$best_cpu" -v b="$best_idle_cpu" 'BEGIN { printf "%.0f", (a - b) * 1000 }')" ms "-" "target at most 50"
row "sbtinit2 + sbtend resident above the host's own" \
  "$(awk -v a="$best_rss" -v b="$best_idle_rss" 'BEGIN { printf "%.1f", (a - b) / 1024 }')" MB "-" "target at most 24"
