// Starting both streams: the run's set-up on what the device granted, the
// cushion queued at every start, the restart after an over- or under-run or
// a start to redo, and the lengthening of a delay the device cannot play.
// Each applies the delay plan's events (see pacing.h).
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <optional>

#include "delay_buffers.h"
#include "loop_records.h"
#include "pcm_streams.h"
#include "settings.h"

// Says, before anything is heard, that the delay asked for is shorter than
// the device plays, and what it plays instead.
void say_shortest_delay(int32_t delay_frames, uint32_t rate);

// Writes `frames` of silence to playback, in pieces; returns the frames accepted
// (a failure stops it: the cycle that follows meets the error).
int64_t queue_silence(const run_settings& settings, const stream_pair& streams,
                      delay_buffers& buffers, int64_t frames);

// Plans the run on what the device granted: the delay it can play, the
// cushion and the rings' delay, the largest chunk; then links the streams,
// makes capture reads non-blocking and sets up the waits.
loop_setup set_up_loop(const run_settings& settings, const stream_pair& streams,
                       const delay_buffers& buffers, snd_pcm_sw_params_t* playback_sw,
                       delay_plan& plan);

// Queues the cushion's silence on playback, which starts once all of it is
// queued, and starts capture right behind it: from then on both run on the
// card's clock, and what plays was captured exactly the cushion plus the ring
// delay earlier. (Started on a first piece, a sound server may play that
// piece out before the rest comes, and report an under-run a moment later.)
void start_streams(const run_settings& settings, const stream_pair& streams,
                   delay_buffers& buffers, loop_records& run);

// What capture brought at once for the run's first read shows a device that
// moves more at once than its period (a sound server's graph cycle): a
// cushion shorter than that step would run dry at every step. The delay then
// becomes the shortest the device plays, and the run says so; or, through
// PipeWire, where the cushion was left short of the delay for the server's
// latency and holds too little for such steps, the cushion goes back to the
// one planned (see cushion_for_capture_step). The caller starts the streams
// afresh on it (nothing read has been played yet). Returns whether the plan
// changed. (On a card, a first capture that long means the loop woke so late
// that the cushion had run out anyway.)
bool lengthen_for_capture_step(const run_settings& settings, delay_buffers& buffers,
                               loop_records& run, const device_profile& profile);

// What a restart came to: where the rings go on, or the end of the run.
struct restart_result {
    int32_t write_pos = 0;
    std::optional<device_failure> failure;
};

// Starts both streams again after this cycle, next_pos being where its audio
// ended in the rings: behind the cushion (grown where playback ran dry), the
// rings skipping the time capture missed, so the delay heard stays. A start
// that failed again before any audio moved counts toward its stream's stall
// limit (the run then ends with the failure returned), and, once the cushion
// is all of the delay, lengthens the delay.
restart_result restart_after_cycle(const run_settings& settings, const stream_pair& streams,
                                   delay_buffers& buffers, loop_records& run,
                                   const loop_setup& setup, const cycle_result& cycle,
                                   bool start_again, int32_t next_pos);
