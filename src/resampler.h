// Resampling the delayed audio from the capture clock to the playback clock
// (libsamplerate, whose state delay_buffers holds), and the packed 24-bit
// samples' conversions to floats and back that it needs. The ratio is
// decided by drift_control; this unit only applies it.
#pragma once

#include <cstdint>

#include "delay_buffers.h"
#include "settings.h"

// What one resampled cycle gave.
struct resampled {
    int32_t frames_out = 0;   // frames to write, from frame 0 of the staging areas
    double owed_change = 0.0; // frames taken in and not yet given out, this cycle
};

// Resamples the frames this cycle copied into the output channel's area (or
// pair) of the playback staging block, from frame 0, in place, by `ratio`
// (playback frames made of each frame in). The resampler keeps the last few
// frames it was given until the frames after them come: owed_change counts them.
resampled resample_playback(const run_settings& settings, delay_buffers& buffers, double ratio,
                            int32_t frames);

// Drops what the resampler holds (the streams start afresh).
void reset_resampler(delay_buffers& buffers);

// Packed signed 24-bit little-endian samples to floats in [-1, 1) and back,
// rounded to the nearest step and clipped at full scale.
float s24_to_float(const unsigned char* sample);
void float_to_s24(float value, unsigned char* sample);

// count samples spaced `stride` floats apart (interleaved channels) from / to
// a staging area of packed samples.
void s24_block_to_float(const unsigned char* samples, int32_t count, float* out, int32_t stride);
void float_block_to_s24(const float* in, int32_t count, int32_t stride, unsigned char* samples);
