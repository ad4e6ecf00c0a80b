// Ring sizing and the delay in bytes.
#include <gtest/gtest.h>

#include <cmath>

#include "delay_buffers.h"

namespace {

TEST(RingGeometry, WorkedSizes) {
    struct row {
        uint32_t rate;
        float delay;
        int32_t required, ring, delay_frames;
    };
    const row rows[] = {
        {44100, 3.0f, 529200, 1 << 20, 132300},
        {48000, 10.0f, 1584000, 1 << 21, 480000},
        // 0.7 s is 0.699999988 s: the exact product is 30869.9995, the nearest
        // frame 30870, as typed.
        {44100, 0.7f, 224910, 1 << 18, 30870},
        // A required size that is itself a power of two is used unchanged.
        {32000, 0.36534f, 131072, 1 << 17, 11691},  // 11690.88 frames
        // No delay: the rings still hold one second.
        {32000, 0.0f, 96000, 1 << 17, 0},
        {44100, 0.0f, 132300, 1 << 18, 0},
        {48000, 600.0f, 86544000, 1 << 27, 28800000},
        // The smallest delays stay whole frames.
        {44100, 1e-45f, 132300, 1 << 18, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.rate << " Hz, " << r.delay << " s");
        const float span = r.delay + 1.0f;
        const ring_geometry g = compute_ring_geometry(r.rate, span, r.delay);
        ASSERT_TRUE(g.fits);
        EXPECT_EQ(g.required_bytes, r.required);
        EXPECT_EQ(g.ring_size, r.ring);
        EXPECT_EQ(g.delay_frames, r.delay_frames);
        EXPECT_EQ(g.delay_bytes, 3 * r.delay_frames);
        // Every cycle's 12288 bytes fit between the delayed position and the ring's end.
        EXPECT_LE(g.delay_bytes + STAGING_AREA_BYTES, g.ring_size);
    }
}

TEST(RingGeometry, RingsBeyondOneGibibyteDoNotFit) {
    // 600 s at the largest accepted rate needs 1.38e9 bytes per ring.
    EXPECT_FALSE(compute_ring_geometry(768000, 601.0f, 600.0f).fits);
    // The first rate past 2^30 bytes at 600 s, and the last one below it.
    EXPECT_FALSE(compute_ring_geometry(595531, 601.0f, 600.0f).fits);
    const ring_geometry last = compute_ring_geometry(595530, 601.0f, 600.0f);
    EXPECT_TRUE(last.fits);
    EXPECT_EQ(last.ring_size, 1 << 30);
    // Values no accepted setting gives are refused rather than sized.
    EXPECT_FALSE(compute_ring_geometry(44100, NAN, NAN).fits);
    EXPECT_FALSE(compute_ring_geometry(44100, 4.0f, -1.0f).fits);
    EXPECT_FALSE(compute_ring_geometry(44100, INFINITY, 3.0f).fits);
    EXPECT_FALSE(compute_ring_geometry(4000000000u, 601.0f, 600.0f).fits);
}

TEST(StagingBlocks, SizeGrowsWithChannels) {
    EXPECT_EQ(staging_block_bytes(2), 24576);
    EXPECT_EQ(staging_block_bytes(4), 49152);
    EXPECT_EQ(staging_block_bytes(1026), 1026 * 12288);
    EXPECT_EQ(staging_block_bytes(0), -1);
    EXPECT_EQ(staging_block_bytes(INT32_MAX), -1);
}

TEST(DelayBuffers, AllocatedZeroedAndReleased) {
    run_settings settings;
    settings.channel_count = 4;
    settings.sample_rate = 32000;
    settings.delay_seconds = 0.36534f;
    settings.span_seconds = settings.delay_seconds + 1.0f;
    delay_buffers b = allocate_delay_buffers(settings);
    ASSERT_EQ(b.ring_size, 131072);
    EXPECT_EQ(b.delay_bytes, 35073);
    for (unsigned char* ring : {b.capture_ring_a, b.delay_ring_a, b.capture_ring_b, b.delay_ring_b}) {
        ASSERT_NE(ring, nullptr);
        for (int32_t i = 0; i < b.ring_size; ++i) ASSERT_EQ(ring[i], 0);
    }
    for (unsigned char* block : {b.playback_block, b.capture_block}) {
        ASSERT_NE(block, nullptr);
        for (int32_t i = 0; i < 4 * STAGING_AREA_BYTES; ++i) ASSERT_EQ(block[i], 0);
    }
    EXPECT_NE(b.playback_pointers, nullptr);
    EXPECT_NE(b.capture_pointers, nullptr);
    release_delay_buffers(b);
    EXPECT_EQ(b.capture_ring_a, nullptr);
    EXPECT_EQ(b.playback_block, nullptr);
}

}  // namespace
