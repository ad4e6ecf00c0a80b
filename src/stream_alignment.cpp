#include "stream_alignment.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

start_alignment alignment_for_start(const start_alignment& alignment, start_kind kind) {
    start_alignment next;
    next.kind = kind;
    next.cushion_fitted = alignment.cushion_fitted;
    next.started_again = alignment.started_again;
    return next;
}

bool nothing_heard_at_restart(start_kind kind, bool start_again, int64_t read,
                              int64_t ring_delay_frames) {
    return kind == start_kind::FIRST && (start_again || read <= ring_delay_frames);
}

std::optional<start_sample> take_start_sample(const stream_pair& streams, stream_clocks& clocks,
                                              const start_tally& tally,
                                              const device_profile& profile, int64_t frames_played,
                                              bool timed) {
    const snd_pcm_uframes_t playback_buffer = profile.geometry.playback_buffer;
    start_sample sample;
    sample.known_to = clock_of(profile) == device_clock::SERVER
                          ? static_cast<int64_t>(profile.geometry.capture_period)
                          : 0;
    const snd_pcm_sframes_t room_before = snd_pcm_avail(streams.playback);
    const snd_pcm_sframes_t captured = snd_pcm_avail(streams.capture);
    const snd_pcm_sframes_t room_after = snd_pcm_avail(streams.playback);
    if (room_before < 0 || captured < 0 || room_after < room_before ||
        static_cast<snd_pcm_uframes_t>(room_after) > playback_buffer)
        return std::nullopt;
    sample.held =
        static_cast<int64_t>(playback_buffer) - (room_before + room_after + 1) / 2 + captured;
    if (timed && room_before == room_after) {
        look_at_playback(clocks, tally, monotonic_ns(), room_after, playback_buffer);
        if (capture_position(tally, captured) == clocks.capture_seen)
            sample.held = sum_at_one_moment(sample.held, clocks.capture_moved_ns,
                                            clocks.playback_moved_ns, profile.rate,
                                            static_cast<int64_t>(profile.geometry.playback_period));
    }
    if (profile.held == held_count::FILL_LEVELS_AND_GRAPH_CYCLES) {
        sample.held += 2 * pulse_graph_cycle(profile.geometry, profile.rate);
        sample.known_to = profile.rate / 1000;
    } else if (profile.held != held_count::FILL_LEVELS) {
        snd_pcm_sframes_t playback_delay = 0;
        snd_pcm_sframes_t capture_delay = 0;
        if (snd_pcm_delay(streams.playback, &playback_delay) < 0 ||
            snd_pcm_delay(streams.capture, &capture_delay) < 0)
            playback_delay = -1;
        const std::optional<int64_t> by_reports =
            profile.held == held_count::PIPEWIRE_REPORTS
                ? held_by_pipewire_reports(playback_delay, captured, capture_delay)
                : held_by_pulse_reports(playback_delay, captured, capture_delay);
        if (by_reports) {
            sample.held = *by_reports;
            sample.reported = true;
            // The reports tell what is heard to a few frames: a millisecond.
            sample.known_to = profile.rate / 1000;
        }
    }
    sample.captured = captured;
    sample.read = tally.read;
    sample.taken = frames_played - tally.played_before_start -
                   (static_cast<int64_t>(playback_buffer) - room_after);
    return sample;
}

alignment_decision decide_alignment(const start_alignment& alignment, const start_sample& sample,
                                    const delay_plan& plan, int32_t cushion_queued,
                                    held_count held, const granted_geometry& stepped,
                                    uint32_t rate) {
    const bool reports = held != held_count::FILL_LEVELS;
    alignment_decision d;
    d.next = alignment;
    // Until playback has played a frame, capture runs on alone and the sum
    // grows: only once both move does it hold still.
    if (sample.taken <= 0) return d;
    const bool first = alignment.kind == start_kind::FIRST;
    // Nothing read has reached playback yet while the rings delay by more than has been read.
    const bool nothing_heard = first && sample.read <= plan.ring_delay_frames;
    // Audio read and already written on cannot be taken back by shedding
    // capture: such a first start that holds more than the delay is started
    // again instead, before any of that audio is heard; once a run. Started
    // again and still too long, the server holds more than the delay at
    // every new stream: the next start is on a cushion shorter by as much,
    // where the reports tell it (once a run too), else the start goes on.
    const int64_t beyond_delay = sample.held - cushion_queued - planned_ring_delay(plan);
    if (first && !nothing_heard &&
        first_start_too_long(beyond_delay, sample.taken, cushion_queued, stepped.capture_period)) {
        if (!alignment.started_again) {
            d.action = alignment_action::START_AGAIN;
            d.next.started_again = true;
            return d;
        }
        const int32_t shorter = cushion_within_latency(plan.cushion_frames, beyond_delay, stepped);
        if (reports && !alignment.cushion_fitted && shorter < plan.cushion_frames) {
            d.action = alignment_action::FIT_CUSHION;
            d.cushion = shorter;
            d.next.cushion_fitted = true;
            return d;
        }
    }
    start_alignment& next = d.next;
    next.sample[next.samples_taken++] = sample.held;
    if (held == held_count::PIPEWIRE_REPORTS && sample.reported) {
        next.largest_reported = std::max(next.largest_reported, sample.held);
        ++next.reported_taken;
    }
    const int64_t beyond =
        2 * next.reported_taken >= next.samples_taken
            ? next.largest_reported - cushion_queued
            : latency_beyond_cushion(next.sample, next.samples_taken, cushion_queued);
    // Never more than half a second either way: the ring holds a second beyond the delay.
    d.ring_delay = planned_ring_delay(plan) - std::max<int64_t>(-static_cast<int64_t>(rate) / 2, beyond);
    if (d.ring_delay < 0 && nothing_heard) {
        // A server's latency takes the room of part of the cushion, and
        // dropping capture cannot take back what playback holds: the run
        // starts again on a cushion shorter by as much.
        if (reports && !alignment.cushion_fitted) {
            const int32_t shorter =
                cushion_within_latency(plan.cushion_frames, -d.ring_delay, stepped);
            if (shorter < plan.cushion_frames) {
                d.action = alignment_action::FIT_CUSHION;
                d.cushion = shorter;
                next.cushion_fitted = true;
                return d;
            }
        }
        // Dropping what capture holds beyond the delay only starts the
        // delayed audio later; kept, it would lengthen the delay for the whole
        // run. The samples start again.
        d.action = alignment_action::SHED_CAPTURE;
        d.shed = std::min<int64_t>(-d.ring_delay, sample.captured);
        next.phase = start_phase::FOLLOWING;
        next.samples_taken = 0;
        return d;
    }
    if (nothing_heard) {
        d.action = alignment_action::RETIME;
        next.phase = next.samples_taken < LATENCY_SAMPLES ? start_phase::FOLLOWING
                                                          : start_phase::SETTLED;
        return d;
    }
    if (first && alignment.phase == start_phase::FOLLOWING) {
        // The delayed audio has begun on the rings' last setting: it stays.
        next.phase = start_phase::SETTLED;
        next.samples_taken = LATENCY_SAMPLES;
        return d;
    }
    if (next.samples_taken < LATENCY_SAMPLES) return d;
    next.phase = start_phase::SETTLED;
    d.action = first ? alignment_action::SETTLE : alignment_action::SHIFT;
    return d;
}

bool first_start_too_long(int64_t excess, int64_t taken, int32_t cushion,
                          snd_pcm_uframes_t capture_period) {
    if (taken <= 0 || taken > cushion) return false;
    return excess > static_cast<int64_t>(capture_period);
}

int64_t latency_beyond_cushion(int64_t* samples, int count, int32_t cushion_frames) {
    std::nth_element(samples, samples + count / 2, samples + count);
    return samples[count / 2] - cushion_frames;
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

int64_t sum_at_one_moment(int64_t sum, int64_t capture_moved_ns, int64_t playback_moved_ns,
                          uint32_t rate, int64_t most) {
    const int64_t between_ns = playback_moved_ns - capture_moved_ns;
    if (capture_moved_ns == 0 || playback_moved_ns == 0 || std::abs(between_ns) <= SAME_MOMENT_NS)
        return sum;
    const int64_t between = std::llround(static_cast<double>(between_ns) * rate * 1e-9);
    return std::abs(between) <= most ? sum + between : sum;
}
