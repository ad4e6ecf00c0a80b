// The transfer loop that moves audio from capture through the rings to
// playback, and the finish of a run.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <optional>

#include "delay_buffers.h"
#include "drift_control.h"
#include "pcm_streams.h"
#include "settings.h"

// Samples of what the streams hold taken to set the rings' delay.
constexpr int LATENCY_SAMPLES = 9;

// State carried from one cycle to the next.
struct loop_state {
    int32_t write_pos = 0;        // bytes, 0 to ring_size - 1
    int32_t capture_cursor = 0;   // frames into each capture staging area
    int32_t playback_cursor = 0;  // frames into each playback staging area
    int64_t frames_played = 0;    // frames playback accepted; may pass timeout_frames by a chunk
    float last_shown_second = 0.0f;
    // Where the card's clock stands against the ring: capture last started at
    // started_ns (CLOCK_MONOTONIC), and frames_since_start have been read since.
    int64_t started_ns = 0;
    int64_t frames_since_start = 0;
    int64_t played_before_start = 0;  // frames_played when the last start queued its cushion
    int32_t cushion_queued = 0;  // frames of silence the last start queued
    bool capture_blocking = false;  // capture reads wait for their frames (see the loop)
    bool read_without_waiting = false;  // a read that did not wait has brought audio
    // Frames queued on playback + frames captured and not read, sampled from
    // the first read on; latency_samples == LATENCY_SAMPLES once the rings'
    // delay is settled.
    int latency_samples = 0;
    int64_t latency_sample[LATENCY_SAMPLES] = {};
    int64_t planned_ring_delay = 0;  // frames: the delay less the cushion
    bool rings_retimed = false;      // the rings' delay was set before any audio was heard
    bool restarted = false;          // an over- or under-run restarted the streams
    bool cushion_fitted = false;     // the cushion was shortened for a server's latency
    // Frames capture held at the run's first read: read and still waiting (0: not yet).
    snd_pcm_sframes_t capture_step = 0;
    // frames_played when playback that stood still was last started again; -1: never
    int64_t stuck_restart_played = -1;
    // Following a second clock (see drift_control.h). Positions count frames
    // since the last start: capture's from what was read, playback's from what
    // was written (the cushion included).
    int64_t frames_written_since_start = 0;
    clock_fit capture_fit;
    clock_fit playback_fit;
    int64_t capture_seen = 0;   // the stream positions last looked at
    int64_t playback_seen = 0;
    // When those positions were first seen (CLOCK_MONOTONIC; 0: not known
    // closely), and when playback's was last looked at.
    int64_t capture_moved_ns = 0;
    int64_t playback_moved_ns = 0;
    int64_t playback_looked_ns = 0;
    int64_t next_watch_ns = 0;  // the clocks are watched in a wait from then on
    int64_t settled_ns = 0;          // when the rings' delay was settled (0: not yet)
    int64_t settled_in_flight = 0;   // frames written less frames read, then
    bool level_target_set = false;
    double level_target = 0.0;       // frames in flight that give the delay asked for
    bool target_from_delay = false;  // the target is the delay less what the rings hold
    bool resampling = false;         // the two clocks differ: playback is resampled
    double ratio = 1.0;              // playback frames made of each frame from the rings
    double owed_frames = 0.0;        // frames the resampler has taken in and not yet given out
    int64_t needed_since_ns = 0;     // since when a difference has been seen (0: none now)
    bool drift_held = false;         // the ratio's drift, once there is one, and its error
    double held_drift_ppm = 0.0;
    double held_drift_error_ppm = 0.0;
};

// Prepares both streams, then runs cycles until playback has accepted
// timeout_frames frames. A device that goes away ends the process with status 1.
void run_transfer_loop(const run_settings& settings, const stream_pair& streams,
                       delay_buffers& buffers);

// Prints the closing line, drains and closes both streams, frees the buffers.
void finish_run(stream_pair& streams, delay_buffers& buffers);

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

// What the device holds beyond the cushion (frames, negative when less): the
// median of samples of frames queued on playback + frames captured and not yet
// read, each taken at the top of a cycle when everything read has been
// written, less the cushion queued. 0 when capture started with playback;
// less by what capture missed when it started later. Reorders the samples.
int64_t latency_beyond_cushion(int64_t* samples, int count, int32_t cushion_frames);

// How the start's samples count the frames between capture and playback
// beside the rings: every one of them is heard, the rings make up the rest.
enum class held_count {
    // Frames queued on playback + frames captured and not yet read: a card's
    // streams, and a server's plugin whose reports hold no more than that.
    FILL_LEVELS,
    // Playback's snd_pcm_delay + frames captured and not yet read + capture's
    // snd_pcm_delay: ALSA's pulse plugin. Its reports are the server's
    // latencies of each stream, through the sink to its output and from the
    // source's input, which a listener hears; capture's leaves out what ALSA
    // has read ahead into the stream's buffer.
    PULSE_REPORTS,
    // Playback's snd_pcm_delay + frames captured and not yet read: PipeWire's
    // plugin. Its playback report counts the graph's latency to the sink's
    // output; its capture report counts the frames unread and the source's
    // latency, which the playback report already holds: added, they would
    // count a graph cycle twice.
    PIPEWIRE_REPORTS,
};

// The frames held beside the rings, from the pulse plugin's reports
// (frames): playback's delay + frames unread + capture's delay. Nothing when
// a report failed or capture's reads 0: a sink's monitor has a negative
// latency, which the plugin clamps to 0, and playback's report then counts
// the sink's latency, which that monitor does not hear; the fill levels hold there.
std::optional<int64_t> held_by_pulse_reports(snd_pcm_sframes_t playback_delay,
                                             snd_pcm_sframes_t unread,
                                             snd_pcm_sframes_t capture_delay);

// Frames beyond the frames unread that a PipeWire capture report must show
// before its source is taken for a device with a latency of its own.
constexpr snd_pcm_sframes_t SOURCE_LATENCY_FLOOR = 128;

// The frames held beside the rings, from PipeWire's plugin's reports
// (frames): playback's delay + frames unread. Nothing when a report failed or
// capture's shows no source latency of its own (under SOURCE_LATENCY_FLOOR
// beyond the frames unread): a virtual source in a graph whose sink is no
// card (a headless machine's null sink) hands its audio on within the cycle,
// and playback's report then counts a graph cycle that the sink's monitor
// does not hear; the fill levels hold there.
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

// Whether playback that has taken nothing since stuck_since_ns is started again
// (with both streams, as after an under-run): once it has stood still for
// stuck_limit_ns while capture ran on, and only if it played more than a
// buffer (playback_buffer frames) since it was last started again for this.
// A device that never plays again is left to the stall limit, which ends the run.
bool restart_stuck_playback(int64_t now_ns, int64_t stuck_since_ns, int64_t stuck_limit_ns,
                            int64_t frames_played, int64_t stuck_restart_played,
                            int64_t playback_buffer);

// Whether a first start whose streams hold `excess` frames beyond the whole
// delay is better started again: once playback has taken some of the cushion
// but no more (`taken` frames since the start), none of the audio read is
// heard yet. A start counts as too long beyond a capture period of excess:
// the sum is sampled between a card's period steps.
// (A sound server that meets a new stream at its other clients' latency
// starts playing it late; a stream started again a moment later plays on time.)
bool first_start_too_long(int64_t excess, int64_t taken, int32_t cushion,
                          snd_pcm_uframes_t capture_period);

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

// Ring position (bytes) after skipping frames, wrapped into the ring.
int32_t ring_position_after(int32_t pos, int64_t skipped_frames, int32_t ring_size);

// Zeroes count bytes of a ring from pos on, wrapping at its end; more than a
// ring's worth zeroes the whole ring.
void silence_ring(unsigned char* ring, int32_t ring_size, int32_t pos, int64_t count);

// Byte copies at a ring's end: positions wrap at ring_size; count <= ring_size.
void copy_into_ring(unsigned char* ring, int32_t ring_size, int32_t pos, const unsigned char* source,
                    int32_t count);
void copy_out_of_ring(unsigned char* destination, const unsigned char* ring, int32_t ring_size,
                      int32_t pos, int32_t count);
void copy_ring_to_ring(unsigned char* destination_ring, int32_t destination_pos,
                       const unsigned char* source_ring, int32_t source_pos, int32_t count,
                       int32_t ring_size);

// Sets the rings' delay to new_delay_bytes while what they hold has not been
// heard yet: the last held_bytes of input (ending at write_pos) are placed
// again at the new delay, and their copies at the old one silenced, so the
// delayed audio begins with the first frame captured, at the new delay. Needs
// held_bytes <= both delays.
void retime_delay_rings(const run_settings& settings, delay_buffers& buffers, int32_t write_pos,
                        int32_t held_bytes, int32_t new_delay_bytes);

// Sets the rings' delay to new_delay_bytes after a restart, while audio from
// before it may still be ahead of write_pos waiting to play: that audio stays
// where it is, and only the last held_bytes of input (read since the restart,
// ending at write_pos) are placed again at the new delay. A longer delay
// leaves silence between the two; a shorter one plays the newer audio over the
// end of the older.
void shift_delay_rings(const run_settings& settings, delay_buffers& buffers, int32_t write_pos,
                       int32_t held_bytes, int32_t new_delay_bytes);

// Resamples the frames this cycle copied into the output channel's area (or
// pair) of the playback staging block, from frame 0, in place, by state.ratio
// (playback frames made of each frame in). Returns the frames to write; the
// resampler keeps the last few it was given until the frames after them come,
// and state.owed_frames counts them.
int32_t resample_playback(const run_settings& settings, delay_buffers& buffers, loop_state& state,
                          int32_t frames);

// One cycle's passage of byte_count bytes per routed channel: staging -> capture
// ring at write_pos -> delay ring at write_pos + ring_delay_bytes (the cushion
// queued on playback, and what the device holds, make up the rest), then delay
// ring at write_pos -> playback staging, by route mode.
void pass_through_rings(const run_settings& settings, delay_buffers& buffers, int32_t write_pos,
                        int32_t capture_cursor, int32_t playback_cursor, int32_t byte_count);
