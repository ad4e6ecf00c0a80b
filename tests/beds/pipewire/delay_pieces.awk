# The delay heard, frame by frame, between a recorded input channel and a
# recorded output channel, from `bed_tool locate` output: what the server lost
# before the source (a skipped or silent cycle in the recorded input) is lost
# the same way in what delayline captured, so each signal frame's delay is
# its output index minus its input index, wherever both hold it.
#   awk -v input=<channel> -v output=<channel> -v near=<frames> -v settle=<frames> \
#       -f delay_pieces.awk locate.txt
# prints one line of key=value pairs:
#   delay          the delay (frames) that holds for the most signal frames
#   start_delay    the delay the output starts at: the first one heard for
#                  `settle` signal frames in a row (a start that plays a few
#                  frames at another delay and then settles is the settled
#                  one); `delay` when none holds that long
#   frames         signal frames heard at that delay
#   other_frames   signal frames heard at another delay
#   changes        times the delay changed where the output jumped
#   unmirrored     times it changed where only the input jumped: frames one
#                  side of the recording lost and the other did not, which
#                  only the recording itself can do
#   new_gaps       silent or unknown runs in the output not in the input
#   input_events   jumps and gaps in the recorded input
#   recorder_drops jumps of the same size at the same recording index in both
#                  channels: the recording itself lost frames, not the server
#   graph_glitches output jumps or gaps within `near` frames (a cycle or two)
#                  of an input one: the whole graph lost a cycle, on both
#                  sides at once
#   complete       1 when locate listed every event of both channels
function field(line, key,    n, parts, i, kv) {
    n = split(line, parts, " ")
    for (i = 1; i <= n; i++) {
        split(parts[i], kv, "=")
        if (kv[1] == key) return kv[2]
    }
    return ""
}

# Reads one channel's summary and events into the arrays named by prefix.
{
    channel = substr($1, 9) + 0
    if (channel != input && channel != output) next
    side = channel == input ? "in" : "out"
    if ($2 ~ /^sequence=/) {
        found[side] = field($0, "sequence") != "none"
        first[side] = field($0, "first") + 0
        last[side] = field($0, "last") + 0
        common[side] = field($0, "offset") + 0
        listed_total[side] = field($0, "jumps") + field($0, "gaps")
        next
    }
    listed[side]++
    if ($2 == "jump") {
        n = ++jumps[side]
        jump_at[side, n] = field($0, "at") + 0
        jump_from[side, n] = field($0, "from") + 0
        jump_to[side, n] = field($0, "to") + 0
    } else if ($2 == "gap") {
        n = ++gaps[side]
        gap_at[side, n] = field($0, "at") + 0
        gap_frames[side, n] = field($0, "frames") + 0
    }
}

# The offset (recording index minus signal frame) at recording index i.
function offset_at(side, i,    k, off) {
    off = jumps[side] > 0 ? jump_from[side, 1] : common[side]
    for (k = 1; k <= jumps[side]; k++) if (jump_at[side, k] <= i) off = jump_to[side, k]
    return off
}

# 1 when an input event lies within `near` frames of recording index i.
function near_input_event(i,    k, d) {
    for (k = 1; k <= n_events; k++) {
        d = event_at[k] - i
        if (d < 0) d = -d
        if (d <= near) return 1
    }
    return 0
}

END {
    if (!found["in"] || !found["out"]) {
        print "delay=none start_delay=none frames=0 other_frames=0 changes=0 unmirrored=0 new_gaps=0 input_events=0 recorder_drops=0 graph_glitches=0 complete=1"
        exit
    }
    complete = listed["in"] + 0 == listed_total["in"] && listed["out"] + 0 == listed_total["out"]

    # Pieces of the output in recording indices, cut at its jumps: each holds
    # signal frames [start - off, end - off) at offset off.
    pieces = 0
    start = first["out"]
    for (k = 1; k <= jumps["out"] + 1; k++) {
        end = k <= jumps["out"] ? jump_at["out", k] : last["out"] + 1
        if (end > start) {
            pieces++
            piece_start[pieces] = start
            piece_end[pieces] = end
            piece_off[pieces] = offset_at("out", start)
        }
        start = end
    }
    # Each output piece against the input's offsets: the input changes offset
    # at signal frame jump_at - jump_to.
    n_in = 0
    for (k = 1; k <= jumps["in"]; k++) in_break[++n_in] = jump_at["in", k] - jump_to["in", k]
    previous_delay = ""
    start_delay = ""
    held = 0
    changes = 0
    unmirrored = 0
    for (p = 1; p <= pieces; p++) {
        f_start = piece_start[p] - piece_off[p]
        f_end = piece_end[p] - piece_off[p]
        # Cut points inside this piece, in signal frames.
        cuts = 0
        cut[++cuts] = f_start
        for (k = 1; k <= n_in; k++) if (in_break[k] > f_start && in_break[k] < f_end) cut[++cuts] = in_break[k]
        cut[++cuts] = f_end
        for (a = 1; a < cuts; a++) for (b = a + 1; b < cuts; b++) if (cut[b] < cut[a]) { t = cut[a]; cut[a] = cut[b]; cut[b] = t }
        # cut[1] is where the output jumped (or began); the others are the input's.
        for (c = 1; c < cuts; c++) {
            length_frames = cut[c + 1] - cut[c]
            if (length_frames <= 0) continue
            # The input offset for signal frame cut[c]: the last input break at or before it.
            in_off = jumps["in"] > 0 ? jump_from["in", 1] : common["in"]
            for (k = 1; k <= n_in; k++) if (in_break[k] <= cut[c]) in_off = jump_to["in", k]
            d = piece_off[p] - in_off
            heard[d] += length_frames
            if (previous_delay != "" && d != previous_delay) {
                if (c == 1) changes++
                else unmirrored++
            }
            held = previous_delay != "" && d == previous_delay ? held + length_frames : length_frames
            if (start_delay == "" && held >= settle) start_delay = d
            previous_delay = d
        }
    }
    best = ""
    for (d in heard) if (best == "" || heard[d] > heard[best]) best = d
    other = 0
    for (d in heard) if (d != best) other += heard[d]
    if (start_delay == "") start_delay = best

    # Output gaps that the input does not have at the same signal frames.
    new_gaps = 0
    for (k = 1; k <= gaps["out"]; k++) {
        g_frame = gap_at["out", k] - offset_at("out", gap_at["out", k] - 1)
        matched = 0
        for (m = 1; m <= gaps["in"]; m++) {
            i_frame = gap_at["in", m] - offset_at("in", gap_at["in", m] - 1)
            if (i_frame == g_frame && gap_frames["in", m] == gap_frames["out", k]) matched = 1
        }
        if (!matched) new_gaps++
    }

    drops = 0
    for (k = 1; k <= jumps["out"]; k++)
        for (m = 1; m <= jumps["in"]; m++)
            if (jump_at["in", m] == jump_at["out", k] &&
                jump_to["in", m] - jump_from["in", m] == jump_to["out", k] - jump_from["out", k]) drops++

    # Events of the input, by recording index, against the output's.
    n_events = 0
    for (k = 1; k <= jumps["in"]; k++) event_at[++n_events] = jump_at["in", k]
    for (k = 1; k <= gaps["in"]; k++) event_at[++n_events] = gap_at["in", k]
    glitches = 0
    for (k = 1; k <= jumps["out"]; k++) glitches += near_input_event(jump_at["out", k])
    for (k = 1; k <= gaps["out"]; k++) glitches += near_input_event(gap_at["out", k])

    printf "delay=%s start_delay=%s frames=%d other_frames=%d changes=%d unmirrored=%d new_gaps=%d input_events=%d recorder_drops=%d graph_glitches=%d complete=%d\n",
           best, start_delay, heard[best], other, changes, unmirrored + 0, new_gaps, jumps["in"] + gaps["in"], drops, glitches, complete
}
