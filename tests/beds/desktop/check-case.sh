#!/usr/bin/env bash
# Judges one case of the desktop bed from what the VM left, prints its figures
# and, last, one line "figures <name> key=value ..." to grep.
#   check-case.sh <cases.tsv> <case name> <stack dir> <bed_tool>
# Four checks, each expected to pass or to fail (xfail) by its own column:
#   run    status 0, ended by itself within its run time, "Finished", no RX or
#          PX after the first second (a reference row: the server took and
#          dropped its loopback without an error)
#   exact  no output frame altered: every sample heard is the input's (a row
#          whose server resamples has "-" here, and its delay is measured by
#          cross-correlation with the signal played)
#   path   every output that should carry an input carries it without a gap
#          or a jump, for the run less the delay (a reference row: from its
#          first frame on), and nothing else; the other output silent
#   delay  the delay heard, on the card's clock, within 1 ms (pipewire) or
#          5 ms (pulse, pw-pulse) of the one asked
# A check expected to pass fails the test when it fails; one expected to fail
# prints XFAIL, or XPASS once it passes. A broken bed (player, clock, the
# loop-through check, a server that did not start or without timer-based
# scheduling) fails the test either way.
set -euo pipefail
table="$1"
name="$2"
stack_dir="$3"
bed_tool="$4"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../kernel/judge-common.sh
source "$here/../kernel/judge-common.sh"

row="$(awk -F'\t' -v n="$name" '$1 == n' "$table")"
[ -n "$row" ] || { echo "no row $name in $table"; exit 1; }
IFS=$'\t' read -r _ stack kind device mode in_ch out_ch delay rate seconds expect_run expect_exact expect_path expect_delay note <<<"$row"
dir="$stack_dir/results/$name"
card_rate=48000
want="$(awk -v r="$card_rate" -v d="$delay" 'BEGIN { printf "%d", r * d + 0.5 }')"
case "$stack" in
    pipewire) tolerance_ms=1 ;;
    *) tolerance_ms=5 ;;
esac
tolerance=$((card_rate * tolerance_ms / 1000))
# Events in the last frames of the delayed audio belong to the run's end (the
# server's and the driver's last period), as in the kernel bed.
tail_frames=2048
channels=2

echo "case $name (stack $stack, $kind through $device; expected: run $expect_run, exact $expect_exact, path $expect_path, delay $expect_delay)"
bed=()
run_problems=()
exact_problems=()
path_problems=()
delay_problems=()
heard=""
figure_exact=""
figure_gaps=0
figure_jumps=0

if [ ! -f "$dir/delayline.status" ]; then
    echo "  no result in $dir: the VM did not run this case"
    echo "BED FAILURE: the bed itself did not work for this case"
    echo "figures $name stack=$stack verdict=BED"
    exit 1
fi
status="$(cat "$dir/delayline.status")"
secs="$(cat "$dir/delayline.seconds")"
echo "  command: ${kind/delay/delayline} $(cat "$dir/command")"
[ -f "$dir/bed.error" ] && bed+=("$(cat "$dir/bed.error"): $(tail -n 3 "$dir/server/start.log" | tr '\n' ' ')")

# Markers at the start (before the first second's count) and after it.
read -r start_markers markers finished < <(tr '\r' '\n' <"$dir/delayline.out" | awk '
    /^[0-9]+ sec$/ && $1 + 0 >= 1 { started = 1 }
    /^(RX|PX)$/ { if (started) ++after; else ++before }
    /^Finished$/ { ++finished }
    END { print before + 0, after + 0, finished + 0 }')
echo "  status=$status seconds=$secs markers after the start=$markers at the start=$start_markers finished=$finished"
[ -s "$dir/delayline.err" ] && echo "  stderr: $(head -c 400 "$dir/delayline.err" | tr '\n' ' ')"
if [ -s "$dir/hw_params.txt" ]; then
    echo "  the server's streams on the card: $(awk '{ sub(":", "", $2) } $2 ~ /^(format|rate|period_size|buffer_size)$/ {
        if ($1 != side) printf "%s%s", (side ? "; " : ""), ($1 == "p" ? "playback" : "capture"); side = $1; printf " %s=%s", $2, $3 }' "$dir/hw_params.txt")"
fi

if [ "$kind" = reference ]; then
    [ "$status" = 0 ] || run_problems+=("the server's loopback failed (status $status)")
elif [ "$status" = hang ]; then
    run_problems+=("hang: killed after $secs s")
else
    [ "$status" = 0 ] || run_problems+=("status $status")
    [ "$finished" -ge 1 ] || run_problems+=("no Finished line")
    awk -v s="$secs" -v t="$seconds" 'BEGIN { exit !(s <= t + 5) }' || run_problems+=("ran $secs s for a $seconds s run")
    [ "$markers" = 0 ] || run_problems+=("$markers markers after the start")
fi

# The bed's health: the clock, the player, the loop-through check, and for
# PulseAudio timer-based scheduling on both of the card's streams.
for pair in "clock.txt:clock (snd-dummy playback)" "player.txt:player" "check.txt:loop-through check"; do
    line="$(player_health "$dir/${pair%%:*}" "${pair#*:}")"
    [ -n "$line" ] && bed+=("$line")
done
if [ "$stack" = pulse ] && [ ! -f "$dir/bed.error" ]; then
    n="$(grep -c "Successfully enabled timer-based scheduling mode" "$dir/server/server.log" || true)"
    [ "$n" -ge 2 ] || bed+=("timer-based scheduling is not on for the card's sink and source: $(grep -i -m1 "timer-based\|tsched" "$dir/server/server.log" || echo "no word in the log")")
fi
if [ -f "$dir/check.raw" ]; then
    while read -r tag rest; do
        [ "$tag" = problem ] && bed+=("loop-through check: $rest")
    done < <(locate_check "$dir/check.raw" "$channels" "1:0,2:1" 0 1 0 1)
else
    bed+=("no loop-through recording")
fi

carry="$(carry_map)"
if [ ! -f "$dir/recording.raw" ]; then
    bed+=("no recording")
elif [ "$expect_exact" != - ]; then
    # Bit-exact path: every frame found, the kernel bed's measure. A reference
    # row's loopback starts some time into its run: its length is not judged.
    min_exact=$((card_rate * seconds - want - tail_frames - tolerance))
    [ "$kind" = reference ] && min_exact=1
    figure_exact=yes
    while read -r line; do
        c="$(field "$line" channel)"
        [[ ",$(carry_map)," == *",$c:"* ]] || continue
        altered="$(field "$line" unmatched)"
        if [ "${altered:-0}" != 0 ]; then
            figure_exact=no
            exact_problems+=("channel $c: $altered frames altered")
        fi
    done < <("$bed_tool" locate "$dir/recording.raw" "$channels" "$channels" | grep '^channel=[0-9]* sequence=')
    echo "  requested delay: $want frames ($delay s) on the card's $card_rate Hz clock, within $tolerance frames"
    first=-1 last=-1
    while read -r tag rest; do
        case "$tag" in
            figure)
                echo "  $rest"
                if [[ "$rest" == *measured=* ]]; then
                    heard="$(field "$rest" measured)"
                    figure_gaps=$((figure_gaps + $(field "$rest" gaps)))
                    figure_jumps=$((figure_jumps + $(field "$rest" jumps)))
                fi ;;
            problem)
                if [[ "$rest" == *" delay "*" frames, requested "* ]]; then delay_problems+=("$rest")
                else path_problems+=("$rest"); fi ;;
            span)
                set -- $rest
                { [ "$first" -lt 0 ] || [ "$1" -lt "$first" ]; } && first="$1"
                [ "$2" -gt "$last" ] && last="$2" ;;
        esac
    done < <(locate_check "$dir/recording.raw" "$channels" "$carry" "$want" "$min_exact" "$tail_frames" 0 "$tolerance")
    if [ "$first" -ge 0 ]; then
        total=$(($(stat -c %s "$dir/recording.raw") / (3 * channels)))
        before="$(noise_between "$dir/recording.raw" "$channels" 0 "$first")"
        after="$(noise_between "$dir/recording.raw" "$channels" $((last + 1)) "$total")"
        echo "  silence: $first frames before the delayed audio ($before not silent), $((total - last - 1)) after it ($after not silent)"
        [ "$before" = 0 ] || path_problems+=("$before frames of sound before the delayed audio")
        [ "$after" = 0 ] || path_problems+=("$after frames of sound after the run")
    fi
else
    # The server resamples: the delay by cross-correlation with the signal
    # played, in windows of a quarter second.
    window=$((card_rate / 4))
    echo "  requested delay: $want frames ($delay s) on the card's $card_rate Hz clock, within $tolerance frames; resampled, measured by correlation"
    figure_exact=resampled
    locate="$("$bed_tool" locate "$dir/recording.raw" "$channels" "$channels")"
    for ((c = 1; c <= channels; ++c)); do
        sequence=""
        for pair in ${carry//,/ }; do [ "${pair%%:*}" = "$c" ] && sequence="${pair#*:}"; done
        if [ -z "$sequence" ]; then
            line="$(grep "^channel=$c " <<<"$locate" | head -n 1)"
            if [ "$(field "$line" sequence)" = none ] && [ "$(field "$line" unmatched)" = 0 ]; then
                echo "  channel=$c silent"
            else
                echo "  channel=$c should be silent: $line"
                path_problems+=("channel $c should be silent")
            fi
            continue
        fi
        summary="$("$bed_tool" lag "$dir/recording.raw" "$channels" "$c" "$sequence" $((want + card_rate)) "$window" | tail -n 1)"
        median="$(field "$summary" lag_median)"
        strong=$(($(field "$summary" windows) - $(field "$summary" weak)))
        need=$(((card_rate * seconds - want - tail_frames) / window - 2))
        echo "  channel=$c sequence=$sequence measured=$median lag_min=$(field "$summary" lag_min) lag_max=$(field "$summary" lag_max) strong_windows=$strong of $need needed jumps=$(field "$summary" jumps) gaps=$(field "$summary" gaps)"
        if [ "$strong" -eq 0 ]; then
            path_problems+=("channel $c carries no input")
            continue
        fi
        heard="$median"
        figure_gaps=$((figure_gaps + $(field "$summary" gaps)))
        figure_jumps=$((figure_jumps + $(field "$summary" jumps)))
        [ "$strong" -ge "$need" ] || path_problems+=("channel $c carries input sequence $sequence in $strong quarter seconds, expected $need")
        [ "$(field "$summary" jumps)" = 0 ] || path_problems+=("channel $c jumps $(field "$summary" jumps) times")
        [ "$(field "$summary" gaps)" = 0 ] || path_problems+=("channel $c has $(field "$summary" gaps) gaps")
        for edge in "$(field "$summary" lag_min)" "$(field "$summary" lag_max)"; do
            d=$((edge - want))
            if [ "$d" -gt "$tolerance" ] || [ $((-d)) -gt "$tolerance" ]; then
                delay_problems+=("channel $c delay $edge frames (from $(field "$summary" lag_min) to $(field "$summary" lag_max)), requested $want")
                break
            fi
        done
    done
fi

# An output that carries nothing has no delay to meet.
if [ -f "$dir/recording.raw" ] && [ -z "$heard" ]; then
    delay_problems+=("no delay heard: no output carries its input")
    figure_exact=nothing-heard
fi
for p in ${bed[@]+"${bed[@]}"}; do echo "  BED: $p"; done
verdict_of() {  # verdict_of <check> <expected> <problems...>
    local check=$1 expected=$2
    shift 2
    local p
    for p in "$@"; do echo "  $check problem: $p" >&2; done
    case "$#/$expected" in
        0/pass) echo PASS ;;
        0/xfail) echo XPASS ;;
        */pass) echo FAIL ;;
        */xfail) echo XFAIL ;;
        *) echo "BAD-EXPECTATION($expected)" ;;
    esac
}
run_verdict="$(verdict_of run "$expect_run" ${run_problems[@]+"${run_problems[@]}"} 2>&1)"
exact_verdict="$(verdict_of exact "$expect_exact" ${exact_problems[@]+"${exact_problems[@]}"} 2>&1)"
[ "$expect_exact" = - ] && exact_verdict=-
path_verdict="$(verdict_of path "$expect_path" ${path_problems[@]+"${path_problems[@]}"} 2>&1)"
delay_verdict="$(verdict_of delay "$expect_delay" ${delay_problems[@]+"${delay_problems[@]}"} 2>&1)"
for verdict in "$run_verdict" "$exact_verdict" "$path_verdict" "$delay_verdict"; do
    sed '$d' <<<"$verdict"
done

error_ms=none
[ -n "$heard" ] && error_ms="$(awk -v h="$heard" -v w="$want" -v r="$card_rate" 'BEGIN { printf "%+.2f", (h - w) * 1000 / r }')"
run_v="$(tail -n 1 <<<"$run_verdict")"
exact_v="$(tail -n 1 <<<"$exact_verdict")"
path_v="$(tail -n 1 <<<"$path_verdict")"
delay_v="$(tail -n 1 <<<"$delay_verdict")"
overall=pass
[ ${#bed[@]} -eq 0 ] || overall=bed
for v in "$run_v" "$exact_v" "$path_v" "$delay_v"; do
    case "$v" in FAIL | BAD-*) [ "$overall" = bed ] || overall=fail ;; esac
done
echo "figures $name stack=$stack device=$device mode=$mode rate=$rate asked=$want heard=${heard:-none} error_ms=$error_ms markers=$markers start_markers=$start_markers gaps=$figure_gaps jumps=$figure_jumps bitexact=${figure_exact:-none} status=$status ended=$([ "$status" = hang ] && echo killed || echo itself) run=$run_v exact=$exact_v path=$path_v delay=$delay_v"
case "$overall" in
    bed) echo "BED FAILURE: the bed itself did not work for this case"; exit 1 ;;
    fail) echo "FAIL"; exit 1 ;;
esac
case "$run_v$exact_v$path_v$delay_v" in
    *XPASS*) echo "XPASS: a check expected to fail passes now; flip it to pass in cases.tsv ($note)" ;;
    *XFAIL*) echo "XFAIL: $note" ;;
    *) echo "PASS" ;;
esac
exit 0
