// The 24-bit samples the resampler sees as floats, and back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "resampler.h"

namespace {

// The round trip can be exact because 8388608 is 2^23, so dividing only changes the exponent, and
// a float's significand holds any 24-bit sample. The list reaches both ends: -0x800000 becomes
// -1.0.
TEST(Samples, TwentyFourBitsGoToFloatAndBackUnchanged) {
    const int32_t values[] = {0, 1, -1, 0x123456, -0x123456, 0x7fffff, -0x800000, 4096, -77};
    for (const int32_t value : values) {
        SCOPED_TRACE(value);
        // Shifting the unsigned form keeps the two's complement bytes, low byte first: -77 gives
        // b3 ff ff.
        const auto bits = static_cast<uint32_t>(value);
        const unsigned char sample[3] = {static_cast<unsigned char>(bits),
                                         static_cast<unsigned char>(bits >> 8),
                                         static_cast<unsigned char>(bits >> 16)};
        const float f = s24_to_float(sample);
        EXPECT_FLOAT_EQ(f, static_cast<float>(value) / 8388608.0f);
        unsigned char back[3] = {0xaa, 0xaa, 0xaa};
        float_to_s24(f, back);
        EXPECT_EQ(back[0], sample[0]);
        EXPECT_EQ(back[1], sample[1]);
        EXPECT_EQ(back[2], sample[2]);
    }
}

// Rounding goes to the nearest step on both sides of zero: -0.6 of a step must give -1, which
// truncation would turn into 0. NaN must give silence.
TEST(Samples, FloatsAreRoundedAndClippedToTwentyFourBits) {
    struct row {
        float value;
        int32_t expected;
    };
    const row rows[] = {
        {0.4f / 8388608.0f, 0},
        {0.6f / 8388608.0f, 1},
        {-0.6f / 8388608.0f, -1},
        {100.4f / 8388608.0f, 100},
        {1.0f, 0x7fffff},    // full scale clips to the largest sample
        {1.5f, 0x7fffff},
        {-1.0f, -0x800000},
        {-3.0f, -0x800000},
        {NAN, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        unsigned char sample[3] = {};
        float_to_s24(r.value, sample);
        // Sign-extends the 24 bits: ff ff ff becomes 0x7fffff after the XOR, and subtracting
        // 0x800000 leaves -1.
        const int32_t got =
            static_cast<int32_t>((sample[0] | sample[1] << 8 | static_cast<uint32_t>(sample[2]) << 16) ^
                                 0x800000u) -
            0x800000;
        EXPECT_EQ(got, r.expected);
    }
}

TEST(Samples, BlocksInterleaveIntoFloatsAndComeBack) {
    // Two channels' areas interleaved into one float buffer, as the resampler
    // takes them, and separated again.
    const int32_t frames = 5;
    std::vector<unsigned char> left(3 * frames), right(3 * frames);
    // Left bytes run from 1 to 99 and right bytes from 200 down to 130, so left samples are
    // positive and right ones negative, and swapped channels can't compare equal.
    for (int32_t i = 0; i < 3 * frames; ++i) {
        left[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + 1);
        right[static_cast<size_t>(i)] = static_cast<unsigned char>(200 - i * 5);
    }
    // 9.0 lies outside the sample range, so a slot left unwritten fails the comparison below.
    std::vector<float> floats(2 * frames, 9.0f);
    s24_block_to_float(left.data(), frames, floats.data(), 2);
    // Starting one float later with the same stride of 2 fills the odd slots: frame 3 lands in 6
    // for left and 7 for right.
    s24_block_to_float(right.data(), frames, floats.data() + 1, 2);
    for (int32_t i = 0; i < frames; ++i) {
        EXPECT_EQ(floats[static_cast<size_t>(2 * i)], s24_to_float(&left[static_cast<size_t>(3 * i)]));
        EXPECT_EQ(floats[static_cast<size_t>(2 * i + 1)], s24_to_float(&right[static_cast<size_t>(3 * i)]));
    }
    std::vector<unsigned char> left_back(3 * frames), right_back(3 * frames);
    float_block_to_s24(floats.data(), frames, 2, left_back.data());
    float_block_to_s24(floats.data() + 1, frames, 2, right_back.data());
    EXPECT_EQ(left_back, left);
    EXPECT_EQ(right_back, right);
}

}  // namespace
