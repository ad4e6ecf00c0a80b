#include "stream_starts.h"

#include <algorithm>
#include <cstdio>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "interleaving.h"
#include "rings.h"
#include "resampler.h"

namespace {

// The pause (us) before a stream that failed again as soon as it was started
// again is started once more: a device that does not come back is tried ten
// times a second until the stall limit, not thousands of times.
constexpr unsigned int FAILED_RESTART_PAUSE_US = 100'000;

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

// Playback starts by itself once `frames` are queued (at least one).
void start_playback_at(const stream_pair& streams, int32_t frames) {
    snd_pcm_sw_params_t* params;
    snd_pcm_sw_params_alloca(&params);
    if (snd_pcm_sw_params_current(streams.playback, params) >= 0 &&
        snd_pcm_sw_params_set_start_threshold(streams.playback, params,
                                              static_cast<snd_pcm_uframes_t>(std::max(frames, 1))) >= 0)
        snd_pcm_sw_params(streams.playback, params);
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

// Says that the delay heard is known only roughly through a server that
// resamples the streams (see held_count::RESAMPLED_PULSE_REPORTS).
void say_resampled_by_server(uint32_t rate) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "PipeWire's PulseAudio server resamples %u Hz to its own %u Hz: the delay "
                 "heard may be off by up to about 25 ms. At %u Hz it is exact.\n",
                 rate, PIPEWIRE_GRAPH_RATE, PIPEWIRE_GRAPH_RATE);
}

}  // namespace

void say_shortest_delay(int32_t delay_frames, uint32_t rate) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "This device cannot play a delay this short: the delay is %.3f sec (%i "
                 "frames).\n",
                 static_cast<double>(delay_frames) / rate, delay_frames);
}

int64_t queue_silence(const run_settings& settings, const stream_pair& streams,
                      delay_buffers& buffers, int64_t frames) {
    for (int32_t k = 0; k < settings.channel_count; ++k) buffers.playback_pointers[k] = buffers.silence;
    int64_t queued = 0;
    while (queued < frames) {
        const auto piece =
            static_cast<snd_pcm_uframes_t>(std::min<int64_t>(frames - queued, SILENCE_FRAMES));
        const snd_pcm_sframes_t accepted =
            write_frames(streams.playback, streams.playback_access, buffers.playback_pointers,
                         settings.channel_count, buffers.interleaved_block, piece);
        if (accepted <= 0) break;
        queued += accepted;
    }
    return queued;
}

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
    if (profile.held == held_count::RESAMPLED_PULSE_REPORTS) say_resampled_by_server(profile.rate);
    // PulseAudio brings a new record stream's first audio a fragment and the
    // source's latency after the start, while its sink takes the cushion at
    // once into its own buffer: the run starts on the cushion an under-run
    // would have grown it to, where the delay has room for it. Through either
    // server a short delay leaves the rings room for the latency the reports
    // show beside the cushion: with none left to them, that latency is heard
    // on top of the delay.
    const int32_t late_capture =
        through_pulse_plugin(profile.held)
            ? cushion_for_late_capture(pacing.cushion_frames, pacing.delay_frames,
                                       settings.timeout_frames, profile.geometry)
            : pacing.cushion_frames;
    const int32_t cushion =
        profile.held == held_count::FILL_LEVELS
            ? late_capture
            : cushion_leaving_rings_room(late_capture, pacing.delay_frames, profile.geometry);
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

bool lengthen_for_capture_step(const run_settings& settings, delay_buffers& buffers,
                               loop_records& run, const device_profile& profile) {
    granted_geometry geometry = profile.geometry;
    geometry.capture_step = static_cast<snd_pcm_uframes_t>(run.capture.first_step);
    const pacing_plan pacing = plan_pacing(run.plan.delay_frames, settings.timeout_frames, geometry);
    if (pacing.delay_frames > run.plan.delay_frames) {
        say_shortest_delay(pacing.delay_frames, profile.rate);
        run.plan = replanned(run.plan, pacing.delay_frames, pacing.cushion_frames);
    } else {
        // Only PipeWire's graph takes a whole cycle from playback at once:
        // PulseAudio's sink takes the cushion into a buffer of its own.
        if (profile.held != held_count::PIPEWIRE_REPORTS) return false;
        const int32_t cushion =
            cushion_for_capture_step(run.plan.cushion_frames, pacing.cushion_frames, geometry);
        if (cushion == run.plan.cushion_frames) return false;
        run.plan = replanned(run.plan, run.plan.delay_frames, cushion);
    }
    // The rings start afresh too: nothing they hold was heard.
    silence_delay_rings(settings, buffers, 0, buffers.ring_size);
    return true;
}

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
    const bool nothing_heard = nothing_heard_at_restart(run.alignment.kind, start_again,
                                                        run.tally.read, run.plan.ring_delay_frames);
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
