// Where each stream's clock stands, and the waits that observe it. Cards move
// their positions a period at a time, so the frames between the streams,
// sampled when the loop wakes, stand still and then jump. Each stream's
// position is therefore taken at the moments it is seen to move, while the
// loop waits, and fitted to a line against the system's clock (see
// drift_control.h). Every wait of the loop is here, each with a timeout.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

#include "drift_control.h"
#include "pcm_streams.h"

// Now on CLOCK_MONOTONIC (ns).
int64_t monotonic_ns();

// What moved since the streams last started: the basis of both positions.
struct start_tally {
    int64_t started_ns = 0;           // when capture last started (CLOCK_MONOTONIC)
    int64_t read = 0;                 // frames read from capture since
    int64_t written = 0;              // frames written to playback since, the cushion included
    int32_t cushion_queued = 0;       // frames of silence the start queued
    int64_t played_before_start = 0;  // frames the run had played when it started
};

// The two streams' positions as seen, and their lines.
struct stream_clocks {
    clock_fit capture_fit;
    clock_fit playback_fit;
    int64_t capture_seen = 0;  // the positions last looked at
    int64_t playback_seen = 0;
    // When those positions were first seen (0: not known closely), and when
    // playback's was last looked at.
    int64_t capture_moved_ns = 0;
    int64_t playback_moved_ns = 0;
    int64_t playback_looked_ns = 0;
    int64_t next_watch_ns = 0;  // the clocks are watched in a wait from then on
};

// Seconds over which old position samples fade: the drift between two
// crystals changes with their temperature, over minutes.
constexpr double FIT_TAU_S = 20.0;
// Seconds of samples on each stream before the lines are trusted.
constexpr double MIN_FIT_SECONDS = 1.0;

// Both clocks watched afresh from a start at started_ns, for streams of rate
// Hz; when the last look and watch were stays.
stream_clocks clocks_restarted(const stream_clocks& clocks, int64_t started_ns, double rate);

// Capture's clock watched afresh (capture counts from a new start, playback's stays).
void restart_capture_clock(stream_clocks& clocks, int64_t started_ns, double rate);

// How the loop waits while watching both clocks: set up once before the loop.
struct clock_watch {
    bool usable = false;
    int capture_fds = 0;
    int playback_fds = 0;
    snd_pcm_uframes_t playback_avail_min = 0;  // the stream's own, restored after each wait
    snd_pcm_sw_params_t* playback_sw = nullptr;
};

// The watch, where the device allows it (`wanted`: a clocked device whose
// streams run on two clocks of their own, as a card's may; not a sound
// server's graph, whose lines lean after lost cycles): both streams' poll
// descriptors together and a playback wake-up threshold to move.
// playback_sw is the caller's, held for the whole run.
clock_watch set_up_clock_watch(const stream_pair& streams, snd_pcm_sw_params_t* playback_sw,
                               bool wanted);

// Capture's position (frames since the start): what was read and what waits.
int64_t capture_position(const start_tally& tally, snd_pcm_sframes_t captured);

// A look at playback's position outside a wait that watched it move: a move
// since the last look happened between the two, and is timed halfway when
// they came close enough; otherwise its moment is not known.
void look_at_playback(stream_clocks& clocks, const start_tally& tally, int64_t now_ns,
                      snd_pcm_sframes_t room, snd_pcm_uframes_t playback_buffer);

// Playback reports ready once `frames` of room are free (and the watched
// waits go back to that threshold). The step a device moves at once is the
// threshold it needs: PipeWire's plugin reads it at the stream's prepare and
// hands the server the audio in pieces of that size, only a few of them a
// graph cycle.
void wake_playback_at(const stream_pair& streams, clock_watch& watch, snd_pcm_uframes_t frames);

// What capture held after a cycle's wait, and whether that wait watched both clocks.
struct cycle_wait {
    snd_pcm_sframes_t captured = 0;
    bool watched = false;
};

// Waits for room on playback, then, only when capture holds nothing, for
// capture (at most WAIT_TIMEOUT_MS each): capture's wait lasts until a whole
// period is in, while the frames already there may be what playback needs
// now. A capture read that waits for its frames (capture_waits) is never
// watched. Every WATCH_INTERVAL_NS at most the wait also wakes as playback
// moves, and the moments both streams move become points of their lines.
cycle_wait wait_for_audio(const stream_pair& streams, stream_clocks& clocks,
                          const start_tally& tally, const clock_watch& watch,
                          snd_pcm_uframes_t playback_buffer, bool capture_waits);
