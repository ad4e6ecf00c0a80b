#!/bin/sh
# The kernel bed's case runner, inside the VM (busybox sh).
#   run-cases <cases file> <results dir>
# Each line of the cases file (tab-separated):
#   name setup kind device mode in out delay rate timeout
# setup: loop      snd-aloop on its own (jiffies) timer
#        loopNNNN  snd-aloop clocked by snd-dummy's playback timer, NNNN-frame periods
#        uda1341   snd-dummy model=uda1341 alone
# kind:  delay     the player plays the signal into delayline's capture and
#                  records its playback (loopback device 1, subdevice 0)
#        settles   as delay, for a delay whose first starts fail until it has grown
#        markers   delayline alone on the card (snd-dummy: nothing to record),
#                  after the player alone with the same geometry for 5 s
#        refused, finished: delayline alone; only its output and status count
# Each case leaves results/<name>/: delayline.{out,err,status,seconds}, and for
# the player and the bed check (the same player on the other subdevice, its
# playback looped straight back into its capture) player.txt, recording.raw,
# check.txt, check.raw; dmesg.txt holds what the kernel said meanwhile.
set -u
cases="$1"
results="$2"
mkdir -p "$results"
modules=/lib/modules
loaded=""
clock_pid=""

now_cs() { awk '{ printf "%d\n", $1 * 100 }' /proc/uptime; }

# For a clocked loopback: the dummy card's playback timer ticks once a period
# while it plays, and drives the loopback. Sixteen periods of room keep it
# going through a late wake-up; an under-run would stop the loopback's clock,
# so the clock's report is part of the bed's check.
start_clock() {
    rm -f /tmp/clock.stop
    kbed_player hw:Dummy,0,0 - 2 "$2" "$1" $((16 * $1)) s16 100000 - /tmp/clock.stop \
        </dev/null >"$3" 2>&1 &
    clock_pid=$!
    wait_started "$3"
}

stop_clock() {
    if [ -n "$clock_pid" ]; then
        touch /tmp/clock.stop
        wait "$clock_pid"
        rm -f /tmp/clock.stop
        clock_pid=""
    fi
}

unload_all() {
    stop_clock
    rmmod snd-aloop 2>/dev/null
    rmmod snd-dummy 2>/dev/null
}

# Loads the drivers a setup needs unless they are loaded that way already.
prepare_setup() {
    setup="$1"
    key="$setup"
    case "$setup" in loop[0-9]*) key=loopclocked ;; esac
    [ "$key" = "$loaded" ] && return 0
    unload_all
    case "$setup" in
        loop)
            insmod $modules/snd-aloop.ko pcm_substreams=2 ;;
        loop[0-9]*)
            insmod $modules/snd-dummy.ko
            insmod $modules/snd-aloop.ko pcm_substreams=2 timer_source=Dummy ;;
        uda1341)
            insmod $modules/snd-dummy.ko model=uda1341 ;;
    esac
    loaded="$key"
    echo "setup $key: $(cat /proc/asound/cards | tr -s ' \n' ' ')"
}

# Waits (at most 10 s) until each player has started its streams.
wait_started() {
    for file in "$@"; do
        tries=0
        while [ "$tries" -lt 100 ] && ! grep -q "player: started" "$file" 2>/dev/null; do
            sleep 0.1
            tries=$((tries + 1))
        done
    done
}

# The player's period: the clock's for a clocked loopback, else 1024 frames.
player_period() {
    case "$1" in
        loop[0-9]*) echo "${1#loop}" ;;
        *) echo 1024 ;;
    esac
}

channel_count() {
    mode="$1"; in_ch="$2"; out_ch="$3"
    in_last="$in_ch"; out_last="$out_ch"
    [ "$mode" = 2 ] && in_last=$((in_ch + 1))
    [ "$mode" != 1 ] && out_last=$((out_ch + 1))
    need="$in_last"
    [ "$out_last" -gt "$need" ] && need="$out_last"
    echo $(((need + 1) / 2 * 2))
}

# The player alone on the dummy card for 5 s, at the geometry delayline asks
# for (rate, report file).
player_alone() {
    kbed_player hw:Dummy,0,0 hw:Dummy,0,0 2 "$1" 4096 16384 s16 5 - - </dev/null >"$2" 2>&1
}

run_case() {
    name="$1" setup="$2" kind="$3" device="$4" mode="$5" in_ch="$6" out_ch="$7"
    delay="${8%%=*}" rate="$9" seconds="${10}"  # "0.02=2000": the delay typed, before the =
    # The case writes to the guest's own memory while it runs; only when it is over
    # does it go to the share. A write to the share waits on the host, and under
    # -icount an idle wait moves guest time on to the next timer: a write made
    # while the streams run could over-run them.
    dir=/tmp/case
    rm -rf "$dir"
    mkdir -p "$dir"
    prepare_setup "$setup"
    dmesg -c >/dev/null
    case "$setup" in loop[0-9]*) start_clock "${setup#loop}" "$rate" "$dir/clock.txt" ;; esac
    channels="$(channel_count "$mode" "$in_ch" "$out_ch")"
    period="$(player_period "$setup")"
    buffer=$((16 * period))
    # The players stop on /tmp/stop; their own bound only matters after a hang.
    bound=$((seconds + 60))
    rm -f /tmp/stop /tmp/recording.raw /tmp/check.raw
    player_pid=""
    check_pid=""
    case "$kind" in
        delay|settles)
            kbed_player hw:Loopback,1,1 hw:Loopback,0,1 "$channels" "$rate" "$period" "$buffer" \
                s24 "$bound" /tmp/check.raw /tmp/stop </dev/null >"$dir/check.txt" 2>&1 &
            check_pid=$!
            kbed_player hw:Loopback,1,0 hw:Loopback,1,0 "$channels" "$rate" "$period" "$buffer" \
                s24 "$bound" /tmp/recording.raw /tmp/stop </dev/null >"$dir/player.txt" 2>&1 &
            player_pid=$!
            wait_started "$dir/check.txt" "$dir/player.txt" ;;
        markers)
            # First the player alone, 5 s with the geometry delayline asks for:
            # do the card and the VM keep up with it at all?
            # One more try if it did not: the first is kept beside it.
            player_alone "$rate" "$dir/check.txt" ||
                { mv "$dir/check.txt" "$dir/check-first.txt"
                  player_alone "$rate" "$dir/check.txt"; } ;;
    esac
    # Run time plus a margin, then the program is killed and called hung.
    limit=$((seconds + 20))
    echo "$device $mode $in_ch $out_ch $delay $rate $seconds" >"$dir/command"
    echo "channels=$channels player_period=$period player_buffer=$buffer limit=$limit" >"$dir/meta"
    start="$(now_cs)"
    timeout -s KILL "$limit" delayline "$device" "$mode" "$in_ch" "$out_ch" "$delay" "$rate" "$seconds" \
        </dev/null >"$dir/delayline.out" 2>"$dir/delayline.err" &
    delayline_pid=$!
    # What the card granted delayline, read from the driver while it runs.
    card="${device#*:}"
    card="${card%%,*}"
    tries=0
    while [ "$tries" -lt 100 ] && kill -0 "$delayline_pid" 2>/dev/null; do
        if grep -q period_size "/proc/asound/$card/pcm0p/sub0/hw_params" 2>/dev/null; then
            sed 's/^/playback /' "/proc/asound/$card/pcm0p/sub0/hw_params" >"$dir/hw_params.txt"
            sed 's/^/capture /' "/proc/asound/$card/pcm0c/sub0/hw_params" >>"$dir/hw_params.txt"
            break
        fi
        sleep 0.1
        tries=$((tries + 1))
    done
    wait "$delayline_pid"
    status=$?
    end="$(now_cs)"
    if [ "$status" -eq 137 ] || [ "$status" -eq 124 ] || [ $((end - start)) -ge $((limit * 100)) ]; then
        echo hang >"$dir/delayline.status"
    else
        echo "$status" >"$dir/delayline.status"
    fi
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f\n", (e - s) / 100 }' >"$dir/delayline.seconds"
    # What delayline drained last still reaches the recording.
    [ -n "$player_pid$check_pid" ] && sleep 1
    touch /tmp/stop
    [ -n "$player_pid" ] && wait "$player_pid"
    [ -n "$check_pid" ] && wait "$check_pid"
    [ -f /tmp/recording.raw ] && mv /tmp/recording.raw "$dir/recording.raw"
    [ -f /tmp/check.raw ] && mv /tmp/check.raw "$dir/check.raw"
    stop_clock
    dmesg -c >"$dir/dmesg.txt"
    rm -rf "${results:?}/$name"
    mkdir -p "$results/$name"
    cp -r "$dir/." "$results/$name/"
    rm -rf "$dir"
    echo "case $name: status $(cat "$results/$name/delayline.status") in $(cat "$results/$name/delayline.seconds") s"
}

# delayline --list with no card, then with snd-dummy and snd-aloop loaded:
# results/listing-{none,cards}/ hold out, err, status and seconds.
list_devices() {
    dir="$results/listing-$1"
    mkdir -p "$dir"
    start="$(now_cs)"
    delayline --list >/tmp/listing.out 2>/tmp/listing.err
    echo $? >/tmp/listing.status
    end="$(now_cs)"
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f\n", (e - s) / 100 }' >/tmp/listing.seconds
    for part in out err status seconds; do mv "/tmp/listing.$part" "$dir/$part"; done
    echo "listing $1: status $(cat "$dir/status") in $(cat "$dir/seconds") s"
}
unload_all
list_devices none
insmod $modules/snd-dummy.ko
insmod $modules/snd-aloop.ko pcm_substreams=2
list_devices cards
unload_all
loaded=""

tab="$(printf '\t')"
while IFS="$tab" read -r name setup kind device mode in_ch out_ch delay rate seconds; do
    case "$name" in ''|'#'*) continue ;; esac
    run_case "$name" "$setup" "$kind" "$device" "$mode" "$in_ch" "$out_ch" "$delay" "$rate" "$seconds"
done <"$cases"
unload_all
echo "runner: done"
