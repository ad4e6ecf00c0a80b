#include "transfer_loop.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "clock_watch.h"
#include "device_profile.h"
#include "drift_control.h"
#include "pacing.h"
#include "resampler.h"
#include "rings.h"
#include "stall_watch.h"
#include "stream_alignment.h"

namespace {

// How long (us) a cycle that moved no audio rests before the next one.
constexpr unsigned int IDLE_CYCLE_US = 2000;
// The pause (us) before a stream that failed again as soon as it was started
// again is started once more: a device that does not come back is tried ten
// times a second until the stall limit, not thousands of times.
constexpr unsigned int FAILED_RESTART_PAUSE_US = 100'000;
// Frames a resampled cycle reads fewer than a staging area: room for the
// frames the ratio adds (0.5% of 4096 at most) and the resampler's rounding.
constexpr int32_t RESAMPLE_MARGIN_FRAMES = 32;
// The most silence (frames) added to the cushion when two clocks are found:
// slack for the moment both streams' periods end together.
constexpr int64_t TWO_CLOCK_MARGIN_FRAMES = 1024;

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

// A device that failed during the run: the run ends with these words.
struct device_failure {
    const char* direction;
    const char* reason;
};

[[noreturn]] void end_failed_run(const device_failure& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s device failed during the run: %s\n", failure.direction,
                 failure.reason);
    std::exit(1);
}

std::optional<device_failure> failure_if_stalled(const stall_watch& watch, const char* direction,
                                                 int64_t now_ns) {
    if (!stalled_out(watch, now_ns)) return std::nullopt;
    return device_failure{direction, stall_reason(watch)};
}

// A marker line, written at once: a cycle that never ends leaves nothing unwritten.
void say_marker(const char* marker) {
    std::puts(marker);
    std::fflush(stdout);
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

// Says so when the device holds more than the delay: the rings then delay by
// nothing, and the delay played is what the device holds. Not for an excess
// within `known_to` frames, what the sum of the streams is known to.
void say_delay_played(const delay_plan& plan, int64_t ring_delay, uint32_t rate,
                      int64_t known_to) {
    if (ring_delay >= -known_to) return;
    const int64_t played = plan.delay_frames - ring_delay;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "\nThis device cannot play a delay this short: the delay is %.3f sec (%lli "
                 "frames).\n",
                 static_cast<double>(played) / rate, static_cast<long long>(played));
}

void point_channels(void** pointers, unsigned char* block, int32_t channel_count, int32_t cursor) {
    for (int32_t k = 0; k < channel_count; ++k)
        pointers[k] = block + k * STAGING_AREA_BYTES + BYTES_PER_SAMPLE * cursor;
}

int32_t advance_cursor(int32_t cursor, long frames) {
    const long sum = cursor + frames;
    return sum > STAGING_FRAMES - 1 ? 0 : static_cast<int32_t>(sum);
}

// Writes `frames` of silence to playback, in pieces; returns the frames accepted
// (a failure stops it: the cycle that follows meets the error).
int64_t queue_silence(const run_settings& settings, const stream_pair& streams,
                      delay_buffers& buffers, int64_t frames) {
    for (int32_t k = 0; k < settings.channel_count; ++k) buffers.playback_pointers[k] = buffers.silence;
    int64_t queued = 0;
    while (queued < frames) {
        const auto piece =
            static_cast<snd_pcm_uframes_t>(std::min<int64_t>(frames - queued, SILENCE_FRAMES));
        const snd_pcm_sframes_t accepted =
            snd_pcm_writen(streams.playback, buffers.playback_pointers, piece);
        if (accepted <= 0) break;
        queued += accepted;
    }
    return queued;
}

// Runs the loop ahead of ordinary processes (SCHED_FIFO) where the system
// lets us: as root, or within RLIMIT_RTPRIO. Without leave, at normal priority.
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

// Reads and drops up to count frames of capture, in pieces that fit the
// staging areas: none of it reaches the rings. Returns the frames dropped.
int64_t shed_capture(const run_settings& settings, const stream_pair& streams,
                     delay_buffers& buffers, int32_t capture_cursor, int64_t count) {
    int64_t dropped = 0;
    while (dropped < count) {
        point_channels(buffers.capture_pointers, buffers.capture_block, settings.channel_count,
                       capture_cursor);
        const auto piece = static_cast<snd_pcm_uframes_t>(
            std::min<int64_t>(count - dropped, STAGING_FRAMES - capture_cursor));
        const snd_pcm_sframes_t read = snd_pcm_readn(streams.capture, buffers.capture_pointers, piece);
        if (read <= 0) break;
        dropped += read;
    }
    return dropped;
}

// ---- Start and restart ----

// Plans the run on what the device granted: the delay it can play, the
// cushion and the rings' delay, the largest chunk; then links the streams,
// makes capture reads non-blocking and sets up the waits.
loop_setup set_up_loop(const run_settings& settings, const stream_pair& streams,
                       const delay_buffers& buffers, snd_pcm_sw_params_t* playback_sw,
                       delay_plan& plan) {
    loop_setup setup;
    setup.profile = detect_device_profile(streams, settings.sample_rate);
    const device_profile& profile = setup.profile;
    const pacing_plan pacing = plan_pacing(buffers.delay_bytes / BYTES_PER_SAMPLE,
                                           settings.timeout_frames, profile.geometry);
    if (BYTES_PER_SAMPLE * pacing.delay_frames > buffers.delay_bytes)
        say_shortest_delay(pacing.delay_frames, profile.rate);
    // PulseAudio brings a new record stream's first audio a fragment and the
    // source's latency after the start, while its sink takes the cushion at
    // once into its own buffer: the run starts on the cushion an under-run
    // would have grown it to, where the delay has room for it.
    const int32_t cushion =
        profile.held == held_count::PULSE_REPORTS
            ? cushion_for_late_capture(pacing.cushion_frames, pacing.delay_frames,
                                       settings.timeout_frames, profile.geometry)
            : pacing.cushion_frames;
    plan = first_delay_plan(pacing, cushion, settings.timeout_frames);
    setup.chunk_cap = pacing.chunk_cap;
    // Without a clock the loop never waits, and would take a core; a server's
    // plugin threads run as ordinary ones, and a loop ahead of them would
    // starve the very thread it waits for.
    if (clock_of(profile) == device_clock::CARD) run_ahead_of_others();
    // One trigger for both streams where the device allows it: capture starts
    // on the very frame playback does, and the delay is exact to the frame.
    snd_pcm_link(streams.capture, streams.playback);
    // Reads take what capture holds and never block: a card whose clock stops
    // must not hang the run in a read (the stall limit ends it instead).
    snd_pcm_nonblock(streams.capture, 1);
    // Twice the playback buffer, at least half a second: a card that plays
    // takes something from a full buffer well within that.
    setup.stuck_limit_ns = std::max<int64_t>(
        500'000'000, static_cast<int64_t>(2e9 * static_cast<double>(profile.geometry.playback_buffer) /
                                          profile.rate));
    // Both clocks are watched on a card's clock. Not through a sound server:
    // its graph runs both streams on one clock, and a server that lost cycles
    // made the lines lean far enough to turn resampling on, which altered
    // every frame played after.
    setup.watch =
        set_up_clock_watch(streams, playback_sw, clock_of(profile) == device_clock::CARD);
    return setup;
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
                   delay_buffers& buffers, loop_records& run) {
    // A restart near the end queues no more than the run has left to play.
    const auto cushion = static_cast<int32_t>(
        std::min<int64_t>(run.plan.cushion_frames, run.plan.run_length - run.pos.frames_played));
    start_playback_at(streams, cushion);
    const auto queued = static_cast<int32_t>(queue_silence(settings, streams, buffers, cushion));
    // Linked to playback, capture has started with it; otherwise now.
    if (snd_pcm_state(streams.capture) == SND_PCM_STATE_PREPARED) snd_pcm_start(streams.capture);
    start_tally& tally = run.tally;
    tally.started_ns = monotonic_ns();
    tally.read = 0;
    tally.written = queued;
    tally.cushion_queued = queued;
    tally.played_before_start = run.pos.frames_played;
    // Silence written counts as played, as any accepted frame does.
    run.pos.frames_played += queued;
    // Both clocks are watched afresh from this start; the resampler drops
    // what it held, as the streams did.
    run.clocks = clocks_restarted(run.clocks, tally.started_ns, settings.sample_rate);
    run.drift.owed_frames = 0.0;
    reset_resampler(buffers);
    // A target not yet taken is taken after this start.
    if (!run.drift.level_target) run.drift.settled_ns = 0;
}

// After an over- or under-run, or a suspend: both streams start again together
// behind the cushion, and the ring skips the frames of time that were not
// captured, so the delay stays the one asked for. The delayed audio of that
// time was never captured: it plays as silence, not as what the delay rings
// held a lap ago. A cushion grown by grow_frames takes as much from the rings'
// delay, and the rings skip that much of the audio they held: the delay heard
// stays the same. Returns the new write_pos.
int32_t restart_streams(const run_settings& settings, const stream_pair& streams,
                        delay_buffers& buffers, loop_records& run, const device_profile& profile,
                        int32_t next_pos, int32_t grow_frames, int64_t silence_not_played) {
    snd_pcm_drop(streams.playback);
    snd_pcm_drop(streams.capture);
    snd_pcm_prepare(streams.playback);
    snd_pcm_prepare(streams.capture);
    const int32_t held_delay_bytes = ring_delay_bytes(run.plan);
    run.plan = after_restart(run.plan, grow_frames, silence_not_played);
    // The frames in flight that give the delay grow with the cushion.
    if (run.drift.level_target && !run.drift.target_from_delay)
        *run.drift.level_target += grow_frames;
    const int64_t previous_start = run.tally.started_ns;
    const int64_t frames_read = run.tally.read;
    // On two clocks capture counted the lost time on its own crystal: at the
    // rate its line shows, not the nominal one.
    const fitted_line capture_line = line_of(run.clocks.capture_fit, monotonic_ns());
    const bool capture_rate_known =
        run.drift.resampling && capture_line.valid &&
        run.clocks.capture_fit.last_s - run.clocks.capture_fit.first_s >= MIN_FIT_SECONDS;
    // The cushion replaces whatever the staging areas held: both cursors start
    // level again, so chunks are not cut short by a cursor a few frames ahead.
    run.pos.capture_cursor = 0;
    run.pos.playback_cursor = 0;
    start_streams(settings, streams, buffers, run);
    const int64_t missed =
        capture_rate_known
            ? frames_missed_at(run.tally.started_ns - previous_start, capture_line.rate, frames_read)
            : frames_missed(run.tally.started_ns - previous_start, profile.rate, frames_read);
    // The audio captured from now on goes where it went without the growth.
    silence_delay_rings(settings, buffers, ring_offset(next_pos, held_delay_bytes, buffers.ring_size),
                        BYTES_PER_SAMPLE * missed);
    return ring_position_after(next_pos, missed + grow_frames, buffers.ring_size);
}

// ---- The start's samples ----

// Takes a sample of what the streams hold and applies what it decides (see
// stream_alignment.h). Returns whether the first start is better started
// again; the caller does so once this cycle's audio is written.
bool align_start(const run_settings& settings, const stream_pair& streams, delay_buffers& buffers,
                 loop_records& run, const loop_setup& setup) {
    const device_profile& profile = setup.profile;
    const std::optional<start_sample> sample =
        take_start_sample(streams, run.clocks, run.tally, profile, run.pos.frames_played,
                          setup.watch.usable);
    if (!sample) return false;
    granted_geometry stepped = profile.geometry;
    if (run.capture.first_step > 0)
        stepped.capture_step = static_cast<snd_pcm_uframes_t>(run.capture.first_step);
    const alignment_decision d =
        decide_alignment(run.alignment, *sample, run.plan, run.tally.cushion_queued,
                         profile.held != held_count::FILL_LEVELS, stepped, profile.rate);
    run.alignment = d.next;
    const int32_t old_bytes = ring_delay_bytes(run.plan);
    const auto new_bytes =
        static_cast<int32_t>(BYTES_PER_SAMPLE * std::max<int64_t>(d.ring_delay, 0));
    const auto held_bytes = static_cast<int32_t>(BYTES_PER_SAMPLE * run.tally.read);
    switch (d.action) {
        case alignment_action::KEEP:
            return false;
        case alignment_action::START_AGAIN:
            return true;
        case alignment_action::FIT_CUSHION:
            // Nothing has been heard: the rings start afresh on the new plan.
            run.plan = replanned(run.plan, run.plan.delay_frames, d.cushion);
            silence_delay_rings(settings, buffers, 0, buffers.ring_size);
            return true;
        case alignment_action::SHED_CAPTURE: {
            // What the rings hold of the audio read before would now come
            // late: it goes too, and the rings start afresh on the delay that
            // is left, as if capture had started after the dropped frames
            // (which keeps the time a restart counts as lost right).
            const int64_t dropped =
                shed_capture(settings, streams, buffers, run.pos.capture_cursor, d.shed);
            silence_delay_rings(settings, buffers, run.pos.write_pos, old_bytes);
            run.plan = with_ring_delay(run.plan, d.ring_delay + dropped);
            run.tally.started_ns += (run.tally.read + dropped) * 1'000'000'000 / profile.rate;
            run.tally.read = 0;
            restart_capture_clock(run.clocks, run.tally.started_ns, settings.sample_rate);
            say_delay_played(run.plan, d.ring_delay + dropped, profile.rate, sample->known_to);
            return false;
        }
        case alignment_action::RETIME:
            // A shorter delay than was read so far lets the earliest of it
            // go: the delayed audio begins that much later, at the new delay.
            retime_delay_rings(settings, buffers, run.pos.write_pos, std::min(held_bytes, new_bytes),
                               old_bytes, new_bytes);
            run.plan = with_ring_delay(run.plan, d.ring_delay);
            return false;
        case alignment_action::SHIFT:
            shift_delay_rings(settings, buffers, run.pos.write_pos, held_bytes, old_bytes, new_bytes);
            run.plan = with_ring_delay(run.plan, d.ring_delay);
            return false;
        case alignment_action::SETTLE:
            run.plan = with_ring_delay(run.plan, d.ring_delay);
            say_delay_played(run.plan, d.ring_delay, profile.rate, sample->known_to);
            return false;
    }
    return false;
}

// ---- Following a second clock ----

// On two clocks the sum sampled for the rings' delay may be a period off:
// the streams' periods end at different moments, and whichever ended last
// counts whole. The sum read from the two lines is not, so once they put it
// elsewhere, or a drift is measured, it sets the delay: the rings' delay is
// moved while nothing has been heard (the audio they hold moves with it), and
// otherwise the level target takes the difference and the ratio brings the
// delay back gradually.
//
// Held at the cushion, the audio in flight leaves no slack at the moment the
// two clocks' periods end together: a capture period lands just as playback
// takes one, and the queue is empty until the loop writes. So while nothing
// has been heard the cushion grows by a margin of silence, queued now, and the
// rings hold that much less: the delay heard stays the same.
void delay_from_fitted_sum(const run_settings& settings, const stream_pair& streams,
                           delay_buffers& buffers, loop_records& run, double drift,
                           snd_pcm_uframes_t capture_period) {
    drift_state& follow = run.drift;
    // The rings count capture frames: at the playback clock they last
    // 1 / (1 + drift) as many.
    auto wanted = static_cast<int64_t>(std::llround(
        (static_cast<double>(run.plan.delay_frames) - *follow.level_target) * (1.0 + drift * 1e-6)));
    if (wanted < 0) return;  // the device holds more than the delay: nothing to move
    const int64_t held_frames = run.tally.read;
    const bool nothing_heard =
        run.alignment.kind == start_kind::FIRST &&
        held_frames <= std::min<int64_t>(run.plan.ring_delay_frames, wanted);
    if (nothing_heard) {
        const snd_pcm_sframes_t room = snd_pcm_avail(streams.playback);
        const int64_t margin = std::min<int64_t>({static_cast<int64_t>(capture_period) / 4,
                                                  TWO_CLOCK_MARGIN_FRAMES, wanted - held_frames,
                                                  room > 0 ? room : 0});
        const int64_t queued = queue_silence(settings, streams, buffers, margin);
        // Silence written counts as played, as the cushion's does.
        run.pos.frames_played += queued;
        run.tally.written += queued;
        *follow.level_target += static_cast<double>(queued);  // in flight on purpose: no error
        wanted -= queued;
        const int32_t old_bytes = ring_delay_bytes(run.plan);
        run.plan = with_two_clock_margin(run.plan, static_cast<int32_t>(queued), wanted);
        if (ring_delay_bytes(run.plan) != old_bytes)
            retime_delay_rings(settings, buffers, run.pos.write_pos,
                               static_cast<int32_t>(BYTES_PER_SAMPLE * held_frames), old_bytes,
                               ring_delay_bytes(run.plan));
    }
    follow.target_from_delay = true;
}

// Reads the two lines and, once a difference between the clocks is measured,
// sets the ratio that holds the frames in flight at their target: the sum
// they had when the rings' delay was settled, which is the delay asked for.
// Until then (one clock: the common case) nothing is touched.
void follow_clocks(const run_settings& settings, const stream_pair& streams, delay_buffers& buffers,
                   loop_records& run, const device_profile& profile, int64_t now_ns) {
    const double rate = profile.rate;
    drift_state& follow = run.drift;
    const fitted_line capture = line_of(run.clocks.capture_fit, now_ns);
    const fitted_line playback = line_of(run.clocks.playback_fit, now_ns);
    if (!lines_trusted(run.clocks.capture_fit, capture, run.clocks.playback_fit, playback,
                       MIN_FIT_SECONDS))
        return;
    if (!follow.level_target) {
        if (follow.settled_ns == 0) return;
        const fitted_line capture_then = line_of(run.clocks.capture_fit, follow.settled_ns);
        const fitted_line playback_then = line_of(run.clocks.playback_fit, follow.settled_ns);
        follow.level_target = static_cast<double>(follow.settled_in_flight) +
                              capture_then.position - playback_then.position;
    }
    const double in_flight = static_cast<double>(run.tally.written - run.tally.read) +
                             capture.position - playback.position + follow.owed_frames;
    const double level_error = in_flight - *follow.level_target;
    const double drift = drift_ppm(capture.rate, playback.rate);
    const double error =
        drift_error_ppm(capture.rate, capture.rate_error, playback.rate, playback.rate_error);
    const double spread = level_spread(capture, playback);
    // The rings were set for the sampled sum; once the lines put the sum
    // elsewhere by more than they can tell, the rings follow them while
    // nothing has been heard, before the drift itself is sure.
    if (!follow.target_from_delay && !follow.resampling) {
        const auto sampled = static_cast<double>(run.plan.delay_frames - run.plan.ring_delay_frames);
        if (level_beyond_doubt(*follow.level_target - sampled, spread, rate))
            delay_from_fitted_sum(settings, streams, buffers, run, drift,
                                  profile.geometry.capture_period);
    }
    if (!follow.resampling) {
        const bool needed =
            correction_needed(drift, error,
                              lines_span(run.clocks.capture_fit, run.clocks.playback_fit, FIT_TAU_S),
                              level_error, spread, rate);
        follow.needed_since_ns = needed_since(needed, follow.needed_since_ns, now_ns);
        if (!needed_long_enough(follow.needed_since_ns, now_ns)) return;
        follow.resampling = true;
        if (!follow.target_from_delay)
            delay_from_fitted_sum(settings, streams, buffers, run, drift,
                                  profile.geometry.capture_period);
    }
    const held_drift followed = drift_to_follow(follow.held, drift, error);
    follow.held = followed;
    // What the rings hold, at the playback clock, and the frames in flight
    // make the delay heard.
    if (follow.target_from_delay)
        follow.level_target =
            level_target_from_delay(run.plan.delay_frames, run.plan.ring_delay_frames, followed.ppm);
    follow.ratio = correction_ratio(followed.ppm, in_flight - *follow.level_target, rate);
}

// ---- One cycle's steps ----

// The room this cycle may fill on playback. Until the start's first sample,
// on a card's clock, what playback queues stays within the delay (see
// room_within_delay). Not through a sound server's plugin: its room grows
// only as the server asks for more, which it does only once what it was
// offered is written, and its captured audio shows only to a read.
snd_pcm_sframes_t room_for_cycle(const stream_pair& streams, const loop_records& run,
                                 const loop_setup& setup) {
    const snd_pcm_sframes_t device_room = snd_pcm_avail_update(streams.playback);
    return clock_of(setup.profile) == device_clock::CARD && run.alignment.samples_taken == 0
               ? room_within_delay(device_room, setup.profile.geometry.playback_buffer,
                                   run.plan.delay_frames)
               : device_room;
}

// Frames both streams are asked for this cycle: what playback has room for,
// within the plan's chunk, what the run has left, what capture holds, and
// the staging areas.
snd_pcm_uframes_t chunk_for_cycle(const loop_records& run, const loop_setup& setup,
                                  snd_pcm_sframes_t playback_room, snd_pcm_sframes_t captured) {
    // Positive: the loop ends once frames_played reaches run_length.
    const auto frames_left = static_cast<snd_pcm_uframes_t>(run.plan.run_length - run.pos.frames_played);
    // Until the start's first sample, what is read stays in the rings.
    const snd_pcm_uframes_t unsampled_cap =
        setup.profile.geometry.clocked && run.alignment.samples_taken == 0 &&
                run.alignment.kind == start_kind::FIRST
            ? read_within_ring_delay(run.tally.read, run.plan.ring_delay_frames)
            : STAGING_FRAMES;
    return std::min(
        {chunk_frames_for(playback_room, run.pos.capture_cursor, run.pos.playback_cursor),
         setup.chunk_cap, frames_left, captured_cap(captured), unsampled_cap,
         static_cast<snd_pcm_uframes_t>(run.drift.resampling ? STAGING_FRAMES - RESAMPLE_MARGIN_FRAMES
                                                             : STAGING_FRAMES)});
}

// What came of one cycle's transfers.
struct cycle_result {
    snd_pcm_sframes_t read_result = 0;  // what the read returned
    snd_pcm_sframes_t frames_read = 0;  // frames that go through the rings (0 when none)
    bool restart = false;               // both streams start again after this cycle
    bool ran_dry = false;               // playback under-ran: the cushion was too short
    bool lengthened = false;            // the delay grew to what capture's first step needs
    std::optional<device_failure> failure;  // the run ends
};

// What capture brought at once for the run's first read shows a device that
// moves more at once than its period (a sound server's graph cycle): a
// cushion shorter than that step would run dry at every step. The delay then
// becomes the shortest the device plays, and the run says so; the caller
// starts the streams afresh on it (nothing read has been played yet).
// Returns whether the delay changed. (On a card, a first capture that long
// means the loop woke so late that the cushion had run out anyway.)
bool lengthen_for_capture_step(const run_settings& settings, delay_buffers& buffers,
                               loop_records& run, const device_profile& profile) {
    granted_geometry geometry = profile.geometry;
    geometry.capture_step = static_cast<snd_pcm_uframes_t>(run.capture.first_step);
    const pacing_plan pacing = plan_pacing(run.plan.delay_frames, settings.timeout_frames, geometry);
    if (pacing.delay_frames <= run.plan.delay_frames) return false;
    say_shortest_delay(pacing.delay_frames, profile.rate);
    run.plan = replanned(run.plan, pacing.delay_frames, pacing.cushion_frames);
    // The rings start afresh too: nothing they hold was heard.
    silence_delay_rings(settings, buffers, 0, buffers.ring_size);
    return true;
}

// Reads chunk_frames into the capture staging areas at the capture cursor,
// and sorts out what came of it: audio, an over-run or suspend (a restart),
// the lengthening that the run's first read may call for, a device gone or
// stalled (the run ends), or nothing (the stall watches count it).
cycle_result read_cycle(const run_settings& settings, const stream_pair& streams,
                        delay_buffers& buffers, loop_records& run, loop_setup& setup,
                        snd_pcm_uframes_t chunk_frames, snd_pcm_sframes_t playback_room) {
    point_channels(buffers.capture_pointers, buffers.capture_block, settings.channel_count,
                   run.pos.capture_cursor);
    cycle_result cycle;
    cycle.read_result = snd_pcm_readn(streams.capture, buffers.capture_pointers, chunk_frames);
    if (cycle.read_result == -EAGAIN && run.capture.reading == capture_reading::UNPROVEN) {
        // Nothing to read after the wait, from a capture that has never
        // brought audio to a read that did not wait: it is read with waits
        // from now on. (One that has is a capture whose clock stopped, which
        // a waiting read would hang on.)
        snd_pcm_nonblock(streams.capture, 0);
        run.capture.reading = capture_reading::WAITING;
        cycle.read_result = snd_pcm_readn(streams.capture, buffers.capture_pointers, chunk_frames);
    }
    snd_pcm_sframes_t frames_read = cycle.read_result;
    // The first read of the run, with what capture holds beside it, is
    // what capture brought at once (see lengthen_for_capture_step).
    if (frames_read > 0 && run.capture.first_step == 0 && run.alignment.kind == start_kind::FIRST &&
        run.tally.read == 0) {
        run.capture.first_step =
            frames_read + std::max<snd_pcm_sframes_t>(snd_pcm_avail_update(streams.capture), 0);
        cycle.lengthened = lengthen_for_capture_step(settings, buffers, run, setup.profile);
        if (cycle.lengthened) {
            // Taken up by the restart's prepare.
            wake_playback_at(streams, setup.watch,
                             std::min(static_cast<snd_pcm_uframes_t>(run.capture.first_step),
                                      setup.profile.geometry.playback_buffer));
            cycle.restart = true;  // on the longer delay; what was read is not played
            frames_read = 0;
        }
    }
    if (frames_read == -EPIPE) {
        say_marker("\nRX");
        cycle.restart = true;  // nothing to play this cycle: the restart queues the cushion
        frames_read = 0;
    } else if (frames_read == -ESTRPIPE) {
        // Suspended (system sleep): the time asleep is lost like an over-run's,
        // and a restart brings the stream back whether or not it could resume.
        cycle.restart = true;
        frames_read = 0;
    } else if (device_is_gone(frames_read)) {
        cycle.failure = device_failure{"Capture", snd_strerror(static_cast<int>(frames_read))};
        return cycle;
    } else if (frames_read < 0) {
        frames_read = 0;  // nothing arrived; the rings and cursors stay
    }
    cycle.frames_read = frames_read;
    if (frames_read > 0) {
        run.stalls.capture.since_ns = 0;
        if (run.capture.reading == capture_reading::UNPROVEN)
            run.capture.reading = capture_reading::WITHOUT_WAITING;
    } else if (!cycle.restart && playback_room == 0) {
        // Nothing read, as playback takes nothing. A plugin may report an
        // under-run in the stream's state alone, its room left at what it
        // was (PulseAudio's, once the server has played all it was given
        // while the plugin's count of room stood still): played out, the
        // stream would otherwise take nothing for ever.
        if (snd_pcm_state(streams.playback) == SND_PCM_STATE_XRUN) {
            say_marker("\nPX");
            cycle.restart = true;
            cycle.ran_dry = true;
        } else {
            const int64_t now = monotonic_ns();  // read only when nothing moved
            run.stalls.playback = note_stalled(run.stalls.playback, 0, now);
            cycle.failure = failure_if_stalled(run.stalls.playback, "Playback", now);
            // Playback full and standing still while capture runs on: a
            // sound server that stopped taking the stream's audio takes it
            // again from a fresh stream.
            if (!cycle.failure && setup.profile.geometry.clocked &&
                restart_stuck_playback(now, run.stalls.playback.since_ns, setup.stuck_limit_ns,
                                       run.pos.frames_played, run.stalls.stuck_restart_played,
                                       static_cast<int64_t>(setup.profile.geometry.playback_buffer))) {
                say_marker("\nPX");
                cycle.restart = true;
                run.stalls.stuck_restart_played = run.pos.frames_played;
            }
        }
    } else if (!cycle.restart) {  // nothing there yet is no error of its own
        const int64_t now = monotonic_ns();
        run.stalls.capture = note_stalled(
            run.stalls.capture, cycle.read_result == -EAGAIN ? 0 : static_cast<long>(cycle.read_result),
            now);
        cycle.failure = failure_if_stalled(run.stalls.capture, "Capture", now);
    }
    return cycle;
}

// Writes what this cycle read, no more, from the playback staging areas at
// the playback cursor: a short read would otherwise play stale staging
// content behind it. Resampled, that is the frames the resampler made of it.
// An under-run or suspend calls for a restart; a device gone or stalled ends the run.
void write_cycle(const run_settings& settings, const stream_pair& streams, delay_buffers& buffers,
                 loop_records& run, cycle_result& cycle) {
    if (cycle.restart || cycle.frames_read <= 0) return;
    int32_t frames_to_write = static_cast<int32_t>(cycle.frames_read);
    if (run.drift.resampling) {
        const resampled made =
            resample_playback(settings, buffers, run.drift.ratio, frames_to_write);
        run.drift.owed_frames += made.owed_change;
        frames_to_write = made.frames_out;
    }
    if (frames_to_write <= 0) return;
    point_channels(buffers.playback_pointers, buffers.playback_block, settings.channel_count,
                   run.pos.playback_cursor);
    const snd_pcm_sframes_t frames_written =
        snd_pcm_writen(streams.playback, buffers.playback_pointers,
                       static_cast<snd_pcm_uframes_t>(frames_to_write));
    if (frames_written == -EPIPE) {
        say_marker("\nPX");
        cycle.restart = true;
        cycle.ran_dry = true;
    } else if (frames_written == -ESTRPIPE) {
        cycle.restart = true;  // suspended: restarted like an over-run, without its marker
    } else if (device_is_gone(frames_written)) {
        cycle.failure = device_failure{"Playback", snd_strerror(static_cast<int>(frames_written))};
    } else if (frames_written > 0) {
        run.pos.playback_cursor = advance_cursor(run.pos.playback_cursor, frames_written);
        run.pos.frames_played += frames_written;
        run.tally.written += frames_written;
        run.stalls.playback.since_ns = 0;
    } else {
        const int64_t now = monotonic_ns();
        run.stalls.playback =
            note_stalled(run.stalls.playback, static_cast<long>(frames_written), now);
        cycle.failure = failure_if_stalled(run.stalls.playback, "Playback", now);
    }
}

// What a restart came to: where the rings go on, or the end of the run.
struct restart_result {
    int32_t write_pos = 0;
    std::optional<device_failure> failure;
};

// Starts both streams again after this cycle (see restart_streams), next_pos
// being where its audio ended in the rings.
restart_result restart_after_cycle(const run_settings& settings, const stream_pair& streams,
                                   delay_buffers& buffers, loop_records& run,
                                   const loop_setup& setup, const cycle_result& cycle,
                                   bool start_again, int32_t next_pos) {
    const device_profile& profile = setup.profile;
    // A restart before any of the delayed audio was heard starts the run
    // afresh: what the rings hold was read on a start whose offset between
    // the streams was never measured. It lies just behind where this cycle's
    // audio went, at the rings' present delay.
    const int64_t unheard_bytes = BYTES_PER_SAMPLE * run.tally.read;
    const bool nothing_heard =
        run.alignment.kind == start_kind::FIRST && unheard_bytes <= ring_delay_bytes(run.plan);
    const int32_t unheard_from =
        ring_offset(next_pos, ring_delay_bytes(run.plan) - unheard_bytes, buffers.ring_size);
    // A stream that fails before any audio moved on it since the start (a
    // PipeWire server that went away leaves its plugin reporting an over-run
    // at every start) has stalled: the watch on it runs on through the
    // restarts, and the stall limit ends the run. Audio that moves clears it.
    // From the second such failure in a row the tries come a pause apart, and
    // the silence queued at the failed starts is no part of the run's length:
    // a run of nothing but restarts does not end as if it had played.
    const bool capture_failed = cycle.read_result == -EPIPE || cycle.read_result == -ESTRPIPE;
    const bool failed_again =
        !cycle.lengthened && !start_again &&
        (capture_failed ? run.tally.read == 0
                        : cycle.ran_dry && run.tally.written <= run.tally.cushion_queued);
    // A cushion that ran dry grows. So does one whose start failed before
    // anything was read: on streams started by one trigger, playback that
    // runs dry stops capture too, and the read sees the over-run first. Once
    // the cushion is all of the delay, the delay grows with it (see
    // delay_after_failed_start), and the run says what it now plays.
    if (failed_again) {
        const int32_t longer =
            delay_after_failed_start(run.plan.delay_frames, run.plan.cushion_frames, profile.geometry);
        if (longer != run.plan.delay_frames) {
            say_shortest_delay(longer, profile.rate);
            run.plan = after_failed_start(run.plan, longer);
        }
    }
    // Never more than the rings delay by: they cannot delay by less than nothing.
    const int32_t grow_frames =
        cycle.ran_dry || failed_again
            ? std::min(cushion_after_underrun(run.plan.cushion_frames, run.plan.delay_frames,
                                              settings.timeout_frames, profile.geometry) -
                           run.plan.cushion_frames,
                       run.plan.ring_delay_frames)
            : 0;
    int64_t silence_not_played = 0;
    if (failed_again) {
        stall_watch& failed = capture_failed ? run.stalls.capture : run.stalls.playback;
        if (failed.since_ns != 0) {
            usleep(FAILED_RESTART_PAUSE_US);
            silence_not_played = run.tally.cushion_queued;
        }
        const int64_t now = monotonic_ns();
        failed = note_stalled(failed, capture_failed ? static_cast<long>(cycle.read_result) : -EPIPE,
                              now);
        const std::optional<device_failure> failure =
            failure_if_stalled(failed, capture_failed ? "Capture" : "Playback", now);
        if (failure) return restart_result{next_pos, failure};
    }
    restart_result result;
    result.write_pos = restart_streams(settings, streams, buffers, run, profile, next_pos,
                                       grow_frames, silence_not_played);
    // Nothing of the run was heard: the new start is measured as a first one.
    if (nothing_heard && !cycle.lengthened)
        silence_delay_rings(settings, buffers, unheard_from, unheard_bytes);
    run.alignment = alignment_for_start(run.alignment, cycle.lengthened || nothing_heard
                                                           ? start_kind::FIRST
                                                           : start_kind::RESTART);
    if (!failed_again) {
        run.stalls.capture.since_ns = 0;
        run.stalls.playback.since_ns = 0;
    }
    return result;
}

// A second is shown when the run still had a whole chunk to play at its
// start, as on the 4096-frame grid: the second in which the run ends is not
// shown, whatever the cushion did to the chunk boundaries.
void show_progress(const run_settings& settings, transfer_position& pos, int64_t run_length) {
    const auto played_seconds =
        static_cast<uint32_t>(static_cast<uint64_t>(pos.frames_played) / settings.sample_rate);
    if (second_is_shown(played_seconds, settings.sample_rate, run_length) &&
        static_cast<float>(played_seconds) - pos.last_shown_second >= 1.0f) {
        std::printf("\r%.0f sec", static_cast<double>(played_seconds));
        std::fflush(stdout);
        pos.last_shown_second = static_cast<float>(played_seconds);
    }
}

}  // namespace

// One cycle, in order:
//   1. renew the cycle's time limit;
//   2. wait for room on playback and for capture (watching both clocks at times);
//   3. until the start's samples are settled, take one and apply it;
//   4. on two clocks, follow them (the ratio, or the rings while nothing is heard);
//   5. size the chunk; read it; pass it through the rings; write it;
//   6. start both streams again after an over- or under-run, or a start to redo;
//   7. stop at the run's length, or show the progress and move the rings on.
void run_transfer_loop(const run_settings& settings, const stream_pair& streams,
                       delay_buffers& buffers) {
    snd_pcm_prepare(streams.playback);
    snd_pcm_prepare(streams.capture);
    if (settings.timeout_frames == 0) return;
    // Nothing written stays unwritten while a cycle runs (see set_cycle_limit).
    std::fflush(stdout);

    snd_pcm_sw_params_t* playback_sw;
    snd_pcm_sw_params_alloca(&playback_sw);
    loop_records run;
    loop_setup setup = set_up_loop(settings, streams, buffers, playback_sw, run.plan);
    const device_profile& profile = setup.profile;
    start_streams(settings, streams, buffers, run);
    set_cycle_limit();
    int64_t granted_ns = INT64_MIN / 2;
    for (;;) {
        granted_ns = grant_cycle_time(monotonic_ns(), granted_ns);
        const cycle_wait wait =
            wait_for_audio(streams, run.clocks, run.tally, setup.watch,
                           profile.geometry.playback_buffer,
                           run.capture.reading == capture_reading::WAITING);
        snd_pcm_sframes_t captured = wait.captured;
        bool start_again = false;
        if (profile.geometry.clocked && run.alignment.phase != start_phase::SETTLED &&
            run.tally.read > 0) {
            start_again = align_start(settings, streams, buffers, run, setup);
            captured = snd_pcm_avail_update(streams.capture);  // the sample may have shed some
        }
        if (setup.watch.usable) {
            const int64_t now = monotonic_ns();
            if (run.drift.settled_ns == 0 && run.alignment.phase == start_phase::SETTLED) {
                run.drift.settled_ns = now;
                run.drift.settled_in_flight = run.tally.written - run.tally.read;
            }
            // The lines change only in a watched wait.
            if (wait.watched) follow_clocks(settings, streams, buffers, run, profile, now);
        }
        // Resampled, the staging areas hold nothing from one cycle to the next:
        // each cycle's frames start at their first frame, and the resampler's
        // few extra frames fit behind them.
        if (run.drift.resampling) {
            run.pos.capture_cursor = 0;
            run.pos.playback_cursor = 0;
        }
        const snd_pcm_sframes_t playback_room = room_for_cycle(streams, run, setup);
        const snd_pcm_uframes_t chunk_frames = chunk_for_cycle(run, setup, playback_room, captured);

        cycle_result cycle =
            read_cycle(settings, streams, buffers, run, setup, chunk_frames, playback_room);
        if (cycle.failure) end_failed_run(*cycle.failure);
        const int32_t byte_count = BYTES_PER_SAMPLE * static_cast<int32_t>(cycle.frames_read);
        if (byte_count > 0) {
            pass_through_rings(settings, buffers, run.pos.write_pos, ring_delay_bytes(run.plan),
                               run.pos.capture_cursor, run.pos.playback_cursor, byte_count);
            run.pos.capture_cursor = advance_cursor(run.pos.capture_cursor, cycle.frames_read);
            run.tally.read += cycle.frames_read;
        }
        write_cycle(settings, streams, buffers, run, cycle);
        if (cycle.failure) end_failed_run(*cycle.failure);

        if (start_again) cycle.restart = true;  // nothing of the delayed audio heard yet: no marker
        int32_t next_pos = ring_offset(run.pos.write_pos, byte_count, buffers.ring_size);
        if (cycle.restart) {
            const restart_result restarted = restart_after_cycle(
                settings, streams, buffers, run, setup, cycle, start_again, next_pos);
            if (restarted.failure) end_failed_run(*restarted.failure);
            next_pos = restarted.write_pos;
        }
        if (run.pos.frames_played >= run.plan.run_length) {
            lift_cycle_limit();
            return;
        }
        show_progress(settings, run.pos, run.plan.run_length);
        run.pos.write_pos = next_pos;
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
