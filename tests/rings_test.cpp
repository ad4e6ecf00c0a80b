// The rings' byte work: one cycle's block copies against a byte-by-byte
// model, moving what the rings hold to another delay, positions and silence.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rings.h"

namespace {

// delay_buffers over the test's own rings (capture a, delay a, capture b,
// delay b) and staging blocks.
delay_buffers buffers_over(std::vector<uint8_t>* rings, std::vector<uint8_t>& capture,
                           std::vector<uint8_t>& playback, int32_t ring_size) {
    delay_buffers b;
    b.capture_ring_a = rings[0].data();
    b.delay_ring_a = rings[1].data();
    b.capture_ring_b = rings[2].data();
    b.delay_ring_b = rings[3].data();
    b.capture_block = capture.data();
    b.playback_block = playback.data();
    b.ring_size = ring_size;
    return b;
}

// The whole passage of one cycle as a plain byte loop: the model the block
// copies must match byte for byte.
void model_cycle(const run_settings& s, std::vector<std::vector<uint8_t>>& rings,  // ca, da, cb, db
                 std::vector<uint8_t>& capture_block, std::vector<uint8_t>& playback_block,
                 int32_t ring_size, int32_t delay_bytes, int32_t write_pos, int32_t capture_cursor,
                 int32_t playback_cursor, int32_t byte_count) {
    const bool stereo = s.route_mode == ROUTE_STEREO_TO_STEREO;
    const size_t in = static_cast<size_t>(s.input_channel * 12288 + 3 * capture_cursor);
    const size_t out = static_cast<size_t>(s.output_channel * 12288 + 3 * playback_cursor);
    auto at = [&](int64_t p) { return static_cast<size_t>(p % ring_size); };
    for (int32_t i = 0; i < byte_count; ++i) {
        rings[0][at(write_pos + i)] = capture_block[in + static_cast<size_t>(i)];
        if (stereo) rings[2][at(write_pos + i)] = capture_block[in + 12288 + static_cast<size_t>(i)];
    }
    for (int32_t i = 0; i < byte_count; ++i)
        rings[1][at(write_pos + delay_bytes + i)] = rings[0][at(write_pos + i)];
    if (stereo)
        for (int32_t i = 0; i < byte_count; ++i)
            rings[3][at(write_pos + delay_bytes + i)] = rings[2][at(write_pos + i)];
    for (int32_t i = 0; i < byte_count; ++i) {
        playback_block[out + static_cast<size_t>(i)] = rings[1][at(write_pos + i)];
        if (stereo) playback_block[out + 12288 + static_cast<size_t>(i)] = rings[3][at(write_pos + i)];
        if (s.route_mode == ROUTE_MONO_TO_BOTH)
            playback_block[out + 12288 + static_cast<size_t>(i)] = rings[1][at(write_pos + i)];
    }
}

TEST(RingPieces, CyclesMatchTheByteLoopInEveryMode) {
    const int32_t ring_size = 131072;
    std::mt19937 random(7);
    struct geometry {
        int32_t delay_bytes, write_pos, capture_cursor, playback_cursor, byte_count;
    };
    const geometry cases[] = {
        {396, 0, 0, 0, 12288},                // plain piece
        {35070, 131072 - 4096, 0, 0, 12288},  // source splits at the end
        {131072 - 12288 - 1, 1000, 0, 0, 12288},  // destination splits, not the source
        {5, 131072 - 1, 0, 0, 12288},         // a sample straddles the end by one byte
        {131072 - 12288 - 7, 131072 - 100, 3, 90, 3 * 4000},  // both split, at different places
        {0, 131072 - 12288, 0, 0, 12288},     // next position exactly the ring's end
        {0, 500, 10, 20, 3 * 7},              // no delay: out is this cycle's input
        {9, 900, 0, 0, 30},                   // delay shorter than the chunk
    };
    for (int32_t mode : {ROUTE_MONO_TO_ONE, ROUTE_STEREO_TO_STEREO, ROUTE_MONO_TO_BOTH}) {
        for (const geometry& g : cases) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " write_pos " << g.write_pos
                                              << " delay " << g.delay_bytes);
            run_settings s;
            s.route_mode = mode;
            s.input_channel = 1;
            s.output_channel = 2;
            s.channel_count = 4;
            std::vector<std::vector<uint8_t>> model_rings(4, std::vector<uint8_t>(ring_size));
            std::vector<uint8_t> capture(4 * 12288), model_playback(4 * 12288);
            for (auto& ring : model_rings)
                for (auto& byte : ring) byte = static_cast<uint8_t>(random());
            for (auto& byte : capture) byte = static_cast<uint8_t>(random());
            for (auto& byte : model_playback) byte = static_cast<uint8_t>(random());

            auto rings = model_rings;
            auto playback = model_playback;
            delay_buffers b = buffers_over(rings.data(), capture, playback, ring_size);
            b.delay_bytes = g.delay_bytes;

            // No cushion: the rings delay by all of it.
            pass_through_rings(s, b, g.write_pos, g.delay_bytes, g.capture_cursor,
                               g.playback_cursor, g.byte_count);
            model_cycle(s, model_rings, capture, model_playback, ring_size, g.delay_bytes,
                        g.write_pos, g.capture_cursor, g.playback_cursor, g.byte_count);
            for (size_t r = 0; r < 4; ++r) EXPECT_TRUE(rings[r] == model_rings[r]) << "ring " << r;
            EXPECT_TRUE(playback == model_playback);
        }
    }
}

// Frames played by a run of cycles of `chunk` frames whose rings' delay is set
// again after `retime_after` frames, as the loop does before any delayed audio
// is heard. Input frame k is the 24-bit number k + 1, so 0 is silence.
// Frames 1, 2, 3, ... through the rings, whose delay changes from old_delay to
// new_delay once retime_after frames have passed: by retime_delay_rings, or,
// with held > 0, by shift_delay_rings as after a restart held frames before.
std::vector<int32_t> play_with_retime(int32_t mode, int32_t old_delay, int32_t new_delay,
                                      int32_t retime_after, int32_t chunk, int32_t cycles,
                                      int32_t held = 0) {
    const int32_t ring_size = 3 * 1000;  // frames 1000: positions wrap during the run
    std::vector<uint8_t> rings[4];
    for (auto& ring : rings) ring.assign(ring_size, 0);
    std::vector<uint8_t> capture(2 * 12288), playback(2 * 12288);
    delay_buffers b = buffers_over(rings, capture, playback, ring_size);
    int32_t ring_delay_bytes = 3 * old_delay;
    run_settings s;
    s.route_mode = mode;
    s.channel_count = 2;
    std::vector<int32_t> played;
    int32_t write_pos = 0;
    int32_t next = 1;
    for (int32_t c = 0; c < cycles; ++c) {
        if (c * chunk == retime_after && held == 0)
            retime_delay_rings(s, b, write_pos, 3 * retime_after, ring_delay_bytes, 3 * new_delay);
        if (c * chunk == retime_after && held > 0)
            shift_delay_rings(s, b, write_pos, 3 * held, ring_delay_bytes, 3 * new_delay);
        if (c * chunk == retime_after) ring_delay_bytes = 3 * new_delay;
        for (int32_t i = 0; i < chunk; ++i, ++next)
            for (int32_t ch = 0; ch < 2; ++ch)
                for (int32_t byte = 0; byte < 3; ++byte)
                    capture[static_cast<size_t>(ch * 12288 + 3 * i + byte)] =
                        static_cast<uint8_t>((next * (ch + 1)) >> (8 * byte));
        pass_through_rings(s, b, write_pos, ring_delay_bytes, 0, 0, 3 * chunk);
        for (int32_t i = 0; i < chunk; ++i) {
            const uint8_t* p = &playback[static_cast<size_t>(3 * i)];
            played.push_back(p[0] | p[1] << 8 | p[2] << 16);
            if (mode == ROUTE_STEREO_TO_STEREO) {
                const uint8_t* q = &playback[static_cast<size_t>(12288 + 3 * i)];
                EXPECT_EQ(q[0] | q[1] << 8 | q[2] << 16, 2 * played.back()) << "second ring";
            }
        }
        write_pos = (write_pos + 3 * chunk) % ring_size;
    }
    return played;
}

TEST(RingPieces, RetimedBeforeAnythingIsHeardTheDelayedAudioStartsWhole) {
    struct retime {
        int32_t old_delay, new_delay, retime_after, chunk;
    };
    const retime cases[] = {
        {300, 500, 200, 50},  // longer: what was held moves back, nothing plays twice
        {500, 300, 200, 50},  // shorter: the held audio moves ahead, nothing is skipped
        {300, 300, 250, 50},  // the same delay again changes nothing
        {300, 120, 100, 20},  // just before the held audio would play at the new delay
        {700, 400, 350, 70},  // ring positions wrap while it is moved
    };
    for (int32_t mode : {ROUTE_MONO_TO_ONE, ROUTE_STEREO_TO_STEREO}) {
        for (const retime& r : cases) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << ": " << r.old_delay << " -> "
                                              << r.new_delay << " after " << r.retime_after);
            const std::vector<int32_t> played =
                play_with_retime(mode, r.old_delay, r.new_delay, r.retime_after, r.chunk, 40);
            for (size_t k = 0; k < played.size(); ++k) {
                const int32_t expected = static_cast<int32_t>(k) < r.new_delay
                                             ? 0
                                             : static_cast<int32_t>(k) - r.new_delay + 1;
                ASSERT_EQ(played[k], expected) << "output frame " << k;
            }
        }
    }
}

// After a restart the audio from before it still plays at the old delay; the
// audio read since (held) and all after it at the new one. The output at
// position p is input frame p - delay + 1, or silence (0).
TEST(RingPieces, ShiftedAfterARestartOlderAudioStaysNewerMoves) {
    struct shift {
        const char* why;
        int32_t old_delay, new_delay, shift_at, held, chunk;
    };
    const shift cases[] = {
        {"longer: silence between the older and the newer audio", 300, 500, 600, 100, 50},
        {"shorter: the newer audio plays over the end of the older", 500, 300, 600, 100, 50},
        {"the same delay changes nothing", 300, 300, 600, 100, 50},
        {"shorter than what was held: some of it was due already", 400, 60, 600, 100, 20},
        {"from no delay (a device that held more than the delay)", 0, 250, 600, 120, 40},
        {"positions wrap while it moves", 700, 900, 1400, 140, 70},
    };
    for (int32_t mode : {ROUTE_MONO_TO_ONE, ROUTE_STEREO_TO_STEREO}) {
        for (const shift& r : cases) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << ": " << r.why);
            const std::vector<int32_t> played = play_with_retime(
                mode, r.old_delay, r.new_delay, r.shift_at, r.chunk, 60, r.held);
            const int32_t newer_from = r.shift_at - r.held;  // input position of the first held frame
            for (size_t k = 0; k < played.size(); ++k) {
                const auto p = static_cast<int32_t>(k);
                int32_t expected = p >= r.old_delay ? p - r.old_delay + 1 : 0;
                if (p >= r.shift_at) {
                    if (p >= newer_from + r.new_delay)
                        expected = p - r.new_delay + 1;
                    else if (p >= newer_from + r.old_delay)
                        expected = 0;  // between the older audio's end and the newer's start
                }
                ASSERT_EQ(played[k], expected) << "output frame " << k;
            }
        }
    }
}

TEST(Rings, OffsetsWrapEitherWayAndAnyDistance) {
    struct row {
        const char* why;
        int32_t pos;
        int64_t bytes;
        int32_t after;
    };
    const int32_t ring_size = 3000;
    const row rows[] = {
        {"within the ring", 100, 200, 300},
        {"to the ring's last byte", 0, 2999, 2999},
        {"exactly to the ring's end: back to 0", 2000, 1000, 0},
        {"across the end", 2990, 30, 20},
        {"back across the start", 10, -30, 2980},
        {"back to 0", 30, -30, 0},
        {"more than a ring forward", 5, 3 * 3000 + 7, 12},
        {"more than a ring back", 5, -(2 * 3000 + 7), 2998},
    };
    for (const row& r : rows) EXPECT_EQ(ring_offset(r.pos, r.bytes, ring_size), r.after) << r.why;
}

TEST(Rings, PositionSkipsWholeFramesAndWraps) {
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

TEST(Rings, SilenceFillsExactlyTheSkippedBytes) {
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

TEST(Rings, DelayByTheDelayLessTheCushion) {
    const int32_t ring_size = 131072;
    std::vector<unsigned char> rings[4];
    for (auto& ring : rings) ring.assign(static_cast<size_t>(ring_size), 0);
    std::vector<unsigned char> capture(2 * STAGING_AREA_BYTES), playback(2 * STAGING_AREA_BYTES);
    delay_buffers b = buffers_over(rings, capture, playback, ring_size);
    b.delay_bytes = 3 * 10000;
    const int32_t ring_delay_bytes = b.delay_bytes - 3 * 8192;  // an 8192-frame cushion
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
        pass_through_rings(s, b, write_pos, ring_delay_bytes, 0, 0, STAGING_AREA_BYTES);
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
