#!/usr/bin/env bash
# Runs some rows of one stack with a given delayline and prints each row's
# figures line (and its verdicts), for measuring a change to the program.
#   measure.sh <build dir> <stack> [rows] [delayline]
# rows: names or regular expressions, comma-separated (default: all the
# stack's rows); delayline: default <build dir>/delayline. The VM must be built
# (cmake --build <build dir> --target desktop_bed_vm). Results and the full
# judgement are in <build dir>/tests/beds/desktop/measure/<stack>/.
#   e.g. tests/beds/desktop/measure.sh build pipewire 'pw_m1_48k_0.2s_pipewire,pw_.*_3s_.*'
set -euo pipefail
build="$(cd "$1" && pwd)"
stack="$2"
rows="${3:-.*}"
delayline="${4:-$build/delayline}"
here="$(cd "$(dirname "$0")" && pwd)"
out="$build/tests/beds/desktop/measure/$stack"
mkdir -p "$(dirname "$out")"
"$here/run-vm.sh" "$build/tests/beds/desktop/vm" "$here/cases.tsv" "$stack" "$out" "$delayline" \
    "$build/tests/beds/kernel/kbed_player" "$rows" >"$out.vm.log" 2>&1 ||
    { cat "$out.vm.log"; exit 1; }
grep '^run-vm: the VM ran' "$out.vm.log"
status=0
for name in $(cut -f1 "$out/cases.tsv"); do
    "$here/check-case.sh" "$here/cases.tsv" "$name" "$out" "$build/tests/beds/bed_tool" >"$out/$name.judged" 2>&1 || status=1
    grep -E '^figures ' "$out/$name.judged"
done
exit "$status"
