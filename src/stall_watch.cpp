/*
 * Stalls are timed in two ways. For calls that return, note_stalled gives back an updated copy of
 * the watch, and failure_if_stalled measures it against the limit. For a call that never returns,
 * SIGALRM ends the process, so set_cycle_limit must come before the first grant_cycle_time: an
 * unhandled alarm would kill the run without its message.
 */
#include "stall_watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <alsa/asoundlib.h>
#include <unistd.h>

bool device_is_gone(long code) {
    return code == -ENODEV || code == -ENXIO || code == -EBADFD || code == -EIO ||
           code == -ESHUTDOWN;
}

stall_watch note_stalled(const stall_watch& watch, long code, int64_t now_ns) {
    stall_watch next = watch;
    // A later transfer that returns 0 keeps the earlier error, so stall_reason can still report
    // it.
    if (code < 0) next.last_code = code;
    // Only the first stalled transfer sets the start; moving it each time would keep the limit out
    // of reach.
    if (next.since_ns == 0) next.since_ns = now_ns;
    return next;
}

bool stalled_out(const stall_watch& watch, int64_t now_ns) {
    return watch.since_ns != 0 && now_ns - watch.since_ns >= STALL_LIMIT_NS;
}

const char* stall_reason(const stall_watch& watch) {
    return watch.last_code < 0 ? snd_strerror(static_cast<int>(watch.last_code))
                               : "no audio moved for 10 seconds";
}

std::optional<device_failure> failure_if_stalled(const stall_watch& watch, const char* direction,
                                                 int64_t now_ns) {
    if (!stalled_out(watch, now_ns)) return std::nullopt;
    return device_failure{direction, stall_reason(watch)};
}

bool restart_stuck_playback(int64_t now_ns, int64_t stuck_since_ns, int64_t stuck_limit_ns,
                            int64_t frames_played, int64_t stuck_restart_played,
                            int64_t playback_buffer) {
    if (stuck_since_ns == 0 || now_ns - stuck_since_ns < stuck_limit_ns) return false;
    // Negative means no such restart yet. With a 16384-frame buffer and a restart at 50000, 66384
    // played is refused and 66385 passes.
    return stuck_restart_played < 0 || frames_played - stuck_restart_played > playback_buffer;
}

namespace {

constexpr auto CYCLE_LIMIT_S = static_cast<unsigned int>(STALL_LIMIT_NS / 1'000'000'000);

// Runs in the signal's context: only write() and _exit(), both safe there.
// Standard output holds nothing unwritten: the loop flushes it after every line.
void end_stuck_cycle(int) {
    static const char line[] =
        "\nDevice failed during the run: a call to it has not returned for 10 seconds\n";
    const ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
    (void)written;
    _exit(1);
}

}  // namespace

void set_cycle_limit() {
    struct sigaction action {};
    action.sa_handler = end_stuck_cycle;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
}

int64_t grant_cycle_time(int64_t now_ns, int64_t granted_ns) {
    if (now_ns - granted_ns < 1'000'000'000) return granted_ns;
    // alarm() replaces the pending countdown, so each renewal starts again from 10 seconds.
    alarm(CYCLE_LIMIT_S);
    return now_ns;
}

void lift_cycle_limit() { alarm(0); }
