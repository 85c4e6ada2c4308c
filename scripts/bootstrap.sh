#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the main job
# need. Safe to run again: it installs only what is missing.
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
  util-linux iproute2
  tar cpio dump e2fsprogs
  clang libclang-rt-14-dev
  # file baselines of the benchmarks (bench/cluster_body_bench)
  fio
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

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
