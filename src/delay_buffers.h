// The staging blocks and byte rings through which audio passes, and the
// geometry of the delay.
#pragma once

#include <cstdint>

#include "settings.h"

struct SRC_STATE_tag;

constexpr int32_t STAGING_AREA_BYTES = STAGING_FRAMES * BYTES_PER_SAMPLE;  // 12288
constexpr int32_t MAX_RING_BYTES = 1 << 30;  // the largest power of two in 32 signed bits
// Frames of zeros kept for writing the cushion of silence, a piece at a time.
constexpr int32_t SILENCE_FRAMES = 2 * STAGING_FRAMES;

struct delay_buffers {
    // Staging blocks: channel_count areas of STAGING_AREA_BYTES each, in channel order.
    unsigned char* playback_block = nullptr;
    unsigned char* capture_block = nullptr;
    // Per-channel buffer arrays for the transfers (see interleaving.h).
    void** playback_pointers = nullptr;
    void** capture_pointers = nullptr;
    // A staging block's bytes, where an interleaved playback stream's frames
    // are put together (see interleaving.h).
    unsigned char* interleaved_block = nullptr;
    // Byte rings of ring_size bytes each; the b rings carry the second channel of a stereo pair.
    unsigned char* capture_ring_a = nullptr;
    unsigned char* delay_ring_a = nullptr;
    unsigned char* capture_ring_b = nullptr;
    unsigned char* delay_ring_b = nullptr;
    int32_t ring_size = 0;    // bytes, a power of two
    // The delay asked for (bytes, a whole number of frames). What the rings
    // delay by, and the delay a device can play, are the loop's delay plan.
    int32_t delay_bytes = 0;
    // SILENCE_FRAMES frames of zeros for one channel, the cushion's source.
    unsigned char* silence = nullptr;
    // The resampler that turns the delayed audio from the capture clock to the
    // playback clock when the two differ (libsamplerate), for the one or two
    // channels routed, and its float buffers of STAGING_FRAMES frames each,
    // channels interleaved.
    SRC_STATE_tag* resampler = nullptr;
    int32_t resampler_channels = 0;
    float* resample_in = nullptr;
    float* resample_out = nullptr;
};

// Ring size and delay worked out from the settings, before anything is allocated.
struct ring_geometry {
    bool fits = false;  // false: the rings cannot be represented (memory line)
    int32_t required_bytes = 0;
    int32_t ring_size = 0;
    int32_t delay_frames = 0;
    int32_t delay_bytes = 0;
};

ring_geometry compute_ring_geometry(uint32_t sample_rate, float span_seconds, float delay_seconds);

// A cushion (frames) cut for a run of timeout_frames: it stays at least a
// chunk below the end of the run, so that the run still ends on the same
// 4096-frame boundary as without it (the cushion counts as played).
int32_t cushion_within_run(int32_t cushion_frames, int32_t timeout_frames);

// Bytes of one staging block, or -1 when it cannot be represented.
int64_t staging_block_bytes(int32_t channel_count);

// Allocates everything zero-filled. On failure writes the memory line and ends
// the process with status 1.
delay_buffers allocate_delay_buffers(const run_settings& settings);

// Frees the rings, then the staging blocks and tables.
void release_delay_buffers(delay_buffers& buffers);
