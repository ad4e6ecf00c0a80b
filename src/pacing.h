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

// Frames a short delay leaves to the rings at the least, beside a server's
// latency (see cushion_leaving_rings_room).
constexpr int32_t RING_ROOM_FRAMES = 256;

// The cushion (frames) where it would be all of the delay, on a device whose
// reports count a latency of its own beside the cushion: less by a capture
// period, at least RING_ROOM_FRAMES, never below the shortest delay the device
// plays. The reads before the start's first sample then wait in the rings (a
// server may bring two short periods before playback moves), and that sample
// can shorten them by the server's latency (60 to 300 frames through
// PulseAudio on a card) before anything read is heard; with nothing left to
// the rings, the delay heard would be the cushion and that latency.
int32_t cushion_leaving_rings_room(int32_t cushion_frames, int32_t delay_frames,
                                   const granted_geometry& geometry);

// The cushion (frames) once capture's first step (`geometry.capture_step`)
// is seen, for a cushion left short of the one planned (`planned_frames`)
// to give the rings room beside a server's latency: where the step is twice
// the capture period or more, one that does not hold two such steps and half
// a period goes back to the one planned. A graph that takes a whole cycle
// from playback at once (PipeWire's) takes the first before capture brings
// one: on a graph whose cycle is longer than the period asked (a quantum the
// server holds fixed), the shorter cushion would run dry at the start.
// Otherwise the cushion as it is.
int32_t cushion_for_capture_step(int32_t cushion_frames, int32_t planned_frames,
                                 const granted_geometry& geometry);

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

// ---- The run's delay plan ----

// The delay played and how it is split: the cushion of silence queued on
// playback at every start, the rings' delay, and what the device holds beside
// them (delay - cushion - ring delay: 0 on a card whose streams start
// together). And the frames the run plays. Each event that changes the plan
// has one function below that makes the new plan; nothing else writes it.
struct delay_plan {
    int32_t delay_frames = 0;       // the delay played
    int32_t cushion_frames = 0;     // silence queued at every start, part of the delay
    int32_t ring_delay_frames = 0;  // what the rings delay by (never below 0)
    int64_t run_length = 0;         // frames the run plays
};

// The rings' delay that leaves the rest of the delay to the cushion: what
// they delay by on a device that holds nothing beside them.
int32_t planned_ring_delay(const delay_plan& plan);

// Bytes the rings delay by (each frame of one channel is BYTES_PER_SAMPLE bytes).
int32_t ring_delay_bytes(const delay_plan& plan);

// The run's start: the paced delay on the cushion chosen for the device, the
// rings at the planned delay, and timeout_frames rounded up to whole chunks.
delay_plan first_delay_plan(const pacing_plan& pacing, int32_t cushion_frames,
                            int32_t timeout_frames);

// The delay or its cushion planned again before anything was heard (a longer
// delay for a device that moves more at once than its period; a cushion
// shorter by a server's latency): the rings at the planned delay.
delay_plan replanned(const delay_plan& plan, int32_t delay_frames, int32_t cushion_frames);

// The start's samples of what the device holds have set the rings' delay
// (frames, taken as 0 below 0).
delay_plan with_ring_delay(const delay_plan& plan, int64_t ring_delay_frames);

// A restart: the cushion grown by grow_frames takes as much from the rings'
// delay; silence_not_played frames that the failed start queued are added to
// the run, which counts them as played.
delay_plan after_restart(const delay_plan& plan, int32_t grow_frames, int64_t silence_not_played);

// A start that failed before any audio moved, with all of the delay in the
// cushion: the delay is longer_frames, and the rings delay by as much more,
// until the cushion that follows takes it over.
delay_plan after_failed_start(const delay_plan& plan, int32_t longer_frames);

// Two clocks found while nothing was heard: margin_frames of silence queued
// join the cushion, and the rings delay by ring_delay_frames, the sum read
// from the two clocks' lines.
delay_plan with_two_clock_margin(const delay_plan& plan, int32_t margin_frames,
                                 int64_t ring_delay_frames);

// ---- A cycle's size, and the run's length ----

// Frames both streams are asked for this cycle: the playback free space
// (a negative code taken as unsigned, so as "plenty"), capped at 4096, and
// capped again so that neither transfer runs past the end of its staging area.
snd_pcm_uframes_t chunk_frames_for(snd_pcm_sframes_t playback_free, int32_t capture_cursor,
                                   int32_t playback_cursor);

// The most a cycle reads (frames): what capture holds already, so that a chunk
// a few frames longer never waits a whole period for them while playback runs
// dry. Nothing, or an error, caps nothing: the read then waits for its frames
// (some layers, ALSA's plug over a plugin with read/write access only, show
// what was captured only when it is read).
snd_pcm_uframes_t captured_cap(snd_pcm_sframes_t captured);

// The most a read takes (frames) from a start until its first sample of what
// the streams hold: what the rings delay by, less what was read since the
// start. All of it then waits in the rings, none of it on playback, and the
// sample can still set the rings without changing anything heard (a capture
// period longer than the rings' delay would otherwise have put audio on
// playback with the first read). Once that much is read it caps nothing.
snd_pcm_uframes_t read_within_ring_delay(int64_t read_since_start, int64_t ring_delay_frames);

// Frames a run plays: timeout_frames rounded up to whole chunks, where a run
// of 4096-frame cycles ends. Chunks are trimmed so that every run ends there,
// whatever the cushion and the chunk sizes before.
int64_t run_length_frames(int32_t timeout_frames);

// Whether the progress line shows `second` (the frames played have reached it)
// in a run of run_length frames: only while a whole 4096-frame chunk of the run
// was still ahead when that second began, so the second in which the run ends
// is never shown, wherever the cushion put the chunk boundaries.
bool second_is_shown(uint32_t second, uint32_t rate, int64_t run_length);

// Frames the card captured while we were not reading: the frames of time
// since capture started, at rate Hz, less the frames read since; never below 0
// (an unpaced device runs ahead of the clock).
int64_t frames_missed(int64_t elapsed_ns, uint32_t rate, int64_t frames_read);

// The same for a capture clock measured at frames_per_second (two clocks:
// capture runs on a crystal of its own).
int64_t frames_missed_at(int64_t elapsed_ns, double frames_per_second, int64_t frames_read);
