// The beds' measuring tool on recordings with known faults: whatever the beds
// blame on the program must really be in the recording.
#include <gtest/gtest.h>

#include "bed_analysis.h"
#include "bed_signal.h"

namespace {

// `count` frames of `sequence` from signal frame `from`.
bed_channel signal_run(uint32_t sequence, uint64_t from, size_t count) {
    bed_channel out(count);
    for (size_t i = 0; i < count; ++i) out[i] = bed_sample(sequence, from + i);
    return out;
}

void append(bed_channel& to, const bed_channel& more) { to.insert(to.end(), more.begin(), more.end()); }

TEST(BedLocate, FindsSequenceOffsetGapsAndJumps) {
    const bed_signal_index index = bed_build_index(2, 40000);
    // 1000 frames of silence, frames 0..9999 (offset 1000), a 50-frame dropout,
    // then the signal 100 frames further on: one gap and one jump.
    bed_channel channel(1000, 0);
    append(channel, signal_run(1, 0, 10000));
    append(channel, bed_channel(50, 0));
    append(channel, signal_run(1, 10150, 5000));
    const bed_location loc = bed_locate(channel, index);
    ASSERT_TRUE(loc.found);
    EXPECT_EQ(loc.sequence, 1u);
    EXPECT_EQ(loc.first, 1000);
    EXPECT_EQ(loc.last, 1000 + 10000 + 50 + 5000 - 1);
    EXPECT_EQ(loc.offset, 1000);
    EXPECT_EQ(loc.exact, 10000);
    EXPECT_EQ(loc.other_offsets, 5000);
    EXPECT_EQ(loc.silent, 50);
    EXPECT_EQ(loc.unmatched, 0);
    EXPECT_EQ(loc.jumps, 1);
    EXPECT_EQ(loc.gaps, 1);
    EXPECT_EQ(bed_format_location(2, loc),
              "channel=2 sequence=1 first=1000 last=16049 offset=1000 exact=10000 other_offsets=5000 "
              "silent=50 unmatched=0 jumps=1 gaps=1");
}

TEST(BedLocate, OneChangedBitIsOneUnmatchedFrame) {
    const bed_signal_index index = bed_build_index(2, 20000);
    bed_channel channel = signal_run(0, 500, 8000);
    channel[4000] ^= 0x100;
    const bed_location loc = bed_locate(channel, index);
    EXPECT_EQ(loc.sequence, 0u);
    EXPECT_EQ(loc.offset, -500);
    EXPECT_EQ(loc.exact, 7999);
    EXPECT_EQ(loc.unmatched, 1);
    EXPECT_EQ(loc.gaps, 1);
    EXPECT_EQ(loc.jumps, 0);
}

TEST(BedLocate, SilenceAndStrangersAreNotTheSignal) {
    const bed_signal_index index = bed_build_index(2, 20000);
    const bed_location silent = bed_locate(bed_channel(3000, 0), index);
    EXPECT_FALSE(silent.found);
    EXPECT_EQ(silent.silent, 3000);
    // A sequence the index does not hold (a channel the bed never played).
    const bed_location stranger = bed_locate(signal_run(5, 0, 3000), index);
    EXPECT_FALSE(stranger.found);
    EXPECT_EQ(stranger.unmatched, 3000);
    EXPECT_EQ(bed_format_location(1, stranger), "channel=1 sequence=none silent=0 unmatched=3000");
}

// A path that scales the signal: no longer bit-exact, found by correlation.
bed_channel scaled(const bed_channel& in) {
    bed_channel out(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = in[i] / 2;
    return out;
}

TEST(BedCrossCorrelate, MeasuresTheLagOfAScaledCopy) {
    const bed_channel reference = signal_run(0, 0, 48000);
    bed_channel test(777, 0);
    append(test, scaled(signal_run(0, 0, 48000 - 777)));
    const auto lags = bed_cross_correlate(reference, test, 2000, 4800);
    ASSERT_EQ(lags.size(), 10u);
    for (size_t i = 1; i < lags.size(); ++i) {
        EXPECT_EQ(lags[i].lag, 777) << "window " << i;
        EXPECT_GT(lags[i].corr, 0.99);
    }
    const bed_lag_summary s = bed_summarise_lags(lags, test);
    EXPECT_EQ(s.lag_median, 777);
    EXPECT_EQ(s.jumps, 0);
    EXPECT_EQ(s.gaps, 0);
}

TEST(BedCrossCorrelate, ReportsAJumpAndAGap) {
    const bed_channel reference = signal_run(0, 0, 96000);
    // Lag 1000 for the first half; then 300 frames of silence, after which the
    // copy runs 300 frames later than before: lag 1300.
    bed_channel test(1000, 0);
    append(test, scaled(signal_run(0, 0, 47000)));
    append(test, bed_channel(300, 0));
    append(test, scaled(signal_run(0, 47000, 96000 - 48300)));
    const auto lags = bed_cross_correlate(reference, test, 3000, 4800);
    const bed_lag_summary s = bed_summarise_lags(lags, test);
    EXPECT_EQ(s.lag_min, 1000);
    EXPECT_EQ(s.lag_max, 1300);
    EXPECT_EQ(s.jumps, 1);
    EXPECT_EQ(s.gaps, 1);
    EXPECT_EQ(bed_format_lag_summary(s).rfind("summary lag_median=", 0), 0u);
}

}  // namespace
