# The judges' shared pieces for beds that play the bed signal into a card and
# record it (the kernel bed, the desktop bed). Sourced; they read the caller's
# `bed_tool`, and carry_map its `mode`, `in_ch` and `out_ch`.

field() { sed -n "s/.*\\b$2=\\([^ ]*\\).*/\\1/p" <<<"$1" | head -n 1; }

# Checks one recording against the channels that should carry the signal.
#   locate_check <raw> <channels> <carry map k:seq,...> <offset> <min exact> <tail> <whole> [tolerance]
# Prints "figure ..." and "problem ..." lines; a delay more than `tolerance`
# frames (default 0) from <offset> is a problem.
locate_check() {
    local raw="$1" channels="$2" carry="$3" offset="$4" min_exact="$5" tail="$6" whole="$7" tolerance="${8:-0}"
    local total=$(($(stat -c %s "$raw") / (3 * channels)))
    "$bed_tool" locate "$raw" "$channels" "$channels" |
        awk -v carry="$carry" -v want="$offset" -v tol="$tolerance" -v min_exact="$min_exact" -v tail="$tail" \
            -v whole="$whole" -v total="$total" '
        function field(line, key,   m) {
            if (!match(line, "(^| )" key "=[^ ]*")) return ""
            m = substr(line, RSTART, RLENGTH); sub(/^ /, "", m); sub(/^[^=]*=/, "", m); return m
        }
        BEGIN {
            n = split(carry, pairs, ",")
            for (i = 1; i <= n; ++i) { split(pairs[i], kv, ":"); seq[kv[1]] = kv[2] }
        }
        / gap at=/ { c = field($0, "channel"); ++ngap[c]; gap_at[c, ngap[c]] = field($0, "at") + 0
                     gap_len[c, ngap[c]] = field($0, "frames") + 0; next }
        / jump at=/ { c = field($0, "channel"); ++njump[c]; jump_at[c, njump[c]] = field($0, "at") + 0; next }
        /^channel=/ { c = field($0, "channel"); summary[c] = $0; order[++count] = c }
        END {
            for (i = 1; i <= count; ++i) {
                c = order[i]; line = summary[c]; s = field(line, "sequence")
                if (!(c in seq)) {
                    if (s != "none") printf "problem channel %s should be silent but carries sequence %s\n", c, s
                    else if (field(line, "unmatched") + 0 > 0)
                        printf "problem channel %s should be silent but has %s nonzero frames\n", c, field(line, "unmatched")
                    else printf "figure channel=%s silent\n", c
                    continue
                }
                if (s == "none") { printf "problem channel %s carries no signal (expected sequence %s)\n", c, seq[c]; continue }
                last = field(line, "last") + 0; tail_from = last - tail + 1
                tg = 0; tgf = 0; tj = 0; tj_from = last + 1
                for (j = 1; j <= ngap[c]; ++j)
                    if (tail > 0 && gap_at[c, j] >= tail_from) { ++tg; tgf += gap_len[c, j] }
                for (j = 1; j <= njump[c]; ++j)
                    if (tail > 0 && jump_at[c, j] >= tail_from) { ++tj; if (jump_at[c, j] < tj_from) tj_from = jump_at[c, j] }
                gaps = field(line, "gaps") - tg
                jumps = field(line, "jumps") - tj
                holes = field(line, "silent") + field(line, "unmatched") - tgf
                other = field(line, "other_offsets") - (tj ? last - tj_from + 1 : 0)
                if (holes < 0) holes = 0
                if (other < 0) other = 0
                exact = field(line, "exact")
                printf "span %s %s\n", field(line, "first"), last
                printf "figure channel=%s sequence=%s measured=%s exact=%s first=%s last=%s gaps=%d jumps=%d holes=%d other=%d tail_events=%d\n",
                       c, s, field(line, "offset"), exact, field(line, "first"), last, gaps, jumps, holes, other, tg + tj
                if (s != seq[c]) printf "problem channel %s carries sequence %s, expected %s\n", c, s, seq[c]
                d = field(line, "offset") - want
                if (d > tol || -d > tol) printf "problem channel %s delay %s frames, requested %s\n", c, field(line, "offset"), want
                if (gaps > 0 || holes > 0) printf "problem channel %s has %d gaps (%d frames)\n", c, gaps, holes
                if (jumps > 0 || other > 0) printf "problem channel %s jumps %d times (%d frames elsewhere)\n", c, jumps, other
                if (exact + 0 < min_exact) printf "problem channel %s carries %s delayed frames, expected at least %s\n", c, exact, min_exact
                if (whole && (field(line, "first") + 0 != 0 || exact + 0 != total + 0))
                    printf "problem channel %s: %s of %s frames from the start\n", c, exact, total
            }
        }'
}

# Nonzero frames in frames [from, to) of a recording, on any channel: before
# the delayed audio arrives (the cushion) and after the run, the output must be
# silence, not noise or stale audio.
noise_between() {
    local raw="$1" channels="$2" from="$3" to="$4" piece
    [ "$to" -gt "$from" ] || { echo 0; return; }
    piece="$(mktemp)"
    tail -c +$((from * 3 * channels + 1)) "$raw" | head -c $(((to - from) * 3 * channels)) >"$piece"
    "$bed_tool" locate "$piece" "$channels" "$channels" |
        awk '/^channel=/ { for (i = 1; i <= NF; ++i) if ($i ~ /^(unmatched|exact|other_offsets)=/) { split($i, kv, "="); n += kv[2] } }
             END { print n + 0 }'
    rm -f "$piece"
}

# Which output channel carries which input (as a signal sequence, from 0).
carry_map() {
    case "$mode" in
        1) echo "$out_ch:$((in_ch - 1))" ;;
        2) echo "$out_ch:$((in_ch - 1)),$((out_ch + 1)):$in_ch" ;;
        3) echo "$out_ch:$((in_ch - 1)),$((out_ch + 1)):$((in_ch - 1))" ;;
    esac
}

player_health() {
    local file="$1" what="$2" line
    line="$(grep '^player: played' "$file" 2>/dev/null || true)"
    if [ -z "$line" ]; then
        echo "bed $what gave no report: $(tail -n 1 "$file" 2>/dev/null)"
    elif [ "$(field "$line" playback_xruns)" != 0 ] || [ "$(field "$line" capture_xruns)" != 0 ] ||
         [ "$(field "$line" error)" != none ]; then
        echo "bed $what did not keep up: $line"
    fi
}
