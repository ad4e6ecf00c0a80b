// A device that stops moving audio, or goes away, must end the run with a
// word rather than hang it: which error codes mean a device is gone, the
// watch on each stream that moves nothing, the restart of playback that
// stands still, and the limit on one cycle for a call that never returns.
#pragma once

#include <cstdint>
#include <optional>

// How long (ns) a stream may move no audio, by errors or no free space, before
// the run ends: a card stuck that long is not coming back, and the run would never end.
constexpr int64_t STALL_LIMIT_NS = 10'000'000'000;

// Codes after which the device will not come back by itself.
bool device_is_gone(long code);

// When a stream last stopped moving audio (0 while it moves), and its last error.
struct stall_watch {
    int64_t since_ns = 0;
    long last_code = 0;
};

// The watch after one more transfer that moved nothing at now_ns (code: what
// it returned; 0 or more is no error).
stall_watch note_stalled(const stall_watch& watch, long code, int64_t now_ns);

// Whether the stream has moved nothing for STALL_LIMIT_NS.
bool stalled_out(const stall_watch& watch, int64_t now_ns);

// Why a stalled stream ends the run: its last error's text, or the limit.
const char* stall_reason(const stall_watch& watch);

// A device that failed during the run: the run ends with these words.
struct device_failure {
    const char* direction;  // "Capture" or "Playback"
    const char* reason;
};

// The failure, once the stream has moved nothing for STALL_LIMIT_NS.
std::optional<device_failure> failure_if_stalled(const stall_watch& watch, const char* direction,
                                                 int64_t now_ns);

// Whether playback that has taken nothing since stuck_since_ns is started again
// (with both streams, as after an under-run): once it has stood still for
// stuck_limit_ns while capture ran on, and only if it played more than a
// buffer (playback_buffer frames) since it was last started again for this.
// A device that never plays again is left to the stall limit, which ends the run.
bool restart_stuck_playback(int64_t now_ns, int64_t stuck_since_ns, int64_t stuck_limit_ns,
                            int64_t frames_played, int64_t stuck_restart_played,
                            int64_t playback_buffer);

// A driver call that never returns (a read or write stuck inside a driver or
// plugin) cannot be timed by the loop itself. Once the limit is set, the
// process ends with a line on standard error and status 1 when one cycle has
// taken the stall limit; standard output must hold nothing unwritten then
// (the loop flushes it after every line).
void set_cycle_limit();

// Grants the cycle that follows the whole stall limit again. Asking the
// system is a call of its own, and a device without a clock runs hundreds of
// thousands of cycles a second: the grant is renewed once a second at most
// (granted_ns: when it last was), so a cycle gets the limit less up to a
// second. Returns when the grant now in force was made.
int64_t grant_cycle_time(int64_t now_ns, int64_t granted_ns);

// No more cycles: the limit is lifted.
void lift_cycle_limit();
