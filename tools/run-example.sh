#!/usr/bin/env bash
# Installs what is missing, builds the program, runs its default command and
# shows the log that the run wrote.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -DVTUPD_WERROR=ON >/dev/null
cmake --build build -j "$(nproc)" --target vtupdater

data=build/example-data
rm -rf "$data"
status=0
./build/vtupdater --data-dir "$data" || status=$?
echo "== vtupdater exited with $status; its log $data/log/vtupdater.log:"
cat "$data/log/vtupdater.log"
echo
