#include "clock_watch.h"

#include <chrono>

#include <poll.h>

#include "settings.h"

namespace {

// The shortest time (ns) from one watched wait to the next: with short
// periods, watching every wait would add its calls to every few milliseconds
// of audio, where a card with a buffer of a few periods has little time to spare.
constexpr int64_t WATCH_INTERVAL_NS = 20'000'000;
// Two looks at playback this close (ns) time a move seen between them, to
// within half of that (the loop's work between two looks takes some tenths
// of a millisecond).
constexpr int64_t LOOK_GAP_NS = 1'000'000;
// Poll descriptors of both streams together; a device with more is not watched.
constexpr int MAX_POLL_FDS = 16;

int64_t playback_position(const start_tally& tally, snd_pcm_sframes_t room,
                          snd_pcm_uframes_t playback_buffer) {
    return tally.written - (static_cast<int64_t>(playback_buffer) - room);
}

// A stream that moved since it was last looked at moved during this wait:
// its position is a sample of its clock at now_ns.
void note_playback_position(stream_clocks& clocks, const start_tally& tally, int64_t now_ns,
                            snd_pcm_sframes_t room, snd_pcm_uframes_t playback_buffer) {
    const int64_t playback_at = playback_position(tally, room, playback_buffer);
    if (playback_at != clocks.playback_seen) {
        clocks.playback_fit = take_clock_pair(clocks.playback_fit, now_ns,
                                              static_cast<double>(playback_at), FIT_TAU_S);
        clocks.playback_moved_ns = now_ns;
    }
    clocks.playback_seen = playback_at;
    clocks.playback_looked_ns = now_ns;
}

void note_positions(stream_clocks& clocks, const start_tally& tally, int64_t now_ns,
                    snd_pcm_sframes_t captured, snd_pcm_sframes_t room,
                    snd_pcm_uframes_t playback_buffer) {
    const int64_t capture_at = capture_position(tally, captured);
    if (capture_at != clocks.capture_seen) {
        clocks.capture_fit = take_clock_pair(clocks.capture_fit, now_ns,
                                             static_cast<double>(capture_at), FIT_TAU_S);
        clocks.capture_moved_ns = now_ns;
    }
    clocks.capture_seen = capture_at;
    note_playback_position(clocks, tally, now_ns, room, playback_buffer);
}

// Waits until playback has room for its wake-up threshold, as every cycle
// starts. A wait that had to block ended as the card moved playback on: that
// moment is a sample of playback's clock, as a watched wait's is. (A cycle for
// the few frames a resampled cycle leaves of a capture period waits so for
// playback's period to end; the watched wait after it then never sees
// playback move, and its line would run on a slope guessed from its first
// seconds.)
void wait_for_playback(const stream_pair& streams, stream_clocks& clocks, const start_tally& tally,
                       const clock_watch& watch, snd_pcm_uframes_t playback_buffer) {
    const snd_pcm_sframes_t room_before =
        watch.usable ? snd_pcm_avail_update(streams.playback) : -1;
    if (room_before >= 0)
        look_at_playback(clocks, tally, monotonic_ns(), room_before, playback_buffer);
    const int ready = snd_pcm_wait(streams.playback, WAIT_TIMEOUT_MS);
    if (ready != 1 || room_before < 0 ||
        static_cast<snd_pcm_uframes_t>(room_before) >= watch.playback_avail_min)
        return;
    const int64_t now = monotonic_ns();
    const snd_pcm_sframes_t room = snd_pcm_avail(streams.playback);
    if (room >= 0) note_playback_position(clocks, tally, now, room, playback_buffer);
}

void set_playback_avail_min(const stream_pair& streams, const clock_watch& watch,
                            snd_pcm_uframes_t frames) {
    snd_pcm_sw_params_set_avail_min(streams.playback, watch.playback_sw, frames);
    snd_pcm_sw_params(streams.playback, watch.playback_sw);
}

// Waits until capture holds audio or WAIT_TIMEOUT_MS have passed, and
// meanwhile wakes whenever playback moves on, to see when it does: playback
// is asked to report ready at one frame more room than it has. Returns what
// capture holds.
snd_pcm_sframes_t wait_watching_clocks(const stream_pair& streams, stream_clocks& clocks,
                                       const start_tally& tally, const clock_watch& watch,
                                       snd_pcm_uframes_t playback_buffer) {
    snd_pcm_sframes_t captured = snd_pcm_avail(streams.capture);
    snd_pcm_sframes_t room = snd_pcm_avail(streams.playback);
    if (captured < 0 || room < 0 || static_cast<snd_pcm_uframes_t>(room) >= playback_buffer) {
        if (captured > 0) return captured;
        snd_pcm_wait(streams.capture, WAIT_TIMEOUT_MS);
        return snd_pcm_avail_update(streams.capture);
    }
    // What moved before the wait is not a sample: its moment is not known.
    const int64_t capture_at = capture_position(tally, captured);
    if (capture_at != clocks.capture_seen) clocks.capture_moved_ns = 0;
    clocks.capture_seen = capture_at;
    look_at_playback(clocks, tally, monotonic_ns(), room, playback_buffer);
    if (captured > 0) return captured;
    pollfd fds[MAX_POLL_FDS];
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(WAIT_TIMEOUT_MS) * 1'000'000;
    snd_pcm_uframes_t asked = 0;
    // One moment a period is all a line needs: once playback has been seen to
    // move, the wait is for capture alone.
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
        const int64_t playback_before = clocks.playback_seen;
        note_positions(clocks, tally, now, captured, room, playback_buffer);
        if (captured > 0 || polled < 0) break;
        if (clocks.playback_seen != playback_before && asked != 0) {
            set_playback_avail_min(streams, watch, watch.playback_avail_min);
            asked = 0;
            playback_watched = false;
        }
    }
    if (asked != 0) set_playback_avail_min(streams, watch, watch.playback_avail_min);
    return captured;
}

}  // namespace

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

stream_clocks clocks_restarted(const stream_clocks& clocks, int64_t started_ns, double rate) {
    stream_clocks next;
    next.capture_fit = start_clock_fit(started_ns, rate);
    next.playback_fit = start_clock_fit(started_ns, rate);
    next.playback_looked_ns = clocks.playback_looked_ns;
    next.next_watch_ns = clocks.next_watch_ns;
    return next;
}

void restart_capture_clock(stream_clocks& clocks, int64_t started_ns, double rate) {
    clocks.capture_fit = start_clock_fit(started_ns, rate);
    clocks.capture_seen = 0;
    clocks.capture_moved_ns = 0;
}

clock_watch set_up_clock_watch(const stream_pair& streams, snd_pcm_sw_params_t* playback_sw,
                               bool wanted) {
    clock_watch watch;
    watch.playback_sw = playback_sw;
    watch.capture_fds = snd_pcm_poll_descriptors_count(streams.capture);
    watch.playback_fds = snd_pcm_poll_descriptors_count(streams.playback);
    watch.usable = wanted && watch.capture_fds > 0 && watch.playback_fds > 0 &&
                   watch.capture_fds + watch.playback_fds <= MAX_POLL_FDS &&
                   snd_pcm_sw_params_current(streams.playback, playback_sw) >= 0 &&
                   snd_pcm_sw_params_get_avail_min(playback_sw, &watch.playback_avail_min) >= 0;
    return watch;
}

int64_t capture_position(const start_tally& tally, snd_pcm_sframes_t captured) {
    return tally.read + captured;
}

void look_at_playback(stream_clocks& clocks, const start_tally& tally, int64_t now_ns,
                      snd_pcm_sframes_t room, snd_pcm_uframes_t playback_buffer) {
    const int64_t playback_at = playback_position(tally, room, playback_buffer);
    if (playback_at != clocks.playback_seen) {
        const int64_t gap_ns = now_ns - clocks.playback_looked_ns;
        clocks.playback_moved_ns = gap_ns <= LOOK_GAP_NS ? now_ns - gap_ns / 2 : 0;
        clocks.playback_seen = playback_at;
    }
    clocks.playback_looked_ns = now_ns;
}

void wake_playback_at(const stream_pair& streams, clock_watch& watch, snd_pcm_uframes_t frames) {
    snd_pcm_sw_params_t* params;
    snd_pcm_sw_params_alloca(&params);
    if (snd_pcm_sw_params_current(streams.playback, params) < 0 ||
        snd_pcm_sw_params_set_avail_min(streams.playback, params, frames) < 0 ||
        snd_pcm_sw_params(streams.playback, params) < 0)
        return;
    watch.playback_avail_min = frames;
}

cycle_wait wait_for_audio(const stream_pair& streams, stream_clocks& clocks,
                          const start_tally& tally, const clock_watch& watch,
                          snd_pcm_uframes_t playback_buffer, bool capture_waits) {
    wait_for_playback(streams, clocks, tally, watch, playback_buffer);
    cycle_wait wait;
    wait.captured = snd_pcm_avail_update(streams.capture);
    if (wait.captured > 0) return wait;
    const int64_t wait_ns = watch.usable ? monotonic_ns() : 0;
    if (watch.usable && !capture_waits && wait_ns >= clocks.next_watch_ns) {
        clocks.next_watch_ns = wait_ns + WATCH_INTERVAL_NS;
        wait.watched = true;
        wait.captured = wait_watching_clocks(streams, clocks, tally, watch, playback_buffer);
    } else {
        snd_pcm_wait(streams.capture, WAIT_TIMEOUT_MS);
        wait.captured = snd_pcm_avail_update(streams.capture);
    }
    return wait;
}
