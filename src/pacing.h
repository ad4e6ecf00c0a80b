// How a run is paced on the device it got: the period and buffer it asks for,
// the cushion of silence queued ahead of the delayed audio, the largest chunk a
// cycle moves, and the delay that can be played. Pure functions of the
// settings and of what the device granted; the streams and the loop apply them.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

// Period and buffer (frames) asked of both streams.
struct pacing_request {
    snd_pcm_uframes_t period_frames = 0;
    snd_pcm_uframes_t buffer_frames = 0;
};

// 4096 / 16384 frames for delays of four such periods or more. A shorter delay
// must still hold a captured period and the cushion behind it, so it asks for
// the largest power of two at most a quarter of the delay (64 frames at least)
// and a buffer of eight of those, within 4096 to 16384 frames: the buffer only
// gives room, the cushion decides how much of it is filled.
pacing_request request_for_delay(int32_t delay_frames);

// What both streams were granted (frames).
struct granted_geometry {
    snd_pcm_uframes_t playback_period = 0;
    snd_pcm_uframes_t playback_buffer = 0;
    snd_pcm_uframes_t capture_period = 0;
    // False for a device without a clock (null, files): it delivers capture at
    // once and takes playback at once, so it plays any delay.
    bool clocked = true;
    // Frames capture was seen to bring at once (0: not seen). A sound server
    // runs its graph in cycles of its own (PipeWire's quantum: up to 2048
    // frames) whatever period its plugin granted: capture then brings a whole
    // cycle at once, and playback gives up as much at once.
    snd_pcm_uframes_t capture_step = 0;
};

struct pacing_plan {
    // The delay played (frames): the one asked for, or the shortest this
    // device can play when the one asked for is shorter.
    int32_t delay_frames = 0;
    // Silence queued on playback at every start, part of delay_frames.
    int32_t cushion_frames = 0;
    // The most frames one cycle moves.
    snd_pcm_uframes_t chunk_cap = 0;
};

// The shortest delay a device plays without a gap (frames): audio arrives a
// capture period at a time, and playback needs another period queued while it
// waits; never more than the cushion the playback buffer takes. 0 without a
// clock. A device seen to move more than two periods at once needs that step
// queued and half a period more: each step takes it from playback as the
// step's audio comes in.
int32_t shortest_delay_frames(const granted_geometry& geometry);

// The plan for a run of timeout_frames with a delay of delay_frames. The
// cushion is two chunks or two capture periods, whichever is longer, as far as
// the delay and the playback buffer (all of it but half a period) allow, and
// it stays a chunk below the end of a short run so that the run still ends
// where a run of 4096-frame cycles ends.
pacing_plan plan_pacing(int32_t delay_frames, int32_t timeout_frames,
                        const granted_geometry& geometry);

// The cushion for the start that follows an under-run of playback (frames): a
// capture period more than the one that ran dry, as far as the delay, the
// playback buffer (all of it but half a period) and the run's end allow; never
// less than it was. A device whose capture comes later after each start than
// the cushion lasts (PulseAudio's, with nothing else holding its latency down,
// brings a new record stream's first audio a period or two after playback has
// begun to take the cushion) then plays on after one marker, not one at every
// start.
int32_t cushion_after_underrun(int32_t cushion_frames, int32_t delay_frames,
                               int32_t timeout_frames, const granted_geometry& geometry);

// The cushion (frames) for a device whose capture brings its first audio
// late after each start (a sound server's record stream): the one an
// under-run would grow it to (see cushion_after_underrun), where the delay
// holds it and a capture period more; otherwise the cushion as planned.
int32_t cushion_for_late_capture(int32_t cushion_frames, int32_t delay_frames,
                                 int32_t timeout_frames, const granted_geometry& geometry);

// The delay (frames) after a start that failed before any audio moved through
// it, while the cushion is all of the delay already: half as long again, at
// least a capture period more, as far as the cushion room allows. A device
// may move its clock farther at once than its period says (snd-aloop on the
// system's ticks moves 4 ms at once, whatever the period): a cushion shorter
// than that step runs dry at every start. The delay is unchanged while the
// cushion can still grow within it, and once the room is reached.
int32_t delay_after_failed_start(int32_t delay_frames, int32_t cushion_frames,
                                 const granted_geometry& geometry);

// The cushion (frames) for a start made again on a device that holds
// `excess` frames beyond the delay besides the cushion (a sound server's own
// latency, which its reports count): shorter by the excess, never below the
// shortest delay the device plays nor above the cushion it was.
int32_t cushion_within_latency(int32_t cushion_frames, int64_t excess,
                               const granted_geometry& geometry);

// The room a cycle may fill on playback (frames): the room the device reports,
// as far as the frames queued stay within the delay played. The loop asks it
// from each start until playback has taken something (the start's first
// sample of what the streams hold): playback that a device starts later than
// capture (two streams that do not start on one trigger) would otherwise
// take all that capture brought meanwhile, and the delay heard
// would be longer by as much for the rest of the run. It stays in capture
// instead, where that first sample finds it and lets it go. (Not after that:
// PulseAudio's server, once a stream ran dry, plays again only when it holds
// all of its buffer but a period, more than a short delay. Nor through a
// sound server's plugin at all: see the loop.) Errors (room < 0) pass
// unchanged.
snd_pcm_sframes_t room_within_delay(snd_pcm_sframes_t room, snd_pcm_uframes_t playback_buffer,
                                    int64_t delay_frames);
