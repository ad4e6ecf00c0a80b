// Measuring the delay between a recording and what was played from it: the
// lag at which the played channel best matches the recorded one
// (cross-correlation through an FFT), and how exactly it matches there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One channel of raw interleaved S24_3LE audio (little-endian, signed, 3 bytes a
// sample), as 24-bit values sign-extended to 32 bits. channel counts from 0.
// A trailing partial frame is ignored.
std::vector<int32_t> extract_s24_3le_channel(const std::vector<uint8_t>& raw, int channel_count,
                                             int channel);

struct delay_estimate {
    bool found = false;       // false: one of the signals is silent, nothing to match
    int64_t lag_frames = 0;   // played[n] matches recorded[n - lag_frames]
    double similarity = 0.0;  // normalised correlation at that lag, 1.0 for an exact copy
    // Frames of the played channel from lag_frames on whose sample equals the
    // recorded one exactly, and how many frames that stretch has.
    int64_t identical_frames = 0;
    int64_t compared_frames = 0;
};

// The lag, from 0 to played.size() - 1, that maximises the cross-correlation
// sum over n of played[n] * recorded[n - lag].
delay_estimate measure_delay(const std::vector<int32_t>& recorded,
                             const std::vector<int32_t>& played);

// True when every sample is zero.
bool is_silent(const std::vector<int32_t>& samples);

// "requested 1.500 s, measured 1.500 s (72000 frames)"
std::string describe_delay(double requested_seconds, int64_t lag_frames, uint32_t sample_rate);
