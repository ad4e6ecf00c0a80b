#!/usr/bin/env bash
# A complete stereo delay under valgrind's memcheck on a file-backed virtual
# device: no invalid access, no uninitialised read, nothing left allocated.
#
# Two runs. The first reads only a configuration of our own, made of plugins
# built into the ALSA library, so that nothing else is loaded and every block
# still allocated at the end is the program's (or the library's, which the
# program must release): any leak of any kind fails. The second reads the
# system's configuration as a user's run does, with whatever its conf.d hooks
# load (PulseAudio's plugin connects to its server and keeps its client
# library's one-time allocations; the libraries ALSA loads stay mapped). Only
# blocks still reachable from those libraries are let pass there.
set -euo pipefail
binary="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# 4 s of two-channel S24_3LE input at 32000 Hz: more than the 3 s run reads.
head -c $((32000 * 4 * 2 * 3)) /dev/urandom > "$work/in.raw"
cat > "$work/asound.conf" <<CONF
pcm.tape {
  type asym
  playback.pcm { type file slave.pcm { type null } file "$work/out.raw" format "raw" }
  capture.pcm { type file slave.pcm { type null } file "/dev/null" infile "$work/in.raw" format "raw" }
}
CONF
cat > "$work/plugins.supp" <<'SUPP'
{
   libraries that ALSA loads for a configuration hook or a plugin stay mapped
   Memcheck:Leak
   match-leak-kinds: reachable
   ...
   fun:snd_dlopen
}
{
   what the loader keeps of a library that ALSA closed
   Memcheck:Leak
   match-leak-kinds: reachable
   ...
   fun:dlclose*
   obj:*/libasound.so*
}
{
   PulseAudio client library, one-time allocations
   Memcheck:Leak
   match-leak-kinds: reachable
   ...
   obj:*/libpulse.so*
}
{
   PulseAudio common library, one-time allocations
   Memcheck:Leak
   match-leak-kinds: reachable
   ...
   obj:*/libpulsecommon-*.so
}
SUPP

run() {  # name, ALSA_CONFIG_PATH, valgrind options...
    local name="$1" config_path="$2"
    shift 2
    rm -f "$work/out.raw"
    # 0.36534 s at 32000 Hz gives a 131072-byte ring that wraps several times in the run.
    if ! ALSA_CONFIG_PATH="$config_path" \
        valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
        --errors-for-leak-kinds=all --track-origins=yes --num-callers=50 "$@" \
        "$binary" tape 2 1 1 0.36534 32000 3 > "$work/stdout" 2> "$work/stderr"; then
        echo "valgrind ($name): the run failed or memcheck found errors:"
        cat "$work/stderr"
        exit 1
    fi
    if ! grep -q "Finished" "$work/stdout" ||
        [ "$(stat -c %s "$work/out.raw")" -ne $((98304 * 2 * 3)) ]; then
        echo "valgrind ($name): the run did not complete:"
        cat "$work/stdout" "$work/stderr"
        exit 1
    fi
    echo "valgrind ($name): clean run, everything released"
}

run "our own configuration only" "$work/asound.conf"
run "the system's configuration" "/usr/share/alsa/alsa.conf:$work/asound.conf" \
    --suppressions="$work/plugins.supp"
