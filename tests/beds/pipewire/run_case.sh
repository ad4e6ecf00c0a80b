#!/usr/bin/env bash
# One case of the PipeWire bed: a private server with a null source and a null
# sink, the bed signal played into the source, delayline between the source
# and the sink through the pipewire ALSA plugin, and ONE recording on the
# server's clock of what the source gave (channels 1-2) and what the sink got
# (channels 3-4). The delay is the offset between the two in that recording.
#
#   run_case.sh <delayline> <bed_tool> <pw_bed_client> <asound.conf> <cases.tsv> <case name> <work dir>
#
# Exit status 0: the case passed, or failed as its row expects (XFAIL) or
# passed although it was expected to fail (XPASS). 1: the case failed, or the
# bed itself was broken (its recording of the injected signal was not clean,
# twice in a row).
set -euo pipefail

delayline=$1
bed_tool=$2
bed_client=$3
alsa_conf=$4
cases=$5
name=$6
work_root=$7
here=$(cd "$(dirname "$0")" && pwd)

# The server's rate: the recording and the injected signal run at it.
server_rate=48000
# A run that has not ended this long after its run time is a hang.
margin_seconds=15
# The signal starts this long before delayline.
lead_in_seconds=1

row=$(awk -F'\t' -v n="$name" 'NR > 1 && $1 == n' "$cases")
if [ -z "$row" ]; then
    echo "no case named $name in $cases" >&2
    exit 1
fi
IFS=$'\t' read -r _ expect quantum device mode in_channel out_channel delay rate run note <<<"$row"

work="$work_root/$name"
rm -rf "$work"
mkdir -p "$work"

source "$here/pw_server.sh"

# Stereo null nodes: the case's channels must fall in the first two.
channel_count=2
last_channel=$out_channel
[ "$mode" != 1 ] && last_channel=$((out_channel + 1))
[ $((in_channel + (mode == 2 ? 1 : 0))) -gt "$last_channel" ] &&
    last_channel=$((in_channel + (mode == 2 ? 1 : 0)))
if [ "$last_channel" -gt "$channel_count" ]; then
    echo "case $name uses channel $last_channel; this bed's nodes have $channel_count" >&2
    exit 1
fi

delay_frames=$(awk -v d="$delay" -v r="$rate" 'BEGIN { printf "%d", d * r + 0.5 }')
delay_server_frames=$(awk -v d="$delay" -v r="$server_rate" 'BEGIN { printf "%d", d * r + 0.5 }')
run_frames=$((run * rate))
# Room for the whole recording, a hang's included.
record_seconds=$((lead_in_seconds + run + margin_seconds + 10))
bit_exact_path=0
[ "$rate" -eq "$server_rate" ] && bit_exact_path=1

# Output channel k (1-based) carries input sequence expected_sequence[k] (the
# input channel counted from 0), or nothing ("-").
expected_sequence=(- - -)
case $mode in
1) expected_sequence[$out_channel]=$((in_channel - 1)) ;;
2) expected_sequence[$out_channel]=$((in_channel - 1))
   expected_sequence[$((out_channel + 1))]=$in_channel ;;
3) expected_sequence[$out_channel]=$((in_channel - 1))
   expected_sequence[$((out_channel + 1))]=$((in_channel - 1)) ;;
esac

client_pids=()
cleanup() {
    local pid
    # The bed's client writes its recording when told to end.
    for pid in "${client_pids[@]}"; do pw_end_pids 30 "$pid"; done
    client_pids=()
    pw_server_stop
}
trap cleanup EXIT
trap 'exit 143' TERM INT

pw_link_checked() {
    pw-link "$1" "$2" || { echo "[bed] could not link $1 to $2"; return 1; }
}

# One attempt: server, recorder, player, delayline; leaves its files in $work.
# Returns 1 when the bed could not be set up.
run_once() {
    pw_server_start "$work" "$quantum" || return 1
    export ALSA_CONFIG_PATH="$alsa_conf"

    # The player and the recorder (one client): the signal into the source's
    # input ports, input channel c of delayline gets sequence c - 1; four
    # channels recorded from the source's capture and the sink's monitor ports.
    setpriv --pdeathsig KILL "$bed_client" "$work/recording.raw" "$record_seconds" \
        >"$work/bed_client.out" 2>"$work/bed_client.log" &
    client_pids+=($!)
    pw_wait_for 10 "the recorder" pw_has_port bed_recorder:input_AUX3 || return 1
    pw_wait_for 10 "the player" pw_has_port bed_player:output_FR || return 1
    pw_link_checked "$PW_SOURCE:capture_FL" bed_recorder:input_AUX0 || return 1
    pw_link_checked "$PW_SOURCE:capture_FR" bed_recorder:input_AUX1 || return 1
    pw_link_checked "$PW_SINK:monitor_FL" bed_recorder:input_AUX2 || return 1
    pw_link_checked "$PW_SINK:monitor_FR" bed_recorder:input_AUX3 || return 1
    pw_link_checked bed_player:output_FL "$PW_SOURCE:input_FL" || return 1
    pw_link_checked bed_player:output_FR "$PW_SOURCE:input_FR" || return 1
    sleep "$lead_in_seconds"

    echo "[bed] delayline $device $mode $in_channel $out_channel $delay $rate $run"
    local started ended
    started=$(date +%s%N)
    set +e
    timeout -k 5 $((run + margin_seconds)) setpriv --pdeathsig KILL \
        "$delayline" "$device" "$mode" "$in_channel" "$out_channel" "$delay" "$rate" "$run" \
        >"$work/delayline.out" 2>"$work/delayline.err"
    status=$?
    set -e
    ended=$(date +%s%N)
    wall_ms=$(((ended - started) / 1000000))
    pw-link -l >"$work/links.txt" 2>&1 || true

    # What the sink still had queued reaches the recording within a quantum.
    sleep 0.5
    cleanup
    sed 's/^/[bed] client: /' "$work/bed_client.out"
    # The player starts at frame 0 and plays no longer than the recording.
    "$bed_tool" locate "$work/recording.raw" 4 2 $((record_seconds * server_rate)) >"$work/locate.txt"
}

# key=value of the first line of locate.txt for a channel
located() {
    awk -v c="channel=$1" -v k="$2" '
        $1 == c && $2 ~ /^sequence=/ {
            for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) { print kv[2]; exit } }
        }' "$work/locate.txt"
}

# Checks that the injected signal came through the bed whole: the recorder's
# channels 1 and 2 hold sequences 0 and 1, at one offset, without a gap, from
# before delayline started until after its output ended.
bed_problem=""
check_bed() {
    bed_problem=""
    local c field value
    for field in player_missed recorder_missed recorder_overflow; do
        value=$(tr ' ' '\n' <"$work/bed_client.out" | sed -n "s/^$field=//p")
        if [ "$value" != 0 ]; then
            bed_problem="the bed's client: $field=${value:-?}"
            return
        fi
    done
    for c in 1 2; do
        value=$(located "$c" sequence)
        if [ "$value" != $((c - 1)) ]; then
            bed_problem="recorded input $c carries sequence ${value:-?}, not $((c - 1))"
            return
        fi
        for field in other_offsets silent unmatched jumps gaps; do
            value=$(located "$c" "$field")
            if [ "$value" != 0 ]; then
                bed_problem="recorded input $c: $field=$value"
                return
            fi
        done
    done
    input_offset=$(located 1 offset)
    input_first=$(located 1 first)
    input_last=$(located 1 last)
    if [ "$(located 2 offset)" != "$input_offset" ]; then
        bed_problem="recorded inputs 1 and 2 at different offsets"
        return
    fi
    # The run's whole output, and the input it was made of, lie inside.
    local needed=$(((lead_in_seconds + run) * server_rate))
    if [ $((input_last - input_first)) -lt "$needed" ]; then
        bed_problem="recorded input spans $((input_last - input_first)) frames, fewer than $needed"
        return
    fi
}

attempt=1
while :; do
    echo "[bed] case $name (attempt $attempt): quantum $quantum, expect $expect"
    bed_problem=""
    if ! run_once; then
        bed_problem="the server, recorder or player could not be set up"
    else
        check_bed
    fi
    [ -z "$bed_problem" ] && break
    echo "[bed] BED BROKEN: $bed_problem"
    sed 's/^/[locate] /' "$work/locate.txt" 2>/dev/null || true
    if [ "$attempt" -ge 2 ]; then
        echo "FAIL: the bed is broken ($bed_problem); nothing is said about delayline"
        exit 1
    fi
    attempt=$((attempt + 1))
    cleanup
done

# ---- What the listener got ----
problems=()
problem() { problems+=("$*"); }

tr '\r' '\n' <"$work/delayline.out" >"$work/delayline.lines"
rx=$(grep -c '^RX$' "$work/delayline.lines" || true)
px=$(grep -c '^PX$' "$work/delayline.lines" || true)
finished=$(grep -c '^Finished$' "$work/delayline.lines" || true)

hang=0
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    hang=1
    problem "hang: still running ${run} s + ${margin_seconds} s after it started; killed"
elif [ "$status" -ne 0 ]; then
    problem "exit status $status"
fi
[ "$hang" -eq 0 ] && [ "$finished" -eq 0 ] && problem "no Finished line"
[ "$rx" -gt 0 ] && problem "$rx RX"
[ "$px" -gt 0 ] && problem "$px PX"

echo "command:   delayline $device $mode $in_channel $out_channel $delay $rate $run" \
     "(quantum $quantum, server at $server_rate Hz)"
echo "ended:     status $status after $wall_ms ms$([ "$hang" -eq 1 ] && echo ' (HANG, killed)')"
echo "markers:   RX $rx, PX $px"
[ -s "$work/delayline.err" ] && sed 's/^/stderr:    /' "$work/delayline.err"
echo "input:     recorded inputs clean, offset $input_offset, frames $input_first..$input_last"

measured_all=()
for k in 1 2; do
    rec=$((k + 2))
    want=${expected_sequence[$k]}
    if [ "$want" = - ]; then
        got=$(located "$rec" sequence)
        unmatched=$(located "$rec" unmatched)
        if [ "$got" != none ] || [ "$unmatched" != 0 ]; then
            problem "output $k should be silent: sequence=$got, $unmatched non-zero frames"
            echo "output $k:  NOT SILENT (sequence=$got, non-zero frames $unmatched)"
        else
            echo "output $k:  silent"
        fi
        continue
    fi
    source_channel=$((want + 1))
    if [ "$bit_exact_path" -eq 1 ]; then
        got=$(located "$rec" sequence)
        if [ "$got" != "$want" ]; then
            problem "output $k carries sequence ${got:-?}, not input $source_channel"
            echo "output $k:  carries sequence ${got:-?}, expected input $source_channel"
            continue
        fi
        offset=$(located "$rec" offset)
        exact=$(located "$rec" exact)
        other=$(located "$rec" other_offsets)
        silent=$(located "$rec" silent)
        unmatched=$(located "$rec" unmatched)
        jumps=$(located "$rec" jumps)
        gaps=$(located "$rec" gaps)
        measured=$((offset - input_offset))
        measured_all+=("$measured")
        # Every frame after the delay is the input's, until the run's end
        # (rounded up to the program's 8192-frame chunks).
        expected_frames=$((run_frames - delay_frames))
        echo "output $k:  input $source_channel, delay requested $delay_frames measured $measured" \
             "($((measured - delay_frames)) frames off), $exact frames bit-exact at it," \
             "other offsets $other, silent $silent, unmatched $unmatched, jumps $jumps, gaps $gaps"
        [ "$measured" -ne "$delay_frames" ] &&
            problem "output $k: delay $measured frames, not $delay_frames ($((measured - delay_frames)))"
        [ "$jumps" -ne 0 ] && problem "output $k: $jumps jumps"
        [ "$gaps" -ne 0 ] && problem "output $k: $gaps gaps ($silent silent, $unmatched unmatched frames)"
        [ "$other" -ne 0 ] && problem "output $k: $other frames at other offsets"
        if [ "$exact" -lt "$expected_frames" ] || [ "$exact" -ge $((expected_frames + 8192)) ]; then
            problem "output $k: $exact frames of input played, expected $expected_frames to $((expected_frames + 8191))"
        fi
        sed -n "s/^channel=$rec \(gap\|jump\) /   \1 /p" "$work/locate.txt" | head -n 8
    else
        # Resampled on the way in and out: cross-correlation, lag in server frames.
        max_lag=$((delay_server_frames + 4 * server_rate / 10))
        "$bed_tool" xcorr "$work/recording.raw" 4 "$source_channel" "$rec" "$max_lag" "$server_rate" \
            >"$work/xcorr_1s_out$k.txt"
        "$bed_tool" xcorr "$work/recording.raw" 4 "$source_channel" "$rec" "$max_lag" \
            $((server_rate / 10)) >"$work/xcorr_100ms_out$k.txt"
        summary() { awk -v k="$2" '$1 == "summary" { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' "$1"; }
        # Weak windows between the first and the last strong one: gaps.
        inner_weak() { awk '$1 ~ /^window=/ { split($3, c, "="); n++; strong[n] = (c[2] >= 0.5) }
                            END { f = 0; l = 0; for (i = 1; i <= n; i++) if (strong[i]) { if (!f) f = i; l = i }
                                  w = 0; for (i = f; i <= l && f; i++) if (!strong[i]) w++; print w }' "$1"; }
        lag=$(summary "$work/xcorr_1s_out$k.txt" lag_median)
        lag_min=$(summary "$work/xcorr_1s_out$k.txt" lag_min)
        lag_max=$(summary "$work/xcorr_1s_out$k.txt" lag_max)
        jumps=$(summary "$work/xcorr_100ms_out$k.txt" jumps)
        gaps=$(summary "$work/xcorr_100ms_out$k.txt" gaps)
        weak=$(inner_weak "$work/xcorr_100ms_out$k.txt")
        strong_windows=$(awk '$1 ~ /^window=/ { split($3, c, "="); if (c[2] >= 0.5) s++ } END { print s + 0 }' \
            "$work/xcorr_1s_out$k.txt")
        measured_all+=("$lag")
        echo "output $k:  input $source_channel (resampled), delay requested $delay_server_frames" \
             "measured $lag server frames (min $lag_min, max $lag_max over $strong_windows strong 1 s windows)," \
             "100 ms windows: jumps $jumps, weak inside $weak; gaps $gaps"
        # The resampler's own latency is a few dozen frames at most.
        off=$((lag - delay_server_frames))
        [ "${off#-}" -gt 48 ] && problem "output $k: delay $lag server frames, not $delay_server_frames ($off)"
        [ "$strong_windows" -lt $((run - ${delay%.*} - 2)) ] &&
            problem "output $k: input heard in only $strong_windows 1 s windows"
        [ "$jumps" -ne 0 ] && problem "output $k: $jumps jumps"
        [ "$weak" -ne 0 ] && problem "output $k: $weak weak 100 ms windows inside the output"
        [ "$gaps" -ne 0 ] && problem "output $k: $gaps gaps"
    fi
done
if [ ${#measured_all[@]} -eq 2 ] && [ "${measured_all[0]}" != "${measured_all[1]}" ]; then
    problem "outputs 1 and 2 at different delays: ${measured_all[*]}"
fi

if [ ${#problems[@]} -eq 0 ]; then
    if [ "$expect" = xfail ]; then
        echo "XPASS: $name passed although expected to fail ($note)"
    else
        echo "PASS: $name"
    fi
    exit 0
fi
for p in "${problems[@]}"; do echo "problem:   $p"; done
if [ "$expect" = xfail ]; then
    echo "XFAIL: $note"
    exit 0
fi
echo "FAIL: $name"
exit 1
