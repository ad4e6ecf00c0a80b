#!/usr/bin/env bash
# One case of the PipeWire bed: a private server with a null source and a null
# sink, the bed signal played into the source, delayline between the source
# and the sink through the pipewire ALSA plugin, and ONE recording on the
# server's clock of what the source gave (channels 1-2) and what the sink got
# (channels 3-4). The delay is the offset between the two in that recording.
#
#   run_case.sh <delayline> <bed_tool> <pw_bed_client> <asound.conf> <cases.tsv> <case name> <work dir>
#
# A run is judged on three counts. The first is expected to pass in every row:
#   end    the run ends by itself within its run time and a margin, with
#          status 0 and "Finished"
# The other two are expected to `pass` or to fail (`xfail`) by the case's row:
#   path   no RX or PX, the input plays
#          whole on the right output channels (bit-exact at the server's rate,
#          without jumps or gaps), every other output channel silent
#   delay  the delay heard is the one asked for: to the frame on the
#          bit-exact path (the delay the output starts at, the first held
#          for a quarter second; a later change is the path's), within 1 ms where
#          the server resamples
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
# A run in which the bed itself lost audio says nothing about delayline: up to
# this many such runs are run again on top of the three.
max_broken_runs=3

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

source "$here/judge.sh"
judge_setup || exit 1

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

rm -rf "${work_root:?}/$name"
evaluated=0
bed_broken=0
summary="$work_root/$name/summary.txt"
judged_work=""
# The figures of the run that decided the case, for scripts/run-bed-pipewire.
summarise() {
    {
        echo "=== $name: $1"
        if [ -n "$judged_work" ]; then cat "$judged_work/judged.txt"; fi
    } >"$summary"
}
attempt=0
while [ "$evaluated" -lt "$max_runs" ] && [ "$bed_broken" -le "$max_broken_runs" ]; do
    attempt=$((attempt + 1))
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
    judge_run >"$work/judged.txt"
    judged_work=$work
    verdict=0
    # Every run ends by itself, whatever else a row expects to fail.
    report_count end pass ${#end_problems[@]} >>"$work/judged.txt" || verdict=1
    report_count path "$expect_path" ${#path_problems[@]} >>"$work/judged.txt" || verdict=1
    report_count delay "$expect_delay" ${#delay_problems[@]} >>"$work/judged.txt" || verdict=1
    cat "$work/judged.txt"
    if [ "$verdict" -eq 0 ]; then
        rm -f "$work/recording.raw"
        echo "=== $name: as expected in run $attempt"
        summarise "as expected in run $evaluated of $max_runs ($bed_broken before it with the bed broken)"
        exit 0
    fi
    [ "$evaluated" -lt "$max_runs" ] && echo "[bed] an expected pass failed: running again"
done
if [ "$evaluated" -eq 0 ]; then
    # Nothing was measured of delayline: the case is reported as skipped
    # (status 77, CTest's SKIP_RETURN_CODE), not passed and not failed.
    echo "=== $name: SKIPPED, the bed was broken in all $attempt runs"
    summarise "SKIPPED, the bed was broken in all $attempt runs: $bed_problem"
    exit 77
else
    echo "=== $name: FAIL, an expected pass failed in every one of $evaluated runs" \
         "($bed_broken more with the bed broken)"
    summarise "FAIL, an expected pass failed in every one of $evaluated runs ($bed_broken more with the bed broken); the last:"
fi
exit 1
