/*
 * Turns a requested delay and the sizes a device granted into frame counts: stream requests,
 * cushion, delay, chunk and run length. Data runs from request_for_delay, before the streams open,
 * through plan_pacing to first_delay_plan; the cushion functions then propose new numbers, and the
 * delay_plan functions copy the plan with those numbers in. The functions share no state, so the
 * caller must keep each result and pass it to the next. Sums are widened to 64 bits before they
 * are limited, and a size reported as 0 is mostly replaced by the one requested.
 */
#include "pacing.h"

#include <algorithm>
#include <cmath>

#include "delay_buffers.h"

pacing_request request_for_delay(int32_t delay_frames) {
    constexpr snd_pcm_uframes_t SHORTEST_PERIOD = 64;
    // A sound server takes a whole graph cycle from the buffer at once,
    // whatever period it granted (PipeWire's quantum: up to 2048 frames), and
    // a buffer that holds less than that under-runs in every cycle.
    constexpr snd_pcm_uframes_t SHORTEST_BUFFER = 4096;
    pacing_request request;
    request.period_frames = REQUEST_PERIOD_FRAMES;
    // A delay of 1000 frames stops at 128, because four periods of 256 make 1024. Eight periods
    // are then 1024 frames, which the clamp below raises to 4096.
    while (request.period_frames > SHORTEST_PERIOD &&
           static_cast<int64_t>(request.period_frames) * 4 > delay_frames)
        request.period_frames /= 2;
    // Eight periods, as far as the usual 16384 frames: room for the cushion of
    // two chunks (or all of a shorter delay) and half a period, and for the
    // period more it gets after an under-run.
    request.buffer_frames =
        std::clamp<snd_pcm_uframes_t>(8 * request.period_frames, SHORTEST_BUFFER, REQUEST_BUFFER_FRAMES);
    return request;
}

namespace {

// The most silence the playback buffer takes at the start (frames): all of it
// but half a period. ALSA's plug layer over a device with read/write access
// only (a sound server's plugin) stops reporting room in a buffer filled to
// the brim, and the run would stall.
snd_pcm_uframes_t cushion_room(const granted_geometry& geometry) {
    const snd_pcm_uframes_t buffer =
        geometry.playback_buffer > 0 ? geometry.playback_buffer : REQUEST_BUFFER_FRAMES;
    const snd_pcm_uframes_t period =
        geometry.playback_period > 0 ? geometry.playback_period : REQUEST_PERIOD_FRAMES;
    // The sizes are unsigned, so the test keeps the subtraction from wrapping to a huge room. A
    // buffer of 16384 with periods of 4096 leaves 14336.
    return period / 2 < buffer ? buffer - period / 2 : buffer;
}

}  // namespace

int32_t shortest_delay_frames(const granted_geometry& geometry) {
    if (!geometry.clocked) return 0;
    // A device that reports no geometry is taken as the usual 4096-frame one.
    const snd_pcm_uframes_t period =
        geometry.capture_period > 0 ? geometry.capture_period : REQUEST_PERIOD_FRAMES;
    snd_pcm_uframes_t shortest = 2 * period;
    // With a period of 256 and a step of 2048 the result is 2048 + 128 = 2176 frames instead of
    // 512.
    if (geometry.capture_step > 2 * period)
        shortest = std::max(shortest, geometry.capture_step + period / 2);
    // This limit comes last: a delay above the cushion room could not be queued as silence in
    // full.
    shortest = std::min(shortest, cushion_room(geometry));
    return static_cast<int32_t>(std::min<snd_pcm_uframes_t>(shortest, INT32_MAX));
}

pacing_plan plan_pacing(int32_t delay_frames, int32_t timeout_frames,
                        const granted_geometry& geometry) {
    pacing_plan plan;
    // The delay is raised first, because the cushion below is limited by the delay played, not by
    // the one asked for.
    plan.delay_frames = std::max(delay_frames, shortest_delay_frames(geometry));
    // Two chunks of slack on the usual card (the cycle that waits for a
    // capture period finds a chunk still queued), two periods where periods
    // are longer.
    const snd_pcm_uframes_t wanted =
        std::max<snd_pcm_uframes_t>(2 * STAGING_FRAMES, 2 * geometry.capture_period);
    // On a delay of 1000 frames with periods of 128 and a buffer of 4096, 8192 are wanted and 4032
    // fit, so the cushion is all 1000 and nothing is left to the rings.
    const auto cushion = static_cast<int32_t>(std::min<int64_t>(
        plan.delay_frames, static_cast<int64_t>(std::min(wanted, cushion_room(geometry)))));
    plan.cushion_frames = cushion_within_run(cushion, timeout_frames);
    // A chunk is read as soon as a capture period brings it.
    const snd_pcm_uframes_t period = geometry.capture_period;
    plan.chunk_cap = period > 0 && period < STAGING_FRAMES ? period : STAGING_FRAMES;
    return plan;
}

int32_t cushion_after_underrun(int32_t cushion_frames, int32_t delay_frames,
                               int32_t timeout_frames, const granted_geometry& geometry) {
    if (!geometry.clocked) return cushion_frames;
    const snd_pcm_uframes_t period =
        geometry.capture_period > 0 ? geometry.capture_period : REQUEST_PERIOD_FRAMES;
    // With periods of 4096, a buffer of 16384 and a long delay, 8192 grows to 12288, then to
    // 14336, where the room stops it.
    const int64_t grown = std::min<int64_t>(
        {static_cast<int64_t>(cushion_frames) + static_cast<int64_t>(period),
         static_cast<int64_t>(cushion_room(geometry)), delay_frames});
    const int32_t within_run = cushion_within_run(static_cast<int32_t>(grown), timeout_frames);
    // Any of the limits above may lie below the present cushion; the maximum then keeps the old
    // one.
    return std::max(cushion_frames, within_run);
}

int32_t cushion_for_late_capture(int32_t cushion_frames, int32_t delay_frames,
                                 int32_t timeout_frames, const granted_geometry& geometry) {
    const int32_t grown =
        cushion_after_underrun(cushion_frames, delay_frames, timeout_frames, geometry);
    const int64_t period =
        geometry.capture_period > 0 ? static_cast<int64_t>(geometry.capture_period) : REQUEST_PERIOD_FRAMES;
    // With a period of 1024, a cushion of 8192 grows to 9216 only if the delay is at least 10240
    // frames.
    return grown + period <= delay_frames ? grown : cushion_frames;
}

int32_t cushion_leaving_rings_room(int32_t cushion_frames, int32_t delay_frames,
                                   const granted_geometry& geometry) {
    if (!geometry.clocked || cushion_frames < delay_frames) return cushion_frames;
    const int64_t period = geometry.capture_period > 0
                               ? static_cast<int64_t>(geometry.capture_period)
                               : REQUEST_PERIOD_FRAMES;
    const int64_t shorter =
        static_cast<int64_t>(cushion_frames) - std::max<int64_t>(period, RING_ROOM_FRAMES);
    // With periods of 64, a delay of 400 held wholly in the cushion gives 144, above the shortest
    // delay of 128. A delay of 300 would give 44, so its cushion stays at 300.
    return shorter >= shortest_delay_frames(geometry) ? static_cast<int32_t>(shorter)
                                                      : cushion_frames;
}

int32_t cushion_for_capture_step(int32_t cushion_frames, int32_t planned_frames,
                                 const granted_geometry& geometry) {
    if (cushion_frames >= planned_frames) return cushion_frames;
    // Under twice the period asked, the graph's cycle follows that period.
    if (geometry.capture_step < 2 * geometry.capture_period) return cushion_frames;
    // A period of 256 and a step of 1024 need 2048 + 128 = 2176 frames, so a cushion of 2000
    // returns to the planned one.
    const int64_t holds = 2 * static_cast<int64_t>(geometry.capture_step) +
                          static_cast<int64_t>(geometry.capture_period) / 2;
    return cushion_frames < holds ? planned_frames : cushion_frames;
}

int32_t delay_after_failed_start(int32_t delay_frames, int32_t cushion_frames,
                                 const granted_geometry& geometry) {
    if (!geometry.clocked || cushion_frames < delay_frames) return delay_frames;
    const int64_t period = static_cast<int64_t>(
        geometry.capture_period > 0 ? geometry.capture_period : REQUEST_PERIOD_FRAMES);
    // The period decides for delays under two periods, the half above that: with a period of 64,
    // 256 frames become 384, not 320.
    const int64_t longer = std::max<int64_t>(static_cast<int64_t>(delay_frames) + period,
                                             static_cast<int64_t>(delay_frames) * 3 / 2);
    const int64_t room = static_cast<int64_t>(cushion_room(geometry));
    return static_cast<int32_t>(std::max<int64_t>(delay_frames, std::min(longer, room)));
}

int32_t cushion_within_latency(int32_t cushion_frames, int64_t excess,
                               const granted_geometry& geometry) {
    // The floor is held at or below the cushion because std::clamp needs ordered bounds. With a
    // shortest delay of 256, a cushion of 1024 shrinks to 724 for an excess of 300, and to 256 for
    // one of 900.
    const int64_t floor = std::min<int64_t>(shortest_delay_frames(geometry), cushion_frames);
    return static_cast<int32_t>(
        std::clamp<int64_t>(static_cast<int64_t>(cushion_frames) - excess, floor, cushion_frames));
}

snd_pcm_sframes_t room_within_delay(snd_pcm_sframes_t room, snd_pcm_uframes_t playback_buffer,
                                    int64_t delay_frames) {
    if (room < 0) return room;
    // Reported room can exceed the buffer after an under-run, which counts as nothing queued. With
    // a buffer of 4096, room of 4000 and a delay of 256, 96 frames are queued and 160 may be
    // added.
    const int64_t queued =
        std::max<int64_t>(static_cast<int64_t>(playback_buffer) - static_cast<int64_t>(room), 0);
    return static_cast<snd_pcm_sframes_t>(
        std::clamp<int64_t>(delay_frames - queued, 0, static_cast<int64_t>(room)));
}

int32_t planned_ring_delay(const delay_plan& plan) {
    return plan.delay_frames - plan.cushion_frames;
}

// Uses the ring delay stored in the plan, which samples and restarts may have moved away from
// planned_ring_delay.
int32_t ring_delay_bytes(const delay_plan& plan) {
    return BYTES_PER_SAMPLE * plan.ring_delay_frames;
}

delay_plan first_delay_plan(const pacing_plan& pacing, int32_t cushion_frames,
                            int32_t timeout_frames) {
    delay_plan plan;
    plan.delay_frames = pacing.delay_frames;
    plan.cushion_frames = cushion_frames;
    plan.ring_delay_frames = planned_ring_delay(plan);
    plan.run_length = run_length_frames(timeout_frames);
    return plan;
}

// Discards a ring delay measured earlier, but keeps the run length.
delay_plan replanned(const delay_plan& plan, int32_t delay_frames, int32_t cushion_frames) {
    delay_plan next = plan;
    next.delay_frames = delay_frames;
    next.cushion_frames = cushion_frames;
    next.ring_delay_frames = planned_ring_delay(next);
    return next;
}

delay_plan with_ring_delay(const delay_plan& plan, int64_t ring_delay_frames) {
    delay_plan next = plan;
    next.ring_delay_frames = static_cast<int32_t>(std::max<int64_t>(ring_delay_frames, 0));
    return next;
}

// Moving frames from rings to cushion leaves the delay and the device's own share unchanged:
// growing by 4096 turns 8192 + 39808 into 12288 + 35712. Nothing is clamped here, so grow_frames
// must not exceed the ring delay.
delay_plan after_restart(const delay_plan& plan, int32_t grow_frames, int64_t silence_not_played) {
    delay_plan next = plan;
    next.cushion_frames += grow_frames;
    next.ring_delay_frames -= grow_frames;
    next.run_length += silence_not_played;
    return next;
}

delay_plan after_failed_start(const delay_plan& plan, int32_t longer_frames) {
    delay_plan next = plan;
    // The difference is taken from the old plan, so whatever the device holds beside cushion and
    // rings stays as it was.
    next.ring_delay_frames += longer_frames - plan.delay_frames;
    next.delay_frames = longer_frames;
    return next;
}

// The total in delay_frames is left alone; only its split changes.
delay_plan with_two_clock_margin(const delay_plan& plan, int32_t margin_frames,
                                 int64_t ring_delay_frames) {
    delay_plan next = with_ring_delay(plan, ring_delay_frames);
    next.cushion_frames += margin_frames;
    return next;
}

snd_pcm_uframes_t chunk_frames_for(snd_pcm_sframes_t playback_free, int32_t capture_cursor,
                                   int32_t playback_cursor) {
    const auto free_frames = static_cast<snd_pcm_uframes_t>(playback_free);
    snd_pcm_uframes_t chunk = free_frames <= STAGING_FRAMES ? free_frames : STAGING_FRAMES;
    // Both cursors must be at most STAGING_FRAMES, or the unsigned room wraps. Cursors at 1000 and
    // 3000 leave 1096 frames, even with 5000 free on playback.
    const auto room = static_cast<snd_pcm_uframes_t>(STAGING_FRAMES -
                                                     std::max(capture_cursor, playback_cursor));
    return std::min(chunk, room);
}

snd_pcm_uframes_t captured_cap(snd_pcm_sframes_t captured) {
    // STAGING_FRAMES serves as "no cap", since chunk_frames_for returns no more than that.
    return captured > 0 ? static_cast<snd_pcm_uframes_t>(captured) : STAGING_FRAMES;
}

snd_pcm_uframes_t read_within_ring_delay(int64_t read_since_start, int64_t ring_delay_frames) {
    const int64_t left = ring_delay_frames - read_since_start;
    // With a ring delay of 1000 and 900 read, 100 remain. The result can exceed STAGING_FRAMES, so
    // it is a limit to combine with the others, not a chunk size.
    return left > 0 ? static_cast<snd_pcm_uframes_t>(left) : STAGING_FRAMES;
}

int64_t run_length_frames(int32_t timeout_frames) {
    // Integer division rounds up through the added STAGING_FRAMES - 1: 10000 becomes 12288, while
    // 8192 stays.
    return (static_cast<int64_t>(timeout_frames) + STAGING_FRAMES - 1) / STAGING_FRAMES *
           STAGING_FRAMES;
}

bool second_is_shown(uint32_t second, uint32_t rate, int64_t run_length) {
    // At 48000 Hz a run of 98304 frames shows second 1, but not second 2, as 96000 is past 94208.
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
    // A measured rate has a fraction, so this works in double and rounds to the nearest frame,
    // where frames_missed truncates.
    const auto elapsed_frames =
        static_cast<int64_t>(std::llround(static_cast<double>(elapsed_ns) * 1e-9 * frames_per_second));
    return elapsed_frames > frames_read ? elapsed_frames - frames_read : 0;
}
