// How a run is paced: the periods asked for, the cushion of silence queued
// ahead of the delayed audio, the delay plan through a run's events, each
// cycle's size, the run's length and the time lost at a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "delay_buffers.h"
#include "pacing.h"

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

TEST(Pacing, AShortDelayBesideAServersLatencyLeavesTheRingsRoom) {
    struct row {
        const char* why;
        int32_t cushion, delay_frames;
        granted_geometry geometry;
        int32_t first;
    };
    granted_geometry unclocked = {512, 4096, 512};
    unclocked.clocked = false;
    const row rows[] = {
        {"0.05 s, all of it cushion: a period goes to the rings", 2400, 2400, {512, 4096, 512}, 1888},
        {"0.02 s on 128-frame periods: two of them", 960, 960, {128, 4096, 128}, 704},
        {"the rings have some of it already", 8192, 9600, {2048, 16384, 2048}, 8192},
        {"a period less would be below the shortest delay", 1400, 1400, {512, 4096, 512}, 1400},
        {"just the shortest delay left", 1536, 1536, {512, 4096, 512}, 1024},
        {"no period granted: the usual 4096 frames", 12288, 12288, {0, 16384, 0}, 8192},
        {"no clock: nothing waits", 2400, 2400, unclocked, 2400},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(cushion_leaving_rings_room(r.cushion, r.delay_frames, r.geometry), r.first);
    }
}

TEST(Pacing, ACushionLeftShortGoesBackWhereCaptureStepsAreLong) {
    struct row {
        const char* why;
        int32_t cushion, planned;
        granted_geometry geometry;  // period, buffer, capture period, clocked, capture step
        int32_t cushion_after;
    };
    const row rows[] = {
        {"0.05 s, a 512-frame graph cycle: the room stays", 1888, 2400, {512, 4096, 512, true, 512}, 1888},
        {"0.05 s, a cycle held at 1024: back to all of the delay", 1888, 2400, {512, 4096, 512, true, 1024}, 2400},
        {"0.02 s, a 128-frame cycle", 704, 960, {128, 4096, 128, true, 128}, 704},
        {"0.02 s, a 256-frame fragment", 704, 960, {128, 4096, 128, true, 256}, 704},
        {"0.05 s at 44.1 kHz, two resampled cycles in the first read", 1693, 2205, {512, 4096, 512, true, 912}, 1693},
        {"just two steps and half a period", 2304, 2400, {512, 4096, 512, true, 1024}, 2304},
        {"a frame short of them", 2303, 2400, {512, 4096, 512, true, 1024}, 2400},
        {"not left short: a card's cushion stays whatever the step", 2400, 2400, {512, 4096, 512, true, 4096}, 2400},
        {"grown beyond the plan for a late capture: stays", 12288, 8192, {4096, 16384, 4096, true, 4096}, 12288},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(cushion_for_capture_step(r.cushion, r.planned, r.geometry), r.cushion_after);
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

TEST(ChunkFrames, FreeSpaceCappedToTheStagingArea) {
    struct row {
        snd_pcm_sframes_t free_frames;
        int32_t capture_cursor, playback_cursor;
        snd_pcm_uframes_t chunk;
    };
    const row rows[] = {
        {4096, 0, 0, 4096},  {4097, 0, 0, 4096},  {8192, 0, 0, 4096},
        {4095, 0, 0, 4095},  {100, 0, 0, 100},    {0, 0, 0, 0},
        {-32, 0, 0, 4096},   // an error code reads as "plenty"
        {-19, 0, 0, 4096},
        // Off the grid: the cursor with less room left decides.
        {4096, 100, 0, 3996}, {4096, 0, 4095, 1}, {5000, 96, 4000, 96},
        {50, 4000, 10, 50},
    };
    for (const row& r : rows) {
        EXPECT_EQ(chunk_frames_for(r.free_frames, r.capture_cursor, r.playback_cursor), r.chunk)
            << r.free_frames << " free, cursors " << r.capture_cursor << "/" << r.playback_cursor;
    }
}


// The delay plan through a run's events: each keeps what the listener hears
// (the cushion, the rings and what the device holds beside them) at the delay
// played, and only a lengthening changes that delay.
TEST(DelayPlan, EachEventKeepsTheDelayHeardOrSaysWhatItBecomes) {
    pacing_plan pacing;
    pacing.delay_frames = 9600;
    pacing.cushion_frames = 8192;
    delay_plan plan = first_delay_plan(pacing, 8192, 48000 * 10 + 1);
    EXPECT_EQ(plan.delay_frames, 9600);
    EXPECT_EQ(plan.ring_delay_frames, 1408);
    EXPECT_EQ(plan.run_length, run_length_frames(48000 * 10 + 1));
    EXPECT_EQ(ring_delay_bytes(plan), 3 * 1408);

    struct step {
        const char* event;
        delay_plan (*apply)(const delay_plan&);
        int32_t delay, cushion, rings;
        int64_t run_length_added;
    };
    const step steps[] = {
        {"the start's samples: capture 20 frames late",
         [](const delay_plan& p) { return with_ring_delay(p, 1428); }, 9600, 8192, 1428, 0},
        {"a restart after an under-run: the cushion grows a period, the rings give it",
         [](const delay_plan& p) { return after_restart(p, 1024, 0); }, 9600, 9216, 404, 0},
        {"a device that holds more than the delay: the rings delay by nothing",
         [](const delay_plan& p) { return with_ring_delay(p, -300); }, 9600, 9216, 0, 0},
        {"a restart that failed again: its silence is not part of the run",
         [](const delay_plan& p) { return after_restart(p, 0, 9216); }, 9600, 9216, 0, 9216},
        {"planned again on a longer delay: the rings take the rest",
         [](const delay_plan& p) { return replanned(p, 12288, 8192); }, 12288, 8192, 4096, 9216},
        {"a failed start lengthens the delay and the rings by as much",
         [](const delay_plan& p) { return after_failed_start(p, 14336); }, 14336, 8192, 6144, 9216},
        {"two clocks: a margin of silence joins the cushion, the rings as the lines say",
         [](const delay_plan& p) { return with_two_clock_margin(p, 512, 5600); }, 14336, 8704, 5600,
         9216},
    };
    const int64_t first_length = plan.run_length;
    for (const step& s : steps) {
        SCOPED_TRACE(s.event);
        plan = s.apply(plan);
        EXPECT_EQ(plan.delay_frames, s.delay);
        EXPECT_EQ(plan.cushion_frames, s.cushion);
        EXPECT_EQ(plan.ring_delay_frames, s.rings);
        EXPECT_EQ(planned_ring_delay(plan), s.delay - s.cushion);
        EXPECT_EQ(plan.run_length, first_length + s.run_length_added);
    }
}

}  // namespace
