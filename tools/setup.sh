#!/usr/bin/env bash
# Installs every Debian package that building, running and testing vtupdater needs.
# Idempotent: packages already present are skipped; nothing is asked interactively.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake pkgconf git
  # libraries the program links
  libboost1.74-dev libboost-program-options1.74-dev libboost-filesystem1.74-dev
  libboost-iostreams1.74-dev
  liblua5.3-dev
  libcurl4-openssl-dev libxml2-dev liblzma-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  bsdiff nginx curl python3 xz-utils openssl lua5.3 libxml2-utils time
  # fuzzing: clang with libFuzzer and the sanitizer runtimes (only recommended by clang)
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
