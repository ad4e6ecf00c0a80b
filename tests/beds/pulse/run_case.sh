#!/usr/bin/env bash
# Runs one case of the PulseAudio bed (a row of cases.tsv) and judges it.
#
#   run_case.sh <delayline> <bed_tool> <cases.tsv> <case name> <work directory>
#
# A private server is started for the case (pulse_server.sh). The bed plays its
# signal into the sink `in`, delayline captures `in`'s monitor and plays into
# `out`, and one recording of rec's monitor holds both: channels 1-2 are what
# `in` played, channels 3-4 what `out` played, on the server's clock. So the
# delay heard is the output channel's offset minus the input channel's offset
# in the one recording, with no guess about when anything started.
#
# Status: 0 when the case passed, or when a row expected to fail failed
# ("XFAIL") or passed ("XPASS"); 1 when a row expected to pass failed;
# 2 when the bed itself did not work (server, recorder, signal), whatever the
# row expects.
set -euo pipefail

if [ $# -ne 5 ]; then
    echo "usage: $0 <delayline> <bed_tool> <cases.tsv> <case name> <work directory>" >&2
    exit 2
fi
delayline=$1
bed_tool=$2
cases=$3
case_name=$4
work=$5
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=pulse_server.sh
source "$here/pulse_server.sh"

bed_broken() {
    echo "BED BROKEN: $*"
    exit 2
}

for tool in pulseaudio pacat parec pactl setpriv stdbuf; do
    command -v "$tool" > /dev/null ||
        bed_broken "$tool is not installed (scripts/run-bed-pulse installs what the bed needs)"
done

row=$(awk -F'\t' -v name="$case_name" 'NR > 1 && $1 == name' "$cases")
[ -n "$row" ] || bed_broken "no case named $case_name in $cases"
IFS=$'\t' read -r _ expect check feed device mode in_channel out_channel delay rate run margin note <<< "$row"

# ---- The run ----

case_dir=$work/$case_name
rm -rf "$case_dir"
mkdir -p "$case_dir"
# The server's socket path must stay short: its files live in /tmp.
server_dir=$(mktemp -d /tmp/delayline-pulse-bed.XXXXXX)
recorder_pid=
player_pid=
program_pid=
stop_all() {
    local pid
    for pid in $program_pid $player_pid $recorder_pid; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    program_pid= player_pid= recorder_pid=
    pulse_server_stop
}
cleanup() {
    stop_all
    rm -rf "$server_dir"
    [ "${PULSE_BED_KEEP:-0}" = 1 ] || rm -f "$case_dir/signal.raw" "$case_dir/recording.raw" "$case_dir/window.raw"
}
trap cleanup EXIT
trap 'exit 2' INT TERM

now_ms() { date +%s%3N; }

pulse_server_start "$server_dir" "$rate" || bed_broken "the PulseAudio server did not start"
cp "$server_dir/bed.pa" "$case_dir/"
pactl info | grep -E "^Server (Name|Version)" > "$case_dir/server.txt" || bed_broken "pactl info failed"

# The signal covers the whole run, its margin and the lead-in, with room to spare.
signal_frames=$(( (run + margin + 10) * rate ))
"$bed_tool" signal 2 "$signal_frames" > "$case_dir/signal.raw"

setpriv --pdeathsig KILL parec --device=rec.monitor --format=s24le --rate="$rate" --channels=4 \
    --channel-map=aux0,aux1,aux2,aux3 --raw > "$case_dir/recording.raw" 2> "$case_dir/parec.log" &
recorder_pid=$!
# The feeder asks the server for nothing (pacat's own 2 s buffer) unless the
# row gives it a latency: a client holding the server at that latency.
feed_latency=()
[ "$feed" = - ] || feed_latency=(--latency-msec="$feed")
setpriv --pdeathsig KILL pacat --device=in --format=s24le --rate="$rate" --channels=2 \
    --channel-map=front-left,front-right "${feed_latency[@]}" --raw "$case_dir/signal.raw" 2> "$case_dir/pacat.log" &
player_pid=$!
sleep 1

if [ "$check" = stall ]; then
    # Nothing takes what is played on `out`: its stream gets no room at all.
    pactl suspend-sink out 1
fi

command_line="delayline $device $mode $in_channel $out_channel $delay $rate $run"
limit_ms=$(( (run + margin) * 1000 ))
# Unbuffered, so that what it printed is kept when the bed has to kill it.
start_ms=$(now_ms)
setpriv --pdeathsig KILL stdbuf -o0 -e0 "$delayline" "$device" "$mode" "$in_channel" "$out_channel" \
    "$delay" "$rate" "$run" > "$case_dir/stdout.txt" 2> "$case_dir/stderr.txt" &
program_pid=$!
ended=hang
status=
while [ $(( $(now_ms) - start_ms )) -lt "$limit_ms" ]; do
    if ! kill -0 "$program_pid" 2>/dev/null; then
        status=0
        wait "$program_pid" || status=$?
        ended=itself
        break
    fi
    sleep 0.05
done
elapsed_ms=$(( $(now_ms) - start_ms ))
if [ "$ended" = hang ]; then
    kill -TERM "$program_pid" 2>/dev/null || true
    sleep 1
    kill -KILL "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
fi
program_pid=
# What the program played last is still on its way through the server: the
# recorder gets it when rec renders, in blocks of up to 2 s once nothing asks
# for less. Record until two more blocks have come in (at most 6 s).
size_of() { stat -c %s "$case_dir/recording.raw"; }
blocks=0
last_size=$(size_of)
for tries in $(seq 1 60); do
    sleep 0.1
    size=$(size_of)
    if [ "$size" != "$last_size" ]; then
        blocks=$((blocks + 1))
        last_size=$size
        [ "$blocks" -lt 2 ] || [ "$tries" -lt 10 ] || break
    fi
done
stop_all

# ---- What was recorded ----

failures=()
fail() { failures+=("$*"); }
# With nothing taking the output (check stall) what was played is shown, not judged.
judge() { [ "$check" = stall ] || fail "$@"; }
field() {  # field <key> <locate line>
    awk -v key="$1" '{ for (i = 1; i <= NF; ++i) { n = index($i, "="); if (substr($i, 1, n - 1) == key) print substr($i, n + 1) } }' <<< "$2"
}

recorded_frames=$(( $(stat -c %s "$case_dir/recording.raw") / 12 ))
[ "$recorded_frames" -gt "$rate" ] || bed_broken "the recorder took $recorded_frames frames"
"$bed_tool" locate "$case_dir/recording.raw" 4 2 "$signal_frames" > "$case_dir/locate.txt"
line_of() { grep "^channel=$1 sequence=" "$case_dir/locate.txt"; }

# The bed's own health: the signal as recorded on channels 1-2 must be whole,
# from before the program started until after it ended.
input_offset=() input_first=() input_last=()
for c in 1 2; do
    line=$(line_of "$c")
    sequence=$(field sequence "$line")
    [ "$sequence" = $((c - 1)) ] || bed_broken "recorded input channel $c carries sequence $sequence: $line"
    for key in other_offsets silent unmatched jumps gaps; do
        [ "$(field "$key" "$line")" = 0 ] || bed_broken "recorded input channel $c is not the signal played ($key): $line"
    done
    input_offset[$c]=$(field offset "$line")
    input_first[$c]=$(field first "$line")
    input_last[$c]=$(field last "$line")
done

# Which recording channel (3, 4) should carry which input (1, 2), by mode.
declare -A expected
case $mode in
    1) expected[$((out_channel + 2))]=$in_channel ;;
    2) expected[3]=1; expected[4]=2 ;;
    3) expected[3]=$in_channel; expected[4]=$in_channel ;;
esac

requested_frames=$(awk -v d="$delay" -v r="$rate" 'BEGIN { printf "%d", d * r + 0.5 }')
tolerance=$(( rate / 1000 ))  # 1 ms
run_frames=$(( run * rate ))

markers_rx=$(tr '\r' '\n' < "$case_dir/stdout.txt" | grep -cx RX || true)
markers_px=$(tr '\r' '\n' < "$case_dir/stdout.txt" | grep -cx PX || true)
finished=no
tr '\r' '\n' < "$case_dir/stdout.txt" | grep -qx Finished && finished=yes

echo "case: $case_name ($expect, $check)"
echo "command: $command_line"
echo "server: $(paste -sd' ' "$case_dir/server.txt" | sed 's/Server //g'), sink rec 4 ch $rate Hz (in = 1-2, out = 3-4), float32; feeder latency: $( [ "$feed" = - ] && echo "pacat's default" || echo "$feed ms")"
if [ "$ended" = itself ]; then
    echo "ended: by itself with status $status after $(awk -v t="$elapsed_ms" 'BEGIN { printf "%.1f", t / 1000 }') s (limit $((run + margin)) s), Finished printed: $finished"
else
    echo "ended: hang: still running $((run + margin)) s after its start, killed by the bed; Finished printed: $finished"
fi
echo "markers: RX $markers_rx, PX $markers_px"
if [ -s "$case_dir/stderr.txt" ]; then
    echo "stderr: $(tr '\n' ' ' < "$case_dir/stderr.txt")"
fi
echo "recorded input: channels 1-2 carry sequences 0-1 whole, frames ${input_first[1]} to ${input_last[1]} of $recorded_frames"

# Per window of 1 s: the delay in each, from the offsets in that window alone,
# for the windows in which the output carries the signal for at least half
# the window ("broken" windows are mostly silence or noise).
window_delays() {  # window_delays <recording channel> <input channel> <first> <last>
    local rec=$1 input=$2 first=$3 last=$4 start w_line i_line
    for (( start = first; start + rate <= last; start += rate )); do
        dd if="$case_dir/recording.raw" of="$case_dir/window.raw" iflag=skip_bytes,count_bytes \
            skip=$(( start * 12 )) count=$(( rate * 12 )) status=none
        "$bed_tool" locate "$case_dir/window.raw" 4 2 "$signal_frames" > "$case_dir/window.txt"
        w_line=$(grep "^channel=$rec sequence=" "$case_dir/window.txt" || true)
        i_line=$(grep "^channel=$input sequence=" "$case_dir/window.txt" || true)
        if [ "$(field sequence "$w_line")" != $((input - 1)) ] ||
           [ $(( 2 * $(field exact "$w_line") )) -lt "$rate" ]; then
            echo broken
            continue
        fi
        echo $(( $(field offset "$w_line") - $(field offset "$i_line") ))
    done
}

for rec in 3 4; do
    line=$(line_of "$rec")
    out_name="output channel $((rec - 2)) (recording channel $rec)"
    sequence=$(field sequence "$line")
    if [ -z "${expected[$rec]:-}" ]; then
        if [ "$sequence" = none ] && [ "$(field unmatched "$line")" = 0 ]; then
            echo "$out_name: silent"
        else
            echo "$out_name: not silent: $line"
            judge "$out_name should be silent"
        fi
        continue
    fi
    input=${expected[$rec]}
    if [ "$sequence" != $((input - 1)) ]; then
        echo "$out_name: does not carry input $input: $line"
        judge "$out_name does not carry input $input"
        continue
    fi
    offset=$(field offset "$line")
    delay_frames=$(( offset - input_offset[$input] ))
    first=$(field first "$line")
    last=$(field last "$line")
    played=$(( last - first + 1 ))
    exact=$(field exact "$line")
    others=$(field other_offsets "$line")
    unmatched=$(field unmatched "$line")
    silent=$(field silent "$line")
    jumps=$(field jumps "$line")
    gaps=$(field gaps "$line")
    mapfile -t windows < <(window_delays "$rec" "$input" "$first" "$last")
    broken_windows=$(printf '%s\n' "${windows[@]}" | grep -c broken || true)
    mapfile -t windows < <(printf '%s\n' "${windows[@]}" | grep -v -e broken -e '^$' || true)
    window_figure="$broken_windows broken windows"
    if [ ${#windows[@]} -gt 0 ]; then
        window_figure=$(printf '%s\n' "${windows[@]}" | sort -n |
            awk -v r="$rate" -v b="$broken_windows" '{ v[NR] = $1 } END { printf "%d windows, min %d max %d median %d frames (%.4f to %.4f s); %d broken windows", NR, v[1], v[NR], v[int((NR + 1) / 2)], v[1] / r, v[NR] / r, b }')
    fi
    echo "$out_name: input $input, delay $delay_frames frames ($(awk -v f="$delay_frames" -v r="$rate" 'BEGIN { printf "%.4f", f / r }') s), requested $requested_frames"
    echo "  per 1 s window: $window_figure"
    echo "  played $played frames of the signal ($(awk -v f="$played" -v r="$rate" 'BEGIN { printf "%.2f", f / r }') s): $exact at that delay, $others at other delays, $unmatched altered, $silent silent; jumps $jumps, gaps $gaps; bit-exact: $([ "$unmatched" = 0 ] && echo yes || echo no)"
    grep "^channel=$rec \(jump\|gap\)" "$case_dir/locate.txt" | head -5 | sed 's/^/  /' || true

    # What a listener hears: the delay asked for, all the time, unaltered and unbroken.
    [ $(( delay_frames - requested_frames )) -le "$tolerance" ] && [ $(( requested_frames - delay_frames )) -le "$tolerance" ] ||
        judge "$out_name: delay $delay_frames frames, requested $requested_frames (within $tolerance)"
    [ "$broken_windows" = 0 ] || judge "$out_name: $broken_windows broken windows"
    for w in "${windows[@]}"; do
        if [ $(( w - requested_frames )) -gt "$tolerance" ] || [ $(( requested_frames - w )) -gt "$tolerance" ]; then
            judge "$out_name: a 1 s window's delay is $w frames"
            break
        fi
    done
    [ "$unmatched" = 0 ] || judge "$out_name: $unmatched frames altered"
    [ "$jumps" = 0 ] && [ "$others" = 0 ] || judge "$out_name: the delay jumps $jumps times"
    [ "$gaps" = 0 ] || judge "$out_name: $gaps gaps"
    # The run plays its length, the first `delay` of it silence.
    [ $(( played + requested_frames + tolerance )) -ge "$run_frames" ] ||
        judge "$out_name: played $played frames of the signal, less than the run's $run_frames minus the delay"
done

case $check in
    delay)
        [ "$ended" = itself ] || fail "hang"
        [ "$ended" = hang ] || [ "$status" = 0 ] || fail "status $status"
        [ "$markers_rx" = 0 ] && [ "$markers_px" = 0 ] || fail "markers: RX $markers_rx, PX $markers_px"
        ;;
    stall)
        # Playback had no room: the run must end, saying so.
        [ "$ended" = itself ] || fail "hang"
        [ "$ended" = hang ] || [ "$status" = 1 ] || fail "status $status"
        grep -q "^Playback device failed during the run" "$case_dir/stderr.txt" ||
            fail "no word that playback failed"
        ;;
    *) bed_broken "unknown check $check" ;;
esac

if [ ${#failures[@]} -eq 0 ]; then
    if [ "$expect" = xfail ]; then
        echo "XPASS: expected to fail ($note), but passed"
    else
        echo "PASS"
    fi
    exit 0
fi
printf 'failed: %s\n' "${failures[@]}"
if [ "$expect" = xfail ]; then
    echo "XFAIL: $note"
    exit 0
fi
echo "FAIL"
exit 1
