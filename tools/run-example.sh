#!/usr/bin/env bash
# The program's main job on a fresh machine: installs what is missing, builds
# the updater and the signing tool, signs a copy of examples/hello.lua with
# the development key, runs it with "exec" and shows its out file, its log
# and its exit code.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target vtupdater vtupd-sign

work=build/example
rm -rf "$work"
mkdir -p "$work"
cp examples/hello.lua "$work/hello.lua"
build/tools/vtupd-sign sign-script --key tests/keys/dev-private.key "$work/hello.lua"

echo "== vtupdater -c exec -s $work/hello.lua -f install --progress-to-console target=$work/target"
set +e
build/vtupdater -c exec -s "$work/hello.lua" -f install -d "$work/data" -O "$work/out.txt" -v debug_short \
  --progress-to-console "target=$work/target"
code=$?
set -e
echo "== out file $work/out.txt"
cat "$work/out.txt"
echo "== log $work/data/log/vtupdater.log"
cat "$work/data/log/vtupdater.log"; echo
echo "== installed files"
find "$work/target" | sort
echo "== exit code: $code"
exit "$code"
