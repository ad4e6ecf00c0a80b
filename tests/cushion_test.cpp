// The cushion of silence queued ahead of the delayed audio, and the ring
// arithmetic that keeps the delay on the card's clock after an xrun.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "delay_buffers.h"
#include "pacing.h"
#include "transfer_loop.h"

namespace {

TEST(Pacing, RequestsShorterPeriodsOnlyForDelaysTooShortForTheUsualOnes) {
    struct row {
        int32_t delay_frames;
        snd_pcm_uframes_t period, buffer;
    };
    const row rows[] = {
        {132300, 4096, 16384},  // 3 s at 44100: the usual request
        {16384, 4096, 16384},   // four periods of 4096: still the usual one
        // Eight periods: room for the two-chunk cushion beside half a period,
        // and for the period more after an under-run.
        {16383, 2048, 16384},
        {9600, 2048, 16384},    // 0.2 s at 48000
        {4800, 1024, 8192},     // 0.1 s at 48000
        // Shorter periods still get a buffer of 4096 frames: a sound server
        // takes up to 2048 from it in one graph cycle.
        {2400, 512, 4096},      // 0.05 s at 48000: a quarter is 600
        {960, 128, 4096},       // 0.02 s at 48000
        {256, 64, 4096},
        {100, 64, 4096},        // never below 64 frames
        {0, 64, 4096},
    };
    for (const row& r : rows) {
        const pacing_request request = request_for_delay(r.delay_frames);
        EXPECT_EQ(request.period_frames, r.period) << "delay " << r.delay_frames;
        EXPECT_EQ(request.buffer_frames, r.buffer) << "delay " << r.delay_frames;
    }
}

TEST(Pacing, PlanOverGeometries) {
    struct row {
        const char* name;
        int32_t delay_frames, timeout_frames;
        // playback period, playback buffer, capture period, clocked, capture step
        granted_geometry geometry;
        int32_t delay, cushion;
        snd_pcm_uframes_t chunk_cap;
    };
    constexpr int32_t RUN = 13230000;  // 300 s at 44100
    // The cushion: two chunks, or two capture periods where those are longer,
    // within the delay and the playback buffer but for half a period.
    const row rows[] = {
        {"usual card, 3 s", 132300, RUN, {4096, 16384, 4096}, 132300, 8192, 4096},
        {"0.17 s on 1024-frame periods", 8000, RUN, {1024, 4096, 1024}, 8000, 3584, 1024},
        {"0.2 s on the eight 2048-frame periods it asks for", 9600, RUN, {2048, 16384, 2048}, 9600,
         8192, 2048},
        {"a delay below two chunks is all cushion", 6000, RUN, {1024, 16384, 1024}, 6000, 6000, 1024},
        {"8192-frame periods", 144000, RUN, {8192, 16384, 8192}, 144000, 12288, 4096},
        {"2047/4095 (uda1341)", 144000, RUN, {2047, 4095, 2047}, 144000, 3072, 2047},
        {"1000-frame periods", 144000, RUN, {1000, 4000, 1000}, 144000, 3500, 1000},
        {"64-frame periods, 64 of them", 2400, RUN, {64, 4096, 64}, 2400, 2400, 64},
        {"16384-frame periods", 144000, RUN, {16384, 65536, 16384}, 144000, 32768, 4096},
        {"0.05 s on 512-frame periods", 2400, RUN, {512, 4096, 512}, 2400, 2400, 512},
        {"0.02 s on 128-frame periods", 960, RUN, {128, 4096, 128}, 960, 960, 128},
        {"0.05 s on four 512-frame periods", 2400, RUN, {512, 2048, 512}, 2400, 1792, 512},
        {"0.02 s on four 128-frame periods", 960, RUN, {128, 512, 128}, 960, 448, 128},
        // Shorter than a captured period and another one queued: the shortest
        // delay the device plays, all of it cushion.
        {"0.05 s on a card that only does 4096", 2400, RUN, {4096, 16384, 4096}, 8192, 8192, 4096},
        // Through a sound server whose graph moves 2048 frames at once, seen in
        // what capture brought: that step and half a period must be queued.
        {"0.02 s through 2048-frame graph cycles", 960, RUN, {128, 4096, 128, true, 2048}, 2112,
         2112, 128},
        {"0.05 s through 2048-frame graph cycles", 2400, RUN, {512, 4096, 512, true, 2048}, 2400,
         2400, 512},
        {"a step longer than the buffer", 960, RUN, {128, 2048, 128, true, 4096}, 1984, 1984, 128},
        // Two periods at the first wake are a late wake on a card, not a step.
        {"0.02 s, capture first seen two periods in", 960, RUN, {128, 4096, 128, true, 256}, 960,
         960, 128},
        {"2047/4095, capture first seen two periods in", 4094, RUN, {2047, 4095, 2047, true, 4094},
         4094, 3072, 2047},
        {"no delay", 0, RUN, {256, 1024, 256}, 512, 512, 256},
        {"no delay on a device without a clock", 0, RUN, {4096, 16384, 4096, false}, 0, 0, 4096},
        {"0.05 s without a clock", 2400, RUN, {4096, 16384, 4096, false}, 2400, 2400, 4096},
        {"no delay, two-period buffer", 0, RUN, {8192, 16384, 8192}, 12288, 12288, 4096},
        {"geometry unknown", 132300, RUN, {0, 0, 0}, 132300, 8192, 4096},
        // A short run: the cushion stays a chunk below its end.
        {"1 s at 32000", 144000, 32000, {4096, 16384, 4096}, 144000, 8192, 4096},
        {"a run of one chunk", 144000, 4096, {4096, 16384, 4096}, 144000, 0, 4096},
        {"two chunks", 144000, 8193, {4096, 16384, 4096}, 144000, 8192, 4096},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const pacing_plan plan = plan_pacing(r.delay_frames, r.timeout_frames, r.geometry);
        EXPECT_EQ(plan.delay_frames, r.delay);
        EXPECT_EQ(plan.cushion_frames, r.cushion);
        EXPECT_EQ(plan.chunk_cap, r.chunk_cap);
        // The cushion is part of the delay and fits the playback buffer.
        EXPECT_LE(plan.cushion_frames, plan.delay_frames);
        if (r.geometry.playback_buffer > 0)
            EXPECT_LT(static_cast<snd_pcm_uframes_t>(plan.cushion_frames), r.geometry.playback_buffer);
        // A clocked device gets more cushion than the period capture waits for.
        if (r.geometry.clocked && r.timeout_frames == RUN)
            EXPECT_GT(static_cast<snd_pcm_uframes_t>(plan.cushion_frames), r.geometry.capture_period);
    }
}

TEST(Pacing, PlaybackQueuesNoMoreThanTheDelay) {
    struct row {
        const char* why;
        snd_pcm_sframes_t room;
        snd_pcm_uframes_t buffer;
        int64_t delay;
        snd_pcm_sframes_t expected;
    };
    const row rows[] = {
        {"a long delay never limits", 8192, 16384, 144000, 8192},
        {"at the cushion, room for the ring's share of the delay", 8192, 16384, 9600, 1408},
        {"held back with the delay queued: nothing more", 6784, 16384, 9600, 0},
        {"beyond the delay already: nothing, never less", 2048, 16384, 9600, 0},
        {"all of the delay is cushion: room as playback takes it", 1696 + 512, 4096, 2400, 512},
        {"an empty buffer takes the whole delay", 4096, 4096, 2400, 2400},
        {"a device reporting more room than its buffer", 5000, 4096, 2400, 2400},
        {"errors pass", -EPIPE, 4096, 2400, -EPIPE},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(room_within_delay(r.room, r.buffer, r.delay), r.expected);
    }
}

TEST(Pacing, CushionGrowsAPeriodAfterAnUnderRunWithinTheDelayAndTheBuffer) {
    struct row {
        const char* name;
        int32_t cushion, delay_frames, timeout_frames;
        granted_geometry geometry;
        int32_t grown;
    };
    constexpr int32_t RUN = 13230000;
    const row rows[] = {
        {"usual card, 3 s", 8192, 144000, RUN, {4096, 16384, 4096}, 12288},
        {"again: up to the buffer less half a period", 12288, 144000, RUN, {4096, 16384, 4096}, 14336},
        {"at the buffer already", 14336, 144000, RUN, {4096, 16384, 4096}, 14336},
        {"3000-frame periods", 8192, 144000, RUN, {3000, 12000, 3000}, 10500},
        {"1024-frame periods", 3584, 8000, RUN, {1024, 4096, 1024}, 3584},
        {"0.2 s on eight 2048-frame periods: all of the delay", 8192, 9600, RUN, {2048, 16384, 2048},
         9600},
        {"all of the delay is cushion already", 2400, 2400, RUN, {512, 4096, 512}, 2400},
        {"no more than the delay", 8192, 10000, RUN, {4096, 16384, 4096}, 10000},
        {"a short run keeps its last chunk", 8192, 144000, 12289, {4096, 16384, 4096}, 12288},
        {"the run's end leaves no room", 8192, 144000, 10000, {4096, 16384, 4096}, 8192},
        {"geometry unknown: the usual one", 8192, 144000, RUN, {0, 0, 0}, 12288},
        // Without a clock nothing runs dry.
        {"no clock", 8192, 144000, RUN, {4096, 16384, 4096, false}, 8192},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const int32_t grown =
            cushion_after_underrun(r.cushion, r.delay_frames, r.timeout_frames, r.geometry);
        EXPECT_EQ(grown, r.grown);
        EXPECT_GE(grown, r.cushion);
    }
}

TEST(Pacing, DelayGrowsAfterAFailedStartOnlyOnceTheCushionIsAllOfIt) {
    struct row {
        const char* name;
        int32_t delay_frames, cushion;
        granted_geometry geometry;
        int32_t longer;
    };
    const row rows[] = {
        {"5 ms on 64-frame periods: half as long again", 240, 240, {64, 4096, 64}, 360},
        {"a capture period more where half is less", 96, 96, {64, 4096, 64}, 160},
        {"the cushion can still grow within the delay", 9600, 8192, {4096, 16384, 4096}, 9600},
        {"up to the buffer less half a period", 3000, 3000, {64, 4096, 64}, 4064},
        {"at the buffer's room already", 4064, 4064, {64, 4096, 64}, 4064},
        {"geometry unknown: the usual one", 2000, 2000, {0, 0, 0}, 6096},
        {"no clock: any delay plays", 240, 240, {64, 4096, 64, false}, 240},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(delay_after_failed_start(r.delay_frames, r.cushion, r.geometry), r.longer);
    }
}

TEST(Pacing, ALateCaptureStartsOnTheCushionAnUnderRunWouldGrow) {
    struct row {
        const char* why;
        int32_t cushion, delay_frames;
        granted_geometry geometry;
        int32_t first;
    };
    constexpr int32_t RUN = 480000;
    const row rows[] = {
        {"1.5 s: a capture period more", 8192, 72000, {4096, 16384, 4096}, 12288},
        {"0.2 s: the delay has no room beside it", 8192, 9600, {2048, 16384, 2048}, 8192},
        {"just room for it and a period", 8192, 16384, {4096, 16384, 4096}, 12288},
        {"all of a short delay already", 2400, 2400, {512, 4096, 512}, 2400},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(cushion_for_late_capture(r.cushion, r.delay_frames, RUN, r.geometry), r.first);
    }
}

TEST(Pacing, CushionMakesRoomForAServersLatency) {
    struct row {
        const char* why;
        int32_t cushion;
        int64_t excess;
        granted_geometry geometry;
        int32_t shorter;
    };
    const row rows[] = {
        {"0.2 s through PipeWire: 2676 frames of graph beyond the delay", 8192, 2676,
         {2048, 16384, 2048}, 5516},
        {"never below the shortest delay", 2400, 2000, {512, 4096, 512}, 1024},
        {"a graph cycle longer than two periods sets the shortest", 2400, 2000,
         {512, 4096, 512, true, 2048}, 2304},
        {"no excess: as it was", 8192, 0, {4096, 16384, 4096}, 8192},
        {"a cushion already below the shortest stays", 500, 400, {512, 4096, 512}, 500},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(cushion_within_latency(r.cushion, r.excess, r.geometry), r.shorter);
    }
}

TEST(Cushion, CutToStayAChunkBelowTheEndOfTheRun) {
    struct row {
        int32_t cushion, timeout_frames, cut;
    };
    const row rows[] = {
        {16384, 13230000, 16384},
        {16384, 12289, 12288},  // the run ends at 16384: one chunk left after the cushion
        {8192, 12288, 8192},
        {8192, 8193, 8192},
        {8192, 8192, 4096},
        {8192, 4097, 4096},
        {8192, 4096, 0},
        {8192, 1, 0},
        {2400, 4097, 2400},
        {0, 13230000, 0},
        {16384, INT32_MAX, 16384},  // no overflow on the way to the boundary
    };
    for (const row& r : rows)
        EXPECT_EQ(cushion_within_run(r.cushion, r.timeout_frames), r.cut)
            << "cushion " << r.cushion << ", run " << r.timeout_frames;
}

TEST(Progress, ASecondIsShownWhileAWholeChunkOfTheRunIsLeft) {
    struct row {
        uint32_t second, rate;
        int64_t run_length;
        bool shown;
    };
    const row rows[] = {
        {299, 44100, 13230080, true},   // the default run: 299 is the last second shown
        {300, 44100, 13230080, false},  // the run ends in second 300
        {1, 32000, 36864, true},        // 32000 <= 36864 - 4096: shown
        {1, 32000, 32768, false},       // 32000 > 28672: the run ends in it
        {1, 32000, 36096, true},        // exactly a chunk left (36096 - 4096 = 32000)
        {1, 32000, 36095, false},
        {44738, 48000, 2147475456, true},  // near the top of the frame count, no overflow
        {44739, 48000, 2147475456, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(second_is_shown(r.second, r.rate, r.run_length), r.shown)
            << r.second << " s at " << r.rate << " Hz, run " << r.run_length;
}

// On an unpaced device every write takes all it is offered, so frames played
// grow by whole chunks from the cushion on, and the last chunk is trimmed to
// the run length: the run must play exactly what 4096-frame cycles without
// cushion play, the first 4096-frame boundary at or past timeout_frames.
TEST(Cushion, UnpacedRunEndsWhereItWouldWithoutCushion) {
    const int32_t delays[] = {0, 1, 48, 2400, 4095, 4096, 4097, 6000, 8191, 8192, 132300};
    for (const int32_t delay : delays) {
        for (int32_t timeout = 1; timeout < 40000; timeout += 97) {
            // The null device grants the usual 4096 / 16384 frames.
            const int32_t cushion =
                plan_pacing(delay, timeout, granted_geometry{4096, 16384, 4096}).cushion_frames;
            const int64_t run_length = run_length_frames(timeout);
            int64_t played = cushion;
            int32_t cursor = 0;
            ASSERT_LT(played, run_length) << "the cushion alone would end the run";
            int cycles = 0;
            while (played < run_length) {
                const auto left = static_cast<snd_pcm_uframes_t>(run_length - played);
                const auto chunk =
                    static_cast<int32_t>(std::min(chunk_frames_for(16384, cursor, cursor), left));
                ASSERT_GT(chunk, 0);
                played += chunk;
                cursor = cursor + chunk > STAGING_FRAMES - 1 ? 0 : cursor + chunk;
                ++cycles;
            }
            const int64_t expected = (timeout + STAGING_FRAMES - 1) / STAGING_FRAMES * STAGING_FRAMES;
            ASSERT_EQ(played, expected) << "delay " << delay << ", run " << timeout;
            ASSERT_GE(cycles, 1);
        }
    }
}

TEST(Cushion, RunLengthIsWholeChunks) {
    EXPECT_EQ(run_length_frames(1), 4096);
    EXPECT_EQ(run_length_frames(4096), 4096);
    EXPECT_EQ(run_length_frames(4097), 8192);
    EXPECT_EQ(run_length_frames(13230000), 13230080);  // 300 s at 44100: cycle 3230
    EXPECT_EQ(run_length_frames(INT32_MAX), 2147483648LL);  // past 32 bits, no overflow
}

TEST(Realignment, FramesMissedFollowTheClock) {
    struct row {
        int64_t elapsed_ns;
        uint32_t rate;
        int64_t frames_read, missed;
    };
    const row rows[] = {
        {1000000000, 44100, 44100, 0},          // kept up exactly
        {1300000000, 44100, 44100, 13230},      // stopped 300 ms
        {1000000000, 44100, 40000, 4100},
        {999999999, 48000, 0, 47999},           // whole frames only
        {500000000, 44100, 10000000, 0},        // an unpaced device runs ahead of the clock
        {0, 44100, 0, 0},
        {-5, 44100, 0, 0},
        // A day at the highest rate: no overflow in ns x rate.
        {86400LL * 1000000000, 768000, 0, 86400LL * 768000},
    };
    for (const row& r : rows)
        EXPECT_EQ(frames_missed(r.elapsed_ns, r.rate, r.frames_read), r.missed)
            << r.elapsed_ns << " ns at " << r.rate << " Hz, " << r.frames_read << " read";
}

TEST(Realignment, PlaybackThatStandsStillIsStartedAgainOnlyIfItPlayedSince) {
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

TEST(Realignment, FirstStartLongerThanTheDelayIsStartedAgainBeforeAnyAudioIsHeard) {
    const int32_t cushion = 2400;  // frames: a 0.05 s delay, all of it cushion
    const snd_pcm_uframes_t period = 512;
    struct row {
        const char* why;
        int64_t excess, taken;
        bool again;
    };
    const row rows[] = {
        // Until playback takes a frame the sum only grows with capture: it is
        // judged once playback moves.
        {"playback took nothing, capture piled up", 6643, 0, false},
        // PulseAudio at 0.05 s: capture ran 200 ms before playback took a frame.
        {"playback took some cushion, capture piled up", 11040, 717, true},
        {"playback took some cushion, a period over", 513, 717, true},
        {"playback took some cushion, within a period", 512, 717, false},
        {"playback took all the cushion", 9000, 2400, true},
        // Beyond the cushion the audio read is being heard: starting again
        // would be a gap in it.
        {"playback took audio read", 9000, 2401, false},
        {"held less than the delay", -300, 100, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(first_start_too_long(r.excess, r.taken, cushion, period), r.again) << r.why;
}

TEST(Realignment, FramesMissedOnASecondClockFollowItsRate) {
    // A capture card 100 ppm fast restarted after 52 s: at the nominal rate the
    // 250 frames it counted beyond it would hide 250 frames of lost time.
    struct row {
        int64_t elapsed_ns;
        double frames_per_second;
        int64_t frames_read, missed;
    };
    const row rows[] = {
        {52'100'000'000, 48004.8, 2'496'250, 4800},  // 100 ms lost
        {52'100'000'000, 47995.2, 2'495'750, 4800},  // 100 ppm slow
        {52'000'000'000, 48004.8, 2'496'250, 0},                            // kept up exactly
        {1'000'000'000, 48000.0, 47'000, 1000},
        {1'000'000'000, 48000.0, 50'000, 0},  // ahead of the clock
        {0, 48000.0, 0, 0},
        {-5, 48000.0, 0, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(frames_missed_at(r.elapsed_ns, r.frames_per_second, r.frames_read), r.missed)
            << r.elapsed_ns << " ns at " << r.frames_per_second << " Hz, " << r.frames_read << " read";
    // What the nominal rate makes of the first row: the time lost, less the drift.
    EXPECT_EQ(frames_missed(52'100'000'000, 48000, 2'496'250), 4550);
}

TEST(Realignment, RingPositionSkipsWholeFramesAndWraps) {
    struct row {
        int32_t pos;
        int64_t skipped;
        int32_t ring_size, after;
    };
    const row rows[] = {
        {0, 0, 131072, 0},
        {1000, 100, 131072, 1300},
        {131072 - 3, 1, 131072, 0},
        {131072 - 1, 1, 131072, 2},  // a sample across the ring's end
        {5, 131072, 131072, 5},      // a whole ring in frames is three laps in bytes
        {5, 43691, 131072, (5 + 3 * 43691) % 131072},
        // Skips far beyond a ring (a long stop) stay exact.
        {7, 10000000000LL, 1 << 20, static_cast<int32_t>((7 + 30000000000LL) % (1 << 20))},
    };
    for (const row& r : rows)
        EXPECT_EQ(ring_position_after(r.pos, r.skipped, r.ring_size), r.after)
            << r.pos << " + " << r.skipped << " frames";
}

TEST(Realignment, SilenceFillsExactlyTheSkippedBytes) {
    struct row {
        int32_t pos;
        int64_t count;
        std::vector<int32_t> zeroed;  // pairs: [from, to) ranges expected zero
    };
    const int32_t ring_size = 64;
    const row rows[] = {
        {10, 0, {}},
        {10, -3, {}},
        {10, 6, {10, 16}},
        {60, 9, {60, 64, 0, 5}},  // wraps at the end
        {0, 64, {0, 64}},
        {17, 1000, {0, 64}},  // more than a ring: all of it
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "pos " << r.pos << " count " << r.count);
        std::vector<unsigned char> ring(static_cast<size_t>(ring_size), 0xAB);
        silence_ring(ring.data(), ring_size, r.pos, r.count);
        std::vector<unsigned char> expected(static_cast<size_t>(ring_size), 0xAB);
        for (size_t i = 0; i + 1 < r.zeroed.size(); i += 2)
            std::fill(expected.begin() + r.zeroed[i], expected.begin() + r.zeroed[i + 1], 0);
        EXPECT_EQ(ring, expected);
    }
}

// The rings carry the delay less the cushion: with both, what plays at ring
// position p was captured at p - (delay - cushion).
TEST(Latency, WhatTheDeviceHoldsBeyondTheCushion) {
    struct row {
        const char* name;
        std::vector<int64_t> samples;  // playback delay + capture delay, frames
        int32_t cushion;
        int64_t beyond;
    };
    const row rows[] = {
        {"a card: the cushion and nothing else", {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192},
         8192, 0},
        // A period boundary between the two delay reads now and then.
        {"a card, read across a period", {8192, 12288, 8192, 8192, 4096, 8192, 8192, 12288, 8192},
         8192, 0},
        {"a sound server adds 30 ms at 48000 Hz", {9632, 9630, 9640, 9632, 9631, 9629, 9633, 9632, 9635},
         8192, 1440},
        // Capture started a frame after playback: one frame less in flight.
        {"a late start", {8191, 8191, 8191, 8191, 8191, 8191, 8191, 8191, 8191}, 8192, -1},
        {"a server that reports a quantum less", {6144, 6144, 6144, 6150, 6144, 6144, 6140, 6144, 6144},
         8192, -2048},
    };
    for (row r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.samples.size(), static_cast<size_t>(LATENCY_SAMPLES));
        EXPECT_EQ(latency_beyond_cushion(r.samples.data(), LATENCY_SAMPLES, r.cushion), r.beyond);
    }
}

TEST(Latency, EachServersPluginsReportsCountWhatIsHeard) {
    struct row {
        const char* why;
        held_count plugin;
        snd_pcm_sframes_t playback_delay, unread, capture_delay;
        std::optional<int64_t> held;
    };
    constexpr held_count PULSE = held_count::PULSE_REPORTS;
    constexpr held_count PIPEWIRE = held_count::PIPEWIRE_REPORTS;
    const row rows[] = {
        // PulseAudio over a card, one 0.2 s run: 8255 heard beside the rings.
        {"pulse, a card's source: all three", PULSE, 5945, 2304, 6, 8255},
        {"pulse, capture read ahead by ALSA beside the source's latency", PULSE, 7139, 896, 219, 8254},
        {"pulse, a sink's monitor: its latency comes clamped to 0", PULSE, 5945, 2304, 0, std::nullopt},
        {"pulse, playback's report failed", PULSE, -1, 2304, 60, std::nullopt},
        {"pulse, capture's failed", PULSE, 5945, -32, 60, std::nullopt},
        // PipeWire over a card: 12288 heard; the source's report is a cycle beyond the unread.
        {"pipewire, a card's source and sink", PIPEWIRE, 10228, 2048, 4108, 12276},
        {"pipewire, the same at 1.5 s", PIPEWIRE, 8180, 4096, 6156, 12276},
        // A null sink fed by a virtual source: its monitor hears the fill levels.
        {"pipewire, a virtual source: no latency of its own", PIPEWIRE, 7139, 2048, 2077, std::nullopt},
        {"pipewire, just under the floor", PIPEWIRE, 7139, 2048, 2048 + SOURCE_LATENCY_FLOOR - 1,
         std::nullopt},
        {"pipewire, playback's report failed", PIPEWIRE, -1, 2048, 4108, std::nullopt},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        const std::optional<int64_t> held =
            r.plugin == PULSE ? held_by_pulse_reports(r.playback_delay, r.unread, r.capture_delay)
                              : held_by_pipewire_reports(r.playback_delay, r.unread, r.capture_delay);
        EXPECT_EQ(held, r.held);
    }
}

TEST(Latency, TheSumIsPutAtOneMomentFromWhenEachStreamLastMoved) {
    // 48000 Hz; a sample read just after capture's period landed at 10 s.
    constexpr int64_t kCaptureMoved = 10'000'000'000;
    struct row {
        const char* name;
        int64_t capture_moved_ns, playback_moved_ns;
        int64_t sum;  // what the sample makes of 10240 frames read
    };
    const row rows[] = {
        {"one clock: both moved together", kCaptureMoved, kCaptureMoved, 10240},
        {"one clock, the looks 0.3 ms apart", kCaptureMoved, kCaptureMoved + 300'000, 10240},
        // Two clocks: playback's period ended 42.6 ms before capture's, and it
        // has taken that much more since, unseen.
        {"playback moved a period before capture", kCaptureMoved, kCaptureMoved - 42'600'000, 8195},
        {"playback moved after capture", kCaptureMoved, kCaptureMoved + 10'000'000, 10720},
        {"playback's moment not known", kCaptureMoved, 0, 10240},
        {"capture's moment not known", 0, kCaptureMoved - 42'600'000, 10240},
        // More than a playback period (2048 frames) apart: not a period's step.
        {"too far apart to be one step", kCaptureMoved, kCaptureMoved - 50'000'000, 10240},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(sum_at_one_moment(10240, r.capture_moved_ns, r.playback_moved_ns, 48000, 2048),
                  r.sum);
    }
}

TEST(Latency, ReadsBeforeTheFirstSampleStayWithinTheRingsDelay) {
    struct row {
        const char* name;
        int64_t read_since_start, ring_delay;
        snd_pcm_uframes_t most;
    };
    const row rows[] = {
        // 0.2 s at 48000 Hz beside an 8192-frame cushion, 2048-frame periods:
        // the first read takes 1408 of the period, the sample comes before the rest.
        {"the start's first read", 0, 1408, 1408},
        {"part of it read", 1000, 1408, 408},
        {"all of it read: the sample may still find playback not yet moving", 1408, 1408,
         STAGING_FRAMES},
        // A first start that had capture pile up reads on as it always did.
        {"more read than the rings delay by", 2048, 1408, STAGING_FRAMES},
        {"the rings delay by nothing", 0, 0, STAGING_FRAMES},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(read_within_ring_delay(r.read_since_start, r.ring_delay), r.most);
    }
}

TEST(Realignment, RingsDelayByTheDelayLessTheCushion) {
    const int32_t ring_size = 131072;
    std::vector<unsigned char> rings[4];
    for (auto& ring : rings) ring.assign(static_cast<size_t>(ring_size), 0);
    std::vector<unsigned char> capture(2 * STAGING_AREA_BYTES), playback(2 * STAGING_AREA_BYTES);
    delay_buffers b;
    b.capture_block = capture.data();
    b.playback_block = playback.data();
    b.capture_ring_a = rings[0].data();
    b.delay_ring_a = rings[1].data();
    b.capture_ring_b = rings[2].data();
    b.delay_ring_b = rings[3].data();
    b.ring_size = ring_size;
    b.delay_bytes = 3 * 10000;
    b.cushion_frames = 8192;
    b.ring_delay_bytes = b.delay_bytes - 3 * b.cushion_frames;
    run_settings s;
    s.route_mode = ROUTE_MONO_TO_ONE;
    s.input_channel = 0;
    s.output_channel = 1;
    // Cycle after cycle of 4096 frames, each sample its frame number.
    int32_t write_pos = 0;
    for (int32_t cycle = 0; cycle < 4; ++cycle) {
        for (int32_t f = 0; f < STAGING_FRAMES; ++f) {
            const int32_t value = cycle * STAGING_FRAMES + f + 1;
            capture[static_cast<size_t>(3 * f)] = static_cast<unsigned char>(value);
            capture[static_cast<size_t>(3 * f + 1)] = static_cast<unsigned char>(value >> 8);
            capture[static_cast<size_t>(3 * f + 2)] = static_cast<unsigned char>(value >> 16);
        }
        pass_through_rings(s, b, write_pos, 0, 0, STAGING_AREA_BYTES);
        for (int32_t f = 0; f < STAGING_FRAMES; ++f) {
            const unsigned char* out = &playback[static_cast<size_t>(STAGING_AREA_BYTES + 3 * f)];
            const int32_t value = out[0] | out[1] << 8 | out[2] << 16;
            const int32_t frame = cycle * STAGING_FRAMES + f;
            const int32_t source = frame - (10000 - 8192);
            ASSERT_EQ(value, source >= 0 ? source + 1 : 0) << "frame " << frame;
        }
        write_pos += STAGING_AREA_BYTES;
    }
}

}  // namespace
