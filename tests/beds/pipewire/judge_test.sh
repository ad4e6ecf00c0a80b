#!/usr/bin/env bash
# The PipeWire bed's judge on made-up runs with known faults: each must be
# told apart from a clean run, and a fault of the bed or of the server's graph
# must not be blamed on delayline. No server is started: the runs are what
# `bed_tool locate` (and, for the resampled path, `bed_tool xcorr`) would
# print for such recordings.
#   judge_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/judge.sh"

server_rate=48000
margin_seconds=15
lead_in_seconds=1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# The resampled path's cross-correlation, as a stand-in for bed_tool: prints
# the windows in $tmp/xcorr_<window>.txt.
cat >"$tmp/bed_tool" <<'EOF'
#!/usr/bin/env bash
[ "$1" = xcorr ] || exit 2
cat "$(dirname "$0")/xcorr_$7.txt"
EOF
chmod +x "$tmp/bed_tool"
bed_tool="$tmp/bed_tool"

# A clean run of `delayline pipewire 1 1 2 1 48000 10` at quantum 2048:
# input 1 at offset 4096, output 2 at 48000 frames more, output 1 silent.
reset_run() {
    quantum=2048 device=pipewire mode=1 in_channel=1 out_channel=2 delay=1 rate=48000 run=10
    name=made_up note="made up"
    in1="channel=1 sequence=0 first=4096 last=600000 offset=4096 exact=595905 other_offsets=0 silent=0 unmatched=0 jumps=0 gaps=0"
    in2="channel=2 sequence=1 first=4096 last=600000 offset=4096 exact=595905 other_offsets=0 silent=0 unmatched=0 jumps=0 gaps=0"
    out1="channel=3 sequence=none silent=604096 unmatched=0"
    out2="channel=4 sequence=0 first=100000 last=532999 offset=52096 exact=433000 other_offsets=0 silent=0 unmatched=0 jumps=0 gaps=0"
    in_events=""
    out_events=""
    client="played_frames=604096 player_missed=0 recorded_frames=604096 recorder_missed=0 recorder_overflow=0"
    printed=$'Device = pipewire\n1 sec\r2 sec\nFinished'
    status=0
    wall_ms=10200
    err=""
}

# Judges the run set up by the caller; prints bed, or end=<0|1> path=<0|1> delay=<0|1>
# (1: problems found).
judge() {
    work="$tmp/run"
    rm -rf "$work"
    mkdir -p "$work"
    {
        echo "$in1"
        [ -n "$in_events" ] && printf '%s\n' "$in_events" | sed 's/^/channel=1 /'
        echo "$in2"
        [ -n "$in_events" ] && printf '%s\n' "$in_events" | sed 's/^/channel=2 /'
        echo "$out1"
        echo "$out2"
        [ -n "$out_events" ] && printf '%s\n' "$out_events" | sed 's/^/channel=4 /'
    } >"$work/locate.txt"
    echo "$client" >"$work/bed_client.out"
    printf '%s\n' "$printed" >"$work/delayline.out"
    printf '%s' "$err" >"$work/delayline.err"
    touch "$work/recording.raw"
    judge_setup
    check_bed
    if [ -n "$bed_problem" ]; then
        echo bed
        return
    fi
    judge_run >"$tmp/judged.txt"
    echo "end=$([ ${#end_problems[@]} -gt 0 ] && echo 1 || echo 0)" \
         "path=$([ ${#path_problems[@]} -gt 0 ] && echo 1 || echo 0)" \
         "delay=$([ ${#delay_problems[@]} -gt 0 ] && echo 1 || echo 0)"
}

# expect <what> <verdict>: the judge must say <verdict> (a `*` matches any).
expect() {
    local what=$1 want=$2 got
    got=$(judge)
    # shellcheck disable=SC2053
    if [[ $got == $want ]]; then
        echo "ok:   $what: $got"
    else
        echo "FAIL: $what: judged '$got', expected '$want'"
        [ -f "$tmp/judged.txt" ] && sed 's/^/      /' "$tmp/judged.txt"
        failures=$((failures + 1))
    fi
}

reset_run
expect "a clean run" "end=0 path=0 delay=0"

reset_run
out2=${out2/offset=52096/offset=54144}
expect "a delay one quantum long" "end=0 path=0 delay=1"

reset_run
out2="channel=4 sequence=0 first=100000 last=532999 offset=51840 exact=233000 other_offsets=200000 silent=0 unmatched=0 jumps=1 gaps=0"
out_events="jump at=300000 from=52096 to=51840"
expect "256 frames skipped in the output: the delay changes" "end=0 path=1 delay=*"

# Cycles the server lost on delayline's streams alone: a quantum of capture
# (the delay a quantum shorter) and later one of playback (a gap, then the
# delay back). The run started at the delay asked for and held it for most of
# it; the changes are the path's.
reset_run
out2="channel=4 sequence=0 first=100000 last=532999 offset=51840 exact=300000 other_offsets=133000 silent=256 unmatched=0 jumps=2 gaps=1"
out_events=$'jump at=150000 from=52096 to=51840\ngap at=450000 frames=256\njump at=450256 from=51840 to=52096'
expect "a quantum lost on capture for most of the run, then one on playback" "end=0 path=1 delay=0"
# The same losses with the start a quantum long: the start is what counts.
out2=${out2/offset=51840/offset=52096}
out_events=$'jump at=150000 from=54144 to=52096\ngap at=450000 frames=256\njump at=450256 from=52096 to=54144'
expect "a start a quantum long, the delay asked for most of the run" "end=0 path=1 delay=1"
# A few frames at another delay before the delay settles (under a quarter
# second, as pw-loopback's first 10240 frames): the settled delay is the start's.
out2="channel=4 sequence=0 first=100000 last=532999 offset=52096 exact=422760 other_offsets=10240 silent=0 unmatched=0 jumps=1 gaps=0"
out_events="jump at=110240 from=4096 to=52096"
expect "10240 frames undelayed, then the delay asked for" "end=0 path=1 delay=0"
# The rings set a quantum short at the start and put right only with the
# ninth sample of what the streams hold: 0.39 s short, a gap, then exact.
out2="channel=4 sequence=0 first=100000 last=532999 offset=52096 exact=414312 other_offsets=18688 silent=256 unmatched=0 jumps=1 gaps=1"
out_events=$'gap at=118688 frames=256\njump at=118944 from=51840 to=52096'
expect "a start a quantum short for 0.39 s, then a gap and the delay asked for" "end=0 path=1 delay=1"

reset_run
out2="channel=4 sequence=0 first=100000 last=532999 offset=52096 exact=430952 other_offsets=0 silent=2048 unmatched=0 jumps=0 gaps=1"
out_events="gap at=300000 frames=2048"
expect "a gap in the output" "end=0 path=1 delay=0"

reset_run
in1=${in1/jumps=0/jumps=1}
in2=${in2/jumps=0/jumps=1}
in_events="jump at=200000 from=4096 to=3840"
out2="channel=4 sequence=0 first=100000 last=532999 offset=51840 exact=285000 other_offsets=148000 silent=0 unmatched=0 jumps=1 gaps=0"
out_events="jump at=248000 from=52096 to=51840"
expect "input frames the server skipped, skipped alike a delay later" "end=0 path=0 delay=0"

reset_run
in1=${in1/gaps=0/gaps=1}
in2=${in2/gaps=0/gaps=1}
in_events="gap at=200000 frames=256"
out2="channel=4 sequence=0 first=100000 last=532999 offset=52096 exact=432744 other_offsets=0 silent=256 unmatched=0 jumps=0 gaps=1"
out_events="gap at=248000 frames=256"
expect "an input cycle the server left silent, silent alike a delay later" "end=0 path=0 delay=0"

reset_run
in1=${in1/gaps=0/gaps=1}
in2=${in2/gaps=0/gaps=1}
in_events="gap at=200000 frames=256"
out2="channel=4 sequence=0 first=100000 last=532999 offset=52096 exact=432744 other_offsets=0 silent=256 unmatched=0 jumps=0 gaps=1"
out_events="gap at=260000 frames=256"
expect "an output gap elsewhere than the input's" "end=0 path=1 delay=0"

reset_run
in1=${in1/jumps=0/jumps=1}
in2=${in2/jumps=0/jumps=1}
in_events="jump at=200000 from=4096 to=3840"
out2="channel=4 sequence=0 first=100000 last=532999 offset=51840 exact=285000 other_offsets=148000 silent=256 unmatched=0 jumps=1 gaps=1"
out_events=$'gap at=199744 frames=256\njump at=248000 from=52096 to=51840'
expect "a cycle the whole graph lost on both sides at once" "bed"

# The same on a desktop's graph, whose quantum follows its clients (up to
# 2048): a lost cycle of 2048 frames shows within two of the largest quanta.
reset_run
quantum=1024/32-2048
in1=${in1/jumps=0/jumps=1}
in2=${in2/jumps=0/jumps=1}
in_events="jump at=200000 from=4096 to=2048"
out2="channel=4 sequence=0 first=100000 last=532999 offset=50048 exact=285000 other_offsets=148000 silent=2048 unmatched=0 jumps=1 gaps=1"
out_events=$'gap at=197000 frames=2048\njump at=248000 from=52096 to=50048'
expect "a 2048-frame cycle the whole graph lost, on a graph whose quantum follows its clients" "bed"

reset_run
in1=${in1/jumps=0/jumps=1}
in2=${in2/jumps=0/jumps=1}
in_events="jump at=300000 from=4096 to=3840"
out2="channel=4 sequence=0 first=100000 last=532999 offset=51840 exact=233000 other_offsets=200000 silent=0 unmatched=0 jumps=1 gaps=0"
out_events="jump at=300000 from=52096 to=51840"
expect "frames the recording itself lost (every channel at once)" "bed"

reset_run
in1=${in1/jumps=0/jumps=1}
in2=${in2/jumps=0/jumps=1}
in_events="jump at=60000 from=4096 to=3840"
out2=${out2/offset=52096/offset=51840}
expect "frames the recording lost before the output began" "bed"

reset_run
out2=${out2/sequence=0/sequence=1}
expect "the other input on the output" "end=0 path=1 delay=1"

reset_run
out2="channel=4 sequence=none silent=604096 unmatched=0"
expect "nothing on the output" "end=0 path=1 delay=1"

reset_run
out1="channel=3 sequence=none silent=603596 unmatched=500"
expect "noise on the output that should be silent" "end=0 path=1 delay=0"

reset_run
out1="channel=3 sequence=0 first=100000 last=532999 offset=52096 exact=433000 other_offsets=0 silent=0 unmatched=0 jumps=0 gaps=0"
expect "the input on both outputs in mode 1" "end=0 path=1 delay=0"

reset_run
out2=${out2/unmatched=0/unmatched=100}
expect "foreign frames in the output" "end=0 path=1 delay=0"

reset_run
out2="channel=4 sequence=0 first=100000 last=399999 offset=52096 exact=300000 other_offsets=0 silent=0 unmatched=0 jumps=0 gaps=0"
expect "an output that stops early" "end=0 path=1 delay=0"

reset_run
printed=$'Device = pipewire\n1 sec\nPX\n2 sec\nFinished'
expect "a PX marker" "end=0 path=1 delay=0"

reset_run
printed=$'Device = pipewire\n1 sec\r2 sec'
status=124
expect "a hang" "end=1 path=0 delay=0"

reset_run
status=1
expect "exit status 1" "end=1 path=0 delay=0"

reset_run
printed=$'Device = pipewire\n1 sec\r2 sec'
expect "status 0 without the Finished line" "end=1 path=0 delay=0"

reset_run
in1="channel=1 sequence=none silent=604096 unmatched=0"
expect "no signal in the recorded input" "bed"

reset_run
in2=${in2/offset=4096/offset=6144}
expect "the recorded inputs out of step" "bed"

reset_run
client=${client/player_missed=0/player_missed=3}
expect "the bed's player missed cycles" "bed"

reset_run
in1="channel=1 sequence=0 first=4096 last=300000 offset=4096 exact=295905 other_offsets=0 silent=0 unmatched=0 jumps=0 gaps=0"
in2="channel=2 sequence=1 first=4096 last=300000 offset=4096 exact=295905 other_offsets=0 silent=0 unmatched=0 jumps=0 gaps=0"
expect "a recorded input shorter than the run" "bed"

reset_run
mode=2 out_channel=1
out1="channel=3 sequence=0 first=100000 last=532999 offset=52096 exact=433000 other_offsets=0 silent=0 unmatched=0 jumps=0 gaps=0"
out2="channel=4 sequence=1 first=100000 last=532999 offset=52096 exact=433000 other_offsets=0 silent=0 unmatched=0 jumps=0 gaps=0"
expect "mode 2, clean" "end=0 path=0 delay=0"
out2=${out2/offset=52096/offset=52097}
expect "mode 2, the second output one frame later" "end=0 path=0 delay=1"
out2="channel=4 sequence=0 first=100000 last=532999 offset=52096 exact=433000 other_offsets=0 silent=0 unmatched=0 jumps=0 gaps=0"
expect "mode 2, both outputs the first input" "end=0 path=1 delay=1"

# The resampled path: 44.1 kHz on a 48 kHz server, 1 s delay = 48000 frames.
# 0.02 s asked of a server whose graph cycle is longer: delayline plays the
# shortest delay it can (2112 frames) and says so on standard error.
raised_run() {
    reset_run
    delay=0.02=2112
    out2="channel=4 sequence=0 first=10000 last=489000 offset=6208 exact=479001 other_offsets=0 silent=0 unmatched=0 jumps=0 gaps=0"
    err=$'This device cannot play a delay this short: the delay is 0.044 sec (2112 frames).\n'
}
raised_run
expect "a delay raised to what the device plays, said and heard" "end=0 path=0 delay=0"
raised_run
err=""
expect "a raised delay heard but not said" "end=0 path=1 delay=0"
raised_run
err=${err/2112 frames/4096 frames}
expect "a raised delay said as another one" "end=0 path=1 delay=0"
raised_run
out2=${out2/offset=6208/offset=5056}
expect "the delay asked for heard where the row says it cannot be" "end=0 path=0 delay=1"
reset_run
err=$'This device cannot play a delay this short: the delay is 1.000 sec (48000 frames).\n'
expect "a delay the device plays said to be too short" "end=0 path=1 delay=0"

xcorr_windows() {  # <window frames> <count> <lag> [weak window index]
    local i
    for ((i = 0; i < $2; i++)); do
        if [ "$i" = "${4:-x}" ]; then
            echo "window=$((i * $1)) lag=0 corr=0.0100"
        else
            echo "window=$((i * $1)) lag=$3 corr=0.9900"
        fi
    done
    echo "summary lag_median=$3 lag_min=$3 lag_max=$3 windows=$2 weak=${4:+1} jumps=0 gaps=0"
}
reset_run
rate=44100
xcorr_windows 48000 9 48010 >"$tmp/xcorr_48000.txt"
xcorr_windows 4800 90 48010 >"$tmp/xcorr_4800.txt"
expect "resampled, clean, 10 frames of resampler latency" "end=0 path=0 delay=0"
xcorr_windows 48000 9 48200 >"$tmp/xcorr_48000.txt"
xcorr_windows 4800 90 48200 >"$tmp/xcorr_4800.txt"
expect "resampled, the delay 200 frames long" "end=0 path=0 delay=1"
xcorr_windows 48000 9 48010 >"$tmp/xcorr_48000.txt"
xcorr_windows 4800 90 48010 40 >"$tmp/xcorr_4800.txt"
expect "resampled, a 100 ms window without the input inside the output" "end=0 path=1 delay=0"
xcorr_windows 48000 3 48010 >"$tmp/xcorr_48000.txt"
expect "resampled, the input heard for 3 s of 9" "end=0 path=1 delay=0"

if [ "$failures" -gt 0 ]; then
    echo "$failures made-up runs judged wrongly"
    exit 1
fi
echo "every made-up run judged as it should be"
