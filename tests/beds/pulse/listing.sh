#!/usr/bin/env bash
# delayline --list beside a private PulseAudio server, and with it stopped.
#   listing.sh <delayline> <work directory>
# Running: status 0, `default` then `pulse` first, each with its channels and
# rates. Stopped (no card here either): nothing listed, "no sound card found"
# on standard error, status 1; the pulse plugin's failed connection must not
# hold it up. Each listing's time is printed; over a second fails.
set -euo pipefail
delayline=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=pulse_server.sh
source "$here/pulse_server.sh"
# shellcheck source=../listing_checks.sh
source "$here/../listing_checks.sh"
mkdir -p "$work"
server_dir=$(mktemp -d /tmp/delayline-pulse-list.XXXXXX)
trap 'pulse_server_stop; rm -rf "$server_dir"' EXIT
problems=()

pulse_server_start "$server_dir" 48000 || { echo "BED BROKEN: the server did not start"; exit 2; }
check_running default pulse
pulse_server_stop
check_stopped
verdict
