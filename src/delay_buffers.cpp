#include "delay_buffers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <samplerate.h>

namespace {

[[noreturn]] void fail_out_of_memory() {
    std::puts("Cannot allocate enough memory.  Try reducing delay time.");
    std::exit(1);
}

}  // namespace

ring_geometry compute_ring_geometry(uint32_t sample_rate, float span_seconds, float delay_seconds) {
    ring_geometry geometry;
    if (!std::isfinite(span_seconds) || !std::isfinite(delay_seconds) || delay_seconds < 0.0f ||
        span_seconds < delay_seconds)
        return geometry;
    // Exact products: the rate has at most 32 bits and a float 24, so doubles
    // hold rate x seconds x 3 exactly for every rate we accept.
    const double required = static_cast<double>(sample_rate) * static_cast<double>(span_seconds) *
                            BYTES_PER_SAMPLE;
    // The delay to the nearest frame: 0.02 is stored as 0.0199999996 in single
    // precision, and 0.02 s at 48000 Hz must be 960 frames, not 959.
    const double delay_frames = std::nearbyint(static_cast<double>(sample_rate) *
                                               static_cast<double>(delay_seconds));
    if (required > MAX_RING_BYTES) return geometry;
    geometry.required_bytes = static_cast<int32_t>(required);
    geometry.ring_size = MIN_RING_BYTES;
    while (geometry.required_bytes > geometry.ring_size) geometry.ring_size *= 2;
    geometry.delay_frames = static_cast<int32_t>(delay_frames);
    geometry.delay_bytes = BYTES_PER_SAMPLE * geometry.delay_frames;
    // A cycle adds up to one staging area to a ring; the ring must hold it
    // beyond the delay, or the delayed copy would overwrite unplayed bytes.
    geometry.fits = geometry.delay_bytes + STAGING_AREA_BYTES <= geometry.ring_size;
    return geometry;
}

int32_t cushion_within_run(int32_t cushion_frames, int32_t timeout_frames) {
    // Cycles move whole chunks, so the run ends at the chunk boundary at or
    // past timeout_frames; the cushion stays at least one chunk below it.
    const int64_t last_start =
        (static_cast<int64_t>(timeout_frames) + STAGING_FRAMES - 1) / STAGING_FRAMES * STAGING_FRAMES -
        STAGING_FRAMES;
    const int64_t cushion = std::min<int64_t>(cushion_frames, last_start);
    return cushion > 0 ? static_cast<int32_t>(cushion) : 0;
}

int64_t staging_block_bytes(int32_t channel_count) {
    if (channel_count < 1) return -1;
    const int64_t bytes = static_cast<int64_t>(channel_count) * STAGING_AREA_BYTES;
    return bytes > INT32_MAX ? -1 : bytes;
}

delay_buffers allocate_delay_buffers(const run_settings& settings) {
    delay_buffers buffers;
    const int64_t staging_bytes = staging_block_bytes(settings.channel_count);
    if (staging_bytes < 0) fail_out_of_memory();
    const size_t channels = static_cast<size_t>(settings.channel_count);

    buffers.playback_block = static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(staging_bytes)));
    buffers.playback_pointers = static_cast<void**>(std::calloc(channels, sizeof(void*)));
    buffers.capture_pointers = static_cast<void**>(std::calloc(channels, sizeof(void*)));
    buffers.capture_block = static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(staging_bytes)));
    buffers.silence = static_cast<unsigned char*>(std::calloc(SILENCE_FRAMES, BYTES_PER_SAMPLE));
    // Its pages cost nothing until an interleaved stream first uses them.
    buffers.interleaved_block = static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(staging_bytes)));
    if (!buffers.playback_block || !buffers.playback_pointers || !buffers.capture_pointers ||
        !buffers.capture_block || !buffers.silence || !buffers.interleaved_block)
        fail_out_of_memory();

    const ring_geometry geometry =
        compute_ring_geometry(settings.sample_rate, settings.span_seconds, settings.delay_seconds);
    if (!geometry.fits) fail_out_of_memory();
    // calloc of large blocks maps fresh zero pages: ring pages cost nothing
    // until the run first writes them.
    const size_t ring_bytes = static_cast<size_t>(geometry.ring_size);
    buffers.capture_ring_a = static_cast<unsigned char*>(std::calloc(1, ring_bytes));
    buffers.delay_ring_a = static_cast<unsigned char*>(std::calloc(1, ring_bytes));
    buffers.capture_ring_b = static_cast<unsigned char*>(std::calloc(1, ring_bytes));
    buffers.delay_ring_b = static_cast<unsigned char*>(std::calloc(1, ring_bytes));
    if (!buffers.capture_ring_a || !buffers.delay_ring_a || !buffers.capture_ring_b ||
        !buffers.delay_ring_b)
        fail_out_of_memory();

    // Made now, used only when the run turns out to have two clocks: nothing
    // is allocated once the loop runs.
    buffers.resampler_channels = settings.route_mode == ROUTE_STEREO_TO_STEREO ? 2 : 1;
    const size_t resample_floats = static_cast<size_t>(STAGING_FRAMES) * 2;
    buffers.resample_in = static_cast<float*>(std::calloc(resample_floats, sizeof(float)));
    buffers.resample_out = static_cast<float*>(std::calloc(resample_floats, sizeof(float)));
    int error = 0;
    buffers.resampler = src_new(SRC_SINC_FASTEST, buffers.resampler_channels, &error);
    if (!buffers.resample_in || !buffers.resample_out || !buffers.resampler) fail_out_of_memory();

    buffers.ring_size = geometry.ring_size;
    buffers.delay_bytes = geometry.delay_bytes;
    return buffers;
}

void release_delay_buffers(delay_buffers& buffers) {
    std::free(buffers.capture_ring_a);
    std::free(buffers.delay_ring_a);
    std::free(buffers.capture_ring_b);
    std::free(buffers.delay_ring_b);
    std::free(buffers.playback_block);
    std::free(buffers.capture_block);
    std::free(buffers.playback_pointers);
    std::free(buffers.capture_pointers);
    std::free(buffers.silence);
    std::free(buffers.interleaved_block);
    if (buffers.resampler) src_delete(buffers.resampler);
    std::free(buffers.resample_in);
    std::free(buffers.resample_out);
    buffers = delay_buffers{};
}
