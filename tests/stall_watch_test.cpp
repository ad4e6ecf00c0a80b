// A stream that moves nothing: when its watch ends the run, and when playback
// that stands still is started again.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "stall_watch.h"

namespace {

TEST(StallWatch, EndsTheRunOnceAStreamMovedNothingForTheLimit) {
    constexpr int64_t kSecond = 1'000'000'000;
    stall_watch watch;
    EXPECT_FALSE(stalled_out(watch, 100 * kSecond)) << "a stream that moves is never stalled";
    // The first transfer that moves nothing starts the watch; later ones keep its start.
    watch = note_stalled(watch, -EAGAIN, 5 * kSecond);
    watch = note_stalled(watch, 0, 9 * kSecond);
    EXPECT_EQ(watch.since_ns, 5 * kSecond);
    EXPECT_FALSE(stalled_out(watch, 5 * kSecond + STALL_LIMIT_NS - 1));
    EXPECT_TRUE(stalled_out(watch, 5 * kSecond + STALL_LIMIT_NS));
    // The last error is what the run ends with; "nothing yet" is no error.
    EXPECT_STREQ(stall_reason(watch), snd_strerror(-EAGAIN));
    EXPECT_STREQ(stall_reason(note_stalled(stall_watch{}, 0, kSecond)),
                 "no audio moved for 10 seconds");
}

TEST(StallWatch, TellsTheCodesOfADeviceGone) {
    for (const int code : {ENODEV, ENXIO, EBADFD, EIO, ESHUTDOWN})
        EXPECT_TRUE(device_is_gone(-code)) << std::strerror(code);
    for (const int code : {EPIPE, ESTRPIPE, EAGAIN, EINTR, 0})
        EXPECT_FALSE(device_is_gone(-code)) << std::strerror(code);
    EXPECT_FALSE(device_is_gone(4096)) << "frames moved";
}

TEST(StallWatch, PlaybackThatStandsStillIsStartedAgainOnlyIfItPlayedSince) {
    const int64_t limit = 500000000;  // ns
    const int64_t buffer = 8192;      // frames
    struct row {
        const char* why;
        int64_t now_ns, since_ns, played, restart_played;
        bool restart;
    };
    const row rows[] = {
        {"not standing still", 5000000000, 0, 100000, -1, false},
        {"still for less than the limit", 1499999999, 1000000000, 100000, -1, false},
        {"still for the limit, never started again", 1500000000, 1000000000, 100000, -1, true},
        {"played more than a buffer since the last time", 9000000000, 8000000000, 100000,
         100000 - buffer - 1, true},
        // Cushion and fill since the last restart make a buffer at most: it
        // never played again, and only the stall limit ends the run.
        {"played no more than a buffer since", 9000000000, 8000000000, 100000, 100000 - buffer,
         false},
        {"nothing since", 9000000000, 8000000000, 100000, 100000, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(
            restart_stuck_playback(r.now_ns, r.since_ns, limit, r.played, r.restart_played, buffer),
            r.restart)
            << r.why;
}

}  // namespace
