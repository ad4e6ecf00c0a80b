# A private, headless PulseAudio server for one bed case; sourced by run_case.sh.
#
# The server runs as its own process with its own runtime, state and
# configuration directories, null devices only, and is reached through a unix
# socket in its runtime directory:
#   rec  a 4-channel null sink at the case's rate: the one recording, on the
#        server's clock, is its monitor (rec.monitor)
#   in   channels 1-2 of rec; the bed plays the signal here, delayline
#        captures its monitor (in.monitor)
#   out  channels 3-4 of rec; delayline plays here
# Like a card's input and output, `in` and `out` are separate devices on one
# clock. rec holds float samples: 24-bit samples pass through it and its remap
# sinks unchanged, so the recording can be compared with the signal bit for bit.
#
# How delayline fares depends on what else holds the server's latency: with
# nothing else asking for less (the feeder with pacat's own 2 s buffer, or no
# other client at all) it under-runs several times a second; with a client
# holding the server at 1 s or less it plays without a marker, later by the
# server's latency. The cases table says which feeder each case has.

# pulse_server_start <directory> <rate>: starts the server with its files under
# <directory>, exports what clients need to reach it, and waits until it
# answers. Sets PULSE_SERVER_PID. Returns 1 when it does not come up.
pulse_server_start() {
    local dir=$1 rate=$2
    mkdir -p "$dir/runtime" "$dir/state" "$dir/home" "$dir/config"
    chmod 700 "$dir/runtime"
    cat > "$dir/daemon.conf" <<EOF
daemonize = no
fail = yes
allow-exit = no
exit-idle-time = -1
use-pid-file = no
system-instance = no
high-priority = yes
realtime-scheduling = yes
realtime-priority = 5
cpu-limit = no
flat-volumes = no
avoid-resampling = yes
default-sample-format = s24le
default-sample-rate = $rate
alternate-sample-rate = $rate
default-sample-channels = 2
log-level = notice
EOF
    cat > "$dir/client.conf" <<EOF
autospawn = no
default-server = unix:$dir/runtime/native
EOF
    cat > "$dir/bed.pa" <<EOF
load-module module-native-protocol-unix socket=$dir/runtime/native auth-anonymous=1
load-module module-null-sink sink_name=rec format=float32le rate=$rate channels=4 channel_map=aux0,aux1,aux2,aux3
load-module module-remap-sink sink_name=in master=rec channels=2 master_channel_map=aux0,aux1 channel_map=front-left,front-right remix=no
load-module module-remap-sink sink_name=out master=rec channels=2 master_channel_map=aux2,aux3 channel_map=front-left,front-right remix=no
set-default-sink out
set-default-source in.monitor
EOF
    export HOME=$dir/home
    export XDG_RUNTIME_DIR=$dir/runtime
    export XDG_CONFIG_HOME=$dir/config
    export PULSE_RUNTIME_PATH=$dir/runtime
    export PULSE_STATE_PATH=$dir/state
    export PULSE_CONFIG=$dir/daemon.conf
    export PULSE_CLIENTCONFIG=$dir/client.conf
    export PULSE_SERVER=unix:$dir/runtime/native
    # ALSA's pulse plugin (and the default device's hook) take these too.
    export PULSE_SINK=out
    export PULSE_SOURCE=in.monitor
    # No session bus: the server would only try to reach one and warn.
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/no-bus
    unset DISPLAY

    # The parent-death signal ends the server if the bed itself is killed.
    setpriv --pdeathsig KILL pulseaudio --system=false --disallow-exit --exit-idle-time=-1 \
        -n -F "$dir/bed.pa" --log-target=stderr > "$dir/server.log" 2>&1 &
    PULSE_SERVER_PID=$!
    local tries
    for tries in $(seq 1 100); do
        if ! kill -0 "$PULSE_SERVER_PID" 2>/dev/null; then
            echo "the PulseAudio server ended at its start:" >&2
            cat "$dir/server.log" >&2
            return 1
        fi
        if timeout 5 pactl list short sinks 2>/dev/null | grep -q "^[0-9]*	out	"; then
            return 0
        fi
        sleep 0.1
    done
    echo "the PulseAudio server did not answer within 10 s:" >&2
    cat "$dir/server.log" >&2
    return 1
}

# pulse_server_stop: ends the server started by pulse_server_start, by its
# process id; a server that does not end on SIGTERM within 5 s is killed.
pulse_server_stop() {
    [ -n "${PULSE_SERVER_PID:-}" ] || return 0
    kill -TERM "$PULSE_SERVER_PID" 2>/dev/null || true
    local tries
    for tries in $(seq 1 50); do
        kill -0 "$PULSE_SERVER_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$PULSE_SERVER_PID" 2>/dev/null || true
    wait "$PULSE_SERVER_PID" 2>/dev/null || true
    PULSE_SERVER_PID=
}
