# The desktop bed's sound servers, inside the VM; sourced by run-cases.sh.
# Each sits on one end of the loopback cable, hw:Loopback,0,0, for both its
# sink (card_out) and its source (card_in), at 48 kHz, 2 channels, S24_3LE
# (the format the bed's player uses on the other end).
#   server_start <stack> <dir>   starts the stack, exports what a client needs
#   server_stop                  ends every process it started, by pid
# Stacks: pulse     PulseAudio, module-alsa-sink/-source, timer-based scheduling
#         pipewire  PipeWire and WirePlumber, the card's nodes made by the
#                   server's own configuration; the source drives the graph
#         pw-pulse  the same PipeWire, with its PulseAudio server in front
CARD_DEVICE=hw:Loopback,0,0
CARD_RATE=48000
server_pids=()
server_dir=""

server_log() { echo "[server] $*"; }

# wait_for <seconds> <what> <command...>: true once the command succeeds.
wait_for() {
    local tries=$(($1 * 10)) what=$2
    shift 2
    while ! "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || { server_log "gave up waiting for $what"; return 1; }
        sleep 0.1
    done
}

spawn() {
    local log=$1
    shift
    "$@" >"$log" 2>&1 &
    server_pids+=($!)
}

# ALSA's configuration for clients of the stack: the plugin's PCMs and the
# default device, as the stack's packages install them.
alsa_conf_for() {
    local conf=/etc/alsa/conf.d
    rm -f "$conf"/*
    case $1 in
        pulse | pw-pulse)
            ln -s /usr/share/alsa/alsa.conf.d/50-pulseaudio.conf "$conf/50-pulseaudio.conf"
            ln -s /usr/share/alsa/alsa.conf.d/pulse.conf "$conf/99-pulse.conf" ;;
        pipewire)
            local root="$EXTRAS/root" lib
            ln -s "$root/usr/share/alsa/alsa.conf.d/50-pipewire.conf" "$conf/50-pipewire.conf"
            ln -s "$root/usr/share/alsa/alsa.conf.d/99-pipewire-default.conf" "$conf/99-pipewire-default.conf"
            lib="$(dirname "$(find "$root" -name libasound_module_pcm_pipewire.so | head -n 1)")"
            printf 'pcm_type.pipewire { lib "%s" }\nctl_type.pipewire { lib "%s" }\n' \
                "$lib/libasound_module_pcm_pipewire.so" "$lib/libasound_module_ctl_pipewire.so" \
                >"$conf/51-pipewire-plugin.conf" ;;
    esac
}

pulse_start() {
    local d=$1
    cat >"$d/daemon.conf" <<EOF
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
default-sample-rate = $CARD_RATE
alternate-sample-rate = $CARD_RATE
default-sample-channels = 2
EOF
    cat >"$d/bed.pa" <<EOF
load-module module-native-protocol-unix socket=$XDG_RUNTIME_DIR/pulse/native auth-anonymous=1
load-module module-alsa-sink device=$CARD_DEVICE sink_name=card_out format=s24le rate=$CARD_RATE channels=2 channel_map=front-left,front-right tsched=1
load-module module-alsa-source device=$CARD_DEVICE source_name=card_in format=s24le rate=$CARD_RATE channels=2 channel_map=front-left,front-right tsched=1
set-default-sink card_out
set-default-source card_in
EOF
    export PULSE_CONFIG=$d/daemon.conf PULSE_STATE_PATH=$d/state
    spawn "$d/server.log" pulseaudio --system=false --disallow-exit --exit-idle-time=-1 -n -F "$d/bed.pa" \
        --log-target=stderr --log-level=info
    wait_for 20 "the PulseAudio server" pactl list short sinks || return 1
}

pipewire_start() {
    local d=$1 conf="$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
    mkdir -p "$conf" "$XDG_CONFIG_HOME/wireplumber/main.lua.d" "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d"
    cat >"$d/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
    # The card's two nodes are one group, scheduled by one driver: the
    # source, whose capture brings the cycle's data (priority.driver); one
    # clock name, so that the sink does not rate-match against its own card.
    cat >"$conf/50-desktop-bed.conf" <<EOF
context.properties = {
    default.clock.rate          = $CARD_RATE
    default.clock.allowed-rates = [ $CARD_RATE ]
}
context.objects = [
    { factory = adapter
        args = {
            factory.name     = api.alsa.pcm.source
            node.name        = card_in
            node.description = "Loopback card, capture"
            media.class      = "Audio/Source"
            api.alsa.path    = "$CARD_DEVICE"
            audio.format     = S24LE
            audio.rate       = $CARD_RATE
            audio.channels   = 2
            audio.position   = [ FL FR ]
            node.group       = loopback-card
            clock.name       = loopback-card
            priority.driver  = 2000
            priority.session = 2000
        }
    }
    { factory = adapter
        args = {
            factory.name     = api.alsa.pcm.sink
            node.name        = card_out
            node.description = "Loopback card, playback"
            media.class      = "Audio/Sink"
            api.alsa.path    = "$CARD_DEVICE"
            audio.format     = S24LE
            audio.rate       = $CARD_RATE
            audio.channels   = 2
            audio.position   = [ FL FR ]
            node.group       = loopback-card
            clock.name       = loopback-card
            priority.driver  = 1000
            priority.session = 2000
        }
    }
]
EOF
    # WirePlumber links the streams and picks the defaults; the card's nodes
    # are the server's own, so it looks for no devices.
    cat >"$XDG_CONFIG_HOME/wireplumber/main.lua.d/60-desktop-bed.lua" <<EOF
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
    # No Bluetooth either: its monitor needs logind, which the VM has not.
    echo "bluez_monitor.enabled = false" >"$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/60-desktop-bed.lua"
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
    spawn "$d/dbus.log" dbus-daemon --config-file="$d/dbus.conf" --nofork --nopidfile
    wait_for 10 "the session bus" test -S "$XDG_RUNTIME_DIR/bus" || return 1
    spawn "$d/server.log" env PIPEWIRE_DEBUG=2 pipewire
    wait_for 20 "the card's nodes" sh -c "pw-cli ls Node | grep -q 'node.name = \"card_out\"'" || return 1
    spawn "$d/wireplumber.log" env WIREPLUMBER_DEBUG=2 wireplumber
    wait_for 20 "WirePlumber's default sink" sh -c "pw-metadata 0 default.audio.sink | grep -q card_out" || return 1
    wait_for 20 "WirePlumber's default source" sh -c "pw-metadata 0 default.audio.source | grep -q card_in" || return 1
}

pw_pulse_start() {
    local d=$1
    pipewire_start "$d" || return 1
    spawn "$d/pipewire-pulse.log" pipewire -c "$EXTRAS/root/usr/share/pipewire/pipewire-pulse.conf"
    wait_for 20 "PipeWire's PulseAudio server" pactl info || return 1
}

server_start() {
    local stack=$1 d=$2
    server_dir=$d
    export XDG_RUNTIME_DIR=/run/user-bed HOME=/root/home XDG_CONFIG_HOME=/root/config
    rm -rf "$XDG_RUNTIME_DIR" "$HOME" "$XDG_CONFIG_HOME"
    mkdir -p "$XDG_RUNTIME_DIR/pulse" "$HOME" "$XDG_CONFIG_HOME"
    chmod 700 "$XDG_RUNTIME_DIR"
    export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
    alsa_conf_for "$stack"
    case $stack in
        pulse) pulse_start "$d" ;;
        pipewire) pipewire_start "$d" ;;
        pw-pulse) pw_pulse_start "$d" ;;
        *) server_log "no stack $stack"; return 1 ;;
    esac
}

# Ends the pids in the reverse order of their start: SIGTERM, SIGKILL after 3 s.
server_stop() {
    local i pid tries
    for ((i = ${#server_pids[@]} - 1; i >= 0; i--)); do
        pid=${server_pids[i]}
        kill -TERM "$pid" 2>/dev/null || continue
        for tries in $(seq 1 30); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then
            server_log "pid $pid did not end 3 s after SIGTERM: killed"
            kill -KILL "$pid" 2>/dev/null || true
        fi
        wait "$pid" 2>/dev/null || true
    done
    server_pids=()
}
