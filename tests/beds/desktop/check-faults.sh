#!/usr/bin/env bash
# The desktop bed's judge on made-up results with known faults: each must get
# the verdict it deserves, so that a case the bed calls PASS could have failed.
#   check-faults.sh <bed_tool>
set -euo pipefail
bed_tool="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Stereo pair 1+2 to outputs 1+2, 0.1 s (4800 frames at the card's 48 kHz), a 2 s run.
delay_frames=4800
run_frames=96000
frame_bytes=6
zeros() { head -c $(($1 * frame_bytes)) /dev/zero; }
signal() { "$bed_tool" signal 2 "$1" "${2:-0}"; }
signal_part() { signal $(($1 + $2)) | tail -c +$(($1 * frame_bytes + 1)); }
heard() { zeros "$1"; signal $((run_frames - delay_frames)); zeros 30000; }

table="$work/cases.tsv"
# row <name> <stack> <exact> <delay expectation> [run expectation] [path expectation]
row() {
    printf '%s\t%s\tdelay\tdefault\t2\t1\t1\t0.1\t48000\t2\t%s\t%s\t%s\t%s\tmade up\n' \
        "$1" "$2" "${5:-pass}" "$3" "${6:-pass}" "$4" >>"$table"
}

# A result directory as the VM leaves it for a clean run; the recording comes on stdin.
make_result() {
    local dir="$work/results/$1"
    mkdir -p "$dir/server"
    cat >"$dir/recording.raw"
    echo 0 >"$dir/delayline.status"
    echo 2.10 >"$dir/delayline.seconds"
    printf 'Device = default\n\r1 sec\r2 sec\nFinished\n' >"$dir/delayline.out"
    : >"$dir/delayline.err"
    echo "default 2 1 1 0.1 48000 2" >"$dir/command"
    local report="player: played=140000 recorded=130000 playback_xruns=0 capture_xruns=0 rate=48000 channels=2 period=256 buffer=96000 play_period=256 play_buffer=96000 error=none"
    echo "$report" >"$dir/player.txt"
    echo "$report" >"$dir/check.txt"
    echo "$report" >"$dir/clock.txt"
    signal 130000 >"$dir/check.raw"
    printf 'I: alsa-sink.c: Successfully enabled timer-based scheduling mode.\nI: alsa-source.c: Successfully enabled timer-based scheduling mode.\n' \
        >"$dir/server/server.log"
}

row good pipewire pass pass;                heard "$delay_frames" | make_result good
row late_pipewire pipewire pass pass;       heard $((delay_frames + 60)) | make_result late_pipewire
row late_within_pulse pulse pass pass;      heard $((delay_frames + 200)) | make_result late_within_pulse
row late_pulse pulse pass pass;             heard $((delay_frames + 300)) | make_result late_pulse
row late_xfail pipewire pass xfail;         heard $((delay_frames + 60)) | make_result late_xfail
row good_xfail pipewire pass xfail;         heard "$delay_frames" | make_result good_xfail
row altered pipewire pass xfail
{ zeros "$delay_frames"; signal_part 0 50000; printf '\1\1\1\1\1\1'; signal_part 50001 41199; zeros 30000; } | make_result altered
row gap pipewire pass xfail
{ zeros "$delay_frames"; signal_part 0 50000; zeros 100; signal_part 50100 41100; zeros 30000; } | make_result gap
row marker_after_start pipewire pass xfail; heard "$delay_frames" | make_result marker_after_start
printf 'Device = default\n\r1 sec\nPX\n\r2 sec\nFinished\n' >"$work/results/marker_after_start/delayline.out"
row marker_at_start pipewire pass xfail;    heard "$delay_frames" | make_result marker_at_start
printf 'Device = default\nPX\n\r1 sec\r2 sec\nFinished\n' >"$work/results/marker_at_start/delayline.out"
row marker_xfail pipewire pass pass xfail;  heard "$delay_frames" | make_result marker_xfail
printf 'Device = default\n\r1 sec\nPX\n\r2 sec\nFinished\n' >"$work/results/marker_xfail/delayline.out"
row hang pipewire pass xfail;               heard "$delay_frames" | make_result hang
echo hang >"$work/results/hang/delayline.status"
row status1 pipewire pass xfail;            heard "$delay_frames" | make_result status1
echo 1 >"$work/results/status1/delayline.status"
row no_tsched pulse pass pass;              heard "$delay_frames" | make_result no_tsched
echo "I: alsa-sink.c: Disabling timer-based scheduling because running inside a VM." >"$work/results/no_tsched/server/server.log"
row player_xrun pipewire pass pass;         heard "$delay_frames" | make_result player_xrun
sed -i 's/capture_xruns=0/capture_xruns=1/' "$work/results/player_xrun/player.txt"
row silent_xfail pipewire pass xfail pass xfail; { zeros "$run_frames"; zeros 30000; } | make_result silent_xfail
row silent_delay_pass pipewire pass pass pass xfail; { zeros "$run_frames"; zeros 30000; } | make_result silent_delay_pass
# Rows whose server resamples: the delay by correlation, no bit-exactness.
row resampled_good pipewire - pass;         heard "$delay_frames" | make_result resampled_good
row resampled_late pipewire - pass;         heard $((delay_frames + 60)) | make_result resampled_late
row resampled_gap pipewire - xfail
{ zeros "$delay_frames"; signal_part 0 50000; zeros 100; signal_part 50100 41100; zeros 30000; } | make_result resampled_gap
row resampled_silent pipewire - xfail;      { zeros "$run_frames"; zeros 30000; } | make_result resampled_silent
row resampled_wrong_input pipewire - xfail; { zeros "$delay_frames"; signal $((run_frames - delay_frames)) 1; zeros 30000; } |
    make_result resampled_wrong_input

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
expect late_pipewire 1 FAIL
expect late_within_pulse 0 PASS
expect late_pulse 1 FAIL
expect late_xfail 0 XFAIL
expect good_xfail 0 XPASS
expect altered 1 FAIL
expect gap 1 FAIL
expect marker_after_start 1 FAIL
expect marker_at_start 0 XPASS
expect marker_xfail 0 XFAIL
expect hang 1 FAIL
expect status1 1 FAIL
expect no_tsched 1 "BED FAILURE"
expect player_xrun 1 "BED FAILURE"
expect silent_xfail 0 XFAIL
expect silent_delay_pass 1 FAIL
expect resampled_good 0 PASS
expect resampled_silent 1 FAIL
expect resampled_late 1 FAIL
expect resampled_gap 1 FAIL
expect resampled_wrong_input 1 FAIL
[ "$failures" = 0 ]
