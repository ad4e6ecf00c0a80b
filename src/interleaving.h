// Moving frames to a playback stream in the access it was installed with.
// The loop keeps one staging area per channel; a playback stream that offers
// no non-interleaved access gets its frames interleaved here, in one block,
// rather than through ALSA's plug layer: that layer starts the stream it
// wraps itself, and hides from it the start threshold (a sound server's
// plugin takes its prebuffer from it). Capture of such a device goes through
// the plug layer (see configure_stream in pcm_streams.cpp).
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

// `frames` frames of channel_count channels, BYTES_PER_SAMPLE bytes a sample:
// from one area per channel, `offset` frames into each, into one interleaved
// block.
void interleave_frames(void* const* channels, int32_t channel_count, int64_t offset,
                       int32_t frames, unsigned char* block);

// snd_pcm_writen for a stream of either read/write access:
// `channels` are the per-channel areas, `block` staging_block_bytes of room
// for an interleaved stream's pieces (of at most STAGING_FRAMES frames).
// Returns what the library's call returns: frames moved, or its error when
// none moved.
snd_pcm_sframes_t write_frames(snd_pcm_t* pcm, snd_pcm_access_t access, void* const* channels,
                               int32_t channel_count, unsigned char* block,
                               snd_pcm_uframes_t frames);
