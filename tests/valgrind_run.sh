#!/usr/bin/env bash
# A complete stereo delay under valgrind's memcheck on a file-backed virtual
# device: no invalid access, no uninitialised read, nothing left allocated.
set -euo pipefail
binary="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# 4 s of two-channel S24_3LE input at 32000 Hz: more than the 3 s run reads.
head -c $((32000 * 4 * 2 * 3)) /dev/urandom > "$work/in.raw"
cat > "$work/asound.conf" <<CONF
pcm.tape {
  type asym
  playback.pcm { type file slave.pcm "null" file "$work/out.raw" format "raw" }
  capture.pcm { type file slave.pcm "null" file "/dev/null" infile "$work/in.raw" format "raw" }
}
CONF
# 0.36534 s at 32000 Hz gives a 131072-byte ring that wraps several times in the run.
ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$work/asound.conf" \
    valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
    --errors-for-leak-kinds=all --track-origins=yes \
    "$binary" tape 2 1 1 0.36534 32000 3 > "$work/stdout"
grep -q "Finished" "$work/stdout"
test "$(stat -c %s "$work/out.raw")" -eq $((98304 * 2 * 3))
echo "valgrind: clean run, everything released"
