#!/usr/bin/env bash
# The desktop bed's case runner, inside the VM (the host's bash and /usr).
#   run-cases.sh <cases file> <results dir>
# Each line of the cases file (tab-separated):
#   name stack kind device mode in out delay rate seconds
# The card is snd-aloop clocked by snd-dummy's playback (hrtimers). For each
# case a fresh server of the stack sits on hw:Loopback,0,0; the bed's player
# (hw:Loopback,1,0) plays the signal that the server's source captures and
# records what its sink plays, both on one trigger, so a recorded index minus
# a played index is the delay heard, on the card's clock.
# kind delay:     delayline <device> <mode> <in> <out> <delay> <rate> <seconds>
# kind reference: the server's own loopback from card_in to card_out, at that
#                 delay, for <seconds>, then ended by the bed
# Each case leaves results/<name>/ as the kernel bed's runner does, and
# server/ (the server's logs and configuration).
set -u
cases="$1"
results="$2"
here="$(cd "$(dirname "$0")" && pwd)"
export PATH="$here:/usr/sbin:/usr/bin"
EXTRAS="$(cat /share/extras.path)"
# shellcheck source=servers.sh
source "$here/servers.sh"
mkdir -p "$results"
# The clock's period: the loopback's pointer moves in steps of this many frames.
CLOCK_PERIOD=256
# snd-aloop gives the cable's other end the period and buffer of the end that
# opened first (the player): the timer's period, and 2 s of buffer, what
# PulseAudio asks of a card for timer-based scheduling.
CARD_BUFFER=96000
clock_pid=""

now_cs() { awk '{ printf "%d\n", $1 * 100 }' /proc/uptime; }

wait_started() {
    local file tries
    for file in "$@"; do
        tries=0
        while [ "$tries" -lt 100 ] && ! grep -q "player: started" "$file" 2>/dev/null; do
            sleep 0.1
            tries=$((tries + 1))
        done
    done
}

# The dummy card's playback timer ticks once a period and drives the loopback.
start_clock() {
    rm -f /tmp/clock.stop
    kbed_player hw:Dummy,0,0 - 2 "$CARD_RATE" "$CLOCK_PERIOD" $((16 * CLOCK_PERIOD)) s16 100000 - /tmp/clock.stop \
        </dev/null >"$1" 2>&1 &
    clock_pid=$!
    wait_started "$1"
}

stop_clock() {
    [ -n "$clock_pid" ] || return 0
    touch /tmp/clock.stop
    wait "$clock_pid"
    clock_pid=""
}

# Every library and program the stacks load, read once into the page cache:
# a read from the share while the streams run would stall the guest.
warm_up() {
    local lib=/usr/lib/x86_64-linux-gnu
    find "$lib/pulseaudio" "$lib/pulse-16.1" "$lib/pipewire-0.3" "$lib/spa-0.2" "$lib/alsa-lib" \
        "$lib/wireplumber-0.4" "$EXTRAS/root" /usr/share/alsa /usr/share/pipewire /usr/share/wireplumber \
        -type f 2>/dev/null | xargs cat >/dev/null 2>&1
    for program in pulseaudio pactl pipewire wireplumber pw-cli pw-metadata pw-loopback pw-link dbus-daemon \
                   bash awk sed grep timeout kbed_player delayline; do
        command -v "$program" >/dev/null || continue
        cat "$(command -v "$program")" >/dev/null
        ldd "$(command -v "$program")" | awk '/=> \// { print $3 }' | xargs cat >/dev/null 2>&1
    done
}

# The server's own delay line from card_in to card_out for <seconds>.
run_reference() {
    local device=$1 delay=$2 seconds=$3 dir=$4 status=0 id
    case $device in
        module-loopback)
            id="$(pactl load-module module-loopback source=card_in sink=card_out \
                    latency_msec="$(awk -v d="$delay" 'BEGIN { printf "%d", d * 1000 + 0.5 }')" \
                    source_dont_move=true sink_dont_move=true 2>>"$dir/delayline.err")" || return 1
            echo "module-loopback: module $id" >"$dir/delayline.out"
            sleep "$seconds"
            pactl unload-module "$id" 2>>"$dir/delayline.err" || status=1 ;;
        pw-loopback)
            timeout -s INT -k 5 "$seconds" pw-loopback -d "$delay" -C card_in -P card_out \
                >"$dir/delayline.out" 2>"$dir/delayline.err"
            status=$?
            [ "$status" -eq 124 ] && status=0 ;;
        *) echo "no reference $device" >"$dir/delayline.err"; status=1 ;;
    esac
    return "$status"
}

run_case() {
    local name=$1 stack=$2 kind=$3 device=$4 mode=$5 in_ch=$6 out_ch=$7 delay=${8%%=*} rate=$9 seconds=${10}
    local dir=/tmp/case channels=2 period=$CLOCK_PERIOD buffer=$CARD_BUFFER
    rm -rf "$dir"
    mkdir -p "$dir/server"
    dmesg -c >/dev/null
    start_clock "$dir/clock.txt"
    local bound=$((seconds + 60))
    rm -f /tmp/stop /tmp/recording.raw /tmp/check.raw
    # The loop-through check on the other subdevice, then the player.
    kbed_player hw:Loopback,1,1 hw:Loopback,0,1 "$channels" "$CARD_RATE" "$period" "$buffer" \
        s24 "$bound" /tmp/check.raw /tmp/stop </dev/null >"$dir/check.txt" 2>&1 &
    local check_pid=$!
    kbed_player hw:Loopback,1,0 hw:Loopback,1,0 "$channels" "$CARD_RATE" "$period" "$buffer" \
        s24 "$bound" /tmp/recording.raw /tmp/stop </dev/null >"$dir/player.txt" 2>&1 &
    local player_pid=$!
    wait_started "$dir/check.txt" "$dir/player.txt"
    # The player opened the cable first: the server gets its geometry.
    if ! server_start "$stack" "$dir/server" >"$dir/server/start.log" 2>&1; then
        echo "server did not start" >"$dir/bed.error"
    fi
    sleep 1
    local limit=$((seconds + 20)) start end status
    echo "$device $mode $in_ch $out_ch $delay $rate $seconds" >"$dir/command"
    echo "channels=$channels player_period=$period player_buffer=$buffer limit=$limit card_rate=$CARD_RATE" >"$dir/meta"
    start="$(now_cs)"
    if [ -f "$dir/bed.error" ]; then
        status=bed
    elif [ "$kind" = reference ]; then
        run_reference "$device" "$delay" "$seconds" "$dir"
        status=$?
    else
        timeout -s KILL "$limit" stdbuf -o0 -e0 delayline "$device" "$mode" "$in_ch" "$out_ch" "$delay" "$rate" "$seconds" \
            </dev/null >"$dir/delayline.out" 2>"$dir/delayline.err" &
        local delayline_pid=$!
        # What the card granted the server, read from the driver while it runs.
        sleep 1
        for side in p c; do
            sed "s/^/$side /" "/proc/asound/Loopback/pcm0$side/sub0/hw_params" >>"$dir/hw_params.txt" 2>/dev/null
        done
        wait "$delayline_pid"
        status=$?
    fi
    end="$(now_cs)"
    if [ "$status" = 137 ] || [ $((end - start)) -ge $((limit * 100)) ]; then
        echo hang >"$dir/delayline.status"
    else
        echo "$status" >"$dir/delayline.status"
    fi
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f\n", (e - s) / 100 }' >"$dir/delayline.seconds"
    # What the server still holds reaches the recording.
    sleep 1
    touch /tmp/stop
    wait "$player_pid"
    wait "$check_pid"
    [ -f /tmp/recording.raw ] && mv /tmp/recording.raw "$dir/recording.raw"
    [ -f /tmp/check.raw ] && mv /tmp/check.raw "$dir/check.raw"
    case $stack in
        pulse | pw-pulse) pactl info >"$dir/server/info.txt" 2>&1 ;;
    esac
    case $stack in
        pipewire | pw-pulse) pw-dump >"$dir/server/pw-dump.json" 2>&1 ;;
    esac
    server_stop >>"$dir/server/start.log" 2>&1
    stop_clock
    dmesg -c >"$dir/dmesg.txt"
    rm -rf "${results:?}/$name"
    mkdir -p "$results/$name"
    cp -r "$dir/." "$results/$name/"
    rm -rf "$dir"
    echo "case $name: status $(cat "$results/$name/delayline.status") in $(cat "$results/$name/delayline.seconds") s"
}

insmod /modules/snd-dummy.ko
insmod /modules/snd-aloop.ko pcm_substreams=2 timer_source=Dummy
echo "cards: $(tr -s ' \n' ' ' </proc/asound/cards)"
warm_up
echo "warmed up"
while IFS=$'\t' read -r name stack kind device mode in_ch out_ch delay rate seconds; do
    case "$name" in '' | '#'*) continue ;; esac
    run_case "$name" "$stack" "$kind" "$device" "$mode" "$in_ch" "$out_ch" "$delay" "$rate" "$seconds"
done <"$cases"
echo "runner: done"
