#!/usr/bin/env bash
# How the full sync grows (bench/sync.sh with SYNC_FULL_ONLY=1, seven rounds
# each beside curl over one connection, the median of their ratios): with the files, 2,000 and 100,000
# files over 1,000 components (sync.sh's own row is 20,000), and with the
# components, 5,000 components over 20,000 files. The ratio to curl must
# hold at 1.0 in every row; time and peak are shown as they grow. Exits 1
# when a row misses.
#
#   bench/sync-scaling.sh [BUILD_DIR] [PAIRS]
set -uo pipefail
build=${1:-build}
pairs=${2:-7}
status=0
for size in "1000 2000" "1000 100000" "5000 20000"; do
  set -- $size
  SYNC_FULL_ONLY=1 bash "$(dirname "$0")/sync.sh" "$build" "$pairs" "$1" "$2" || status=1
done
exit $status
