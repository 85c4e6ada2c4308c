#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the main job
# need. Safe to run again: it installs only what is missing.
#   bootstrap.sh [--bench]   --bench: also the peers bench/peers.sh sets the
#                            Tessel path against (best effort: a package that
#                            cannot be installed only skips its rows)
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev openssl
  zlib1g-dev libbz2-dev gzip bzip2
  libisal-dev rhash
  libxml2-dev libxml2-utils
  libpcre2-dev
  libcuckoo-dev
  libtirpc-dev
  libinih-dev libcrypt-dev
  python3
  socat
  util-linux iproute2
  tar cpio dump e2fsprogs
  clang libclang-rt-14-dev lld
  # file baselines of the benchmarks (bench/cluster_body_bench)
  fio
  # syscall counts of bench/blob_sync.sh, which the tests' smoke run uses
  strace
)

BENCH_PACKAGES=(
  borgbackup restic time
)

# not_installed PACKAGE...: those of the packages that are not installed,
# a line each, from one query of the package database.
not_installed() {
  local installed
  installed=$(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null |
              awk '/ install ok installed$/ {print $1}' || true)
  local p
  for p in "$@"; do
    grep -qxF -e "$p" <<<"$installed" || echo "$p"
  done
}

if [ "${1:-}" = "--bench" ]; then
  mapfile -t bench_missing < <(not_installed "${BENCH_PACKAGES[@]}")
  if [ ${#bench_missing[@]} -ne 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    echo "bootstrap: installing ${bench_missing[*]} for the benchmarks"
    if ! { $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
             "${bench_missing[@]}" || { $SUDO apt-get update -q && \
             $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
             "${bench_missing[@]}"; }; }; then
      echo "bootstrap: could not install ${bench_missing[*]}; their benchmark rows are skipped" >&2
    fi
  fi
fi
mapfile -t missing < <(not_installed "${PACKAGES[@]}")

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
