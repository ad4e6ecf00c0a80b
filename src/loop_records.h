// The records the transfer loop carries from one cycle to the next, and what
// one cycle's transfers came to. Each record is written by the unit or step
// that owns it: the plan by pacing's events, the tally and position by the
// starts and the cycle's transfers, the clocks by clock_watch, the alignment
// by stream_alignment's decisions, the drift by the clocks' following.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <optional>

#include "clock_watch.h"
#include "device_profile.h"
#include "drift_control.h"
#include "pacing.h"
#include "stall_watch.h"
#include "stream_alignment.h"

// How capture is read.
enum class capture_reading {
    // Without waiting, and no such read has brought audio yet.
    UNPROVEN,
    // Without waiting, and such reads have brought audio: a read that finds
    // nothing is a capture whose clock stopped, which the stall limit ends.
    WITHOUT_WAITING,
    // Reads wait for their frames: ALSA's plug layer over a plugin with
    // read/write access only (PulseAudio's) hands captured audio only to a
    // read that waits for it, whatever the wait said.
    WAITING,
};

// What every cycle works with and never changes after set-up.
struct loop_setup {
    device_profile profile;
    snd_pcm_uframes_t chunk_cap = 0;
    // Playback full and standing still this long (ns) is started again.
    int64_t stuck_limit_ns = 0;
    clock_watch watch;
};

// Where the loop stands in the rings, the staging areas and the run.
struct transfer_position {
    int32_t write_pos = 0;        // bytes, 0 to ring_size - 1
    int32_t capture_cursor = 0;   // frames into each capture staging area
    int32_t playback_cursor = 0;  // frames into each playback staging area
    int64_t frames_played = 0;    // frames playback accepted; may pass timeout_frames by a chunk
    float last_shown_second = 0.0f;
};

// What capture has shown of itself.
struct capture_state {
    capture_reading reading = capture_reading::UNPROVEN;
    // Frames capture held at the run's first read: read and still waiting (0: not yet).
    snd_pcm_sframes_t first_step = 0;
};

// The stall watches on both streams, and when stuck playback was last started again.
struct stall_state {
    stall_watch capture;
    stall_watch playback;
    int64_t stuck_restart_played = -1;  // frames_played then; -1: never
};

// The records the loop carries from one cycle to the next, each written by
// the step that owns it.
struct loop_records {
    delay_plan plan;
    transfer_position pos;
    start_tally tally;
    stream_clocks clocks;
    start_alignment alignment;
    drift_state drift;
    capture_state capture;
    stall_state stalls;
};

// What came of one cycle's transfers.
struct cycle_result {
    snd_pcm_sframes_t read_result = 0;  // what the read returned
    snd_pcm_sframes_t frames_read = 0;  // frames that go through the rings (0 when none)
    bool restart = false;               // both streams start again after this cycle
    bool ran_dry = false;               // playback under-ran: the cushion was too short
    bool lengthened = false;            // the plan grew to what capture's first step needs
    std::optional<device_failure> failure;  // the run ends
};
