#!/usr/bin/env bash
# Runs one case of the PulseAudio bed (a row of cases.tsv) and judges it.
#
#   run_case.sh <delayline> <bed_tool> <cases.tsv> <case name> <work directory>
#
# A private server is started for the case (pulse_server.sh). The bed plays its
# signal into the sink `in`, delayline captures `in`'s monitor and plays into
# `out`, and one recording of rec's monitor holds both: channels 1-2 are what
# `in` played (delayline's inputs 1-2), channels 3-4 what `out` played
# (delayline's outputs 1-2), on the server's clock. So the delay heard is the
# output channel's offset minus the input channel's offset in the one
# recording (offset: recording frame minus signal frame), with no guess about
# when anything started. The path is bit-exact, so the signal is found frame
# by frame (bed_tool locate); 1 s windows of the recording give the delay over
# the run.
#
# Status: 0 when the case passed, or when a row expected to fail failed in
# the ways it tolerates ("XFAIL") or passed ("XPASS"); 1 when a row expected
# to pass failed, or a row expected to fail failed in another way too;
# 2 when the bed itself did not work (server, feeder, recorder), whatever the
# row expects.
set -euo pipefail

if [ $# -ne 5 ]; then
    echo "usage: $0 <delayline> <bed_tool> <cases.tsv> <case name> <work directory>" >&2
    exit 2
fi
# A case whose bed broke is run again, up to three times in all: the server
# now and then glitches its other clients (the feeder) when delayline's
# streams attach or start again, and that says nothing of delayline.
if [ -z "${PULSE_BED_TRY:-}" ]; then
    for try in 1 2 3; do
        status=0
        PULSE_BED_TRY=$try "$0" "$@" || status=$?
        [ "$status" -eq 2 ] && [ "$try" -lt 3 ] &&
            { echo "(the bed broke on try $try: the case runs again)"; continue; }
        exit "$status"
    done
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

for tool in pulseaudio pacat parec pactl setpriv stdbuf chrt; do
    command -v "$tool" > /dev/null ||
        bed_broken "$tool is not installed (scripts/run-bed-pulse installs what the bed needs)"
done

row=$(awk -F'\t' -v name="$case_name" 'NR > 1 && $1 == name' "$cases")
[ -n "$row" ] || bed_broken "no case named $case_name in $cases"
IFS=$'\t' read -r _ expect tolerated check feed device mode in_channel out_channel delay rate run margin note <<< "$row"
case "$expect/$check" in
    pass/delay | pass/stall | xfail/delay | xfail/stall) ;;
    *) bed_broken "case $case_name: expect must be pass or xfail, check delay or stall" ;;
esac
# A delay line run ends by itself with status 0, whatever else a row expects
# to fail: no row may tolerate a hang, another status or a stall.
if [ "$check" = delay ]; then
    for kind in hang status stalled; do
        [[ ",$tolerated," != *",$kind,"* ]] ||
            bed_broken "case $case_name: a delay row may not tolerate $kind"
    done
fi

# `in` and `out` have 2 channels: delayline's input channel c is recording
# channel c, its output channel c recording channel c + 2. Which input each
# recording channel of the output should carry:
declare -A carries
case $mode in
    1) carries[$((out_channel + 2))]=$in_channel ;;
    2) carries[$((out_channel + 2))]=$in_channel; carries[$((out_channel + 3))]=$((in_channel + 1)) ;;
    3) carries[$((out_channel + 2))]=$in_channel; carries[$((out_channel + 3))]=$in_channel ;;
    *) bed_broken "case $case_name: mode $mode" ;;
esac
for c in "$in_channel" "${!carries[@]}"; do
    [ "$c" -ge 1 ] && [ "$c" -le 4 ] ||
        bed_broken "case $case_name: channels beyond the 2 of the sinks in and out"
done

# ---- The run ----

case_dir=$work/$case_name
rm -rf "$case_dir"
mkdir -p "$case_dir"
# What the case prints is kept for scripts/run-bed-pulse's summary too.
exec > >(tee "$case_dir/report.txt")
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
# ALSA's default device is the pulse plugin only while the plugin's hook finds
# a server running.
if [ "$device" = default ]; then
    aplay -L 2>/dev/null | grep -A1 "^default$" | grep -q "PulseAudio" ||
        bed_broken "ALSA's default device is not the pulse plugin"
fi

# The signal covers the whole run, its margin and the lead-in, with room to
# spare; input channel c carries sequence c - 1.
signal_frames=$(( (run + margin + 10) * rate ))
"$bed_tool" signal 2 "$signal_frames" > "$case_dir/signal.raw"

# The feeder and the recorder stand for the world and an ideal listener: at a
# real-time priority below the server's, a busy machine does not starve them.
setpriv --pdeathsig KILL chrt -f 3 parec --device=rec.monitor --format=s24le --rate="$rate" --channels=4 \
    --channel-map=aux0,aux1,aux2,aux3 --raw > "$case_dir/recording.raw" 2> "$case_dir/parec.log" &
recorder_pid=$!
# The feeder asks for pacat's own 2 s buffer unless the row gives it a
# latency, at which it then holds the server.
feed_latency=()
[ "$feed" = - ] || feed_latency=(--latency-msec="$feed")
setpriv --pdeathsig KILL chrt -f 3 pacat --device=in --format=s24le --rate="$rate" --channels=2 \
    --channel-map=front-left,front-right "${feed_latency[@]}" --raw "$case_dir/signal.raw" \
    2> "$case_dir/pacat.log" &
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

# Each failure has a kind: status, hang, stalled (the run gave up because no
# audio moved: its status and what it did not play count as this), markers,
# word (what the program says), delay, jumps, gaps, short (plays less than its
# run, or nothing), altered (not bit-exact), routing (a wrong input on an
# output, or sound on a channel that should carry none). A row expected to
# fail names the kinds it tolerates; any other kind fails it, so what works
# today is held to.
failures=()
failure_kinds=()
fail() {  # fail <kind> <what>
    failure_kinds+=("$1")
    failures+=("$1: $2")
}
stalled=no
[ "$check" = delay ] && [ "$ended" = itself ] && [ "$status" = 1 ] &&
    grep -q "no audio moved" "$case_dir/stderr.txt" && stalled=yes
# With nothing taking the output (check stall), or a run that stalled, only
# routing and the samples are judged: nothing could be played.
judge() {  # judge <kind> <what>
    if [ "$check" = stall ] || [ "$stalled" = yes ]; then
        [ "$1" = routing ] || [ "$1" = altered ] || return 0
    fi
    fail "$@"
}
field() {  # field <key> <locate line>
    awk -v key="$1" '{ for (i = 1; i <= NF; ++i) { n = index($i, "="); if (substr($i, 1, n - 1) == key) print substr($i, n + 1) } }' <<< "$2"
}
seconds() { awk -v f="$1" -v r="$rate" -v p="${2:-4}" 'BEGIN { printf "%.*f", p, f / r }'; }

recorded_frames=$(( $(stat -c %s "$case_dir/recording.raw") / 12 ))
[ "$recorded_frames" -gt $(( rate / 10 )) ] || bed_broken "the recorder took $recorded_frames frames"
sequences=2
"$bed_tool" locate "$case_dir/recording.raw" 4 "$sequences" "$signal_frames" > "$case_dir/locate.txt"
line_of() { grep "^channel=$1 sequence=" "$case_dir/locate.txt"; }

requested_frames=$(awk -v d="$delay" -v r="$rate" 'BEGIN { printf "%d", d * r + 0.5 }')
tolerance=$(( rate / 1000 ))  # 1 ms
run_frames=$(( run * rate ))
markers_rx=$(tr '\r' '\n' < "$case_dir/stdout.txt" | grep -cx RX || true)
markers_px=$(tr '\r' '\n' < "$case_dir/stdout.txt" | grep -cx PX || true)
finished=no
tr '\r' '\n' < "$case_dir/stdout.txt" | grep -qx Finished && finished=yes

echo "case: $case_name ($expect$( [ "$expect" = xfail ] && echo ", tolerating $tolerated"), check $check)"
echo "command: $command_line"
echo "server: $(paste -sd' ' "$case_dir/server.txt" | sed 's/Server //g'), null sink rec 4 ch at $rate Hz (in = 1-2, out = 3-4); feeder: $( [ "$feed" = - ] && echo "pacat's own 2 s buffer" || echo "$feed ms")$( [ "$check" = stall ] && echo "; out suspended")"
if [ "$ended" = itself ]; then
    echo "ended: by itself with status $status after $(awk -v t="$elapsed_ms" 'BEGIN { printf "%.1f", t / 1000 }') s (limit $((run + margin)) s), Finished printed: $finished"
else
    echo "ended: hang: still running $((run + margin)) s after its start, killed by the bed; Finished printed: $finished"
fi
echo "markers: RX $markers_rx, PX $markers_px"
[ ! -s "$case_dir/stderr.txt" ] || echo "stderr: $(tr '\n' ' ' < "$case_dir/stderr.txt")"

# The bed's own health: the signal as recorded on channels 1-2 must be whole,
# bit for bit (the feeder and the recorder kept up).
input_offset=()
for c in 1 2; do
    line=$(line_of "$c")
    [ "$(field sequence "$line")" = $((c - 1)) ] ||
        bed_broken "recorded input channel $c does not carry the signal fed: $line"
    for key in other_offsets silent unmatched jumps gaps; do
        [ "$(field "$key" "$line")" = 0 ] ||
            bed_broken "recorded input channel $c is not the signal fed, whole ($key): $line"
    done
    input_offset[c]=$(field offset "$line")
done
echo "recorded input: channels 1-2 carry the signal fed, whole, frames $(field first "$(line_of 1)") to $(field last "$(line_of 1)") of $recorded_frames"

# Per window of 1 s: the delay in each, from the offsets in that window alone,
# for the windows in which the output carries the signal for at least half
# the window ("broken" windows are mostly silence or noise).
window_delays() {  # window_delays <output channel> <input channel> <first> <last>
    local out=$1 input=$2 first=$3 last=$4 start w_line i_line
    for (( start = first; start + rate <= last; start += rate )); do
        dd if="$case_dir/recording.raw" of="$case_dir/window.raw" iflag=skip_bytes,count_bytes \
            skip=$(( start * 12 )) count=$(( rate * 12 )) status=none
        "$bed_tool" locate "$case_dir/window.raw" 4 "$sequences" "$signal_frames" > "$case_dir/window.txt"
        w_line=$(grep "^channel=$out sequence=" "$case_dir/window.txt" || true)
        i_line=$(grep "^channel=$input sequence=" "$case_dir/window.txt" || true)
        if [ "$(field sequence "$w_line")" != $((input - 1)) ] ||
           [ $(( 2 * $(field exact "$w_line") )) -lt "$rate" ]; then
            echo broken
            continue
        fi
        echo $(( $(field offset "$w_line") - $(field offset "$i_line") ))
    done
}

for out in 3 4; do
    line=$(line_of "$out")
    name="output channel $((out - 2)) (recording channel $out)"
    sequence=$(field sequence "$line")
    if [ -z "${carries[$out]:-}" ]; then
        if [ "$sequence" = none ] && [ "$(field unmatched "$line")" = 0 ]; then
            echo "$name: silent"
        else
            echo "$name: not silent: $line"
            judge routing "$name should be silent"
        fi
        continue
    fi
    input=${carries[$out]}
    if [ "$sequence" = none ] && [ "$(field unmatched "$line")" = 0 ]; then
        echo "$name: silent, should carry input $input"
        judge short "$name plays nothing"
        continue
    fi
    if [ "$sequence" != $((input - 1)) ]; then
        echo "$name: does not carry input $input: $line"
        judge routing "$name does not carry input $input"
        continue
    fi
    delay_frames=$(( $(field offset "$line") - input_offset[input] ))
    first=$(field first "$line")
    last=$(field last "$line")
    exact=$(field exact "$line")
    others=$(field other_offsets "$line")
    heard=$(( exact + others ))
    unmatched=$(field unmatched "$line")
    silent=$(field silent "$line")
    jumps=$(field jumps "$line")
    gaps=$(field gaps "$line")
    mapfile -t windows < <(window_delays "$out" "$input" "$first" "$last")
    broken_windows=0
    delays=()
    for w in "${windows[@]}"; do
        if [ "$w" = broken ]; then broken_windows=$((broken_windows + 1)); else delays+=("$w"); fi
    done
    window_figure="none whole"
    if [ ${#delays[@]} -gt 0 ]; then
        window_figure=$(printf '%s\n' "${delays[@]}" | sort -n |
            awk -v r="$rate" '{ v[NR] = $1 } END { printf "%d whole, delay min %d max %d median %d frames (%.4f to %.4f s)", NR, v[1], v[NR], v[int((NR + 1) / 2)], v[1] / r, v[NR] / r }')
    fi
    echo "$name: input $input, delay $delay_frames frames ($(seconds "$delay_frames") s), requested $requested_frames ($(seconds "$requested_frames") s)"
    echo "  1 s windows: $window_figure; $broken_windows broken"
    echo "  the signal heard on $heard frames ($(seconds "$heard" 2) s; the run $(seconds "$run_frames" 2) s less the delay): $exact at that delay, $others at others; between them $silent silent, $unmatched altered; jumps $jumps, gaps $gaps; bit-exact: $([ "$unmatched" = 0 ] && echo yes || echo no)"
    grep "^channel=$out \(jump\|gap\)" "$case_dir/locate.txt" | head -5 | sed 's/^/  /' || true

    # What a listener hears: the delay asked for, all the time, unaltered and unbroken.
    [ $(( delay_frames - requested_frames )) -le "$tolerance" ] && [ $(( requested_frames - delay_frames )) -le "$tolerance" ] ||
        judge delay "$name: delay $delay_frames frames, requested $requested_frames (within $tolerance)"
    for w in "${delays[@]}"; do
        if [ $(( w - requested_frames )) -gt "$tolerance" ] || [ $(( requested_frames - w )) -gt "$tolerance" ]; then
            judge delay "$name: a 1 s window's delay is $w frames"
            break
        fi
    done
    # A delay the run says it plays instead of the one asked for must be the
    # one heard: nearer it than to the one asked for.
    said=$(grep -o 'cannot play a delay this short: the delay is [0-9.]* sec ([0-9]* frames)' \
        "$case_dir/stderr.txt" | tail -1 | sed 's/.*(\([0-9]*\) frames)/\1/' || true)
    if [ -n "$said" ]; then
        off_said=$(( delay_frames > said ? delay_frames - said : said - delay_frames ))
        off_asked=$(( delay_frames > requested_frames ? delay_frames - requested_frames : requested_frames - delay_frames ))
        [ "$off_said" -le "$off_asked" ] ||
            judge word "$name: says the delay is $said frames, but $delay_frames are heard, nearer the $requested_frames asked for"
    fi
    [ "$unmatched" = 0 ] || judge altered "$name: $unmatched frames altered"
    [ "$jumps" = 0 ] && [ "$others" = 0 ] || judge jumps "$name: the delay jumps $jumps times"
    [ "$gaps" = 0 ] || judge gaps "$name: $gaps gaps"
    [ "$broken_windows" = 0 ] || judge short "$name: $broken_windows broken windows"
    # The run plays its length, the first `delay` of it silence.
    [ $(( heard + requested_frames + tolerance )) -ge "$run_frames" ] ||
        judge short "$name: the signal heard on $heard frames, less than the run's $run_frames minus the delay"
done

case $check in
    delay)
        [ "$ended" = itself ] || fail hang "still running after its run time and margin"
        if [ "$stalled" = yes ]; then
            fail stalled "gave up with status 1: $(grep -m1 . "$case_dir/stderr.txt")"
        else
            [ "$ended" = hang ] || [ "$status" = 0 ] || fail status "ended with status $status"
        fi
        [ "$markers_rx" = 0 ] && [ "$markers_px" = 0 ] || fail markers "RX $markers_rx, PX $markers_px"
        ;;
    stall)
        # Playback had no room: the run must end, saying so.
        [ "$ended" = itself ] || fail hang "still running after its run time and margin"
        [ "$ended" = hang ] || [ "$status" = 1 ] || fail status "ended with status $status"
        grep -q "^Playback device failed during the run" "$case_dir/stderr.txt" ||
            fail word "no word that playback failed"
        ;;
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
    unexpected=()
    for kind in "${failure_kinds[@]}"; do
        [[ ",$tolerated," == *",$kind,"* ]] || unexpected+=("$kind")
    done
    if [ ${#unexpected[@]} -eq 0 ]; then
        echo "XFAIL: $note"
        exit 0
    fi
    echo "FAIL: expected to fail only in ($tolerated), but also in: $(printf '%s\n' "${unexpected[@]}" | sort -u | paste -sd,)"
    exit 1
fi
echo "FAIL"
exit 1
