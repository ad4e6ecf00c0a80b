#!/usr/bin/env bash
# One case of the PipeWire bed: a private server with a null source and a null
# sink, the bed signal played into the source, delayline between the source
# and the sink through the pipewire ALSA plugin, and ONE recording on the
# server's clock of what the source gave (channels 1-2) and what the sink got
# (channels 3-4). The delay is the offset between the two in that recording.
#
#   run_case.sh <delayline> <bed_tool> <pw_bed_client> <asound.conf> <cases.tsv> <case name> <work dir>
#
# A run is judged on two counts, each expected to `pass` or to fail (`xfail`)
# by the case's row:
#   path   the run ends by itself with status 0, no RX or PX, the input plays
#          whole on the right output channels (bit-exact at the server's rate,
#          without jumps or gaps), every other output channel silent
#   delay  the delay heard is the one asked for: to the frame on the
#          bit-exact path, within 1 ms where the server resamples
# Timing here is real: a run that misses an expected pass is repeated, up to
# three runs, and one run meeting every expected pass passes the case. A run
# whose own recording of the injected signal is not clean says nothing about
# delayline (the bed, or the whole graph, lost a cycle) and is also repeated.
#
# Exit status 0: every count expected to pass passed in one run; a count
# expected to fail is reported as XFAIL (or XPASS) and does not fail the case.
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
max_runs=3

row=$(awk -F'\t' -v n="$name" 'NR > 1 && $1 == n' "$cases")
if [ -z "$row" ]; then
    echo "no case named $name in $cases" >&2
    exit 1
fi
IFS=$'\t' read -r _ quantum device mode in_channel out_channel delay rate run \
    expect_path expect_delay note <<<"$row"
for e in "$expect_path" "$expect_delay"; do
    case $e in pass | xfail) ;; *) echo "case $name: expectation '$e' is not pass or xfail" >&2; exit 1 ;; esac
done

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
# `link` and `pw-loopback` in the device column are the bed's references in
# delayline's place: what an exact delay line measures here.
reference=0
case $device in link | pw-loopback) reference=1 ;; esac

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

# One run: server, player and recorder, delayline; its files go to $work.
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
    # Linked into the graph, the clock drives it.
    pw_link_checked bed_player:output_FR "$PW_CLOCK:playback_MONO" || return 1
    sleep "$lead_in_seconds"

    local started ended
    started=$(date +%s%N)
    set +e
    case $device in
    link)
        # The bed's own reference: the source straight into the sink, delay 0.
        pw-link "$PW_SOURCE:capture_FL" "$PW_SINK:playback_FL" &&
            pw-link "$PW_SOURCE:capture_FR" "$PW_SINK:playback_FR" && sleep "$run"
        status=$?
        pw-link -d "$PW_SOURCE:capture_FL" "$PW_SINK:playback_FL"
        pw-link -d "$PW_SOURCE:capture_FR" "$PW_SINK:playback_FR"
        ;;
    pw-loopback)
        # PipeWire's own delay line, stopped after the run time.
        timeout -s INT -k 5 "$run" setpriv --pdeathsig KILL pw-loopback -d "$delay" \
            -C "$PW_SOURCE" -P "$PW_SINK" >"$work/delayline.out" 2>"$work/delayline.err"
        status=$?
        [ "$status" -eq 124 ] && status=0
        ;;
    *)
        timeout -k 5 $((run + margin_seconds)) setpriv --pdeathsig KILL \
            "$delayline" "$device" "$mode" "$in_channel" "$out_channel" "$delay" "$rate" "$run" \
            >"$work/delayline.out" 2>"$work/delayline.err"
        status=$?
        ;;
    esac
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

# key=value of the summary line of locate.txt for a recorded channel
located() {
    awk -v c="channel=$1" -v k="$2" '
        $1 == c && $2 ~ /^sequence=/ {
            for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) { print kv[2]; exit } }
        }' "$work/locate.txt"
}

# key=value of an xcorr summary line
lag_summary() {
    awk -v k="$2" '$1 == "summary" {
        for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' "$1"
}

# Weak windows between the first and the last strong one: the output broke off.
weak_inside() {
    awk '$1 ~ /^window=/ { split($3, c, "="); n++; strong[n] = (c[2] >= 0.5) }
         END { f = 0; l = 0
               for (i = 1; i <= n; i++) if (strong[i]) { if (!f) f = i; l = i }
               w = 0; for (i = f; f && i <= l; i++) if (!strong[i]) w++
               print w }' "$1"
}

strong_windows() {
    awk '$1 ~ /^window=/ { split($3, c, "="); if (c[2] >= 0.5) s++ } END { print s + 0 }' "$1"
}

# Checks that the recording can be trusted: the bed's client missed nothing,
# the recorder's channels 1 and 2 hold sequences 0 and 1 alike from before
# delayline started until after its output ended. What the server lost before
# the source (a skipped or silent cycle) is allowed: delayline captured the
# same, and the delay is judged against the input as recorded. A cycle lost
# on both sides at once, or frames lost by the recording itself, make the
# run say nothing about delayline.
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
        value=$(located "$c" unmatched)
        if [ "$value" != 0 ]; then
            bed_problem="recorded input $c: $value frames that are not the signal"
            return
        fi
    done
    input_offset=$(located 1 offset)
    input_first=$(located 1 first)
    input_last=$(located 1 last)
    input_events=$(($(located 1 jumps) + $(located 1 gaps)))
    if [ "$(grep -E '^channel=1 (jump|gap) ' "$work/locate.txt" | cut -d' ' -f2-)" != \
         "$(grep -E '^channel=2 (jump|gap) ' "$work/locate.txt" | cut -d' ' -f2-)" ] ||
       [ "$(located 2 offset)" != "$input_offset" ]; then
        bed_problem="recorded inputs 1 and 2 differ in their jumps and gaps"
        return
    fi
    if [ "$input_events" -gt 10 ]; then
        bed_problem="the server lost $input_events cycles of input"
        return
    fi
    # The run's whole output, and the input it was made of, lie inside.
    local needed=$(((lead_in_seconds + run) * server_rate))
    if [ $((input_last - input_first)) -lt "$needed" ]; then
        bed_problem="recorded input spans $((input_last - input_first)) frames, fewer than $needed"
        return
    fi
    # The delay frame by frame against the input, for each output that should
    # carry it (bit-exact path only: xcorr compares recording indices anyway).
    [ "$bit_exact_path" -eq 1 ] || return 0
    local k rec want pieces
    for k in 1 2; do
        want=${expected_sequence[$k]}
        [ "$want" = - ] && continue
        rec=$((k + 2))
        pieces=$(awk -v input=$((want + 1)) -v output="$rec" -v near=$((2 * quantum)) \
            -f "$here/delay_pieces.awk" "$work/locate.txt")
        echo "$pieces" >"$work/pieces_out$k.txt"
        for field in complete recorder_drops unmirrored graph_glitches; do
            value=$(echo "$pieces" | tr ' ' '\n' | sed -n "s/^$field=//p")
            case $field in
            complete) [ "$value" = 1 ] && continue
                      bed_problem="more jumps and gaps than listed: cannot follow output $k" ;;
            recorder_drops | unmirrored) [ "$value" = 0 ] && continue
                      bed_problem="the recording lost frames ($field=$value at output $k)" ;;
            graph_glitches) [ "$value" = 0 ] && continue
                      bed_problem="the graph lost $value cycles on both sides at once (output $k)" ;;
            esac
            return
        done
    done
}

# Judges one run whose bed was clean: prints its figures, fills path_problems
# and delay_problems.
judge_run() {
    path_problems=()
    delay_problems=()
    touch "$work/delayline.out"
    tr '\r' '\n' <"$work/delayline.out" >"$work/delayline.lines"
    local rx px finished hang=0
    rx=$(grep -c '^RX$' "$work/delayline.lines" || true)
    px=$(grep -c '^PX$' "$work/delayline.lines" || true)
    finished=$(grep -c '^Finished$' "$work/delayline.lines" || true)
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        hang=1
        path_problems+=("hang: still running ${run} s + ${margin_seconds} s after it started; killed")
    elif [ "$status" -ne 0 ]; then
        path_problems+=("exit status $status")
    fi
    [ "$reference" -eq 0 ] && [ "$hang" -eq 0 ] && [ "$finished" -eq 0 ] && path_problems+=("no Finished line")
    [ "$rx" -gt 0 ] && path_problems+=("$rx RX")
    [ "$px" -gt 0 ] && path_problems+=("$px PX")

    if [ "$reference" -eq 1 ]; then
        echo "reference: $device, delay $delay s, $run s (quantum $quantum, server at $server_rate Hz)"
    else
        echo "command:   delayline $device $mode $in_channel $out_channel $delay $rate $run" \
             "(quantum $quantum, server at $server_rate Hz)"
    fi
    echo "ended:     status $status after $wall_ms ms$([ "$hang" -eq 1 ] && echo ' (HANG, killed)')"
    echo "markers:   RX $rx, PX $px"
    [ -s "$work/delayline.err" ] && sed 's/^/stderr:    /' "$work/delayline.err"
    echo "input:     recorded on the server's clock, frames $input_first..$input_last;" \
         "cycles the server lost before the source: $input_events"

    local measured_all=() k rec want source_channel got
    for k in 1 2; do
        rec=$((k + 2))
        want=${expected_sequence[$k]}
        if [ "$want" = - ]; then
            got=$(located "$rec" sequence)
            local nonzero
            nonzero=$(located "$rec" unmatched)
            if [ "$got" != none ] || [ "$nonzero" != 0 ]; then
                path_problems+=("output $k should be silent: sequence=$got, $nonzero non-zero frames")
                echo "output $k:  NOT SILENT (sequence=$got, non-zero frames $nonzero)"
            else
                echo "output $k:  silent"
            fi
            continue
        fi
        source_channel=$((want + 1))
        if [ "$bit_exact_path" -eq 1 ]; then
            got=$(located "$rec" sequence)
            if [ "$got" != "$want" ]; then
                path_problems+=("output $k carries sequence ${got:-?}, not input $source_channel")
                echo "output $k:  carries sequence ${got:-?}, expected input $source_channel"
                continue
            fi
            local pieces measured frames other changes new_gaps unmatched first last span expected_frames
            pieces="$work/pieces_out$k.txt"
            piece() { tr ' ' '\n' <"$pieces" | sed -n "s/^$1=//p"; }
            measured=$(piece delay)
            frames=$(piece frames)
            other=$(piece other_frames)
            changes=$(piece changes)
            new_gaps=$(piece new_gaps)
            unmatched=$(located "$rec" unmatched)
            first=$(located "$rec" first)
            last=$(located "$rec" last)
            span=$((last - first + 1))
            measured_all+=("$measured")
            # The output holds the input from the delay on until the run's end
            # (rounded up to the program's 8192-frame chunks).
            expected_frames=$((run_frames - delay_frames))
            echo "output $k:  input $source_channel; delay requested $delay_frames, measured $measured" \
                 "($((measured - delay_frames)) frames off); $frames frames bit-exact at it," \
                 "$other at other delays; delay changes $changes, gaps $new_gaps, foreign frames $unmatched;" \
                 "heard for $span frames"
            sed -n "s/^channel=$rec \(gap\|jump\) /           \1 /p" "$work/locate.txt" | head -n 6
            [ "$measured" != "$delay_frames" ] &&
                delay_problems+=("output $k: delay $measured frames, not $delay_frames ($((measured - delay_frames)))")
            [ "$changes" -ne 0 ] && path_problems+=("output $k: the delay changed $changes times")
            [ "$new_gaps" -ne 0 ] && path_problems+=("output $k: $new_gaps gaps")
            [ "$other" -ne 0 ] && path_problems+=("output $k: $other frames at other delays")
            [ "$unmatched" -ne 0 ] && path_problems+=("output $k: $unmatched frames that are not the input")
            # (The references run for a time kept by the shell instead.)
            if [ "$reference" -eq 0 ] && { [ "$span" -lt "$expected_frames" ] ||
                                            [ "$span" -ge $((expected_frames + 8192)) ]; }; then
                path_problems+=("output $k: heard for $span frames, not $expected_frames to $((expected_frames + 8191))")
            fi
        else
            # Resampled on the way in and out: cross-correlation, lags in
            # server frames; 1 s windows for the figure, 100 ms for jumps.
            local max_lag=$((delay_server_frames + 4 * server_rate / 10))
            local long="$work/xcorr_1s_out$k.txt" short="$work/xcorr_100ms_out$k.txt"
            "$bed_tool" xcorr "$work/recording.raw" 4 "$source_channel" "$rec" "$max_lag" \
                "$server_rate" >"$long"
            "$bed_tool" xcorr "$work/recording.raw" 4 "$source_channel" "$rec" "$max_lag" \
                $((server_rate / 10)) >"$short"
            local lag lag_min lag_max jumps gaps weak strong off
            lag=$(lag_summary "$long" lag_median)
            lag_min=$(lag_summary "$long" lag_min)
            lag_max=$(lag_summary "$long" lag_max)
            jumps=$(lag_summary "$short" jumps)
            gaps=$(lag_summary "$short" gaps)
            weak=$(weak_inside "$short")
            strong=$(strong_windows "$long")
            measured_all+=("$lag")
            echo "output $k:  input $source_channel, resampled; delay requested $delay_server_frames" \
                 "server frames, measured $lag (min $lag_min, max $lag_max over $strong strong 1 s" \
                 "windows); 100 ms windows: jumps $jumps, weak inside $weak; gaps $gaps"
            off=$((lag - delay_server_frames))
            [ "${off#-}" -gt $((server_rate / 1000)) ] &&
                delay_problems+=("output $k: delay $lag server frames, not $delay_server_frames ($off)")
            [ "$strong" -lt $((run - ${delay%.*} - 2)) ] &&
                path_problems+=("output $k: the input heard in $strong 1 s windows only")
            [ "$jumps" -ne 0 ] && path_problems+=("output $k: $jumps jumps")
            [ "$weak" -ne 0 ] && path_problems+=("output $k: $weak weak 100 ms windows inside the output")
            [ "$gaps" -ne 0 ] && path_problems+=("output $k: $gaps gaps")
        fi
    done
    if [ ${#measured_all[@]} -eq 2 ] && [ "${measured_all[0]}" != "${measured_all[1]}" ]; then
        delay_problems+=("outputs 1 and 2 at different delays: ${measured_all[*]}")
    fi
    local p
    for p in "${path_problems[@]}"; do echo "path:      $p"; done
    for p in "${delay_problems[@]}"; do echo "delay:     $p"; done
    return 0
}

# Reports one count of the judged run: PASS, FAIL, XFAIL or XPASS. Returns 1
# when a count expected to pass failed.
report_count() {
    local count=$1 expect=$2 problem_count=$3
    if [ "$problem_count" -eq 0 ]; then
        [ "$expect" = pass ] && echo "PASS $count" || echo "XPASS $count: passed although expected to fail ($note)"
        return 0
    fi
    [ "$expect" = xfail ] && { echo "XFAIL $count: $note"; return 0; }
    echo "FAIL $count"
    return 1
}

rm -rf "${work_root:?}/$name"
evaluated=0
bed_broken=0
for ((attempt = 1; attempt <= max_runs; attempt++)); do
    work="$work_root/$name/run$attempt"
    mkdir -p "$work"
    echo "=== $name, run $attempt: path $expect_path, delay $expect_delay"
    bed_problem=""
    if ! run_once; then
        bed_problem="the server or the bed's client could not be set up"
    else
        check_bed
    fi
    if [ -n "$bed_problem" ]; then
        bed_broken=$((bed_broken + 1))
        echo "[bed] BED BROKEN: $bed_problem; this run says nothing about delayline"
        sed -n 's/^/[bed] locate: /p' "$work/locate.txt" 2>/dev/null | head -n 16 || true
        cleanup
        continue
    fi
    evaluated=$((evaluated + 1))
    judge_run
    verdict=0
    report_count path "$expect_path" ${#path_problems[@]} || verdict=1
    report_count delay "$expect_delay" ${#delay_problems[@]} || verdict=1
    rm -f "$work/recording.raw"
    if [ "$verdict" -eq 0 ]; then
        echo "=== $name: as expected in run $attempt"
        exit 0
    fi
    [ "$attempt" -lt "$max_runs" ] && echo "[bed] an expected pass failed: running again"
done
if [ "$evaluated" -eq 0 ]; then
    echo "=== $name: FAIL, the bed was broken in all $max_runs runs"
else
    echo "=== $name: FAIL, an expected pass failed in every one of $evaluated runs" \
         "($bed_broken more with the bed broken)"
fi
exit 1
