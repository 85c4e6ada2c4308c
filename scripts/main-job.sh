#!/usr/bin/env bash
# The main job: builds the library, the SBT host and the stand-in appliance
# (Release, no sanitizers), starts the appliance on a loopback address with a
# temporary store, and lets the SBT host play RMAN through the plug-in over
# the data-mover path (IO_PATH=1): back up a generated file in RMAN-sized
# blocks, list the piece, restore it and compare it with the original, remove
# it and show that a restore then fails. Stops the appliance and prints what
# it did and how fast. Everything it writes goes to one temporary directory
# (the library's base directory, the store, the data) that is removed
# afterwards; the data mover's page shadow files live under /tmp/dm/shadow.
#
#   bash scripts/main-job.sh [SIZE_MIB]     (default 64)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
size_mib="${1:-64}"
block_size=262144   # RMAN's usual SBT block size
share=rman

bash scripts/bootstrap.sh

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCORVANE_SANITIZE=OFF -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target sbthost corvanesbt corvane_appliance

work="$(mktemp -d)"
appliance_pid=""
cleanup() {
  if [ -n "$appliance_pid" ] && kill -0 "$appliance_pid" 2>/dev/null; then
    kill -TERM "$appliance_pid" 2>/dev/null || true
    wait "$appliance_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

base="$work/base"; store="$work/store"
mkdir -m 700 "$base" "$store"
printf 'IO_PATH=1\nDEBUG_LEVEL=INFO\n' > "$base/CorvanePlugin.conf"
# A throw-away user for this run only, in a file only we can read.
password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
( umask 077; printf 'rman:%s\n' "$password" > "$work/users" )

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
    --store "$store" >"$work/appliance.out" 2>"$work/appliance.err" &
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

echo
echo "== backup, list and restore through the SBT host (block size $block_size)"
host --objects "2=ORCL,3=1,5=1" init2 \
  backup piece01 "$work/data.bin" "$block_size" \
  list piece01 \
  restore piece01 "$work/restored.bin" "$block_size" \
  end | grep -v '^init item' | tee "$work/session1.out"
cmp "$work/data.bin" "$work/restored.bin"
echo "cmp: the restored piece equals the original"

echo
echo "== remove, then a restore must fail"
host --keep-going init2 remove piece01 list piece01 \
  restore piece01 "$work/again.bin" "$block_size" end | grep -v '^init item' \
  | tee "$work/session2.out" || true
grep -q '^FAILED sbtrestore: code 7501' "$work/session2.out"
echo "the restore after removal failed, as it must"

kill -TERM "$appliance_pid"
wait "$appliance_pid" 2>/dev/null || true
appliance_pid=""
echo "stand-in appliance stopped"

backup_rate="$(sed -n 's/^OK backup .* MB\/s \(.*\)$/\1/p' "$work/session1.out")"
restore_rate="$(sed -n 's/^OK restore .* MB\/s \(.*\)$/\1/p' "$work/session1.out")"
echo
echo "== summary"
echo "backed up $size_mib MiB as piece01 on $addr share $share over IO_PATH=1 in blocks of $block_size bytes"
echo "backup:  $backup_rate MB/s"
echo "restore: $restore_rate MB/s (compared with cmp: identical)"
echo "listed it, removed it, and a restore afterwards failed"
echo
echo "== client log (last lines of $base/log/rman.log)"
tail -n 15 "$base/log/rman.log"
