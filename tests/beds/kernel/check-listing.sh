#!/usr/bin/env bash
# Judges delayline --list in the kernel bed's VM and prints what it showed.
#   check-listing.sh <pass dir>
# With no card: nothing on standard output, one line on standard error that
# starts "no sound card found; ", status 1. With snd-dummy (card 0) and
# snd-aloop (card 1): status 0, default first, then each card's devices,
# plughw: before hw:, with the channels and rates each offers; under a second.
set -euo pipefail
results="$1/results"
problems=()
for state in none cards; do
    dir="$results/listing-$state"
    if [ ! -f "$dir/status" ]; then
        echo "no listing in $dir: the VM did not run it"
        exit 1
    fi
    echo "listing with $state: status $(cat "$dir/status"), $(cat "$dir/seconds") s (guest time)"
    sed 's/^/  out: /' "$dir/out"
    sed 's/^/  err: /' "$dir/err"
    awk '{ exit !($1 < 1) }' "$dir/seconds" || problems+=("$state: took $(cat "$dir/seconds") s")
done

none="$results/listing-none"
[ "$(cat "$none/status")" = 1 ] || problems+=("no card: status $(cat "$none/status"), not 1")
[ ! -s "$none/out" ] || problems+=("no card: something on standard output")
[ "$(wc -l <"$none/err")" = 1 ] && grep -q '^no sound card found; ' "$none/err" ||
    problems+=("no card: not one line saying no sound card found")

cards="$results/listing-cards"
[ "$(cat "$cards/status")" = 0 ] || problems+=("cards: status $(cat "$cards/status")")
[ ! -s "$cards/err" ] || problems+=("cards: something on standard error")
# The names in order, up to the blank line before the example.
names="$(awk '/^$/ { exit } { print $1 }' "$cards/out" | tr '\n' ' ')"
want="default plughw:Dummy,0 hw:Dummy,0 plughw:Loopback,0 hw:Loopback,0 plughw:Loopback,1 hw:Loopback,1 "
[ "$names" = "$want" ] || problems+=("cards: names '$names', expected '$want'")
# Every card device opened, and tells its ranges.
for name in hw:Dummy,0 hw:Loopback,0 hw:Loopback,1; do
    grep -Eq "^$name +[0-9]+(-[0-9]+)? ch +[0-9]+(-[0-9]+)? Hz +card " "$cards/out" ||
        problems+=("cards: $name without its channels and rates")
done
grep -q '^Use a name as the first argument, for example: delayline default 1 1 2 0.2 48000 60$' \
    "$cards/out" || problems+=("cards: no example naming default")

for p in "${problems[@]}"; do echo "  problem: $p"; done
[ ${#problems[@]} -eq 0 ] && echo PASS && exit 0
echo FAIL
exit 1
