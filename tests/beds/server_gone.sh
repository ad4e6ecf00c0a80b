#!/usr/bin/env bash
# A sound server that goes away in the middle of a run: delayline runs through
# a private server's ALSA plugin, the server is killed (or frozen: stopped,
# SIGSTOP) 3 s into the run, and the run must end by itself, soon, with status
# 1 and a word on standard error (not loop for ever on errors, not hang in a
# call, not flood its output with markers, and not report success).
#
#   server_gone.sh KILL|STOP pipewire <delayline> <work dir> <the plugin's asound.conf>
#   server_gone.sh KILL|STOP pulse <delayline> <work dir>
#
# Status 0 when the run ended so, 1 when it did not, 77 when the server could
# not be set up (nothing was measured of delayline).
set -euo pipefail

signal=$1
bed=$2
delayline=$3
work=$4
here=$(cd "$(dirname "$0")" && pwd)

# The run asks for far longer than it may take: it must end on the failure.
run_seconds=60
kill_after_seconds=3
# The stall limit (10 s) and the restarts' pauses, with room for a loaded machine.
end_within_seconds=20
# Ten tries a second for the stall limit at most, and the few of a first failure.
max_markers=150

rm -rf "$work"
mkdir -p "$work"
case $bed in
pipewire)
    alsa_conf=$5
    source "$here/pipewire/pw_server.sh"
    trap 'kill -CONT "${pw_server_pids[@]}" 2>/dev/null || true; pw_server_stop' EXIT
    pw_server_start "$work" 1024 || { echo "BED BROKEN: the server did not start"; exit 77; }
    export ALSA_CONFIG_PATH="$alsa_conf"
    device=pipewire
    # The server itself; killed, WirePlumber and the bus go too.
    server_pids=("${pw_server_pids[@]}")
    [ "$signal" = STOP ] && server_pids=("${pw_server_pids[1]}")
    ;;
pulse)
    source "$here/pulse/pulse_server.sh"
    # A short path: the server's socket is in it.
    server_dir=$(mktemp -d /tmp/delayline-pulse-bed.XXXXXX)
    trap 'kill -CONT "$PULSE_SERVER_PID" 2>/dev/null || true; pulse_server_stop; rm -rf "$server_dir"' EXIT
    pulse_server_start "$server_dir" 48000 || { echo "BED BROKEN: the server did not start"; exit 77; }
    device=pulse
    server_pids=("$PULSE_SERVER_PID")
    ;;
*)
    echo "usage: $0 KILL|STOP pipewire|pulse <delayline> <work dir> [<asound.conf>]" >&2
    exit 1
    ;;
esac

started=$(date +%s%N)
timeout -k 5 $((kill_after_seconds + end_within_seconds + 10)) \
    "$delayline" "$device" 1 1 2 0.2 48000 "$run_seconds" >"$work/delayline.out" 2>"$work/delayline.err" &
delayline_pid=$!
sleep "$kill_after_seconds"
if ! kill -0 "$delayline_pid" 2>/dev/null; then
    wait "$delayline_pid" || true
    echo "FAIL: delayline ended before the server went away:"
    cat "$work/delayline.err"
    exit 1
fi
kill -"$signal" "${server_pids[@]}" 2>/dev/null || true
killed=$(date +%s%N)
status=0
wait "$delayline_pid" || status=$?
ended=$(date +%s%N)
after_ms=$(((ended - killed) / 1000000))
markers=$(grep -cxE 'RX|PX' "$work/delayline.out" || true)
echo "[bed] $device: status $status, $after_ms ms after the server got SIG$signal" \
     "($(((ended - started) / 1000000)) ms in all), $markers markers; standard error:"
sed 's/^/[bed]   /' "$work/delayline.err"

problems=()
[ "$status" -eq 124 ] || [ "$status" -eq 137 ] &&
    problems+=("it did not end by itself: ended by timeout $((kill_after_seconds + end_within_seconds + 10)) s into the run")
[ "$status" -eq 0 ] && problems+=("status 0: the failure was reported as success")
[ "$status" -ne 1 ] && [ "$status" -ne 0 ] && [ "$status" -ne 124 ] && [ "$status" -ne 137 ] &&
    problems+=("status $status, not 1")
[ "$after_ms" -gt $((end_within_seconds * 1000)) ] &&
    problems+=("it ended $after_ms ms after the server went away, more than $end_within_seconds s")
grep -qE '^(Capture|Playback) device failed during the run: ' "$work/delayline.err" ||
    problems+=("no \"... device failed during the run: ...\" line on standard error")
[ "$markers" -gt "$max_markers" ] && problems+=("$markers markers, more than $max_markers")
if [ ${#problems[@]} -gt 0 ]; then
    printf 'FAIL: %s\n' "${problems[@]}"
    exit 1
fi
echo "PASS"
