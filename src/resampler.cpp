/*
 * Unpacks the routed output areas of the playback staging block into interleaved floats, runs them
 * through libsamplerate and packs the result back over the same areas. The converter state in
 * delay_buffers carries over between calls, so blocks must arrive in stream order until a reset
 * drops that history.
 */
#include "resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <samplerate.h>

namespace {
constexpr float FULL_SCALE = 8388608.0f;  // 2^23
}

void reset_resampler(delay_buffers& buffers) { src_reset(buffers.resampler); }

resampled resample_playback(const run_settings& settings, delay_buffers& buffers, double ratio,
                            int32_t frames) {
    const int32_t channels = buffers.resampler_channels;
    unsigned char* area = buffers.playback_block + settings.output_channel * STAGING_AREA_BYTES;
    for (int32_t c = 0; c < channels; ++c)
        s24_block_to_float(area + c * STAGING_AREA_BYTES, frames, buffers.resample_in + c, channels);
    SRC_DATA data{};
    data.src_ratio = ratio;
    long used = 0;
    long made = 0;
    // The converter may take its input in more than one helping.
    for (int helping = 0; helping < 4 && used < frames; ++helping) {
        data.data_in = buffers.resample_in + used * channels;
        data.input_frames = frames - used;
        data.data_out = buffers.resample_out + made * channels;
        // Only the room left in a staging area is offered, so the packed result cannot run past
        // it.
        data.output_frames = STAGING_FRAMES - made;
        if (src_process(buffers.resampler, &data) != 0) break;
        used += data.input_frames_used;
        made += data.output_frames_gen;
        // Neither side moved, so another helping would repeat the same call.
        if (data.input_frames_used == 0 && data.output_frames_gen == 0) break;
    }
    resampled result;
    result.frames_out = static_cast<int32_t>(made);
    for (int32_t c = 0; c < channels; ++c)
        float_block_to_s24(buffers.resample_out + c, result.frames_out, channels,
                           area + c * STAGING_AREA_BYTES);
    if (settings.route_mode == ROUTE_MONO_TO_BOTH)
        std::memcpy(area + STAGING_AREA_BYTES, area,
                    static_cast<size_t>(BYTES_PER_SAMPLE * result.frames_out));
    // With 480 frames used at ratio 1.001 and 470 made, 10.48 are owed; a cycle that gives out
    // frames held earlier can make this negative.
    result.owed_change = static_cast<double>(used) * ratio - static_cast<double>(made);
    return result;
}

float s24_to_float(const unsigned char* sample) {
    const uint32_t bits = sample[0] | static_cast<uint32_t>(sample[1]) << 8 |
                          static_cast<uint32_t>(sample[2]) << 16;
    // Flipping the sign bit and subtracting its weight extends the sign: 0xFFFFFF becomes
    // 0x7FFFFF, then -1.
    const int32_t value = static_cast<int32_t>(bits ^ 0x800000u) - 0x800000;
    return static_cast<float>(value) / FULL_SCALE;
}

void float_to_s24(float value, unsigned char* sample) {
    float scaled = std::nearbyint(value * FULL_SCALE);
    // NaN would pass through the clamp, and converting it to an integer is undefined.
    if (std::isnan(scaled)) scaled = 0.0f;
    // 1.0 scales to 8388608, one step beyond 24 bits, and becomes 8388607; -1.0 fits exactly.
    const auto clipped = static_cast<int32_t>(std::clamp(scaled, -FULL_SCALE, FULL_SCALE - 1.0f));
    const auto bits = static_cast<uint32_t>(clipped);
    sample[0] = static_cast<unsigned char>(bits);
    sample[1] = static_cast<unsigned char>(bits >> 8);
    sample[2] = static_cast<unsigned char>(bits >> 16);
}

void s24_block_to_float(const unsigned char* samples, int32_t count, float* out, int32_t stride) {
    for (int32_t i = 0; i < count; ++i) out[i * stride] = s24_to_float(samples + 3 * i);
}

void float_block_to_s24(const float* in, int32_t count, int32_t stride, unsigned char* samples) {
    for (int32_t i = 0; i < count; ++i) float_to_s24(in[i * stride], samples + 3 * i);
}
