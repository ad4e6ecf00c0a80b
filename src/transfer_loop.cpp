#include "transfer_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>

#include <dirent.h>
#include <poll.h>
#include <samplerate.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "pacing.h"

namespace {

// Zeroes count bytes of the delay ring, or of both in stereo, from pos on.
void silence_delay_rings(const run_settings& settings, delay_buffers& buffers, int32_t pos,
                         int64_t count) {
    silence_ring(buffers.delay_ring_a, buffers.ring_size, pos, count);
    if (settings.route_mode == ROUTE_STEREO_TO_STEREO)
        silence_ring(buffers.delay_ring_b, buffers.ring_size, pos, count);
}

void point_channels(void** pointers, unsigned char* block, int32_t channel_count, int32_t cursor) {
    for (int32_t k = 0; k < channel_count; ++k)
        pointers[k] = block + k * STAGING_AREA_BYTES + BYTES_PER_SAMPLE * cursor;
}

// Codes after which the device will not come back by itself.
bool device_is_gone(long code) {
    return code == -ENODEV || code == -ENXIO || code == -EBADFD || code == -EIO ||
           code == -ESHUTDOWN;
}

[[noreturn]] void fail_device_gone(const char* direction, long code) {
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s device failed during the run: %s\n", direction,
                 snd_strerror(static_cast<int>(code)));
    std::exit(1);
}

int32_t advance_cursor(int32_t cursor, long frames) {
    const long sum = cursor + frames;
    return sum > STAGING_FRAMES - 1 ? 0 : static_cast<int32_t>(sum);
}

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long (us) a cycle that moved no audio rests before the next one.
constexpr unsigned int IDLE_CYCLE_US = 2000;
// The pause (µs) before a stream that failed again as soon as it was started
// again is started once more: a device that does not come back is tried ten
// times a second until the stall limit, not thousands of times.
constexpr unsigned int FAILED_RESTART_PAUSE_US = 100'000;

// How long (ns) a stream may move no audio, by errors or no free space, before
// the run ends: a card stuck that long is not coming back, and the run would never end.
constexpr int64_t STALL_LIMIT_NS = 10'000'000'000;
// Seconds one cycle of the loop may take before the process is ended.
constexpr unsigned int CYCLE_LIMIT_S = 15;

// When a stream last stopped moving audio (0 while it moves), and its last error.
struct stall_watch {
    int64_t since_ns = 0;
    long last_code = 0;
};

// Called for a transfer that moved nothing; ends the run once the stream has
// moved nothing for STALL_LIMIT_NS. The clock is read only on such transfers.
void note_stalled(stall_watch& watch, const char* direction, long code) {
    if (code < 0) watch.last_code = code;
    const int64_t now = monotonic_ns();
    if (watch.since_ns == 0) {
        watch.since_ns = now;
        return;
    }
    if (now - watch.since_ns < STALL_LIMIT_NS) return;
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s device failed during the run: %s\n", direction,
                 watch.last_code < 0 ? snd_strerror(static_cast<int>(watch.last_code))
                                     : "no audio moved for 10 seconds");
    std::exit(1);
}

// What the card runs at: its rate (ring positions follow its clock) and the
// geometry both streams were granted.
struct card_clock {
    uint32_t rate = 0;
    granted_geometry geometry;
};

card_clock read_card_clock(const stream_pair& streams, uint32_t requested_rate) {
    card_clock clock;
    clock.rate = requested_rate;
    snd_pcm_hw_params_t* params;
    snd_pcm_hw_params_alloca(&params);
    if (snd_pcm_hw_params_current(streams.playback, params) >= 0) {
        unsigned int rate = 0;
        if (snd_pcm_hw_params_get_rate(params, &rate, nullptr) >= 0 && rate > 0) clock.rate = rate;
        snd_pcm_hw_params_get_period_size(params, &clock.geometry.playback_period, nullptr);
        snd_pcm_hw_params_get_buffer_size(params, &clock.geometry.playback_buffer);
    }
    snd_pcm_uframes_t capture_buffer = 0;
    if (snd_pcm_hw_params_current(streams.capture, params) >= 0) {
        snd_pcm_hw_params_get_period_size(params, &clock.geometry.capture_period, nullptr);
        snd_pcm_hw_params_get_buffer_size(params, &capture_buffer);
    }
    // A device on a clock has captured next to nothing the moment capture
    // starts; one without (null, files) has a full buffer at once.
    if (snd_pcm_start(streams.capture) >= 0) {
        const snd_pcm_sframes_t ready = snd_pcm_avail_update(streams.capture);
        clock.geometry.clocked =
            ready < 0 || capture_buffer == 0 || static_cast<snd_pcm_uframes_t>(ready) < capture_buffer;
        snd_pcm_drop(streams.capture);
        snd_pcm_prepare(streams.capture);
    }
    return clock;
}

// Whether the process runs threads besides this one: a device plugin's own,
// started when the streams were opened (PulseAudio's and PipeWire's plugins
// move audio between the server and the streams' buffers in one).
bool plugin_threads_running() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    int count = 0;
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count > 1;
}

// Runs the loop ahead of ordinary processes (SCHED_FIFO) where the system
// lets us: as root, or within RLIMIT_RTPRIO. Without leave, as before.
void run_ahead_of_others() {
    // Above every ordinary process, and below the sound servers' own threads
    // (PulseAudio takes 5, PipeWire 88): running through one, we must never
    // keep it from its cycle.
    constexpr int PRIORITY = 4;
    int priority = PRIORITY;
    rlimit limit{};
    if (geteuid() != 0 && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        priority = std::min<int>(PRIORITY, static_cast<int>(limit.rlim_cur));
    if (priority < sched_get_priority_min(SCHED_FIFO)) return;
    sched_param param{};
    param.sched_priority = priority;
    sched_setscheduler(0, SCHED_FIFO, &param);
}

// One read of chunk_frames frames into the capture staging areas. A read that
// waits (see capture_blocking) may wait for ever on a stream that stopped; the
// cycle's alarm (see run_transfer_loop) ends the process then.
snd_pcm_sframes_t read_capture(const stream_pair& streams, delay_buffers& buffers,
                               snd_pcm_uframes_t chunk_frames) {
    return snd_pcm_readn(streams.capture, buffers.capture_pointers, chunk_frames);
}

// ---- Following a second clock ----
//
// Capture and playback may run on two crystals (two cards under one name, a
// USB microphone with a laptop's headphones). The frames between them, queued
// on playback plus captured and unread, then grow or shrink by the difference.
// Cards move their positions a period at a time, so that sum, sampled when the
// loop wakes (on one stream's period), stands still for many seconds and then
// jumps by a period. Each stream's position is therefore taken at the moments
// the stream is seen to move, while the loop waits, and a line fitted to each
// against the system's clock; the sum is read from the two lines.

// Seconds over which old position samples fade: the drift between two
// crystals changes with their temperature, over minutes.
constexpr double FIT_TAU_S = 20.0;
// Seconds of samples on each stream before the lines are trusted.
constexpr double MIN_FIT_SECONDS = 1.0;
// Frames a resampled cycle reads fewer than a staging area: room for the
// frames the ratio adds (0.5% of 4096 at most) and the resampler's rounding.
constexpr int32_t RESAMPLE_MARGIN_FRAMES = 32;
// The shortest time (ns) from one watched wait to the next.
constexpr int64_t WATCH_INTERVAL_NS = 20'000'000;
// Two looks at playback this close (ns) time a move seen between them, to
// within half of that (the loop's work between two looks takes some tenths
// of a millisecond).
constexpr int64_t LOOK_GAP_NS = 1'000'000;
// The most silence (frames) added to the cushion when two clocks are found:
// slack for the moment both streams' periods end together.
constexpr int64_t TWO_CLOCK_MARGIN_FRAMES = 1024;
// Poll descriptors of both streams together; a device with more waits as before.
constexpr int MAX_POLL_FDS = 16;

// How the loop waits while watching both clocks: set up once before the loop.
struct clock_watch {
    bool usable = false;
    int capture_fds = 0;
    int playback_fds = 0;
    snd_pcm_uframes_t playback_avail_min = 0;  // the stream's own, restored after each wait
    snd_pcm_sw_params_t* playback_sw = nullptr;
};

// Where each stream's hardware stands, in frames since the last start:
// capture's is what was read plus what waits, playback's what was written less
// what is still queued.
int64_t capture_position(const loop_state& state, snd_pcm_sframes_t captured) {
    return state.frames_since_start + captured;
}

int64_t playback_position(const loop_state& state, snd_pcm_sframes_t room,
                          snd_pcm_uframes_t playback_buffer) {
    return state.frames_written_since_start - (static_cast<int64_t>(playback_buffer) - room);
}

// A stream that moved since it was last looked at moved during this wait:
// its position is a sample of its clock at now_ns.
void note_playback_position(loop_state& state, int64_t now_ns, snd_pcm_sframes_t room,
                            snd_pcm_uframes_t playback_buffer) {
    const int64_t playback_at = playback_position(state, room, playback_buffer);
    if (playback_at != state.playback_seen) {
        state.playback_fit = take_clock_pair(state.playback_fit, now_ns,
                                             static_cast<double>(playback_at), FIT_TAU_S);
        state.playback_moved_ns = now_ns;
    }
    state.playback_seen = playback_at;
    state.playback_looked_ns = now_ns;
}

// A look at playback's position outside a wait that watched it move: a move
// since the last look happened between the two, and is timed halfway when
// they came at most LOOK_GAP_NS apart; otherwise its moment is not known.
void look_at_playback(loop_state& state, int64_t now_ns, snd_pcm_sframes_t room,
                      snd_pcm_uframes_t playback_buffer) {
    const int64_t playback_at = playback_position(state, room, playback_buffer);
    if (playback_at != state.playback_seen) {
        const int64_t gap_ns = now_ns - state.playback_looked_ns;
        state.playback_moved_ns = gap_ns <= LOOK_GAP_NS ? now_ns - gap_ns / 2 : 0;
        state.playback_seen = playback_at;
    }
    state.playback_looked_ns = now_ns;
}

void note_positions(loop_state& state, int64_t now_ns, snd_pcm_sframes_t captured,
                    snd_pcm_sframes_t room, snd_pcm_uframes_t playback_buffer) {
    const int64_t capture_at = capture_position(state, captured);
    if (capture_at != state.capture_seen) {
        state.capture_fit = take_clock_pair(state.capture_fit, now_ns,
                                            static_cast<double>(capture_at), FIT_TAU_S);
        state.capture_moved_ns = now_ns;
    }
    state.capture_seen = capture_at;
    note_playback_position(state, now_ns, room, playback_buffer);
}

// Waits until playback has room for its wake-up threshold, as every cycle
// starts. A wait that had to block ended as the card moved playback on: that
// moment is a sample of playback's clock, as a watched wait's is. (A cycle for
// the few frames a resampled cycle leaves of a capture period waits so for
// playback's period to end; the watched wait after it then never sees
// playback move, and its line would run on a slope guessed from its first
// seconds.)
void wait_for_playback(const stream_pair& streams, loop_state& state, const clock_watch& watch,
                       snd_pcm_uframes_t playback_buffer) {
    const snd_pcm_sframes_t room_before =
        watch.usable ? snd_pcm_avail_update(streams.playback) : -1;
    if (room_before >= 0) look_at_playback(state, monotonic_ns(), room_before, playback_buffer);
    const int ready = snd_pcm_wait(streams.playback, WAIT_TIMEOUT_MS);
    if (ready != 1 || room_before < 0 ||
        static_cast<snd_pcm_uframes_t>(room_before) >= watch.playback_avail_min)
        return;
    const int64_t now = monotonic_ns();
    const snd_pcm_sframes_t room = snd_pcm_avail(streams.playback);
    if (room >= 0) note_playback_position(state, now, room, playback_buffer);
}

void set_playback_avail_min(const stream_pair& streams, const clock_watch& watch,
                            snd_pcm_uframes_t frames) {
    snd_pcm_sw_params_set_avail_min(streams.playback, watch.playback_sw, frames);
    snd_pcm_sw_params(streams.playback, watch.playback_sw);
}

// Playback reports ready once `frames` of room are free (and the watched
// waits go back to that threshold). The step a device moves at once is the
// threshold it needs: PipeWire's plugin reads it at the stream's prepare and
// hands the server the audio in pieces of that size, only a few of them a
// graph cycle (eight: with 128-frame pieces it passed 1024 frames of a
// 2048-frame cycle, and the server played our stream a cycle in three).
void wake_playback_at(const stream_pair& streams, clock_watch& watch, snd_pcm_uframes_t frames) {
    snd_pcm_sw_params_t* params;
    snd_pcm_sw_params_alloca(&params);
    if (snd_pcm_sw_params_current(streams.playback, params) < 0 ||
        snd_pcm_sw_params_set_avail_min(streams.playback, params, frames) < 0 ||
        snd_pcm_sw_params(streams.playback, params) < 0)
        return;
    watch.playback_avail_min = frames;
}

// Waits, as the loop always did, until capture holds audio or WAIT_TIMEOUT_MS
// have passed, and meanwhile wakes whenever playback moves on, to see when it
// does: playback is asked to report ready at one frame more room than it has.
// Returns what capture holds.
snd_pcm_sframes_t wait_watching_clocks(const stream_pair& streams, loop_state& state,
                                       const clock_watch& watch, snd_pcm_uframes_t playback_buffer) {
    snd_pcm_sframes_t captured = snd_pcm_avail(streams.capture);
    snd_pcm_sframes_t room = snd_pcm_avail(streams.playback);
    if (captured < 0 || room < 0 || static_cast<snd_pcm_uframes_t>(room) >= playback_buffer) {
        if (captured > 0) return captured;
        snd_pcm_wait(streams.capture, WAIT_TIMEOUT_MS);
        return snd_pcm_avail_update(streams.capture);
    }
    // What moved before the wait is not a sample: its moment is not known.
    const int64_t capture_at = capture_position(state, captured);
    if (capture_at != state.capture_seen) state.capture_moved_ns = 0;
    state.capture_seen = capture_at;
    look_at_playback(state, monotonic_ns(), room, playback_buffer);
    if (captured > 0) return captured;
    pollfd fds[MAX_POLL_FDS];
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(WAIT_TIMEOUT_MS) * 1'000'000;
    snd_pcm_uframes_t asked = 0;
    // One moment a period is all a line needs: once playback has been seen to
    // move, the wait is for capture alone, as it always was.
    bool playback_watched = true;
    for (;;) {
        const bool watch_playback =
            playback_watched && static_cast<snd_pcm_uframes_t>(room) < playback_buffer;
        if (watch_playback && asked != static_cast<snd_pcm_uframes_t>(room) + 1) {
            asked = static_cast<snd_pcm_uframes_t>(room) + 1;
            set_playback_avail_min(streams, watch, asked);
        }
        const int capture_count = snd_pcm_poll_descriptors(streams.capture, fds,
                                                           static_cast<unsigned int>(watch.capture_fds));
        const int playback_count =
            watch_playback ? snd_pcm_poll_descriptors(streams.playback, fds + capture_count,
                                                      static_cast<unsigned int>(watch.playback_fds))
                           : 0;
        const int64_t left_ms = (deadline - monotonic_ns()) / 1'000'000;
        if (capture_count <= 0 || playback_count < 0 || left_ms <= 0) break;
        const int polled = poll(fds, static_cast<nfds_t>(capture_count + playback_count),
                                static_cast<int>(left_ms));
        const int64_t now = monotonic_ns();
        // The plugins' own poll handling (a timer to re-arm, say) runs here.
        unsigned short revents = 0;
        snd_pcm_poll_descriptors_revents(streams.capture, fds,
                                         static_cast<unsigned int>(capture_count), &revents);
        if (playback_count > 0)
            snd_pcm_poll_descriptors_revents(streams.playback, fds + capture_count,
                                             static_cast<unsigned int>(playback_count), &revents);
        captured = snd_pcm_avail(streams.capture);
        room = snd_pcm_avail(streams.playback);
        if (captured < 0 || room < 0) break;
        const int64_t playback_before = state.playback_seen;
        note_positions(state, now, captured, room, playback_buffer);
        if (captured > 0 || polled < 0) break;
        if (state.playback_seen != playback_before && asked != 0) {
            set_playback_avail_min(streams, watch, watch.playback_avail_min);
            asked = 0;
            playback_watched = false;
        }
    }
    if (asked != 0) set_playback_avail_min(streams, watch, watch.playback_avail_min);
    return captured;
}

// On two clocks the sum sampled for the rings' delay (see sample_latency) may
// be a period off: the streams' periods end at different moments, and
// whichever ended last counts whole. The sum read from the two lines is not,
// so once they put it elsewhere, or a drift is measured, it sets the delay:
// the rings' delay is moved while nothing has been heard (the audio they hold
// moves with it), and otherwise the level target takes the difference and the
// ratio brings the delay back gradually.
//
// Held at the cushion, the audio in flight leaves no slack at the moment the
// two clocks' periods end together: a capture period lands just as playback
// takes one, and the queue is empty until the loop writes. So while nothing
// has been heard the cushion grows by a margin of silence, queued now, and the
// rings hold that much less: the delay heard stays the same.
void delay_from_fitted_sum(const run_settings& settings, const stream_pair& streams,
                           delay_buffers& buffers, loop_state& state, double drift,
                           snd_pcm_uframes_t capture_period) {
    const int64_t delay_frames = buffers.delay_bytes / BYTES_PER_SAMPLE;
    // The rings count capture frames: at the playback clock they last
    // 1 / (1 + drift) as many.
    auto wanted = static_cast<int64_t>(std::llround(
        (static_cast<double>(delay_frames) - state.level_target) * (1.0 + drift * 1e-6)));
    if (wanted < 0) return;  // the device holds more than the delay: nothing to move
    const int64_t held_frames = state.frames_since_start;
    const bool nothing_heard = !state.restarted &&
                               BYTES_PER_SAMPLE * held_frames <=
                                   std::min<int64_t>(buffers.ring_delay_bytes, BYTES_PER_SAMPLE * wanted);
    if (nothing_heard) {
        const snd_pcm_sframes_t room = snd_pcm_avail(streams.playback);
        int64_t margin = std::min<int64_t>({static_cast<int64_t>(capture_period) / 4,
                                            TWO_CLOCK_MARGIN_FRAMES, wanted - held_frames,
                                            room > 0 ? room : 0});
        for (int32_t k = 0; k < settings.channel_count; ++k) buffers.playback_pointers[k] = buffers.silence;
        int64_t queued = 0;
        while (queued < margin) {
            const auto piece =
                static_cast<snd_pcm_uframes_t>(std::min<int64_t>(margin - queued, SILENCE_FRAMES));
            const snd_pcm_sframes_t accepted =
                snd_pcm_writen(streams.playback, buffers.playback_pointers, piece);
            if (accepted <= 0) break;  // the cycle that follows meets any error
            queued += accepted;
        }
        // Silence written counts as played, as the cushion's does.
        state.frames_played += queued;
        state.frames_written_since_start += queued;
        buffers.cushion_frames += static_cast<int32_t>(queued);
        state.level_target += static_cast<double>(queued);  // in flight on purpose: no error
        wanted -= queued;
        const auto wanted_bytes = static_cast<int32_t>(BYTES_PER_SAMPLE * wanted);
        if (wanted_bytes != buffers.ring_delay_bytes)
            retime_delay_rings(settings, buffers, state.write_pos,
                               static_cast<int32_t>(BYTES_PER_SAMPLE * held_frames), wanted_bytes);
    }
    state.target_from_delay = true;
}

// Reads the two lines and, once a difference between the clocks is measured,
// sets the ratio that holds the frames in flight at their target: the sum
// they had when the rings' delay was settled, which is the delay asked for.
// Until then (one clock: the common case) nothing is touched.
void follow_clocks(const run_settings& settings, const stream_pair& streams, delay_buffers& buffers,
                   loop_state& state, double rate, snd_pcm_uframes_t capture_period, int64_t now_ns) {
    const fitted_line capture = line_of(state.capture_fit, now_ns);
    const fitted_line playback = line_of(state.playback_fit, now_ns);
    if (!capture.valid || !playback.valid ||
        state.capture_fit.last_s - state.capture_fit.first_s < MIN_FIT_SECONDS ||
        state.playback_fit.last_s - state.playback_fit.first_s < MIN_FIT_SECONDS)
        return;
    if (!state.level_target_set) {
        if (state.settled_ns == 0) return;
        const fitted_line capture_then = line_of(state.capture_fit, state.settled_ns);
        const fitted_line playback_then = line_of(state.playback_fit, state.settled_ns);
        state.level_target = static_cast<double>(state.settled_in_flight) + capture_then.position -
                             playback_then.position;
        state.level_target_set = true;
    }
    const double in_flight =
        static_cast<double>(state.frames_written_since_start - state.frames_since_start) +
        capture.position - playback.position + state.owed_frames;
    const double level_error = in_flight - state.level_target;
    double drift = drift_ppm(capture.rate, playback.rate);
    const double error =
        drift_error_ppm(capture.rate, capture.rate_error, playback.rate, playback.rate_error);
    // The rings were set for the sampled sum; once the lines put the sum
    // elsewhere by more than they can tell, the rings follow them while
    // nothing has been heard, before the drift itself is sure (at 1000 ppm
    // that takes a second or two more, by when a 3 s delay is heard).
    if (!state.target_from_delay && !state.resampling) {
        const double sampled =
            static_cast<double>(buffers.delay_bytes - buffers.ring_delay_bytes) / BYTES_PER_SAMPLE;
        if (level_beyond_doubt(state.level_target - sampled, level_spread(capture, playback), rate))
            delay_from_fitted_sum(settings, streams, buffers, state, drift, capture_period);
    }
    if (!state.resampling) {
        // The seconds the drift has been acting on the lines, as far as old
        // pairs still count. (A stream can go unseen for a while: one whose
        // position moves while the loop works rather than waits.)
        const double span = std::min({std::max(state.capture_fit.last_s - state.capture_fit.first_s,
                                               state.playback_fit.last_s - state.playback_fit.first_s),
                                      FIT_TAU_S});
        const bool needed = correction_needed(drift, error, span, level_error,
                                              level_spread(capture, playback), rate);
        state.needed_since_ns = needed_since(needed, state.needed_since_ns, now_ns);
        if (!needed_long_enough(state.needed_since_ns, now_ns)) return;
        state.resampling = true;
        if (!state.target_from_delay)
            delay_from_fitted_sum(settings, streams, buffers, state, drift, capture_period);
    }
    // After a restart the lines start afresh and their first drifts are rough:
    // the last one stays until a new one is about as sure.
    if (state.drift_held && error > std::max(state.held_drift_error_ppm, DRIFT_THRESHOLD_PPM)) {
        drift = state.held_drift_ppm;
    } else {
        state.drift_held = true;
        state.held_drift_ppm = drift;
        state.held_drift_error_ppm = error;
    }
    // What the rings hold, at the playback clock, and the frames in flight
    // make the delay heard.
    if (state.target_from_delay)
        state.level_target =
            static_cast<double>(buffers.delay_bytes - buffers.ring_delay_bytes) / BYTES_PER_SAMPLE +
            static_cast<double>(buffers.ring_delay_bytes / BYTES_PER_SAMPLE) * drift * 1e-6 /
                (1.0 + drift * 1e-6);
    state.ratio = correction_ratio(drift, in_flight - state.level_target, rate);
}

}  // namespace

int32_t resample_playback(const run_settings& settings, delay_buffers& buffers, loop_state& state,
                          int32_t frames) {
    const int32_t channels = buffers.resampler_channels;
    unsigned char* area = buffers.playback_block + settings.output_channel * STAGING_AREA_BYTES;
    for (int32_t c = 0; c < channels; ++c)
        s24_block_to_float(area + c * STAGING_AREA_BYTES, frames, buffers.resample_in + c, channels);
    SRC_DATA data{};
    data.src_ratio = state.ratio;
    long used = 0;
    long made = 0;
    // The converter may take its input in more than one helping.
    for (int helping = 0; helping < 4 && used < frames; ++helping) {
        data.data_in = buffers.resample_in + used * channels;
        data.input_frames = frames - used;
        data.data_out = buffers.resample_out + made * channels;
        data.output_frames = STAGING_FRAMES - made;
        if (src_process(buffers.resampler, &data) != 0) break;
        used += data.input_frames_used;
        made += data.output_frames_gen;
        if (data.input_frames_used == 0 && data.output_frames_gen == 0) break;
    }
    const auto out = static_cast<int32_t>(made);
    for (int32_t c = 0; c < channels; ++c)
        float_block_to_s24(buffers.resample_out + c, out, channels, area + c * STAGING_AREA_BYTES);
    if (settings.route_mode == ROUTE_MONO_TO_BOTH)
        std::memcpy(area + STAGING_AREA_BYTES, area, static_cast<size_t>(BYTES_PER_SAMPLE * out));
    state.owed_frames += static_cast<double>(used) * state.ratio - static_cast<double>(made);
    return out;
}

namespace {

// Says so when the device holds more than the delay: the rings then delay by
// nothing, and the delay played is what the device holds. Not for an excess
// within `known_to` frames, what the sum of the streams is known to: through a
// sound server's plugin, whose room and capture move a period at a time
// whatever the server did meanwhile, a period; from its delay reports, a
// millisecond. (PulseAudio's, at 0.2 s beside
// a client that holds the server at 100 ms, summed a thousand frames beyond
// the delay while the delay heard was 32 frames beyond it.)
void say_delay_played(const delay_buffers& buffers, int64_t ring_delay, uint32_t rate,
                      int64_t known_to) {
    if (ring_delay >= -known_to) return;
    const int64_t played = buffers.delay_bytes / BYTES_PER_SAMPLE - ring_delay;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "\nThis device cannot play a delay this short: the delay is %.3f sec (%lli "
                 "frames).\n",
                 static_cast<double>(played) / rate, static_cast<long long>(played));
}

// Reads and drops up to count frames of capture, in pieces that fit the
// staging areas: none of it reaches the rings. Returns the frames dropped.
int64_t shed_capture(const run_settings& settings, const stream_pair& streams,
                     delay_buffers& buffers, const loop_state& state, int64_t count) {
    int64_t dropped = 0;
    while (dropped < count) {
        point_channels(buffers.capture_pointers, buffers.capture_block, settings.channel_count,
                       state.capture_cursor);
        const auto piece = static_cast<snd_pcm_uframes_t>(
            std::min<int64_t>(count - dropped, STAGING_FRAMES - state.capture_cursor));
        const snd_pcm_sframes_t read = snd_pcm_readn(streams.capture, buffers.capture_pointers, piece);
        if (read <= 0) break;
        dropped += read;
    }
    return dropped;
}

// Takes one sample of what the two streams hold between them: the frames
// queued on playback and those captured but not yet read. Every frame read is
// written, so on one clock that sum is the cushion, less what capture missed by
// starting after playback. The rings' delay makes up the difference. Through
// a sound server's plugin whose delay reports can be read (see held_count),
// the sum is the one they give: they count the server's latencies too, which
// a listener at the card hears.
//
// Until the delayed audio begins, every sample sets the rings by the median so
// far, and the audio they hold moves with it: nothing heard changes. Samples
// taken after that are applied once, with the ninth, as one jump at most; so
// are the samples taken again after every restart.
// Streams that hold more than the whole delay before any of it is heard (a
// sound server that held playback back at the start while capture ran on) let
// the excess of capture go. Otherwise a device that holds more than the delay
// leaves: the rings delay by nothing, and the run says what delay it plays.
// Returns whether the first start is better started again (see
// first_start_too_long); the caller does so once this cycle's audio is written.
bool sample_latency(const run_settings& settings, const stream_pair& streams,
                    delay_buffers& buffers, loop_state& state, uint32_t rate,
                    const granted_geometry& geometry, bool through_server, held_count held,
                    bool timed) {
    const snd_pcm_uframes_t playback_buffer = geometry.playback_buffer;
    const snd_pcm_uframes_t capture_period = geometry.capture_period;
    int64_t known_to = through_server ? static_cast<int64_t>(capture_period) : 0;
    // Playback is read on both sides of capture, and the two readings averaged:
    // the card moves on between the calls, and the sum must be of one moment.
    const snd_pcm_sframes_t room_before = snd_pcm_avail(streams.playback);
    const snd_pcm_sframes_t captured = snd_pcm_avail(streams.capture);
    const snd_pcm_sframes_t room_after = snd_pcm_avail(streams.playback);
    if (room_before < 0 || captured < 0 || room_after < room_before ||
        static_cast<snd_pcm_uframes_t>(room_after) > playback_buffer)
        return false;
    int64_t sum =
        static_cast<int64_t>(playback_buffer) - (room_before + room_after + 1) / 2 + captured;
    // Where the clocks are watched, and capture's position is the one a
    // watched wait saw move, the moments the two last moved put the sum at
    // one moment (on two clocks the streams' periods end apart).
    if (timed && room_before == room_after) {
        look_at_playback(state, monotonic_ns(), room_after, playback_buffer);
        if (capture_position(state, captured) == state.capture_seen)
            sum = sum_at_one_moment(sum, state.capture_moved_ns, state.playback_moved_ns, rate,
                                    static_cast<int64_t>(geometry.playback_period));
    }
    if (held != held_count::FILL_LEVELS) {
        snd_pcm_sframes_t playback_delay = 0;
        snd_pcm_sframes_t capture_delay = 0;
        if (snd_pcm_delay(streams.playback, &playback_delay) < 0 ||
            snd_pcm_delay(streams.capture, &capture_delay) < 0)
            playback_delay = -1;
        const std::optional<int64_t> by_reports =
            held == held_count::PULSE_REPORTS
                ? held_by_pulse_reports(playback_delay, captured, capture_delay)
                : held_by_pipewire_reports(playback_delay, captured, capture_delay);
        if (by_reports) {
            sum = *by_reports;
            // The reports tell what is heard to a few frames: a millisecond.
            known_to = rate / 1000;
        }
    }
    const int64_t held_bytes = BYTES_PER_SAMPLE * state.frames_since_start;
    // Until playback has played a frame, capture runs on alone and the sum
    // grows: only once both move does it hold still.
    const int64_t taken = state.frames_played - state.played_before_start -
                          (static_cast<int64_t>(playback_buffer) - room_after);
    if (taken <= 0) return false;
    // Audio read and already written on (the rings delay it by less than has
    // been read) cannot be taken back by shedding capture: such a first start
    // that holds more than the delay is started again instead, before any of
    // that audio is heard.
    if (!state.restarted && held_bytes > buffers.ring_delay_bytes &&
        first_start_too_long(sum - state.cushion_queued - state.planned_ring_delay, taken,
                             state.cushion_queued, capture_period)) {
        return true;
    }
    state.latency_sample[state.latency_samples++] = sum;

    const int64_t beyond =
        latency_beyond_cushion(state.latency_sample, state.latency_samples, state.cushion_queued);
    // Never more than half a second either way: the ring holds a second beyond the delay.
    const int64_t frames = std::max<int64_t>(-static_cast<int64_t>(rate) / 2, beyond);
    const int64_t ring_delay = state.planned_ring_delay - frames;
    const int32_t new_delay_bytes =
        BYTES_PER_SAMPLE * static_cast<int32_t>(std::max<int64_t>(ring_delay, 0));
    if (ring_delay < 0 && held != held_count::FILL_LEVELS && !state.restarted &&
        !state.cushion_fitted && held_bytes <= buffers.ring_delay_bytes) {
        // A server's latency takes the room of part of the cushion, and
        // dropping capture cannot take back what playback holds: nothing has
        // been heard, so the run starts again on a cushion shorter by as much.
        granted_geometry stepped = geometry;
        if (state.capture_step > 0)
            stepped.capture_step = static_cast<snd_pcm_uframes_t>(state.capture_step);
        const int32_t shorter = cushion_within_latency(buffers.cushion_frames, -ring_delay, stepped);
        if (shorter < buffers.cushion_frames) {
            state.cushion_fitted = true;
            buffers.cushion_frames = shorter;
            state.planned_ring_delay = buffers.delay_bytes / BYTES_PER_SAMPLE - shorter;
            buffers.ring_delay_bytes = BYTES_PER_SAMPLE * static_cast<int32_t>(state.planned_ring_delay);
            silence_delay_rings(settings, buffers, 0, buffers.ring_size);
            return true;
        }
    }
    if (ring_delay < 0 && !state.restarted && held_bytes <= buffers.ring_delay_bytes) {
        // Nothing read so far has been heard, so dropping what capture holds
        // beyond the delay only starts the delayed audio later. Kept, it would
        // lengthen the delay for the whole run, and capture would hold more
        // than its buffer (ALSA's plug layer over PulseAudio's plugin then
        // overwrites audio it has not handed on). The samples start again.
        // What the rings hold of the audio read before would now come late:
        // it goes too, and the rings start afresh on the delay that is left,
        // as if capture had started after the dropped frames (which keeps the
        // time a restart counts as lost right).
        const int64_t dropped =
            shed_capture(settings, streams, buffers, state, std::min<int64_t>(-ring_delay, captured));
        silence_delay_rings(settings, buffers, state.write_pos, buffers.ring_delay_bytes);
        buffers.ring_delay_bytes =
            BYTES_PER_SAMPLE * static_cast<int32_t>(std::max<int64_t>(ring_delay + dropped, 0));
        state.rings_retimed = true;
        state.started_ns += (state.frames_since_start + dropped) * 1'000'000'000 / rate;
        state.frames_since_start = 0;
        state.latency_samples = 0;
        // Capture's positions count from the new start: its line starts afresh.
        state.capture_fit = start_clock_fit(state.started_ns, settings.sample_rate);
        state.capture_seen = 0;
        state.capture_moved_ns = 0;
        say_delay_played(buffers, ring_delay + dropped, rate, known_to);
        return false;
    }
    // Nothing read has reached playback yet while the rings delay by more
    // than has been read. A shorter delay than was read so far lets the
    // earliest of it go: the delayed audio begins that much later, at the
    // new delay, rather than jumping to it once it has begun.
    const bool nothing_heard = !state.restarted && held_bytes <= buffers.ring_delay_bytes;
    if (nothing_heard) {
        retime_delay_rings(settings, buffers, state.write_pos,
                           static_cast<int32_t>(std::min<int64_t>(held_bytes, new_delay_bytes)),
                           new_delay_bytes);
        state.rings_retimed = true;
        return false;
    }
    if (state.restarted) {
        // Each start has its own offset between the streams (a sound server
        // may start the new streams far apart): after a restart the samples
        // are taken again, and applied once with the ninth.
        if (state.latency_samples < LATENCY_SAMPLES) return false;
        shift_delay_rings(settings, buffers, state.write_pos, static_cast<int32_t>(held_bytes),
                          new_delay_bytes);
        return false;
    }
    if (state.rings_retimed) {
        // The delayed audio has begun on the rings' last setting: it stays.
        state.latency_samples = LATENCY_SAMPLES;
        return false;
    }
    if (state.latency_samples < LATENCY_SAMPLES) return false;
    buffers.ring_delay_bytes = new_delay_bytes;
    say_delay_played(buffers, ring_delay, rate, known_to);
    return false;
}

// Says, before anything is heard, that the delay asked for is shorter than
// the device plays, and what it plays instead.
void say_shortest_delay(int32_t delay_frames, uint32_t rate) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "This device cannot play a delay this short: the delay is %.3f sec (%i "
                 "frames).\n",
                 static_cast<double>(delay_frames) / rate, delay_frames);
}

// What capture brought at once for the run's first read shows a device that
// moves more at once than its period (a sound server's graph cycle): a
// cushion shorter than that step would run dry at every step. The delay then
// becomes the shortest the device plays, and the run says so; the caller
// starts the streams afresh on it (nothing read has been played yet).
// Returns whether the delay changed. (On a card, a first capture that long
// means the loop woke so late that the cushion had run out anyway.)
bool lengthen_for_capture_step(const run_settings& settings, delay_buffers& buffers,
                               loop_state& state, const card_clock& clock) {
    if (state.restarted || state.capture_step <= 0) return false;
    granted_geometry geometry = clock.geometry;
    geometry.capture_step = static_cast<snd_pcm_uframes_t>(state.capture_step);
    const pacing_plan plan =
        plan_pacing(buffers.delay_bytes / BYTES_PER_SAMPLE, settings.timeout_frames, geometry);
    if (BYTES_PER_SAMPLE * plan.delay_frames <= buffers.delay_bytes) return false;
    say_shortest_delay(plan.delay_frames, clock.rate);
    buffers.delay_bytes = BYTES_PER_SAMPLE * plan.delay_frames;
    buffers.cushion_frames = plan.cushion_frames;
    buffers.ring_delay_bytes = buffers.delay_bytes - BYTES_PER_SAMPLE * plan.cushion_frames;
    state.planned_ring_delay = buffers.ring_delay_bytes / BYTES_PER_SAMPLE;
    // The rings start afresh too: nothing they hold was heard.
    silence_delay_rings(settings, buffers, 0, buffers.ring_size);
    state.rings_retimed = false;
    return true;
}

// Playback starts by itself once `frames` are queued (at least one).
void start_playback_at(const stream_pair& streams, int32_t frames) {
    snd_pcm_sw_params_t* params;
    snd_pcm_sw_params_alloca(&params);
    if (snd_pcm_sw_params_current(streams.playback, params) >= 0 &&
        snd_pcm_sw_params_set_start_threshold(streams.playback, params,
                                              static_cast<snd_pcm_uframes_t>(std::max(frames, 1))) >= 0)
        snd_pcm_sw_params(streams.playback, params);
}

// Queues the cushion's silence on playback, which starts once all of it is
// queued, and starts capture right behind it: from then on both run on the
// card's clock, and what plays was captured exactly the cushion plus the ring
// delay earlier. (Started on a first piece, a sound server may play that
// piece out before the rest comes, and report an under-run a moment later.)
void start_streams(const run_settings& settings, const stream_pair& streams,
                   delay_buffers& buffers, loop_state& state, int64_t run_length) {
    for (int32_t k = 0; k < settings.channel_count; ++k) buffers.playback_pointers[k] = buffers.silence;
    // A restart near the end queues no more than the run has left to play.
    const auto cushion = static_cast<int32_t>(
        std::min<int64_t>(buffers.cushion_frames, run_length - state.frames_played));
    start_playback_at(streams, cushion);
    int32_t queued = 0;
    while (queued < cushion) {
        const auto piece = static_cast<snd_pcm_uframes_t>(std::min(cushion - queued, SILENCE_FRAMES));
        const snd_pcm_sframes_t accepted =
            snd_pcm_writen(streams.playback, buffers.playback_pointers, piece);
        if (accepted <= 0) break;  // the cycle that follows meets the error
        queued += static_cast<int32_t>(accepted);
    }
    // Linked to playback, capture has started with it; otherwise now.
    if (snd_pcm_state(streams.capture) == SND_PCM_STATE_PREPARED) snd_pcm_start(streams.capture);
    state.started_ns = monotonic_ns();
    state.frames_since_start = 0;
    state.played_before_start = state.frames_played;
    // Silence written counts as played, as any accepted frame does.
    state.frames_played += queued;
    state.cushion_queued = queued;
    // Both clocks are watched afresh from this start; the resampler drops
    // what it held, as the streams did.
    state.frames_written_since_start = queued;
    state.capture_fit = start_clock_fit(state.started_ns, settings.sample_rate);
    state.playback_fit = start_clock_fit(state.started_ns, settings.sample_rate);
    state.capture_seen = 0;
    state.playback_seen = 0;
    state.capture_moved_ns = 0;
    state.playback_moved_ns = 0;
    state.owed_frames = 0.0;
    src_reset(buffers.resampler);
    // A target not yet taken is taken after this start.
    if (!state.level_target_set) state.settled_ns = 0;
}

// After an over- or under-run, or a suspend: both streams start again together
// behind the cushion, and the ring skips the frames of time that were not
// captured, so the delay stays the one asked for. The delayed audio of that
// time was never captured: it plays as silence, not as what the delay rings
// held a lap ago. A cushion grown by grow_frames takes as much from the rings'
// delay, and the rings skip that much of the audio they held: the delay heard
// stays the same. Returns the new write_pos.
int32_t restart_streams(const run_settings& settings, const stream_pair& streams,
                        delay_buffers& buffers, loop_state& state, int32_t next_pos,
                        const card_clock& clock, int64_t run_length, int32_t grow_frames) {
    snd_pcm_drop(streams.playback);
    snd_pcm_drop(streams.capture);
    snd_pcm_prepare(streams.playback);
    snd_pcm_prepare(streams.capture);
    state.restarted = true;
    const int32_t held_delay_bytes = buffers.ring_delay_bytes;
    if (grow_frames > 0) {
        buffers.cushion_frames += grow_frames;
        buffers.ring_delay_bytes -= BYTES_PER_SAMPLE * grow_frames;
        state.planned_ring_delay -= grow_frames;
        // The frames in flight that give the delay grow with the cushion.
        if (state.level_target_set && !state.target_from_delay) state.level_target += grow_frames;
    }
    const int64_t previous_start = state.started_ns;
    const int64_t frames_read = state.frames_since_start;
    // On two clocks capture counted the lost time on its own crystal: at the
    // rate its line shows, not the nominal one.
    const fitted_line capture_line = line_of(state.capture_fit, monotonic_ns());
    const bool capture_rate_known =
        state.resampling && capture_line.valid &&
        state.capture_fit.last_s - state.capture_fit.first_s >= MIN_FIT_SECONDS;
    // The cushion replaces whatever the staging areas held: both cursors start
    // level again, so chunks are not cut short by a cursor a few frames ahead.
    state.capture_cursor = 0;
    state.playback_cursor = 0;
    start_streams(settings, streams, buffers, state, run_length);
    state.latency_samples = 0;  // the new start is measured again (see sample_latency)
    const int64_t missed =
        capture_rate_known
            ? frames_missed_at(state.started_ns - previous_start, capture_line.rate, frames_read)
            : frames_missed(state.started_ns - previous_start, clock.rate, frames_read);

    // The audio captured from now on goes where it went without the growth.
    const int32_t ring_size = buffers.ring_size;
    int32_t silent_from = next_pos + held_delay_bytes;
    if (silent_from >= ring_size) silent_from -= ring_size;
    silence_delay_rings(settings, buffers, silent_from, BYTES_PER_SAMPLE * missed);
    return ring_position_after(next_pos, missed + grow_frames, ring_size);
}

}  // namespace

bool restart_stuck_playback(int64_t now_ns, int64_t stuck_since_ns, int64_t stuck_limit_ns,
                            int64_t frames_played, int64_t stuck_restart_played,
                            int64_t playback_buffer) {
    if (stuck_since_ns == 0 || now_ns - stuck_since_ns < stuck_limit_ns) return false;
    return stuck_restart_played < 0 || frames_played - stuck_restart_played > playback_buffer;
}

bool first_start_too_long(int64_t excess, int64_t taken, int32_t cushion,
                          snd_pcm_uframes_t capture_period) {
    if (taken <= 0 || taken > cushion) return false;
    return excess > static_cast<int64_t>(capture_period);
}

snd_pcm_uframes_t captured_cap(snd_pcm_sframes_t captured) {
    return captured > 0 ? static_cast<snd_pcm_uframes_t>(captured) : STAGING_FRAMES;
}

snd_pcm_uframes_t read_within_ring_delay(int64_t read_since_start, int64_t ring_delay_frames) {
    const int64_t left = ring_delay_frames - read_since_start;
    return left > 0 ? static_cast<snd_pcm_uframes_t>(left) : STAGING_FRAMES;
}

int64_t sum_at_one_moment(int64_t sum, int64_t capture_moved_ns, int64_t playback_moved_ns,
                          uint32_t rate, int64_t most) {
    const int64_t between_ns = playback_moved_ns - capture_moved_ns;
    if (capture_moved_ns == 0 || playback_moved_ns == 0 || std::abs(between_ns) <= SAME_MOMENT_NS)
        return sum;
    const int64_t between = std::llround(static_cast<double>(between_ns) * rate * 1e-9);
    return std::abs(between) <= most ? sum + between : sum;
}

std::optional<int64_t> held_by_pulse_reports(snd_pcm_sframes_t playback_delay,
                                             snd_pcm_sframes_t unread,
                                             snd_pcm_sframes_t capture_delay) {
    if (playback_delay < 0 || unread < 0 || capture_delay <= 0) return std::nullopt;
    return static_cast<int64_t>(playback_delay) + unread + capture_delay;
}

std::optional<int64_t> held_by_pipewire_reports(snd_pcm_sframes_t playback_delay,
                                                snd_pcm_sframes_t unread,
                                                snd_pcm_sframes_t capture_delay) {
    if (playback_delay < 0 || unread < 0 || capture_delay - unread < SOURCE_LATENCY_FLOOR)
        return std::nullopt;
    return static_cast<int64_t>(playback_delay) + unread;
}

int64_t latency_beyond_cushion(int64_t* samples, int count, int32_t cushion_frames) {
    std::nth_element(samples, samples + count / 2, samples + count);
    return samples[count / 2] - cushion_frames;
}

int64_t run_length_frames(int32_t timeout_frames) {
    return (static_cast<int64_t>(timeout_frames) + STAGING_FRAMES - 1) / STAGING_FRAMES *
           STAGING_FRAMES;
}

bool second_is_shown(uint32_t second, uint32_t rate, int64_t run_length) {
    return static_cast<int64_t>(second) * rate <= run_length - STAGING_FRAMES;
}

int64_t frames_missed(int64_t elapsed_ns, uint32_t rate, int64_t frames_read) {
    if (elapsed_ns <= 0) return 0;
    // Split at whole seconds: ns x rate would overflow after about 10^10 s / rate.
    const int64_t elapsed_frames = elapsed_ns / 1000000000 * rate +
                                   elapsed_ns % 1000000000 * rate / 1000000000;
    return elapsed_frames > frames_read ? elapsed_frames - frames_read : 0;
}

int64_t frames_missed_at(int64_t elapsed_ns, double frames_per_second, int64_t frames_read) {
    if (elapsed_ns <= 0) return 0;
    const auto elapsed_frames =
        static_cast<int64_t>(std::llround(static_cast<double>(elapsed_ns) * 1e-9 * frames_per_second));
    return elapsed_frames > frames_read ? elapsed_frames - frames_read : 0;
}

int32_t ring_position_after(int32_t pos, int64_t skipped_frames, int32_t ring_size) {
    const int64_t skipped_bytes = skipped_frames % ring_size * BYTES_PER_SAMPLE;
    return static_cast<int32_t>((pos + skipped_bytes) % ring_size);
}

void silence_ring(unsigned char* ring, int32_t ring_size, int32_t pos, int64_t count) {
    if (count <= 0) return;
    if (count >= ring_size) {
        std::memset(ring, 0, static_cast<size_t>(ring_size));
        return;
    }
    const auto bytes = static_cast<int32_t>(count);
    const int32_t first = std::min(bytes, ring_size - pos);
    std::memset(ring + pos, 0, static_cast<size_t>(first));
    if (bytes > first) std::memset(ring, 0, static_cast<size_t>(bytes - first));
}

snd_pcm_uframes_t chunk_frames_for(snd_pcm_sframes_t playback_free, int32_t capture_cursor,
                                   int32_t playback_cursor) {
    const auto free_frames = static_cast<snd_pcm_uframes_t>(playback_free);
    snd_pcm_uframes_t chunk = free_frames <= STAGING_FRAMES ? free_frames : STAGING_FRAMES;
    const auto room = static_cast<snd_pcm_uframes_t>(STAGING_FRAMES -
                                                     std::max(capture_cursor, playback_cursor));
    return std::min(chunk, room);
}

namespace {

// Silences silence_bytes of the delay rings from silence_from, then places the
// last held_bytes of input (in the capture rings just behind write_pos) at
// new_delay_bytes ahead of where they were read, and keeps that delay.
void place_held_audio(const run_settings& settings, delay_buffers& buffers, int32_t write_pos,
                      int32_t held_bytes, int32_t new_delay_bytes, int32_t silence_from,
                      int32_t silence_bytes) {
    const int32_t ring_size = buffers.ring_size;
    int32_t held_from = write_pos - held_bytes;
    if (held_from < 0) held_from += ring_size;
    int32_t moved_to = held_from + new_delay_bytes;
    if (moved_to >= ring_size) moved_to -= ring_size;
    silence_delay_rings(settings, buffers, silence_from, silence_bytes);
    copy_ring_to_ring(buffers.delay_ring_a, moved_to, buffers.capture_ring_a, held_from, held_bytes,
                      ring_size);
    if (settings.route_mode == ROUTE_STEREO_TO_STEREO)
        copy_ring_to_ring(buffers.delay_ring_b, moved_to, buffers.capture_ring_b, held_from,
                          held_bytes, ring_size);
    buffers.ring_delay_bytes = new_delay_bytes;
}

}  // namespace

void retime_delay_rings(const run_settings& settings, delay_buffers& buffers, int32_t write_pos,
                        int32_t held_bytes, int32_t new_delay_bytes) {
    // Nothing ahead of write_pos has been heard: all of it goes, and the held
    // input (at the old delay ahead of where it was read) comes back at the new.
    place_held_audio(settings, buffers, write_pos, held_bytes, new_delay_bytes, write_pos,
                     buffers.ring_delay_bytes);
}

void shift_delay_rings(const run_settings& settings, delay_buffers& buffers, int32_t write_pos,
                       int32_t held_bytes, int32_t new_delay_bytes) {
    const int32_t old_delay = buffers.ring_delay_bytes;
    if (new_delay_bytes == old_delay) return;
    // The older audio ends where the held audio was placed (or at write_pos,
    // where that was behind it); with a longer delay the held audio's new
    // place begins further on, and the span between is silenced.
    const int32_t older_end = std::max(0, old_delay - held_bytes);
    const int32_t gap_end = std::max(0, new_delay_bytes - held_bytes);
    int32_t gap_from = write_pos + older_end;
    if (gap_from >= buffers.ring_size) gap_from -= buffers.ring_size;
    place_held_audio(settings, buffers, write_pos, held_bytes, new_delay_bytes, gap_from,
                     std::max(0, gap_end - older_end));
}

void copy_into_ring(unsigned char* ring, int32_t ring_size, int32_t pos, const unsigned char* source,
                    int32_t count) {
    const int32_t first = std::min(count, ring_size - pos);
    std::memcpy(ring + pos, source, static_cast<size_t>(first));
    // A sample may straddle the ring's end: the rest continues at position 0.
    if (count > first) std::memcpy(ring, source + first, static_cast<size_t>(count - first));
}

void copy_out_of_ring(unsigned char* destination, const unsigned char* ring, int32_t ring_size,
                      int32_t pos, int32_t count) {
    const int32_t first = std::min(count, ring_size - pos);
    std::memcpy(destination, ring + pos, static_cast<size_t>(first));
    if (count > first) std::memcpy(destination + first, ring, static_cast<size_t>(count - first));
}

void copy_ring_to_ring(unsigned char* destination_ring, int32_t destination_pos,
                       const unsigned char* source_ring, int32_t source_pos, int32_t count,
                       int32_t ring_size) {
    // Either side may wrap, at different places: at most three pieces.
    while (count > 0) {
        const int32_t piece =
            std::min({count, ring_size - source_pos, ring_size - destination_pos});
        std::memcpy(destination_ring + destination_pos, source_ring + source_pos,
                    static_cast<size_t>(piece));
        count -= piece;
        source_pos += piece;
        destination_pos += piece;
        if (source_pos == ring_size) source_pos = 0;
        if (destination_pos == ring_size) destination_pos = 0;
    }
}

void pass_through_rings(const run_settings& settings, delay_buffers& buffers, int32_t write_pos,
                        int32_t capture_cursor, int32_t playback_cursor, int32_t byte_count) {
    const int32_t ring_size = buffers.ring_size;
    const bool stereo = settings.route_mode == ROUTE_STEREO_TO_STEREO;
    const unsigned char* input = buffers.capture_block +
                                 settings.input_channel * STAGING_AREA_BYTES +
                                 BYTES_PER_SAMPLE * capture_cursor;
    unsigned char* output = buffers.playback_block + settings.output_channel * STAGING_AREA_BYTES +
                            BYTES_PER_SAMPLE * playback_cursor;
    // delay_bytes < ring_size, so one subtraction brings the delayed position back into the ring.
    int32_t delayed_pos = write_pos + buffers.ring_delay_bytes;
    if (delayed_pos >= ring_size) delayed_pos -= ring_size;

    copy_into_ring(buffers.capture_ring_a, ring_size, write_pos, input, byte_count);
    if (stereo)
        copy_into_ring(buffers.capture_ring_b, ring_size, write_pos, input + STAGING_AREA_BYTES,
                       byte_count);

    copy_ring_to_ring(buffers.delay_ring_a, delayed_pos, buffers.capture_ring_a, write_pos,
                      byte_count, ring_size);
    if (stereo)
        copy_ring_to_ring(buffers.delay_ring_b, delayed_pos, buffers.capture_ring_b, write_pos,
                          byte_count, ring_size);

    // The delayed copy comes first: with a delay shorter than the chunk, part of
    // what plays now was captured in this same cycle.
    copy_out_of_ring(output, buffers.delay_ring_a, ring_size, write_pos, byte_count);
    if (stereo)
        copy_out_of_ring(output + STAGING_AREA_BYTES, buffers.delay_ring_b, ring_size, write_pos,
                         byte_count);
    else if (settings.route_mode == ROUTE_MONO_TO_BOTH)
        copy_out_of_ring(output + STAGING_AREA_BYTES, buffers.delay_ring_a, ring_size, write_pos,
                         byte_count);
}

namespace {

// What every cycle of a run works with besides loop_state: the card's clock
// and geometry, the largest chunk, and the watches on both streams.
struct loop_context {
    card_clock clock;
    snd_pcm_uframes_t chunk_cap = 0;
    // Through a sound server's plugin (see set_up_loop).
    bool through_server = false;
    held_count held = held_count::FILL_LEVELS;
    // Playback full and standing still this long (ns) is started again.
    int64_t stuck_limit_ns = 0;
    // Frames the run plays; restarts that fail at once add the silence they queued.
    int64_t run_length = 0;
    clock_watch watch;
    stall_watch capture_watch;
    stall_watch playback_watch;
};

// What the start's samples count, by the plugin behind the capture stream,
// named in its dump (ALSA's plug layer passes a dump on to the plugin it
// converts for): each server's plugin counts its delay reports its own way
// (see held_count). Any other device: the fill levels.
held_count held_count_of(const stream_pair& streams) {
    snd_output_t* out = nullptr;
    if (snd_output_buffer_open(&out) < 0) return held_count::FILL_LEVELS;
    char* text = nullptr;
    held_count held = held_count::FILL_LEVELS;
    if (snd_pcm_dump(streams.capture, out) >= 0 && snd_output_buffer_string(out, &text) > 0) {
        if (std::strstr(text, "PulseAudio") != nullptr) held = held_count::PULSE_REPORTS;
        else if (std::strstr(text, "PipeWire") != nullptr) held = held_count::PIPEWIRE_REPORTS;
    }
    snd_output_close(out);
    return held;
}

// Plans the run on what the device granted: the delay it can play, the
// cushion and the rings' delay, the largest chunk; then links the streams,
// makes capture reads non-blocking and sets up the waits. playback_sw is
// the caller's, held for the whole run.
loop_context set_up_loop(const run_settings& settings, const stream_pair& streams,
                         delay_buffers& buffers, snd_pcm_sw_params_t* playback_sw) {
    loop_context ctx;
    ctx.clock = read_card_clock(streams, settings.sample_rate);
    const pacing_plan plan = plan_pacing(buffers.delay_bytes / BYTES_PER_SAMPLE,
                                         settings.timeout_frames, ctx.clock.geometry);
    if (BYTES_PER_SAMPLE * plan.delay_frames > buffers.delay_bytes) {
        say_shortest_delay(plan.delay_frames, ctx.clock.rate);
        buffers.delay_bytes = BYTES_PER_SAMPLE * plan.delay_frames;
    }
    // A plugin that moves the audio in threads of its own is a sound server's
    // (PulseAudio's, PipeWire's). Its threads run as ordinary ones, and a loop
    // ahead of them would starve the very thread it waits for.
    ctx.through_server = plugin_threads_running();
    ctx.held = ctx.through_server ? held_count_of(streams) : held_count::FILL_LEVELS;
    // PulseAudio brings a new record stream's first audio a fragment and the
    // source's latency after the start, while its sink takes the cushion at
    // once into its own buffer: the run starts on the cushion an under-run
    // would have grown it to, where the delay has room for it.
    buffers.cushion_frames =
        ctx.held == held_count::PULSE_REPORTS
            ? cushion_for_late_capture(plan.cushion_frames, plan.delay_frames,
                                       settings.timeout_frames, ctx.clock.geometry)
            : plan.cushion_frames;
    buffers.ring_delay_bytes = buffers.delay_bytes - BYTES_PER_SAMPLE * buffers.cushion_frames;
    // A device without a clock never makes the loop wait: it would take a core.
    if (ctx.clock.geometry.clocked && !ctx.through_server) run_ahead_of_others();
    ctx.chunk_cap = plan.chunk_cap;
    // One trigger for both streams where the device allows it: capture starts
    // on the very frame playback does, and the delay is exact to the frame.
    snd_pcm_link(streams.capture, streams.playback);
    // Reads take what capture holds and never block: a card whose clock stops
    // must not hang the run in a read (the stall limit ends it instead).
    snd_pcm_nonblock(streams.capture, 1);
    ctx.run_length = run_length_frames(settings.timeout_frames);
    // Twice the playback buffer, at least half a second: a card that plays
    // takes something from a full buffer well within that.
    ctx.stuck_limit_ns = std::max<int64_t>(
        500'000'000,
        static_cast<int64_t>(2e9 * static_cast<double>(ctx.clock.geometry.playback_buffer) /
                             ctx.clock.rate));
    // Both clocks are watched on a device with a clock whose streams can be
    // polled together and whose playback takes a wake-up threshold. Not
    // through a sound server: its graph runs both streams on one clock, and
    // a server that lost cycles made the lines lean far enough to turn
    // resampling on, which altered every frame played after.
    clock_watch& watch = ctx.watch;
    watch.playback_sw = playback_sw;
    watch.capture_fds = snd_pcm_poll_descriptors_count(streams.capture);
    watch.playback_fds = snd_pcm_poll_descriptors_count(streams.playback);
    watch.usable = ctx.clock.geometry.clocked && !ctx.through_server && watch.capture_fds > 0 &&
                   watch.playback_fds > 0 &&
                   watch.capture_fds + watch.playback_fds <= MAX_POLL_FDS &&
                   snd_pcm_sw_params_current(streams.playback, playback_sw) >= 0 &&
                   snd_pcm_sw_params_get_avail_min(playback_sw, &watch.playback_avail_min) >= 0;
    return ctx;
}

// What capture held after a cycle's wait, and whether that wait watched both clocks.
struct cycle_wait {
    snd_pcm_sframes_t captured = 0;
    bool watched = false;
};

// Waits for room on playback, then, only when capture holds nothing, for
// capture: its wait lasts until a whole period is in, while the frames
// already there may be what playback needs now.
cycle_wait wait_for_audio(const stream_pair& streams, loop_state& state, const loop_context& ctx) {
    wait_for_playback(streams, state, ctx.watch, ctx.clock.geometry.playback_buffer);
    cycle_wait wait;
    wait.captured = snd_pcm_avail_update(streams.capture);
    if (wait.captured > 0) return wait;
    // The clocks are watched through one wait in WATCH_INTERVAL_NS at most:
    // with short periods, watching every wait would add its calls to every
    // few milliseconds of audio, where a card with a buffer of a few periods
    // has little time to spare.
    const int64_t wait_ns = ctx.watch.usable ? monotonic_ns() : 0;
    if (ctx.watch.usable && !state.capture_blocking && wait_ns >= state.next_watch_ns) {
        state.next_watch_ns = wait_ns + WATCH_INTERVAL_NS;
        wait.watched = true;
        wait.captured =
            wait_watching_clocks(streams, state, ctx.watch, ctx.clock.geometry.playback_buffer);
    } else {
        snd_pcm_wait(streams.capture, WAIT_TIMEOUT_MS);
        wait.captured = snd_pcm_avail_update(streams.capture);
    }
    return wait;
}

// The room this cycle may fill on playback. Until the start's first sample,
// on a device with a clock, what playback queues stays within the delay (see
// room_within_delay). Not through a sound server's plugin: its room grows
// only as the server asks for more, which it does only once what it was
// offered is written, and its captured audio shows only to a read.
snd_pcm_sframes_t room_for_cycle(const stream_pair& streams, const delay_buffers& buffers,
                                 const loop_state& state, const loop_context& ctx) {
    const snd_pcm_sframes_t device_room = snd_pcm_avail_update(streams.playback);
    return ctx.clock.geometry.clocked && !ctx.through_server && state.latency_samples == 0
               ? room_within_delay(device_room, ctx.clock.geometry.playback_buffer,
                                   buffers.delay_bytes / BYTES_PER_SAMPLE)
               : device_room;
}

// Frames both streams are asked for this cycle: what playback has room for,
// within the plan's chunk, what the run has left, what capture holds, and
// the staging areas.
snd_pcm_uframes_t chunk_for_cycle(const delay_buffers& buffers, const loop_state& state,
                                  const loop_context& ctx, snd_pcm_sframes_t playback_room,
                                  snd_pcm_sframes_t captured) {
    // Positive: the loop ends once frames_played reaches run_length.
    const auto frames_left = static_cast<snd_pcm_uframes_t>(ctx.run_length - state.frames_played);
    // Until the start's first sample, what is read stays in the rings.
    const snd_pcm_uframes_t unsampled_cap =
        ctx.clock.geometry.clocked && state.latency_samples == 0 && !state.restarted
            ? read_within_ring_delay(state.frames_since_start,
                                     buffers.ring_delay_bytes / BYTES_PER_SAMPLE)
            : STAGING_FRAMES;
    return std::min(
        {chunk_frames_for(playback_room, state.capture_cursor, state.playback_cursor),
         ctx.chunk_cap, frames_left, captured_cap(captured), unsampled_cap,
         static_cast<snd_pcm_uframes_t>(state.resampling ? STAGING_FRAMES - RESAMPLE_MARGIN_FRAMES
                                                         : STAGING_FRAMES)});
}

// What came of one cycle's transfers.
struct cycle_result {
    snd_pcm_sframes_t read_result = 0;  // what the read returned
    snd_pcm_sframes_t frames_read = 0;  // frames that go through the rings (0 when none)
    bool restart = false;               // both streams start again after this cycle
    bool ran_dry = false;               // playback under-ran: the cushion was too short
    bool lengthened = false;            // the delay grew to what capture's first step needs
};

// Reads chunk_frames into the capture staging areas at the capture cursor,
// and sorts out what came of it: audio, an over-run or suspend (a restart),
// the lengthening that the run's first read may call for, a device gone (the
// process ends), or nothing (the stall watches count it).
cycle_result read_cycle(const run_settings& settings, const stream_pair& streams,
                        delay_buffers& buffers, loop_state& state, loop_context& ctx,
                        snd_pcm_uframes_t chunk_frames, snd_pcm_sframes_t playback_room) {
    point_channels(buffers.capture_pointers, buffers.capture_block, settings.channel_count,
                   state.capture_cursor);
    cycle_result cycle;
    cycle.read_result = read_capture(streams, buffers, chunk_frames);
    if (cycle.read_result == -EAGAIN && !state.capture_blocking && !state.read_without_waiting) {
        // Nothing to read after the wait: ALSA's plug layer over a plugin
        // with read/write access only (PulseAudio's) hands captured audio
        // only to a read that waits for it, whatever the wait said. Such a
        // capture is read so from now on. Not one that has brought audio to
        // reads that did not wait: nothing there is a capture whose clock
        // stopped (a frozen sound server), which a waiting read would hang
        // on, where the stall limit ends the run with a word.
        snd_pcm_nonblock(streams.capture, 0);
        state.capture_blocking = true;
        cycle.read_result = read_capture(streams, buffers, chunk_frames);
    }
    snd_pcm_sframes_t frames_read = cycle.read_result;
    // The first read of the run, with what capture holds beside it, is
    // what capture brought at once (see lengthen_for_capture_step).
    if (frames_read > 0 && state.capture_step == 0 && !state.restarted &&
        state.frames_since_start == 0) {
        state.capture_step =
            frames_read + std::max<snd_pcm_sframes_t>(snd_pcm_avail_update(streams.capture), 0);
        cycle.lengthened = lengthen_for_capture_step(settings, buffers, state, ctx.clock);
        if (cycle.lengthened) {
            // Taken up by the restart's prepare.
            wake_playback_at(streams, ctx.watch,
                             std::min(static_cast<snd_pcm_uframes_t>(state.capture_step),
                                      ctx.clock.geometry.playback_buffer));
            cycle.restart = true;  // on the longer delay; what was read is not played
            frames_read = 0;
        }
    }
    if (frames_read == -EPIPE) {
        std::puts("\nRX");
        cycle.restart = true;  // nothing to play this cycle: the restart queues the cushion
        frames_read = 0;
    } else if (frames_read == -ESTRPIPE) {
        // Suspended (system sleep): the time asleep is lost like an over-run's,
        // and a restart brings the stream back whether or not it could resume.
        cycle.restart = true;
        frames_read = 0;
    } else if (device_is_gone(frames_read)) {
        fail_device_gone("Capture", frames_read);
    } else if (frames_read < 0) {
        frames_read = 0;  // nothing arrived; the rings and cursors stay
    }
    cycle.frames_read = frames_read;
    if (frames_read > 0) {
        ctx.capture_watch.since_ns = 0;
        if (!state.capture_blocking) state.read_without_waiting = true;
    } else if (!cycle.restart && playback_room == 0) {
        // Nothing read, as playback takes nothing. A plugin may report an
        // under-run in the stream's state alone, its room left at what it
        // was (PulseAudio's, once the server has played all it was given
        // while the plugin's count of room stood still): played out, the
        // stream would otherwise take nothing for ever.
        if (snd_pcm_state(streams.playback) == SND_PCM_STATE_XRUN) {
            std::puts("\nPX");
            cycle.restart = true;
            cycle.ran_dry = true;
        } else {
            note_stalled(ctx.playback_watch, "Playback", 0);
            // Playback full and standing still while capture runs on: a
            // sound server that stopped taking the stream's audio
            // (PulseAudio's now and then, at the start) takes it again
            // from a fresh stream.
            if (ctx.clock.geometry.clocked &&
                restart_stuck_playback(monotonic_ns(), ctx.playback_watch.since_ns,
                                       ctx.stuck_limit_ns, state.frames_played,
                                       state.stuck_restart_played,
                                       static_cast<int64_t>(ctx.clock.geometry.playback_buffer))) {
                std::puts("\nPX");
                cycle.restart = true;
                state.stuck_restart_played = state.frames_played;
            }
        }
    } else if (!cycle.restart) {  // nothing there yet is no error of its own
        note_stalled(ctx.capture_watch, "Capture",
                     cycle.read_result == -EAGAIN ? 0 : static_cast<long>(cycle.read_result));
    }
    return cycle;
}

// Writes what this cycle read, no more, from the playback staging areas at
// the playback cursor: a short read would otherwise play stale staging
// content behind it. Resampled, that is the frames the resampler made of it.
// An under-run or suspend calls for a restart; a device gone ends the process.
void write_cycle(const run_settings& settings, const stream_pair& streams, delay_buffers& buffers,
                 loop_state& state, loop_context& ctx, cycle_result& cycle) {
    if (cycle.restart || cycle.frames_read <= 0) return;
    const int32_t frames_to_write =
        state.resampling
            ? resample_playback(settings, buffers, state, static_cast<int32_t>(cycle.frames_read))
            : static_cast<int32_t>(cycle.frames_read);
    if (frames_to_write <= 0) return;
    point_channels(buffers.playback_pointers, buffers.playback_block, settings.channel_count,
                   state.playback_cursor);
    const snd_pcm_sframes_t frames_written =
        snd_pcm_writen(streams.playback, buffers.playback_pointers,
                       static_cast<snd_pcm_uframes_t>(frames_to_write));
    if (frames_written == -EPIPE) {
        std::puts("\nPX");
        cycle.restart = true;
        cycle.ran_dry = true;
    } else if (frames_written == -ESTRPIPE) {
        cycle.restart = true;  // suspended: restarted like an over-run, without its marker
    } else if (device_is_gone(frames_written)) {
        fail_device_gone("Playback", frames_written);
    } else if (frames_written > 0) {
        state.playback_cursor = advance_cursor(state.playback_cursor, frames_written);
        state.frames_played += frames_written;
        state.frames_written_since_start += frames_written;
        ctx.playback_watch.since_ns = 0;
    } else {
        note_stalled(ctx.playback_watch, "Playback", static_cast<long>(frames_written));
    }
}

// After a start that failed before any audio moved, with all of the delay in
// the cushion: the delay grows (see delay_after_failed_start), and the rings
// delay by as much more, until the cushion that follows takes it over. The
// run says what delay it now plays.
void lengthen_after_failed_start(delay_buffers& buffers, loop_state& state,
                                 const loop_context& ctx, bool failed_again) {
    if (!failed_again) return;
    const int32_t delay_frames = buffers.delay_bytes / BYTES_PER_SAMPLE;
    const int32_t longer =
        delay_after_failed_start(delay_frames, buffers.cushion_frames, ctx.clock.geometry);
    if (longer == delay_frames) return;
    say_shortest_delay(longer, ctx.clock.rate);
    buffers.delay_bytes = BYTES_PER_SAMPLE * longer;
    buffers.ring_delay_bytes += BYTES_PER_SAMPLE * (longer - delay_frames);
    state.planned_ring_delay += longer - delay_frames;
}

// Starts both streams again after this cycle (see restart_streams), next_pos
// being where its audio ended in the rings. Returns the new write_pos.
int32_t restart_after_cycle(const run_settings& settings, const stream_pair& streams,
                            delay_buffers& buffers, loop_state& state, loop_context& ctx,
                            const cycle_result& cycle, bool start_again, int32_t next_pos) {
    // A restart before any of the delayed audio was heard starts the run
    // afresh: what the rings hold was read on a start whose offset between
    // the streams was never measured. It lies just behind where this cycle's
    // audio went, at the rings' present delay.
    const int64_t unheard_bytes = BYTES_PER_SAMPLE * state.frames_since_start;
    const bool nothing_heard = !state.restarted && unheard_bytes <= buffers.ring_delay_bytes;
    const auto unheard_from = static_cast<int32_t>(
        (static_cast<int64_t>(next_pos) + buffers.ring_delay_bytes - unheard_bytes) %
        buffers.ring_size);
    // A stream that fails before any audio moved on it since the start (a
    // PipeWire server that went away leaves its plugin reporting an over-run
    // at every start) has stalled: the watch on it runs on through the
    // restarts, and the stall limit ends the run. Audio that moves clears it.
    // From the second such failure in a row the tries come a pause apart, and
    // the silence queued at the failed starts is no part of the run's length:
    // a run of nothing but restarts does not end as if it had played.
    const bool capture_failed = cycle.read_result == -EPIPE || cycle.read_result == -ESTRPIPE;
    const bool failed_again = !cycle.lengthened && !start_again &&
                              (capture_failed ? state.frames_since_start == 0
                                              : cycle.ran_dry && state.frames_written_since_start <=
                                                                     state.cushion_queued);
    // A cushion that ran dry grows. So does one whose start failed before
    // anything was read: on streams started by one trigger, playback that
    // runs dry stops capture too, and the read sees the over-run first. Once
    // the cushion is all of the delay, the delay grows with it.
    lengthen_after_failed_start(buffers, state, ctx, failed_again);
    // Never more than the rings delay by: they cannot delay by less than nothing.
    const int32_t grow_frames =
        cycle.ran_dry || failed_again
            ? std::min(cushion_after_underrun(buffers.cushion_frames,
                                              buffers.delay_bytes / BYTES_PER_SAMPLE,
                                              settings.timeout_frames, ctx.clock.geometry) -
                           buffers.cushion_frames,
                       buffers.ring_delay_bytes / BYTES_PER_SAMPLE)
            : 0;
    if (failed_again) {
        stall_watch& failed_watch = capture_failed ? ctx.capture_watch : ctx.playback_watch;
        if (failed_watch.since_ns != 0) {
            usleep(FAILED_RESTART_PAUSE_US);
            ctx.run_length += state.cushion_queued;
        }
        note_stalled(failed_watch, capture_failed ? "Capture" : "Playback",
                     capture_failed ? static_cast<long>(cycle.read_result) : -EPIPE);
    }
    next_pos = restart_streams(settings, streams, buffers, state, next_pos, ctx.clock,
                               ctx.run_length, grow_frames);
    // Nothing of the run was heard: the new start is measured as a first one.
    if (cycle.lengthened || nothing_heard) {
        if (!cycle.lengthened) silence_delay_rings(settings, buffers, unheard_from, unheard_bytes);
        state.rings_retimed = false;
        state.restarted = false;
    }
    if (!failed_again) {
        ctx.capture_watch.since_ns = 0;
        ctx.playback_watch.since_ns = 0;
    }
    return next_pos;
}

// A second is shown when the run still had a whole chunk to play at its
// start, as on the 4096-frame grid: the second in which the run ends is not
// shown, whatever the cushion did to the chunk boundaries.
void show_progress(const run_settings& settings, loop_state& state, int64_t run_length) {
    const auto played_seconds =
        static_cast<uint32_t>(static_cast<uint64_t>(state.frames_played) / settings.sample_rate);
    if (second_is_shown(played_seconds, settings.sample_rate, run_length) &&
        static_cast<float>(played_seconds) - state.last_shown_second >= 1.0f) {
        std::printf("\r%.0f sec", static_cast<double>(played_seconds));
        std::fflush(stdout);
        state.last_shown_second = static_cast<float>(played_seconds);
    }
}

}  // namespace

void run_transfer_loop(const run_settings& settings, const stream_pair& streams,
                       delay_buffers& buffers) {
    snd_pcm_prepare(streams.playback);
    snd_pcm_prepare(streams.capture);
    if (settings.timeout_frames == 0) return;

    snd_pcm_sw_params_t* playback_sw;
    snd_pcm_sw_params_alloca(&playback_sw);
    loop_context ctx = set_up_loop(settings, streams, buffers, playback_sw);
    loop_state state;
    state.planned_ring_delay = buffers.ring_delay_bytes / BYTES_PER_SAMPLE;
    start_streams(settings, streams, buffers, state, ctx.run_length);
    int64_t alarm_set_ns = INT64_MIN / 2;
    for (;;) {
        // No cycle may take longer than the stall limit and a margin: a call
        // that waits on a stream whose clock stopped (a blocking read or
        // write) would otherwise hang the run. Past it, the alarm's default
        // action ends the process; every other wait here has a timeout.
        // Setting it is a system call, and a device without a clock runs
        // hundreds of thousands of cycles a second: it is set again once a
        // second at most, which leaves a cycle CYCLE_LIMIT_S less a second.
        const int64_t cycle_ns = monotonic_ns();
        if (cycle_ns - alarm_set_ns >= 1'000'000'000) {
            alarm(CYCLE_LIMIT_S);
            alarm_set_ns = cycle_ns;
        }
        const cycle_wait wait = wait_for_audio(streams, state, ctx);
        snd_pcm_sframes_t captured = wait.captured;
        // From the first audio read on, what the streams hold shows whether
        // capture started late; the rings make up for it (see sample_latency).
        bool start_again = false;
        if (ctx.clock.geometry.clocked && state.latency_samples < LATENCY_SAMPLES &&
            state.frames_since_start > 0) {
            start_again = sample_latency(settings, streams, buffers, state, ctx.clock.rate,
                                         ctx.clock.geometry, ctx.through_server, ctx.held,
                                         ctx.watch.usable);
            captured = snd_pcm_avail_update(streams.capture);  // the sample may have shed some
        }
        if (ctx.watch.usable) {
            const int64_t now = monotonic_ns();
            if (state.settled_ns == 0 && state.latency_samples == LATENCY_SAMPLES) {
                state.settled_ns = now;
                state.settled_in_flight = state.frames_written_since_start - state.frames_since_start;
            }
            // The lines change only in a watched wait.
            if (wait.watched)
                follow_clocks(settings, streams, buffers, state, ctx.clock.rate,
                              ctx.clock.geometry.capture_period, now);
        }
        // Resampled, the staging areas hold nothing from one cycle to the next:
        // each cycle's frames start at their first frame, and the resampler's
        // few extra frames fit behind them.
        if (state.resampling) {
            state.capture_cursor = 0;
            state.playback_cursor = 0;
        }
        const snd_pcm_sframes_t playback_room = room_for_cycle(streams, buffers, state, ctx);
        const snd_pcm_uframes_t chunk_frames =
            chunk_for_cycle(buffers, state, ctx, playback_room, captured);

        cycle_result cycle =
            read_cycle(settings, streams, buffers, state, ctx, chunk_frames, playback_room);
        const int32_t byte_count = BYTES_PER_SAMPLE * static_cast<int32_t>(cycle.frames_read);
        int32_t next_pos = state.write_pos + byte_count;
        if (byte_count > 0)
            pass_through_rings(settings, buffers, state.write_pos, state.capture_cursor,
                               state.playback_cursor, byte_count);
        if (cycle.frames_read > 0) {
            state.capture_cursor = advance_cursor(state.capture_cursor, cycle.frames_read);
            state.frames_since_start += cycle.frames_read;
        }
        write_cycle(settings, streams, buffers, state, ctx, cycle);

        if (start_again) cycle.restart = true;  // nothing of the delayed audio heard yet: no marker
        if (next_pos >= buffers.ring_size) next_pos -= buffers.ring_size;
        if (cycle.restart)
            next_pos = restart_after_cycle(settings, streams, buffers, state, ctx, cycle,
                                           start_again, next_pos);
        if (state.frames_played >= ctx.run_length) {
            alarm(0);
            return;
        }
        show_progress(settings, state, ctx.run_length);
        state.write_pos = next_pos;
        // A cycle that moved nothing, on a device whose waits return at once
        // (a sound server's plugin may), would spin: and ahead of every other
        // program, under SCHED_FIFO, it must not.
        if (cycle.frames_read <= 0 && !cycle.restart) usleep(IDLE_CYCLE_US);
    }
}

namespace {

// Lets playback play out what it has queued, for at most that long plus a
// margin, then stops it. snd_pcm_drain itself can wait for ever on a sound
// server whose stream will not finish (PulseAudio's plugin does), so the wait
// is ours: until the stream reports nothing left to be heard or stops by
// itself (an under-run once the last frame is out).
void play_out(snd_pcm_t* playback) {
    constexpr int64_t MARGIN_NS = 500'000'000;
    constexpr unsigned int POLL_US = 5000;
    snd_pcm_hw_params_t* params;
    snd_pcm_hw_params_alloca(&params);
    unsigned int rate = 0;
    snd_pcm_sframes_t queued = 0;
    if (snd_pcm_hw_params_current(playback, params) >= 0)
        snd_pcm_hw_params_get_rate(params, &rate, nullptr);
    if (rate > 0 && snd_pcm_state(playback) == SND_PCM_STATE_RUNNING &&
        snd_pcm_delay(playback, &queued) >= 0 && queued > 0) {
        const int64_t heard_by = monotonic_ns() + queued * 1'000'000'000LL / rate;
        const int64_t deadline = heard_by + MARGIN_NS;
        while (monotonic_ns() < deadline && snd_pcm_state(playback) == SND_PCM_STATE_RUNNING &&
               snd_pcm_delay(playback, &queued) >= 0 && queued > 0)
            usleep(POLL_US);
        // A stream that stopped by itself took its last frame, but a sound
        // server may still hold it in its graph (PipeWire's plugin stops as
        // it hands over the last cycle, and a drop then loses that cycle):
        // it is given the time its delay said.
        while (snd_pcm_state(playback) != SND_PCM_STATE_RUNNING && monotonic_ns() < heard_by)
            usleep(POLL_US);
    }
    snd_pcm_drop(playback);
}

}  // namespace

void finish_run(stream_pair& streams, delay_buffers& buffers) {
    std::puts("\nFinished");
    play_out(streams.playback);
    // What capture took in after the last chunk is not wanted.
    snd_pcm_drop(streams.capture);
    snd_pcm_close(streams.playback);
    snd_pcm_close(streams.capture);
    streams = stream_pair{};
    release_delay_buffers(buffers);
    // The library keeps the parsed configuration cached; let it go too, so a
    // finished run holds nothing.
    snd_config_update_free_global();
}
