# A private, headless PipeWire server for one case: its own D-Bus session bus,
# runtime, home, configuration and state directories, WirePlumber as session
# manager, a null source and a null sink, and the graph's quantum fixed or held
# within bounds.
# Sourced by run_case.sh (bash, set -euo pipefail).
#
#   pw_server_start <log_dir> <quantum>   exports the environment a client needs
#   pw_server_stop                        ends every process it started, by pid
#
# Every process is started under setpriv --pdeathsig KILL, so that none
# outlives the shell that started it, even when that shell is killed.

pw_server_pids=()
pw_server_runtime=""

# The nodes every case meets: bed_source is a virtual source whose input ports
# take the injected signal and whose capture ports are what clients record;
# bed_sink is a sink whose monitor ports give what clients played. Both are
# null nodes that could drive the graph, and the one that drives hands on
# its data a cycle late: bed_clock, a null sink that does nothing but drive,
# outranks them, so that both take and give their data within the cycle and
# a frame going straight from the source's input to the sink shows up at the
# same index on both sides of the recording.
PW_SOURCE=bed_source
PW_SINK=bed_sink
PW_CLOCK=bed_clock

pw_server_log() { echo "[server] $*"; }

# Waits until the command succeeds, up to <seconds>.
pw_wait_for() {
    local seconds=$1 what=$2
    shift 2
    local tries=$((seconds * 10))
    while ! "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            pw_server_log "gave up waiting for $what"
            return 1
        fi
        sleep 0.1
    done
}

pw_has_port() { pw-link -io | grep -qx "$1"; }
pw_has_node() { pw-cli ls Node | grep -q "node.name = \"$1\""; }
pw_has_default_sink() { pw-metadata 0 default.audio.sink | grep -q "\"$PW_SINK\""; }

pw_spawn() {
    local log=$1
    shift
    setpriv --pdeathsig KILL "$@" >"$log" 2>&1 &
    pw_server_pids+=($!)
}

pw_server_start() {
    local log_dir=$1 quantum=$2
    # "1024/32-2048": a graph whose quantum follows its clients (1024 until a
    # client asks for less, within 32 to 2048), as on a desktop; a plain
    # number fixes the quantum.
    local quantum_default=${quantum%%/*} quantum_min=$quantum quantum_max=$quantum
    if [[ "$quantum" == */*-* ]]; then
        quantum_min=${quantum#*/}
        quantum_max=${quantum_min#*-}
        quantum_min=${quantum_min%%-*}
    fi
    # Short socket paths (a unix socket path is limited to 108 bytes), and
    # nothing shared with another user of /tmp or with another bed.
    pw_server_runtime=$(mktemp -d /tmp/delayline-pipewire.XXXXXX)
    local r=$pw_server_runtime
    mkdir -p "$r/xdg" "$r/home" "$r/config/pipewire/pipewire.conf.d" "$r/state" "$r/data" "$r/cache"
    chmod 700 "$r/xdg"
    export XDG_RUNTIME_DIR="$r/xdg" HOME="$r/home" XDG_CONFIG_HOME="$r/config"
    export XDG_STATE_HOME="$r/state" XDG_DATA_HOME="$r/data" XDG_CACHE_HOME="$r/cache"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$r/xdg/bus"
    unset PIPEWIRE_RUNTIME_DIR PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR PIPEWIRE_CONFIG_NAME \
        PULSE_SERVER PULSE_RUNTIME_PATH DBUS_SYSTEM_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY || true

    cat > "$r/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$r/xdg/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

    # The graph runs at 48 kHz only (clients at other rates are resampled),
    # its quantum fixed or within the case's bounds, the same in a virtual machine.
    cat > "$r/config/pipewire/pipewire.conf.d/50-delayline-bed.conf" <<EOF
context.properties = {
    default.clock.rate          = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.quantum       = $quantum_default
    default.clock.min-quantum   = $quantum_min
    default.clock.max-quantum   = $quantum_max
    vm.overrides = {
        default.clock.min-quantum = $quantum_min
    }
}
context.objects = [
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "$PW_CLOCK"
            media.class      = "Audio/Sink"
            audio.position   = [ MONO ]
            priority.driver  = 30000
            priority.session = 0
            object.linger    = true
        }
    }
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "$PW_SINK"
            media.class      = "Audio/Sink"
            audio.position   = [ FL FR ]
            priority.session = 3000
            object.linger    = true
        }
    }
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "$PW_SOURCE"
            media.class      = "Audio/Source/Virtual"
            audio.position   = [ FL FR ]
            priority.session = 3000
            object.linger    = true
        }
    }
]
EOF

    pw_spawn "$log_dir/dbus.log" dbus-daemon --config-file="$r/dbus.conf" --nofork --nopidfile
    pw_wait_for 10 "the session bus" test -S "$r/xdg/bus" || return 1
    pw_spawn "$log_dir/pipewire.log" pipewire
    pw_wait_for 10 "the null source" pw_has_node "$PW_SOURCE" || return 1
    pw_wait_for 10 "the null sink" pw_has_node "$PW_SINK" || return 1
    # WirePlumber gives the nodes their ports and picks the defaults.
    pw_spawn "$log_dir/wireplumber.log" wireplumber
    pw_wait_for 15 "the source's ports" pw_has_port "$PW_SOURCE:capture_FR" || return 1
    pw_wait_for 15 "the sink's monitor ports" pw_has_port "$PW_SINK:monitor_FR" || return 1
    pw_wait_for 15 "the clock's port" pw_has_port "$PW_CLOCK:playback_MONO" || return 1
    pw_wait_for 15 "WirePlumber's default sink" pw_has_default_sink || return 1
    pw_server_log "running in $r: pids ${pw_server_pids[*]}, quantum $quantum"
    pw-metadata -n settings 0 2>/dev/null | grep -E "clock\.(rate|quantum|min-quantum|max-quantum)" |
        sed 's/^/[server] /' || true
}

# Ends the given pids: SIGTERM, then SIGKILL for any still there after
# <grace> seconds.
pw_end_pids() {
    local grace=$1 pid
    shift
    for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
    local tries=$((grace * 10)) alive
    while [ "$tries" -gt 0 ]; do
        alive=0
        for pid in "$@"; do kill -0 "$pid" 2>/dev/null && alive=1; done
        [ "$alive" -eq 0 ] && break
        sleep 0.1
        tries=$((tries - 1))
    done
    for pid in "$@"; do
        if kill -0 "$pid" 2>/dev/null; then
            pw_server_log "pid $pid did not end $grace s after SIGTERM: killed"
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
    for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

pw_server_stop() {
    # Session manager first, the bus last, one at a time.
    local i
    for ((i = ${#pw_server_pids[@]} - 1; i >= 0; i--)); do pw_end_pids 3 "${pw_server_pids[i]}"; done
    pw_server_pids=()
    if [ -n "$pw_server_runtime" ]; then
        rm -rf "$pw_server_runtime"
        pw_server_runtime=""
    fi
}
