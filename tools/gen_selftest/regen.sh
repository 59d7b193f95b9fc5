#!/bin/sh
# Rebuilds the generator, regenerates the table of known factors and checks
# that the committed files are byte-identical to the new ones.
#   regen.sh           check only (exit status 1 when a file differs)
#   regen.sh --update  also copy the new files into the tree
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${GEN_SELFTEST_BUILD:-$root/build-gen/gen_selftest}
update=0
[ "$1" = "--update" ] && update=1

cmake -S "$root/tools/gen_selftest" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir -p "$out/selftest" "$out/tests/selftest"
start=$(date +%s)
"$build/gen_selftest" "$out"
echo "generator run: $(( $(date +%s) - start )) s"

status=0
for f in selftest/selftest_data.cpp selftest/selftest_data.h tests/selftest/selftest_components.inc; do
  if [ -f "$root/$f" ] && cmp -s "$out/$f" "$root/$f"; then
    echo "$f: byte-identical"
  else
    echo "$f: DIFFERS"
    status=1
    if [ $update = 1 ]; then
      cp "$out/$f" "$root/$f"
      echo "$f: updated"
    fi
  fi
done
[ $update = 1 ] && exit 0
exit $status
