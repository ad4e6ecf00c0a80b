// The byte rings that hold the delay: copies in and out of them, silence, and
// moving what they hold to another delay. Pure byte work on delay_buffers;
// which delay the rings keep is decided elsewhere (the delay plan), and passed
// in. Positions and counts are bytes; every position wraps at ring_size.
#pragma once

#include <cstdint>

#include "delay_buffers.h"
#include "settings.h"

// pos moved on by `bytes` (either sign, any size), wrapped into the ring.
int32_t ring_offset(int32_t pos, int64_t bytes, int32_t ring_size);

// Ring position (bytes) after skipping frames, wrapped into the ring.
int32_t ring_position_after(int32_t pos, int64_t skipped_frames, int32_t ring_size);

// Zeroes count bytes of a ring from pos on, wrapping at its end; more than a
// ring's worth zeroes the whole ring.
void silence_ring(unsigned char* ring, int32_t ring_size, int32_t pos, int64_t count);

// The same on the delay ring, or on both in stereo.
void silence_delay_rings(const run_settings& settings, delay_buffers& buffers, int32_t pos,
                         int64_t count);

// Byte copies at a ring's end: positions wrap at ring_size; count <= ring_size.
void copy_into_ring(unsigned char* ring, int32_t ring_size, int32_t pos, const unsigned char* source,
                    int32_t count);
void copy_out_of_ring(unsigned char* destination, const unsigned char* ring, int32_t ring_size,
                      int32_t pos, int32_t count);
void copy_ring_to_ring(unsigned char* destination_ring, int32_t destination_pos,
                       const unsigned char* source_ring, int32_t source_pos, int32_t count,
                       int32_t ring_size);

// One cycle's passage of byte_count bytes per routed channel: staging -> capture
// ring at write_pos -> delay ring at write_pos + ring_delay_bytes (the cushion
// queued on playback, and what the device holds, make up the rest), then delay
// ring at write_pos -> playback staging, by route mode.
void pass_through_rings(const run_settings& settings, delay_buffers& buffers, int32_t write_pos,
                        int32_t ring_delay_bytes, int32_t capture_cursor, int32_t playback_cursor,
                        int32_t byte_count);

// Moves the rings from old_delay_bytes to new_delay_bytes while what they hold
// has not been heard yet: the last held_bytes of input (ending at write_pos)
// are placed again at the new delay, and their copies at the old one
// silenced, so the delayed audio begins with the first frame captured, at the
// new delay. Needs held_bytes <= both delays.
void retime_delay_rings(const run_settings& settings, delay_buffers& buffers, int32_t write_pos,
                        int32_t held_bytes, int32_t old_delay_bytes, int32_t new_delay_bytes);

// Moves the rings from old_delay_bytes to new_delay_bytes after a restart,
// while audio from before it may still be ahead of write_pos waiting to play:
// that audio stays where it is, and only the last held_bytes of input (read
// since the restart, ending at write_pos) are placed again at the new delay.
// A longer delay leaves silence between the two; a shorter one plays the
// newer audio over the end of the older.
void shift_delay_rings(const run_settings& settings, delay_buffers& buffers, int32_t write_pos,
                       int32_t held_bytes, int32_t old_delay_bytes, int32_t new_delay_bytes);
