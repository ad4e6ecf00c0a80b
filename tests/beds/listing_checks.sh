# The checks of delayline --list beside a sound server, shared by the
# PulseAudio and PipeWire beds (sourced). The caller sets `delayline`, `work`
# and `problems=()`, and may set `list_env` (variables for the listing's
# environment, e.g. ALSA_CONFIG_PATH=...).

# list <name>: runs the listing into $work/<name>.{out,err}, sets status and
# seconds, prints both; a listing of a second or more is a problem.
list() {
    local start end
    start=$(date +%s%N)
    status=0
    env ${list_env:-} timeout 10 "$delayline" --list > "$work/$1.out" 2> "$work/$1.err" ||
        status=$?
    end=$(date +%s%N)
    seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) / 1e9 }')
    echo "listing, $1: status $status in $seconds s"
    sed 's/^/  out: /' "$work/$1.out"
    sed 's/^/  err: /' "$work/$1.err"
    awk -v s="$seconds" 'BEGIN { exit !(s < 1) }' || problems+=("$1: took $seconds s")
}

# check_running <first> <second>: with the server running, status 0 and these
# two names first, each with its channels, rates and description.
check_running() {
    list running
    [ "$status" = 0 ] || problems+=("running: status $status")
    local names
    names=$(awk '/^$/ { exit } { print $1 }' "$work/running.out" | head -n 2 | tr '\n' ' ')
    [ "$names" = "$1 $2 " ] || problems+=("running: first names '$names', not '$1 $2 '")
    for name in "$1" "$2"; do
        grep -Eq "^$name +[0-9]+(-[0-9]+)? ch +[0-9]+(-[0-9]+)? Hz +[^ ]" "$work/running.out" ||
            problems+=("running: $name without its channels, rates and description")
    done
}

# check_stopped: with the server stopped (and no card), nothing listed, one
# line saying no sound card was found, status 1.
check_stopped() {
    list stopped
    [ "$status" = 1 ] || problems+=("stopped: status $status, not 1")
    [ ! -s "$work/stopped.out" ] || problems+=("stopped: something listed")
    grep -q '^no sound card found; ' "$work/stopped.err" &&
        [ "$(wc -l < "$work/stopped.err")" = 1 ] ||
        problems+=("stopped: not one line saying no sound card found")
}

# verdict: prints the problems and PASS or FAIL, and exits by it.
verdict() {
    for p in "${problems[@]}"; do echo "problem: $p"; done
    [ ${#problems[@]} -eq 0 ] && echo PASS && exit 0
    echo FAIL
    exit 1
}
