#include "rings.h"

#include <algorithm>
#include <cstring>

int32_t ring_offset(int32_t pos, int64_t bytes, int32_t ring_size) {
    int64_t moved = (static_cast<int64_t>(pos) + bytes % ring_size) % ring_size;
    if (moved < 0) moved += ring_size;
    return static_cast<int32_t>(moved);
}

int32_t ring_position_after(int32_t pos, int64_t skipped_frames, int32_t ring_size) {
    return ring_offset(pos, skipped_frames % ring_size * BYTES_PER_SAMPLE, ring_size);
}

void silence_ring(unsigned char* ring, int32_t ring_size, int32_t pos, int64_t count) {
    if (count <= 0) return;
    if (count >= ring_size) {
        std::memset(ring, 0, static_cast<size_t>(ring_size));
        return;
    }
    const auto bytes = static_cast<int32_t>(count);
    const int32_t first = std::min(bytes, ring_size - pos);
    std::memset(ring + pos, 0, static_cast<size_t>(first));
    if (bytes > first) std::memset(ring, 0, static_cast<size_t>(bytes - first));
}

void silence_delay_rings(const run_settings& settings, delay_buffers& buffers, int32_t pos,
                         int64_t count) {
    silence_ring(buffers.delay_ring_a, buffers.ring_size, pos, count);
    if (settings.route_mode == ROUTE_STEREO_TO_STEREO)
        silence_ring(buffers.delay_ring_b, buffers.ring_size, pos, count);
}

void copy_into_ring(unsigned char* ring, int32_t ring_size, int32_t pos, const unsigned char* source,
                    int32_t count) {
    const int32_t first = std::min(count, ring_size - pos);
    std::memcpy(ring + pos, source, static_cast<size_t>(first));
    // A sample may straddle the ring's end: the rest continues at position 0.
    if (count > first) std::memcpy(ring, source + first, static_cast<size_t>(count - first));
}

void copy_out_of_ring(unsigned char* destination, const unsigned char* ring, int32_t ring_size,
                      int32_t pos, int32_t count) {
    const int32_t first = std::min(count, ring_size - pos);
    std::memcpy(destination, ring + pos, static_cast<size_t>(first));
    if (count > first) std::memcpy(destination + first, ring, static_cast<size_t>(count - first));
}

void copy_ring_to_ring(unsigned char* destination_ring, int32_t destination_pos,
                       const unsigned char* source_ring, int32_t source_pos, int32_t count,
                       int32_t ring_size) {
    // Either side may wrap, at different places: at most three pieces.
    while (count > 0) {
        const int32_t piece =
            std::min({count, ring_size - source_pos, ring_size - destination_pos});
        std::memcpy(destination_ring + destination_pos, source_ring + source_pos,
                    static_cast<size_t>(piece));
        count -= piece;
        source_pos = ring_offset(source_pos, piece, ring_size);
        destination_pos = ring_offset(destination_pos, piece, ring_size);
    }
}

void pass_through_rings(const run_settings& settings, delay_buffers& buffers, int32_t write_pos,
                        int32_t ring_delay_bytes, int32_t capture_cursor, int32_t playback_cursor,
                        int32_t byte_count) {
    const int32_t ring_size = buffers.ring_size;
    const bool stereo = settings.route_mode == ROUTE_STEREO_TO_STEREO;
    const unsigned char* input = buffers.capture_block +
                                 settings.input_channel * STAGING_AREA_BYTES +
                                 BYTES_PER_SAMPLE * capture_cursor;
    unsigned char* output = buffers.playback_block + settings.output_channel * STAGING_AREA_BYTES +
                            BYTES_PER_SAMPLE * playback_cursor;
    const int32_t delayed_pos = ring_offset(write_pos, ring_delay_bytes, ring_size);

    copy_into_ring(buffers.capture_ring_a, ring_size, write_pos, input, byte_count);
    if (stereo)
        copy_into_ring(buffers.capture_ring_b, ring_size, write_pos, input + STAGING_AREA_BYTES,
                       byte_count);

    copy_ring_to_ring(buffers.delay_ring_a, delayed_pos, buffers.capture_ring_a, write_pos,
                      byte_count, ring_size);
    if (stereo)
        copy_ring_to_ring(buffers.delay_ring_b, delayed_pos, buffers.capture_ring_b, write_pos,
                          byte_count, ring_size);

    // The delayed copy comes first: with a delay shorter than the chunk, part of
    // what plays now was captured in this same cycle.
    copy_out_of_ring(output, buffers.delay_ring_a, ring_size, write_pos, byte_count);
    if (stereo)
        copy_out_of_ring(output + STAGING_AREA_BYTES, buffers.delay_ring_b, ring_size, write_pos,
                         byte_count);
    else if (settings.route_mode == ROUTE_MONO_TO_BOTH)
        copy_out_of_ring(output + STAGING_AREA_BYTES, buffers.delay_ring_a, ring_size, write_pos,
                         byte_count);
}

namespace {

// Silences silence_bytes of the delay rings from silence_from, then places the
// last held_bytes of input (in the capture rings just behind write_pos) at
// new_delay_bytes ahead of where they were read.
void place_held_audio(const run_settings& settings, delay_buffers& buffers, int32_t write_pos,
                      int32_t held_bytes, int32_t new_delay_bytes, int32_t silence_from,
                      int32_t silence_bytes) {
    const int32_t ring_size = buffers.ring_size;
    const int32_t held_from = ring_offset(write_pos, -held_bytes, ring_size);
    const int32_t moved_to = ring_offset(held_from, new_delay_bytes, ring_size);
    silence_delay_rings(settings, buffers, silence_from, silence_bytes);
    copy_ring_to_ring(buffers.delay_ring_a, moved_to, buffers.capture_ring_a, held_from, held_bytes,
                      ring_size);
    if (settings.route_mode == ROUTE_STEREO_TO_STEREO)
        copy_ring_to_ring(buffers.delay_ring_b, moved_to, buffers.capture_ring_b, held_from,
                          held_bytes, ring_size);
}

}  // namespace

void retime_delay_rings(const run_settings& settings, delay_buffers& buffers, int32_t write_pos,
                        int32_t held_bytes, int32_t old_delay_bytes, int32_t new_delay_bytes) {
    // Nothing ahead of write_pos has been heard: all of it goes, and the held
    // input (at the old delay ahead of where it was read) comes back at the new.
    place_held_audio(settings, buffers, write_pos, held_bytes, new_delay_bytes, write_pos,
                     old_delay_bytes);
}

void shift_delay_rings(const run_settings& settings, delay_buffers& buffers, int32_t write_pos,
                       int32_t held_bytes, int32_t old_delay_bytes, int32_t new_delay_bytes) {
    if (new_delay_bytes == old_delay_bytes) return;
    // The older audio ends where the held audio was placed (or at write_pos,
    // where that was behind it); with a longer delay the held audio's new
    // place begins further on, and the span between is silenced.
    const int32_t older_end = std::max(0, old_delay_bytes - held_bytes);
    const int32_t gap_end = std::max(0, new_delay_bytes - held_bytes);
    place_held_audio(settings, buffers, write_pos, held_bytes, new_delay_bytes,
                     ring_offset(write_pos, older_end, buffers.ring_size),
                     std::max(0, gap_end - older_end));
}
