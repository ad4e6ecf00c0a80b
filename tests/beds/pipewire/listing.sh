#!/usr/bin/env bash
# delayline --list beside a private PipeWire server, and with it stopped.
#   listing.sh <delayline> <the plugin's asound.conf> <work directory>
# ALSA reads its own configuration, then the plugin's (as a package installs it).
# Running: status 0, `default` then `pipewire` first, each with its channels
# and rates. Stopped (no card here either): nothing listed, "no sound card
# found" on standard error, status 1; the plugin's failed connection must not
# hold it up. Each listing's time is printed; over a second fails.
set -euo pipefail
delayline=$1
alsa_conf=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=pw_server.sh
source "$here/pw_server.sh"
# shellcheck source=../listing_checks.sh
source "$here/../listing_checks.sh"
mkdir -p "$work"
trap pw_server_stop EXIT
problems=()
list_env="ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$alsa_conf"

pw_server_start "$work" 1024 || { echo "BED BROKEN: the server did not start"; exit 2; }
check_running default pipewire
pw_server_stop
check_stopped
verdict
