#!/usr/bin/env bash
# The main job: builds the library, the SBT host, the stand-in appliance and
# the Blockpool maintenance command corvane_bpadmin (Release, no sanitizers), starts the appliance on a loopback address with a
# temporary store and its Blockpool on disk, and lets the SBT host play RMAN through the plug-in: back
# up a generated file in RMAN-sized blocks, list the piece, restore it and
# compare it with the original, remove it and show that a restore then fails.
# On the Tessel path (IO_PATH=4, the default) the data is backed up twice, as
# two pieces, both restored and compared, and for each backup the job prints
# the bytes backed up, the bytes sent on the wire (the actual-bytes-sent
# counters of the piece's extents, from the appliance's record) and their
# ratio, beside the bytes the appliance's Blockpool service received in that
# backup's session (its record lines of ended connections), and checks that
# the two agree: the service received at least what the extents say was sent,
# and at most that plus the protocol's overhead; and the cluster-body and
# header-log bytes the Blockpool on disk gained (the second backup of the
# same data should add no body bytes); IO_PATH=1 backs up once
# through the data mover. Stops the appliance
# and prints what it did and how fast. Everything it writes goes to one
# temporary directory (the library's base directory, the store, the
# Blockpool, the data)
# that is removed afterwards; the data mover's page shadow files live under
# /tmp/dm/shadow, and the folders of that path the run made are removed
# afterwards too when empty.
#
#   bash scripts/main-job.sh [SIZE_MIB]     (default 64)
#   IO_PATH=1 bash scripts/main-job.sh      (the data-mover path)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
usage="usage: bash scripts/main-job.sh [SIZE_MIB]   (SIZE_MIB a whole number of MiB from 1 to 65536, default 64; IO_PATH=1 or 4)"
if [ "$#" -gt 1 ]; then echo "$usage" >&2; exit 2; fi
size_mib="${1:-64}"
if ! [[ "$size_mib" =~ ^[1-9][0-9]{0,4}$ ]] || [ "$size_mib" -gt 65536 ]; then
  echo "main-job.sh: bad size: $size_mib" >&2
  echo "$usage" >&2
  exit 2
fi
block_size=262144   # RMAN's usual SBT block size
share=rman
io_path="${IO_PATH:-4}"
case "$io_path" in 1|4) ;; *) echo "main-job.sh: IO_PATH must be 1 or 4" >&2; echo "$usage" >&2; exit 2 ;; esac

bash scripts/bootstrap.sh

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCORVANE_SANITIZE=OFF -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target sbthost corvanesbt corvane_appliance corvane_bpadmin

# The data mover's shadow folder: the parts of its path this run makes are
# removed at the end, when empty (another user's shadow files keep them).
shadow_made=()
for d in /tmp/dm /tmp/dm/shadow; do [ -e "$d" ] || shadow_made=("$d" "${shadow_made[@]}"); done

work="$(mktemp -d)"
appliance_pid=""
cleanup() {
  if [ -n "$appliance_pid" ] && kill -0 "$appliance_pid" 2>/dev/null; then
    kill -TERM "$appliance_pid" 2>/dev/null || true
    wait "$appliance_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  for d in "${shadow_made[@]}"; do rmdir "$d" 2>/dev/null || true; done
}
trap cleanup EXIT

base="$work/base"; store="$work/store"
mkdir -m 700 "$base" "$store"
printf 'IO_PATH=%s\nDEBUG_LEVEL=INFO\n' "$io_path" > "$base/CorvanePlugin.conf"
# A throw-away user for this run only, in a file only we can read.
password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
( umask 077; printf 'rman:%s\n' "$password" > "$work/users" )
# Link secrets for this run only, shared by the library and the appliance's
# Blockpool service (virtual server "ost", SHA256-AES256 with the credential).
link_password="$(head -c 256 /dev/urandom | tr -dc 'a-z' | head -c 8 || true)"
while [ "${#link_password}" -lt 8 ]; do link_password="${link_password}q"; done
link_credential="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' | tr 'a-f' 'A-F')"
( umask 077; printf 'BFST_LINK_PASSWORD=%s\nBFST_LINK_CREDENTIAL=%s\n' "$link_password" \
    "$link_credential" > "$base/bfst_link.conf" )

echo "== data: $size_mib MiB of mixed data (random, zero and repeated runs)"
python3 - "$work/data.bin" "$size_mib" <<'EOF'
import os, random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(4146)
left = mib << 20
with open(path, "wb") as f:
    while left:
        n = min(left, rnd.randint(4096, 1 << 20))
        kind = rnd.randrange(3)
        chunk = os.urandom(n) if kind == 0 else bytes(n) if kind == 1 else \
            (b"corvane rman piece %08d " % n * (n // 28 + 1))[:n]
        f.write(chunk)
        left -= n
EOF

# A random 127.A.B.1 address, so that the job does not meet other users of
# the MI port on loopback.
for _ in $(seq 20); do
  addr="127.$((RANDOM % 150 + 100)).$((RANDOM % 250 + 1)).1"
  "$build/appliance/corvane_appliance" --listen "$addr" --users "$work/users" \
    --store "$store" --record "$work/mi.record" --bp-port 1062 --bp-root "$work/bproot" \
    --bfst-link "$base/bfst_link.conf" --open-flags 0xC0A \
    >"$work/appliance.out" 2>"$work/appliance.err" &
  appliance_pid=$!
  for _ in $(seq 200); do
    grep -q ready "$work/appliance.out" 2>/dev/null && break
    kill -0 "$appliance_pid" 2>/dev/null || break
    sleep 0.05
  done
  line="$(cat "$work/appliance.out")"
  [[ "$line" == *ready* ]] && break
  kill -TERM "$appliance_pid" 2>/dev/null || true
  wait "$appliance_pid" 2>/dev/null || true
  appliance_pid=""
done
if [ -z "$appliance_pid" ]; then
  echo "the stand-in appliance did not start:" >&2
  cat "$work/appliance.err" >&2
  exit 1
fi
echo "== stand-in appliance on $addr (pid $appliance_pid): $line"

host() {
  env -u BACKUP_CREDID CORVANE_BASE_DIR="$base" BACKUP_HOST="$addr" BACKUP_SHARE="$share" \
    BACKUP_USERNAME=rman BACKUP_PASSWORD="$password" \
    "$build/sbthost/sbthost" --lib "$build/plugin/libcorvanesbt.so" "$@"
}

# Bytes sent on the wire for a piece: the actual-bytes-sent counters of the
# extents recorded for its file; then the number of those extents.
wire_bytes() {
  python3 - "$work/mi.record" "$1" <<'EOF'
import sys
record, name = sys.argv[1], sys.argv[2]
ids, sent, extents = set(), 0, 0
for line in open(record):
    words = line.split()
    f = dict(w.split("=", 1) for w in words[1:] if "=" in w)
    if words and words[0] == "MI_OPEN_FILE" and f.get("path", "").endswith("/" + name):
        ids.add(f.get("id"))
    elif words and words[0].startswith("MI_BFST_SET_EXTENT") and f.get("status") == "0" \
            and f.get("id") in ids:
        sent += int(f.get("atx", "0"))
        extents += 1
print(sent, extents)
EOF
}

# The appliance's count of bytes received on its Blockpool port: "LINES
# TOTAL OPEN" from the last of its lines for ended connections.
bp_received() {
  python3 - "$work/mi.record" <<'EOF'
import sys
lines, total, open_ = 0, 0, 0
try:
    for line in open(sys.argv[1]):
        words = line.split()
        if words and words[0] == "BP_CONNECTION_END":
            f = dict(w.split("=", 1) for w in words[1:] if "=" in w)
            lines, total, open_ = lines + 1, int(f["total"]), int(f["open"])
except FileNotFoundError:
    pass
print(lines, total, open_)
EOF
}

# Waits (at most 60 s) until a Blockpool connection ended after the state
# "$1 $2" (lines, total) and none is open any more; prints the bytes
# received since.
bp_received_since() {
  local before_lines="$1" before_total="$2" lines total open
  for _ in $(seq 600); do
    read -r lines total open < <(bp_received)
    if [ "$lines" -gt "$before_lines" ] && [ "$open" -eq 0 ]; then
      echo $((total - before_total))
      return 0
    fi
    sleep 0.1
  done
  echo "the appliance recorded no ended Blockpool connection for this backup" >&2
  return 1
}

# Bytes of the Blockpool on disk: "BODIES HEADER_LOG", the cluster bodies
# and the cluster header log as stored (allocated bytes).
pool_bytes() {
  local c="$work/bproot/blockpool/clusters"
  echo "$(du -s -B1 "$c/cluster_bodies" | cut -f1) $(du -s -B1 "$c/cluster_headers" | cut -f1)"
}

pieces="piece01"
[ "$io_path" = 4 ] && pieces="piece01 piece02"
data_bytes="$(stat -c %s "$work/data.bin")"
echo
echo "== backup, list and restore through the SBT host (IO_PATH=$io_path, block size $block_size)"
: > "$work/session1.out"
for p in $pieces; do
  [ "$io_path" = 4 ] && read -r bp_lines bp_total _ < <(bp_received)
  read -r bodies_before log_before < <(pool_bytes)
  host --objects "2=ORCL,3=1,5=1" init2 \
    backup "$p" "$work/data.bin" "$block_size" \
    list "$p" \
    restore "$p" "$work/restored-$p.bin" "$block_size" \
    end | grep -v '^init item' | tee -a "$work/session1.out"
  cmp "$work/data.bin" "$work/restored-$p.bin"
  echo "cmp: the restored $p equals the original"
  if [ "$io_path" = 4 ]; then
    bp_received_since "$bp_lines" "$bp_total" > "$work/received-$p"
  fi
  read -r bodies_after log_after < <(pool_bytes)
  echo "$((bodies_after - bodies_before)) $((log_after - log_before))" > "$work/pool-$p"
done

echo
echo "== remove, then a restore must fail"
removes=""
for p in $pieces; do removes="$removes remove $p"; done
host --keep-going init2 $removes list piece01 \
  restore piece01 "$work/again.bin" "$block_size" end | grep -v '^init item' \
  | tee "$work/session2.out" || true
grep -q '^FAILED sbtrestore: code 7501' "$work/session2.out"
echo "the restore after removal failed, as it must"

kill -TERM "$appliance_pid"
wait "$appliance_pid" 2>/dev/null || true
appliance_pid=""
echo "stand-in appliance stopped"

echo
echo "== summary"
echo "backed up $size_mib MiB on $addr share $share over IO_PATH=$io_path in blocks of $block_size bytes"
for p in $pieces; do
  backup_rate="$(sed -n "s/^OK backup $p .* MB\/s \(.*\)\$/\1/p" "$work/session1.out")"
  restore_rate="$(sed -n "s/^OK restore $p .* MB\/s \(.*\)\$/\1/p" "$work/session1.out")"
  echo "$p: backup $backup_rate MB/s, restore $restore_rate MB/s (compared with cmp: identical)"
  read -r gained_bodies gained_log < "$work/pool-$p"
  echo "$p: the Blockpool on disk gained $gained_bodies bytes of cluster bodies and $gained_log bytes of header log"
  if [ "$io_path" = 4 ]; then
    read -r sent extents < <(wire_bytes "$p")
    received="$(cat "$work/received-$p")"
    python3 - "$data_bytes" "$sent" "$received" "$p" "$extents" <<'EOF'
import sys
d, s, r, p, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
print("%s: %d bytes backed up, %d bytes sent on the wire, ratio %.4f" % (p, d, s, s / d if d else 0))
# The extents' counters cover each BLOB's store, menus included; the
# service must have received at least that, and beyond it only what the
# connection carries outside the stores (greeting, session set-up, the
# finish of each BLOB, the end): a few KiB, allowed 32 KiB for the
# connection and 32 KiB for each extent.
overhead = r - s
bound = (32 << 10) * (n + 1)
print("%s: the Blockpool service received %d bytes (protocol overhead %d bytes, bound %d for %d extents)" % (p, r, overhead, bound, n))
if not 0 <= overhead <= bound:
    sys.exit("%s: the bytes sent (%d) and the bytes the service received (%d) disagree" % (p, s, r))
EOF
  fi
done
echo "listed them, removed them, and a restore afterwards failed"
echo
# The log goes with the run's temporary directory: its last lines are shown
# here, not its path.
echo "== client log (its last lines; the log is removed with the run's temporary directory)"
tail -n 15 "$base/log/rman.log"
