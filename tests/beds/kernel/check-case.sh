#!/usr/bin/env bash
# Judges one case of the kernel bed from what the VM left and prints its figures.
#   check-case.sh <cases.tsv> <case name> <pass dir> <bed_tool>
# A row expected to pass fails the test when the case fails; an xfail row prints
# XFAIL (or XPASS once it passes) and does not. A broken bed (the player or its
# loop-through check lost audio, or the VM never ran the case) fails either way.
set -euo pipefail
table="$1"
name="$2"
pass_dir="$3"
bed_tool="$4"

row="$(awk -F'\t' -v n="$name" '$1 == n' "$table")"
[ -n "$row" ] || { echo "no row $name in $table"; exit 1; }
IFS=$'\t' read -r _ pass setup kind device mode in_ch out_ch delay rate seconds expect note <<<"$row"

# Frames of the requested delay, as a listener counts them. A delay column of
# "0.02=2000" is a delay shorter than the device can play: 2000 frames must be
# heard, and delayline must say so at the start.
raised=""
if [[ "$delay" == *=* ]]; then
    raised="${delay#*=}"
    delay="${delay%%=*}"
fi
want="$(awk -v r="$rate" -v d="$delay" 'BEGIN { printf "%d", r * d + 0.5 }')"
[ -n "$raised" ] && want="$raised"
# Events within this many frames of the end of the delayed audio are the
# driver's: when a drain ends between two of its timer ticks, snd-aloop
# silences the frames it just copied instead of those after them, so the
# capture side ends with a few hundred frames of silence and then stale ring
# content. Anything earlier is counted.
tail_frames=2048

# shellcheck source=judge-common.sh
source "$(dirname "$0")/judge-common.sh"

# Judges one run directory: prints figures and problems, sets `verdict`.
judge_run() {
    local dir="$1" problems=() bed=() status secs px rx finished line
    if [ ! -f "$dir/delayline.status" ]; then
        echo "  no result in $dir: the VM did not run this case"
        verdict=bed
        return
    fi
    status="$(cat "$dir/delayline.status")"
    secs="$(cat "$dir/delayline.seconds")"
    px="$(tr '\r' '\n' <"$dir/delayline.out" | grep -cx PX || true)"
    rx="$(tr '\r' '\n' <"$dir/delayline.out" | grep -cx RX || true)"
    finished="$(grep -cx Finished "$dir/delayline.out" || true)"
    echo "  command: delayline $(cat "$dir/command")"
    echo "  status=$status seconds=$secs markers=$((px + rx)) (PX=$px RX=$rx) finished=$finished"
    if [ -s "$dir/hw_params.txt" ]; then
        # The driver's own view of delayline's streams (after plughw's conversions).
        echo "  granted: $(awk '{ sub(":", "", $2) } $2 ~ /^(access|format|channels|rate|period_size|buffer_size)$/ {
            if ($1 != side) printf "%s%s", (side ? "; " : ""), $1; side = $1; printf " %s=%s", $2, $3 }' "$dir/hw_params.txt")"
    fi
    [ -s "$dir/delayline.err" ] && echo "  stderr: $(head -c 300 "$dir/delayline.err" | tr '\n' ' ')"

    case "$kind" in
        refused)
            [ "$status" = 1 ] || problems+=("status $status, expected 1 (refused)")
            grep -qi "interleaved" "$dir/delayline.err" || problems+=("no word of the access it needs on stderr")
            ;;
        *)
            if [ "$status" = hang ]; then
                problems+=("hang: killed after $secs s")
            else
                [ "$status" = 0 ] || problems+=("status $status")
                [ "$finished" -ge 1 ] || problems+=("no Finished line")
                awk -v s="$secs" -v t="$seconds" 'BEGIN { exit !(s <= t + 5) }' ||
                    problems+=("ran $secs s for a $seconds s run")
            fi
            if [ "$kind" = settles ]; then
                # The start may fail until the delay has grown to what the
                # device holds; from the first second played on, no marker.
                late="$(tr '\r' '\n' <"$dir/delayline.out" |
                    awk '/^[0-9]+ sec$/ { on = 1 } on && /^(PX|RX)$/ { ++n } END { print n + 0 }')"
                [ "$late" = 0 ] || problems+=("$late markers after the first second")
            else
                [ $((px + rx)) = 0 ] || problems+=("$((px + rx)) markers")
            fi
            if [ -n "$raised" ]; then
                grep -q "cannot play a delay this short: the delay is .* ($raised frames)" "$dir/delayline.err" ||
                    problems+=("no word on stderr of the $raised-frame delay played")
            elif grep -q "cannot play a delay this short" "$dir/delayline.err"; then
                problems+=("says the delay is too short for the device")
            fi
            ;;
    esac

    if [ -f "$dir/clock.txt" ]; then
        line="$(player_health "$dir/clock.txt" "clock (snd-dummy playback)")"
        [ -n "$line" ] && bed+=("$line")
    fi
    case "$kind" in
        markers)
            line="$(player_health "$dir/check.txt" "player alone with that geometry")"
            [ -n "$line" ] && bed+=("$line")
            echo "  bed check (player alone, 5 s): $(grep '^player: played' "$dir/check.txt" 2>/dev/null || echo none)"
            [ -f "$dir/check-first.txt" ] &&
                echo "  bed check, first try (failed, tried again): $(grep '^player: played' "$dir/check-first.txt" || echo none)"
            ;;
        delay|settles)
            local channels
            channels="$(field "$(cat "$dir/meta")" channels)"
            for pair in "player.txt:player" "check.txt:loop-through check"; do
                line="$(player_health "$dir/${pair%%:*}" "${pair#*:}")"
                [ -n "$line" ] && bed+=("$line")
            done
            if [ -f "$dir/check.raw" ]; then
                local all=""
                for ((k = 1; k <= channels; ++k)); do all+="${all:+,}$k:$((k - 1))"; done
                while read -r tag rest; do
                    [ "$tag" = problem ] && bed+=("loop-through check: $rest")
                done < <(locate_check "$dir/check.raw" "$channels" "$all" 0 1 0 1)
                echo "  bed check: loop-through on the other subdevice, ${#bed[@]} problems"
            else
                bed+=("no loop-through recording")
            fi
            if [ -f "$dir/recording.raw" ]; then
                local min_exact
                # The delayed input must play from the delay on to the run's end,
                # less what the driver may cut from its last tick.
                min_exact="$(awk -v r="$rate" -v t="$seconds" -v w="$want" -v s="$tail_frames" 'BEGIN { printf "%d", r * t - w - s }')"
                echo "  requested delay: $want frames ($delay s at $rate Hz${raised:+, the shortest the device plays})"
                local first=-1 last=-1 total before after
                while read -r tag rest; do
                    case "$tag" in
                        figure) echo "  $rest" ;;
                        problem) problems+=("$rest") ;;
                        span)
                            set -- $rest
                            { [ "$first" -lt 0 ] || [ "$1" -lt "$first" ]; } && first="$1"
                            [ "$2" -gt "$last" ] && last="$2" ;;
                    esac
                done < <(locate_check "$dir/recording.raw" "$channels" "$(carry_map)" "$want" "$min_exact" "$tail_frames" 0)
                if [ "$first" -ge 0 ]; then
                    total=$(($(stat -c %s "$dir/recording.raw") / (3 * channels)))
                    before="$(noise_between "$dir/recording.raw" "$channels" 0 "$first")"
                    after="$(noise_between "$dir/recording.raw" "$channels" $((last + 1)) "$total")"
                    echo "  silence: $first frames before the delayed audio ($before not silent), $((total - last - 1)) after it ($after not silent)"
                    [ "$before" = 0 ] || problems+=("$before frames of sound before the delayed audio")
                    [ "$after" = 0 ] || problems+=("$after frames of sound after the run")
                fi
            else
                bed+=("no recording")
            fi
            ;;
    esac
    local p
    for p in "${bed[@]}"; do echo "  BED: $p"; done
    for p in "${problems[@]}"; do echo "  problem: $p"; done
    if [ ${#bed[@]} -gt 0 ]; then
        verdict=bed
    elif [ ${#problems[@]} -gt 0 ]; then
        verdict=fail
    else
        verdict=pass
    fi
}

echo "case $name ($pass pass, setup $setup, kind $kind, expected: $expect)"
runs=("$pass_dir/results/$name")
[ "$pass" = real ] && runs=("$pass_dir/results/$name@1" "$pass_dir/results/$name@2" "$pass_dir/results/$name@3")
overall=""
for dir in "${runs[@]}"; do
    echo "run $(basename "$dir"):"
    verdict=""
    judge_run "$dir"
    echo "  => $verdict"
    # Real time repeats: one clean run of three shows what the program does;
    # the bed fails only when no run gave a verdict on the program.
    case "$verdict/$overall" in
        pass/*) overall=pass ;;
        fail/pass) ;;
        fail/*) overall=fail ;;
        bed/) overall=bed ;;
    esac
done

case "$overall/$expect" in
    bed/*) echo "BED FAILURE: the bed itself did not work for this case"; exit 1 ;;
    pass/pass) echo "PASS"; exit 0 ;;
    fail/pass) echo "FAIL"; exit 1 ;;
    fail/xfail) echo "XFAIL: $note"; exit 0 ;;
    pass/xfail) echo "XPASS: passes now; flip its row in cases.tsv to pass ($note)"; exit 0 ;;
esac
echo "unknown expectation $expect"
exit 1
