#!/usr/bin/env bash
# The main job: builds the library (Release, no sanitizers) and lets the SBT
# host play RMAN against it: sbtinit, sbtinit2 without a server, a creds round
# trip (set, get, delete), sbtend; then shows the log the library wrote. All
# files the library writes go to a temporary base directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCORVANE_SANITIZE=OFF -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target sbthost corvanesbt

base="$(mktemp -d)"
trap 'rm -rf "$base"' EXIT
# Log every call of the session.
printf 'DEBUG_LEVEL=TRACE\n' > "$base/CorvanePlugin.conf"

echo "== SBT host session (base directory $base)"
env -u BACKUP_HOST -u BACKUP_SHARE -u BACKUP_USERNAME -u BACKUP_PASSWORD -u BACKUP_CREDID \
  CORVANE_BASE_DIR="$base" "$build/sbthost/sbthost" \
  --lib "$build/plugin/libcorvanesbt.so" \
  --level 1 --trace "$base/sbt.trc" \
  init2 \
  command "creds --set --cred demo --host appliance.example --user rman --password demo-only-secret" \
  command "creds --get --cred demo --host appliance.example" \
  command "creds --delete --cred demo --host appliance.example" \
  error \
  end

echo
echo "== client log ($base/log/rman.log)"
cat "$base/log/rman.log"
echo
echo "== SBT trace file"
cat "$base/sbt.trc"
echo
echo "== credentials file after the round trip"
ls -l "$base/creds/creds.xml"
cat "$base/creds/creds.xml"
