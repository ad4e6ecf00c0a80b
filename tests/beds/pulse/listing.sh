#!/usr/bin/env bash
# delayline --list beside a private PulseAudio server, and with it stopped.
#   listing.sh <delayline> <work directory>
# Running: status 0, `default` then `pulse` first, each with its channels and
# rates. Stopped (no card here either): nothing listed, "no sound card found"
# on standard error, status 1; the pulse plugin's failed connection must not
# hold it up. Each listing's time is printed; over a second fails.
set -euo pipefail
delayline=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=pulse_server.sh
source "$here/pulse_server.sh"
mkdir -p "$work"
server_dir=$(mktemp -d /tmp/delayline-pulse-list.XXXXXX)
trap 'pulse_server_stop; rm -rf "$server_dir"' EXIT
problems=()

# list <name>: runs the listing into $work/<name>.{out,err}, sets status and seconds.
list() {
    local start end
    start=$(date +%s%N)
    status=0
    timeout 10 "$delayline" --list > "$work/$1.out" 2> "$work/$1.err" || status=$?
    end=$(date +%s%N)
    seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) / 1e9 }')
    echo "listing, $1: status $status in $seconds s"
    sed 's/^/  out: /' "$work/$1.out"
    sed 's/^/  err: /' "$work/$1.err"
    awk -v s="$seconds" 'BEGIN { exit !(s < 1) }' || problems+=("$1: took $seconds s")
}

pulse_server_start "$server_dir" 48000 || { echo "BED BROKEN: the server did not start"; exit 2; }
list running
[ "$status" = 0 ] || problems+=("running: status $status")
names=$(awk '/^$/ { exit } { print $1 }' "$work/running.out" | head -n 2 | tr '\n' ' ')
[ "$names" = "default pulse " ] || problems+=("running: first names '$names', not 'default pulse '")
for name in default pulse; do
    grep -Eq "^$name +[0-9]+(-[0-9]+)? ch +[0-9]+(-[0-9]+)? Hz +[^ ]" "$work/running.out" ||
        problems+=("running: $name without its channels, rates and description")
done

pulse_server_stop
list stopped
[ "$status" = 1 ] || problems+=("stopped: status $status, not 1")
[ ! -s "$work/stopped.out" ] || problems+=("stopped: something listed")
grep -q '^no sound card found; ' "$work/stopped.err" && [ "$(wc -l < "$work/stopped.err")" = 1 ] ||
    problems+=("stopped: not one line saying no sound card found")

for p in "${problems[@]}"; do echo "problem: $p"; done
[ ${#problems[@]} -eq 0 ] && echo PASS && exit 0
echo FAIL
exit 1
