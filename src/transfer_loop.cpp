#include "transfer_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <unistd.h>

#include "clock_following.h"
#include "interleaving.h"
#include "loop_records.h"
#include "resampler.h"
#include "rings.h"
#include "stream_starts.h"

namespace {

// How long (us) a cycle that moved no audio rests before the next one.
constexpr unsigned int IDLE_CYCLE_US = 2000;
// Frames a resampled cycle reads fewer than a staging area: room for the
// frames the ratio adds (0.5% of 4096 at most) and the resampler's rounding.
constexpr int32_t RESAMPLE_MARGIN_FRAMES = 32;

[[noreturn]] void end_failed_run(const device_failure& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s device failed during the run: %s\n", failure.direction,
                 failure.reason);
    std::exit(1);
}

// A marker line, written at once: a cycle that never ends leaves nothing unwritten.
void say_marker(const char* marker) {
    std::puts(marker);
    std::fflush(stdout);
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
                         profile.held, stepped, profile.rate);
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
        write_frames(streams.playback, streams.playback_access, buffers.playback_pointers,
                     settings.channel_count, buffers.interleaved_block,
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
