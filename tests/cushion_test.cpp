// The cushion of silence queued ahead of the delayed audio, and the ring
// arithmetic that keeps the delay on the card's clock after an xrun.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "delay_buffers.h"
#include "transfer_loop.h"

namespace {

TEST(Cushion, TwoChunksButNeverMoreThanTheDelayOrTheRun) {
    struct row {
        int32_t delay_frames, timeout_frames, cushion;
    };
    const row rows[] = {
        {132300, 13230000, 8192},  // the defaults: two chunks
        {8192, 13230000, 8192},    // exactly two chunks
        {8191, 13230000, 8191},    // shorter delays are the cushion themselves
        {4410, 13230000, 4410},
        {48, 48000, 48},
        {0, 13230000, 0},
        // The run ends on the chunk boundary at or past timeout_frames: the
        // cushion stays a chunk below it, so the run still takes a cycle to end.
        {132300, 12289, 8192},
        {132300, 12288, 8192},
        {132300, 8193, 8192},
        {132300, 8192, 4096},
        {132300, 4097, 4096},
        {132300, 4096, 0},
        {132300, 1, 0},
        {2400, 4097, 2400},
        // The largest run length: no overflow on the way to the boundary.
        {28800000, INT32_MAX, 8192},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cushion_frames_for(r.delay_frames, r.timeout_frames), r.cushion)
            << "delay " << r.delay_frames << ", run " << r.timeout_frames;
    }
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
            const int32_t cushion = cushion_frames_for(delay, timeout);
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

TEST(Cushion, OnlyACushionNoLongerThanAPeriodGrowsAfterAnXrun) {
    struct row {
        int32_t cushion;
        snd_pcm_uframes_t period;
        int32_t after;
    };
    const row rows[] = {
        {2205, 4096, 8192},  // 0.05 s at 44100 on 4096-frame periods: two chunks
        {4096, 4096, 8192},
        {4097, 4096, 4097},  // keepable: an xrun from outside leaves it
        {8192, 4096, 8192},
        {500, 1024, 2048},   // two periods
        {0, 1024, 2048},
        {1000, 6000, 8192},  // never beyond two chunks
        {2400, 0, 2400},     // period unknown
    };
    for (const row& r : rows)
        EXPECT_EQ(cushion_after_xrun(r.cushion, r.period), r.after)
            << "cushion " << r.cushion << ", period " << r.period;
}

TEST(Cushion, ChunksShrinkToThePeriodOnlyBelowTwoChunksOfCushion) {
    struct row {
        int32_t cushion;
        snd_pcm_uframes_t period, cap;
    };
    const row rows[] = {
        {8192, 1024, 4096},  // a full cushion covers a whole chunk waiting in capture
        {8192, 4096, 4096},
        {4410, 1024, 1024},  // a short cushion: chunks of one period
        {4410, 4096, 4096},  // the period is the least a card delivers at once
        {4410, 6000, 4096},
        {4410, 0, 4096},     // period unknown
        {0, 512, 512},
    };
    for (const row& r : rows)
        EXPECT_EQ(chunk_cap_for(r.cushion, r.period), r.cap)
            << "cushion " << r.cushion << ", period " << r.period;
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
