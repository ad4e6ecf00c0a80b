# How the PipeWire bed judges a run, sourced by run_case.sh and by
# judge_test.sh (which tries it on made-up runs with known faults).
#
# The case: quantum device mode in_channel out_channel delay rate run, and
# server_rate, margin_seconds, lead_in_seconds, here (this folder) and
# bed_tool. A run's files are in $work: locate.txt (bed_tool locate over the
# 4-channel recording: the source's capture, then the sink's monitor),
# bed_client.out, delayline.out; its exit status in $status, its wall time
# in $wall_ms.

# Derives what the case expects; fails for channels the bed does not have.
judge_setup() {
    # Stereo null nodes: the case's channels must fall in the first two.
    channel_count=2
    last_channel=$out_channel
    [ "$mode" != 1 ] && last_channel=$((out_channel + 1))
    [ $((in_channel + (mode == 2 ? 1 : 0))) -gt "$last_channel" ] &&
        last_channel=$((in_channel + (mode == 2 ? 1 : 0)))
    if [ "$last_channel" -gt "$channel_count" ]; then
        echo "case $name uses channel $last_channel; this bed's nodes have $channel_count" >&2
        return 1
    fi

    # A delay column of "0.02=2112" is a delay shorter than the device plays:
    # 2112 frames (at the case's rate) must be heard, and delayline must say so.
    raised=""
    if [[ "$delay" == *=* ]]; then
        raised="${delay#*=}"
        delay="${delay%%=*}"
    fi
    delay_frames=$(awk -v d="$delay" -v r="$rate" 'BEGIN { printf "%d", d * r + 0.5 }')
    delay_server_frames=$(awk -v d="$delay" -v r="$server_rate" 'BEGIN { printf "%d", d * r + 0.5 }')
    if [ -n "$raised" ]; then
        delay_frames=$raised
        delay_server_frames=$(awk -v f="$raised" -v r="$rate" -v s="$server_rate" \
            'BEGIN { printf "%d", f * s / r + 0.5 }')
    fi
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
        pieces=$(awk -v input=$((want + 1)) -v output="$rec" -v near=$((2 * ${quantum##*-})) \
            -v settle=$((server_rate / 4)) -f "$here/delay_pieces.awk" "$work/locate.txt")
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

# Judges one run whose bed was clean: prints its figures, fills end_problems,
# path_problems and delay_problems.
judge_run() {
    end_problems=()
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
        end_problems+=("hang: still running ${run} s + ${margin_seconds} s after it started; killed")
    elif [ "$status" -ne 0 ]; then
        end_problems+=("exit status $status")
    fi
    [ "$reference" -eq 0 ] && [ "$hang" -eq 0 ] && [ "$finished" -eq 0 ] && end_problems+=("no Finished line")
    [ "$rx" -gt 0 ] && path_problems+=("$rx RX")
    [ "$px" -gt 0 ] && path_problems+=("$px PX")
    if [ "$reference" -eq 0 ]; then
        local said=0
        grep -q "cannot play a delay this short" "$work/delayline.err" 2>/dev/null && said=1
        if [ -n "$raised" ]; then
            grep -q "cannot play a delay this short: the delay is .* ($raised frames)" \
                "$work/delayline.err" 2>/dev/null ||
                path_problems+=("no word on stderr of the $raised-frame delay played")
        elif [ "$said" -eq 1 ]; then
            path_problems+=("says the delay is too short for the device")
        fi
    fi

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
                delay_problems+=("output $k: no delay, the input is not there")
                echo "output $k:  carries sequence ${got:-?}, expected input $source_channel"
                continue
            fi
            local pieces measured longest frames other changes new_gaps unmatched first last span expected_frames
            pieces="$work/pieces_out$k.txt"
            piece() { tr ' ' '\n' <"$pieces" | sed -n "s/^$1=//p"; }
            # The delay is the one the output starts at (held for a quarter second);
            # whether it holds to the end is the path's to judge, so a cycle
            # the server loses later is counted once, as a change.
            measured=$(piece start_delay)
            longest=$(piece delay)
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
                 "($((measured - delay_frames)) frames off) from the start; $frames frames bit-exact" \
                 "at $longest, $other at other delays; delay changes $changes, gaps $new_gaps, foreign frames $unmatched;" \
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
            local lag lag_min lag_max jumps=0 gaps=0 weak=0 strong off
            lag=$(lag_summary "$long" lag_median)
            lag_min=$(lag_summary "$long" lag_min)
            lag_max=$(lag_summary "$long" lag_max)
            strong=$(strong_windows "$long")
            # Nothing heard: no jumps to look for.
            if [ "$strong" -gt 0 ]; then
                "$bed_tool" xcorr "$work/recording.raw" 4 "$source_channel" "$rec" "$max_lag" \
                    $((server_rate / 10)) >"$short"
                jumps=$(lag_summary "$short" jumps)
                gaps=$(lag_summary "$short" gaps)
                weak=$(weak_inside "$short")
            fi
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
    for p in "${end_problems[@]}"; do echo "end:       $p"; done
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

