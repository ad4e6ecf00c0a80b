#include "clock_following.h"

#include <algorithm>
#include <cmath>

#include "rings.h"
#include "stream_starts.h"

namespace {

// The most silence (frames) added to the cushion when two clocks are found:
// slack for the moment both streams' periods end together.
constexpr int64_t TWO_CLOCK_MARGIN_FRAMES = 1024;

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

}  // namespace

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
