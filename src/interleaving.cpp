/*
 * Hands per-channel audio to ALSA in the stream's own access. Non-interleaved streams get the
 * channel areas directly; for interleaved ones write_frames has interleave_frames fill the block,
 * piece by piece, and writes each before the block is reused.
 */
#include "interleaving.h"

#include <algorithm>
#include <cstring>

#include "settings.h"

void interleave_frames(void* const* channels, int32_t channel_count, int64_t offset,
                       int32_t frames, unsigned char* block) {
    const int32_t stride = channel_count * BYTES_PER_SAMPLE;
    for (int32_t c = 0; c < channel_count; ++c) {
        const auto* from = static_cast<const unsigned char*>(channels[c]) + offset * BYTES_PER_SAMPLE;
        unsigned char* to = block + c * BYTES_PER_SAMPLE;
        for (int32_t f = 0; f < frames; ++f, from += BYTES_PER_SAMPLE, to += stride)
            std::memcpy(to, from, BYTES_PER_SAMPLE);
    }
}

snd_pcm_sframes_t write_frames(snd_pcm_t* pcm, snd_pcm_access_t access, void* const* channels,
                               int32_t channel_count, unsigned char* block,
                               snd_pcm_uframes_t frames) {
    if (access != SND_PCM_ACCESS_RW_INTERLEAVED)
        return snd_pcm_writen(pcm, const_cast<void**>(channels), frames);
    snd_pcm_uframes_t done = 0;
    while (done < frames) {
        // The block holds STAGING_FRAMES frames at most, so longer writes are split.
        const auto piece = static_cast<int32_t>(
            std::min<snd_pcm_uframes_t>(frames - done, static_cast<snd_pcm_uframes_t>(STAGING_FRAMES)));
        interleave_frames(channels, channel_count, static_cast<int64_t>(done), piece, block);
        const snd_pcm_sframes_t written =
            snd_pcm_writei(pcm, block, static_cast<snd_pcm_uframes_t>(piece));
        // Frames already accepted must be reported, or the caller would send them twice; an error
        // is returned only when none were.
        if (written < 0) return done > 0 ? static_cast<snd_pcm_sframes_t>(done) : written;
        done += static_cast<snd_pcm_uframes_t>(written);
        // A short write ends the call; retrying could spin on a full non-blocking stream.
        if (written < piece) break;
    }
    return static_cast<snd_pcm_sframes_t>(done);
}
