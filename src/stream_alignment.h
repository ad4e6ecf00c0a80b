// The start's samples of what the two streams hold between them, and what the
// loop does with them. On one clock every frame read is written, so frames
// queued on playback + frames captured and not yet read is the cushion, less
// what capture missed by starting after playback; a sound server's reports
// add its own latency. The rings' delay makes up the difference, so that the
// delay heard is the one planned. Pure decisions: the loop takes the samples
// and applies what is decided.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <optional>

#include "clock_watch.h"
#include "device_profile.h"
#include "pacing.h"

// Samples of what the streams hold taken to set the rings' delay.
constexpr int LATENCY_SAMPLES = 9;

// What this start is to the samples.
enum class start_kind {
    // The run's first start, or one made again before anything was heard:
    // until the delayed audio begins, every sample sets the rings by the
    // median so far, and the audio they hold moves with it.
    FIRST,
    // A start after an over- or under-run of a run already heard: each start
    // has its own offset between the streams; its samples are applied once,
    // with the ninth, as one jump at most.
    RESTART,
};

enum class start_phase {
    MEASURING,  // samples are taken; the rings have not moved for them
    FOLLOWING,  // (first start) the rings move with every sample while nothing is heard
    SETTLED,    // the rings' delay stays until the next start
};

// Where the start's samples stand. Written only by decide_alignment and
// alignment_for_start.
struct start_alignment {
    start_kind kind = start_kind::FIRST;
    start_phase phase = start_phase::MEASURING;
    int samples_taken = 0;
    int64_t sample[LATENCY_SAMPLES] = {};
    // The cushion was shortened once for a server's latency (once a run).
    bool cushion_fitted = false;
    // A first start was made again for holding more than the delay (once a
    // run: a server whose every new stream holds more would otherwise have
    // the run start again until its time is spent, and nothing heard).
    bool started_again = false;
    // PipeWire: the largest sample its reports gave this start (-1: none
    // yet), and how many samples they gave.
    int64_t largest_reported = -1;
    int reported_taken = 0;
};

// Whether nothing of the delayed audio was heard when a start is made again:
// a first start whose reads (`read` frames) all still wait in the rings, or
// one its own samples made again (`start_again`), which they decide only
// before anything read is heard, though the cycle may have read on since.
// The next start is then measured as a first one.
bool nothing_heard_at_restart(start_kind kind, bool start_again, int64_t read,
                              int64_t ring_delay_frames);

// The alignment for a new start of the given kind: no sample taken.
start_alignment alignment_for_start(const start_alignment& alignment, start_kind kind);

// One sample, and where the start stands as it is taken (frames).
struct start_sample {
    int64_t held = 0;       // frames held beside the rings: queued + unread, or the reports' figure
    int64_t taken = 0;      // frames playback has taken since the start
    int64_t captured = 0;   // frames captured and not yet read
    int64_t read = 0;       // frames read since the start
    int64_t known_to = 0;   // what `held` is known to: an excess within it is not said
    bool reported = false;  // `held` is the reports' figure
};

// Takes one sample at the top of a cycle, when everything read has been
// written: playback is read on both sides of capture and the two readings
// averaged, as the device moves on between the calls. Where the clocks are
// watched (`timed`), the moments each stream last moved put the sum at one
// moment; through a server's plugin whose reports count its latency, the sum
// is theirs. Nothing when a stream's figures cannot be read.
std::optional<start_sample> take_start_sample(const stream_pair& streams, stream_clocks& clocks,
                                              const start_tally& tally,
                                              const device_profile& profile, int64_t frames_played,
                                              bool timed);

// What the loop does with a sample.
enum class alignment_action {
    KEEP,         // nothing now: the sample is kept, or there was none to take
    START_AGAIN,  // a first start that holds more than the delay starts again
    FIT_CUSHION,  // start again on a cushion shorter by a server's latency
    SHED_CAPTURE, // drop `shed` frames of capture; the rings start afresh
    RETIME,       // nothing heard yet: move the rings and what they hold
    SHIFT,        // after a restart: the newer audio moves, the older stays
    SETTLE,       // the rings take the delay the samples give, once
};

struct alignment_decision {
    alignment_action action = alignment_action::KEEP;
    start_alignment next;        // where the samples stand after it
    int64_t ring_delay = 0;      // frames the rings should delay by (below 0: the device holds more)
    int32_t cushion = 0;         // FIT_CUSHION: the shorter cushion
    int64_t shed = 0;            // SHED_CAPTURE: frames to drop
};

// Decides what one sample does, by the phase of the start, the plan, and what
// the start has queued and read. `held`: how the device's samples count (a
// server's reports count its latency; PipeWire's are lower bounds, and the
// largest sets the rings while they are at least half of a start's samples,
// so that a stray one beside a virtual source's fill levels is outvoted; the
// median otherwise); `stepped`: the geometry with
// what capture brings at once. Until playback has taken something the sum
// still grows, and nothing is decided. A first start whose streams hold more
// than the delay before any of it is heard lets the excess go: starts again
// on a shorter cushion (once, from a server's reports), or sheds capture;
// where audio read was already written on, it starts again. After the
// delayed audio began on a first start, the rings' last setting stays.
alignment_decision decide_alignment(const start_alignment& alignment, const start_sample& sample,
                                    const delay_plan& plan, int32_t cushion_queued,
                                    held_count held, const granted_geometry& stepped,
                                    uint32_t rate);

// What the device holds beyond the cushion (frames, negative when less): the
// median of samples, less the cushion queued. 0 when capture started with
// playback; less by what capture missed when it started later. Reorders the samples.
int64_t latency_beyond_cushion(int64_t* samples, int count, int32_t cushion_frames);

// Whether a first start whose streams hold `excess` frames beyond the whole
// delay is better started again: once playback has taken some of the cushion
// but no more (`taken` frames since the start), none of the audio read is
// heard yet. A start counts as too long beyond a capture period of excess:
// the sum is sampled between a card's period steps. (A sound server that
// meets a new stream at its other clients' latency starts playing it late; a
// stream started again a moment later plays on time.)
bool first_start_too_long(int64_t excess, int64_t taken, int32_t cushion,
                          snd_pcm_uframes_t capture_period);

// The frames held beside the rings, from the streams' delay reports
// (frames), by the plugin's way of counting (see held_count). Nothing when a
// report failed or cannot be trusted: the fill levels hold there.
//
// Pulse: playback's delay + frames unread + capture's delay. Nothing when
// capture's reads 0: a sink's monitor has a negative latency, which the
// plugin clamps to 0, and playback's report then counts the sink's latency,
// which that monitor does not hear.
std::optional<int64_t> held_by_pulse_reports(snd_pcm_sframes_t playback_delay,
                                             snd_pcm_sframes_t unread,
                                             snd_pcm_sframes_t capture_delay);

// Frames beyond the frames unread that a PipeWire capture report must show
// before its source is taken for a device with a latency of its own. A
// card's source shows a graph cycle and a few frames (124 at 44.1 kHz on a
// 128-frame cycle at 48 kHz); a virtual one what time passed since the
// cycle (14 to 60 frames seen on null sinks at cycles of 256 to 2048).
constexpr snd_pcm_sframes_t SOURCE_LATENCY_FLOOR = 96;

// PipeWire: playback's delay + frames unread. Playback's report runs down
// from the graph's last cycle while what the source took since then is not
// yet unread (capture's report counts it, with a cycle that is not heard):
// the figure is short by that much, a lower bound, exact just after a cycle.
// Nothing when capture's shows no source latency of its own (under
// SOURCE_LATENCY_FLOOR beyond the frames unread): a virtual source in a graph
// whose sink is no card (a headless machine's null sink) hands its audio on
// within the cycle, and playback's report then counts a graph cycle that the
// sink's monitor does not hear.
std::optional<int64_t> held_by_pipewire_reports(snd_pcm_sframes_t playback_delay,
                                                snd_pcm_sframes_t unread,
                                                snd_pcm_sframes_t capture_delay);

// Moves of the two streams this close (ns) are taken for one moment: that is
// as closely as the loop's looks time them.
constexpr int64_t SAME_MOMENT_NS = 500'000;

// The frames two streams hold between them at one moment, from `sum`, read
// off positions that move a period at a time: each stream has moved on
// unseen since its position last moved, so the one whose position moved
// later counts the time between whole. Capture's and playback's positions
// moved at capture_moved_ns and playback_moved_ns (0: not known, and the sum
// is left as it is). On one clock the two move together and nothing changes;
// on two, read as capture's period lands just before playback's, the sum was
// a period high. Moves within SAME_MOMENT_NS, or a difference beyond `most`
// frames, leave the sum as it is.
int64_t sum_at_one_moment(int64_t sum, int64_t capture_moved_ns, int64_t playback_moved_ns,
                          uint32_t rate, int64_t most);
