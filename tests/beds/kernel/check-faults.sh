#!/usr/bin/env bash
# The kernel bed's judge on made-up results with known faults: each must get
# the verdict it deserves, so that a case the bed calls PASS could have failed.
#   check-faults.sh <bed_tool>
set -euo pipefail
bed_tool="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Stereo pair 1+2 to outputs 1+2, 0.1 s (4800 frames) at 48 kHz, a 2 s run.
delay_frames=4800
run_frames=96000
frame_bytes=6
zeros() { head -c $(($1 * frame_bytes)) /dev/zero; }
signal() { "$bed_tool" signal 2 "$1" "${2:-0}"; }
# Frames [from, from + count) of the signal.
signal_part() { signal $(($1 + $2)) "${3:-0}" | tail -c +$(($1 * frame_bytes + 1)); }

table="$work/cases.tsv"
row() { printf '%s\tdet\tloop\tdelay\tplughw:Loopback,0,0\t2\t1\t1\t0.1\t48000\t2\t%s\tmade up\n' "$1" "$2" >>"$table"; }

# A result directory as the VM leaves it for a clean run; the recording comes on stdin.
make_result() {
    local dir="$work/results/$1"
    mkdir -p "$dir"
    cat >"$dir/recording.raw"
    echo 0 >"$dir/delayline.status"
    echo 2.10 >"$dir/delayline.seconds"
    printf 'Device = plughw:Loopback,0,0\n\r1 sec\nFinished\n' >"$dir/delayline.out"
    : >"$dir/delayline.err"
    echo "plughw:Loopback,0,0 2 1 1 0.1 48000 2" >"$dir/command"
    echo "channels=2 player_period=1024 player_buffer=16384 limit=22" >"$dir/meta"
    local report="player: played=140000 recorded=130000 playback_xruns=0 capture_xruns=0 rate=48000 channels=2 period=1024 buffer=16384 play_period=1024 play_buffer=16384 error=none"
    echo "$report" >"$dir/player.txt"
    echo "$report" >"$dir/check.txt"
    signal 130000 >"$dir/check.raw"
}

clean() { zeros "$delay_frames"; signal "$run_frames"; zeros 30000; }

row good pass;                 clean | make_result good
row late_by_one pass;          { zeros $((delay_frames + 1)); signal "$run_frames"; zeros 30000; } | make_result late_by_one
row gap pass;                  { zeros "$delay_frames"; signal_part 0 50000; zeros 100; signal_part 50100 45900; zeros 30000; } | make_result gap
row repeat pass;               { zeros "$delay_frames"; signal_part 0 50000; signal_part 49000 47000; zeros 30000; } | make_result repeat
row wrong_input pass;          { zeros "$delay_frames"; signal "$run_frames" 1; zeros 30000; } | make_result wrong_input
row short_run pass;            { zeros "$delay_frames"; signal 80000; zeros 46000; } | make_result short_run
row noise_first pass;          { head -c $((delay_frames * frame_bytes)) /dev/zero | tr '\0' '\1'; signal "$run_frames"; zeros 30000; } | make_result noise_first
row hang pass;                 clean | make_result hang
echo hang >"$work/results/hang/delayline.status"
row marker pass;               clean | make_result marker
printf 'Device = plughw:Loopback,0,0\n\r1 sec\nPX\nFinished\n' >"$work/results/marker/delayline.out"
row player_xrun pass;          clean | make_result player_xrun
sed -i 's/capture_xruns=0/capture_xruns=1/' "$work/results/player_xrun/player.txt"
row loop_check_gap pass;       clean | make_result loop_check_gap
{ signal_part 0 60000; zeros 10; signal_part 60010 69990; } >"$work/results/loop_check_gap/check.raw"
row xfail_failing xfail;       { zeros $((delay_frames + 1)); signal "$run_frames"; zeros 30000; } | make_result xfail_failing
row xfail_passing xfail;       clean | make_result xfail_passing
# The loopback driver's end of a drain: its last tick silenced, then stale
# audio from a buffer earlier; tolerated at the very end only.
row drain_tail pass
{ zeros "$delay_frames"; signal_part 0 $((run_frames - 320)); zeros 320; signal_part $((run_frames - 16384)) 320; zeros 30000; } |
    make_result drain_tail
row drain_tail_early pass
{ zeros "$delay_frames"; signal_part 0 40000; zeros 320; signal_part 23936 320; signal_part 40640 55360; zeros 30000; } |
    make_result drain_tail_early

failures=0
expect() {
    local name="$1" status="$2" verdict="$3" out got=0
    out="$("$here/check-case.sh" "$table" "$name" "$work" "$bed_tool" 2>&1)" || got=$?
    if [ "$got" != "$status" ] || ! tail -n 1 <<<"$out" | grep -q "^$verdict"; then
        echo "WRONG: $name gave status $got and '$(tail -n 1 <<<"$out")', expected $status and $verdict"
        echo "$out" | sed 's/^/    /'
        failures=$((failures + 1))
    else
        echo "ok: $name -> $(tail -n 1 <<<"$out")"
    fi
}
expect good 0 PASS
expect late_by_one 1 FAIL
expect gap 1 FAIL
expect repeat 1 FAIL
expect wrong_input 1 FAIL
expect short_run 1 FAIL
expect noise_first 1 FAIL
expect hang 1 FAIL
expect marker 1 FAIL
expect player_xrun 1 "BED FAILURE"
expect loop_check_gap 1 "BED FAILURE"
expect xfail_failing 0 XFAIL
expect xfail_passing 0 XPASS
expect drain_tail 0 PASS
expect drain_tail_early 1 FAIL
[ "$failures" = 0 ]
