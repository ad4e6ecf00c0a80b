// delayline_floor: the least a delay line on ALSA must do, as a yardstick for
// the CPU time of delayline.
//
// It makes the same ALSA calls as delayline's cycles on the same device
// (playback then capture, RW_NONINTERLEAVED, S24_3LE, 2 channels, the
// requested rate, period 4096, buffer 16384; per cycle: wait, wait,
// avail_update, readn 4096, writen 4096; delayline's once-a-run start, two
// chunks of silence and a capture start, is left out) and moves the same
// frames, with only the block copies a delay line cannot avoid per routed
// channel: capture staging -> capture ring -> delay ring -> playback staging.
// Nothing else: no status line, no cursors, no splits at the ring's end. The rings are a whole number of 4096-frame
// blocks (85 blocks, 1044480 bytes, about the 1 MiB delayline uses at 44100 Hz
// with a 3 s delay) and the delay is 32 blocks (131072 frames), so no copy
// ever crosses a ring's end.
//
// Usage: delayline_floor <device> <mode 1|2|3> <rate> <run seconds> [progress]
//   mode 1: one channel, 3 copies per cycle
//   mode 2: two channels, 6 copies per cycle
//   mode 3: one channel played on two, 4 copies per cycle
//   progress: also print delayline's progress text, "\r<n> sec", for each
//   whole second played and flush standard output after it, as delayline
//   must; this isolates what that line costs. Without it nothing is printed.
#include <alsa/asoundlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned int CHANNELS = 2;
constexpr snd_pcm_uframes_t CHUNK_FRAMES = 4096;
constexpr snd_pcm_uframes_t BUFFER_FRAMES = 16384;
constexpr size_t BLOCK_BYTES = CHUNK_FRAMES * 3;  // one channel's chunk of S24_3LE
constexpr size_t RING_BLOCKS = 85;
constexpr size_t DELAY_BLOCKS = 32;
constexpr size_t RING_BYTES = RING_BLOCKS * BLOCK_BYTES;

[[noreturn]] void fail(const char* what, int code) {
    std::fprintf(stderr, "delayline_floor: %s: %s\n", what, snd_strerror(code));
    std::exit(1);
}

void configure(snd_pcm_t* handle, unsigned int rate, snd_pcm_uframes_t period) {
    snd_pcm_hw_params_t* params;
    snd_pcm_hw_params_alloca(&params);
    snd_pcm_hw_params_any(handle, params);
    snd_pcm_hw_params_set_access(handle, params, SND_PCM_ACCESS_RW_NONINTERLEAVED);
    int result = snd_pcm_hw_params_set_format(handle, params, SND_PCM_FORMAT_S24_3LE);
    if (result < 0) fail("format", result);
    snd_pcm_hw_params_set_channels(handle, params, CHANNELS);
    snd_pcm_hw_params_set_rate_near(handle, params, &rate, nullptr);
    snd_pcm_hw_params_set_period_size_near(handle, params, &period, nullptr);
    snd_pcm_uframes_t buffer = BUFFER_FRAMES;
    snd_pcm_hw_params_set_buffer_size_near(handle, params, &buffer);
    result = snd_pcm_hw_params(handle, params);
    if (result < 0) fail("hw params", result);
}

unsigned char* zeroed(size_t bytes) {
    auto* block = static_cast<unsigned char*>(std::calloc(1, bytes));
    if (!block) {
        std::fputs("delayline_floor: out of memory\n", stderr);
        std::exit(1);
    }
    return block;
}

}  // namespace

int main(int argc, char** argv) {
    const bool progress = argc == 6 && std::strcmp(argv[5], "progress") == 0;
    if (argc != 5 && !progress) {
        std::fputs("usage: delayline_floor <device> <mode 1|2|3> <rate> <run seconds> [progress]\n",
                   stderr);
        return 2;
    }
    const char* device = argv[1];
    const int mode = std::atoi(argv[2]);
    const unsigned int rate = static_cast<unsigned int>(std::atoi(argv[3]));
    const long long run_frames = std::atoll(argv[4]) * static_cast<long long>(rate);
    if (mode < 1 || mode > 3 || rate == 0 || run_frames <= 0) {
        std::fputs("delayline_floor: bad arguments\n", stderr);
        return 2;
    }

    snd_pcm_t* playback = nullptr;
    snd_pcm_t* capture = nullptr;
    int result = snd_pcm_open(&playback, device, SND_PCM_STREAM_PLAYBACK, 0);
    if (result < 0) fail("open playback", result);
    configure(playback, rate, CHUNK_FRAMES);
    result = snd_pcm_open(&capture, device, SND_PCM_STREAM_CAPTURE, 0);
    if (result < 0) fail("open capture", result);
    configure(capture, rate, CHUNK_FRAMES);

    unsigned char* capture_block = zeroed(CHANNELS * BLOCK_BYTES);
    unsigned char* playback_block = zeroed(CHANNELS * BLOCK_BYTES);
    void* capture_pointers[CHANNELS] = {capture_block, capture_block + BLOCK_BYTES};
    void* playback_pointers[CHANNELS] = {playback_block, playback_block + BLOCK_BYTES};
    const int routed = mode == 2 ? 2 : 1;  // channels that pass through rings
    unsigned char* capture_ring[2] = {zeroed(RING_BYTES), routed == 2 ? zeroed(RING_BYTES) : nullptr};
    unsigned char* delay_ring[2] = {zeroed(RING_BYTES), routed == 2 ? zeroed(RING_BYTES) : nullptr};

    snd_pcm_prepare(playback);
    snd_pcm_prepare(capture);
    size_t block = 0;  // the ring block this cycle writes
    long long frames_played = 0;
    long long shown_second = 0;
    while (frames_played < run_frames) {
        snd_pcm_wait(playback, 100);
        snd_pcm_wait(capture, 100);
        snd_pcm_avail_update(playback);
        const snd_pcm_sframes_t got = snd_pcm_readn(capture, capture_pointers, CHUNK_FRAMES);
        if (got != static_cast<snd_pcm_sframes_t>(CHUNK_FRAMES))
            fail("readn (the floor needs whole chunks)", got < 0 ? static_cast<int>(got) : -EIO);

        const size_t now = block * BLOCK_BYTES;
        const size_t later = ((block + DELAY_BLOCKS) % RING_BLOCKS) * BLOCK_BYTES;
        for (int c = 0; c < routed; ++c) {
            const size_t area = static_cast<size_t>(c) * BLOCK_BYTES;
            std::memcpy(capture_ring[c] + now, capture_block + area, BLOCK_BYTES);
            std::memcpy(delay_ring[c] + later, capture_ring[c] + now, BLOCK_BYTES);
            std::memcpy(playback_block + area, delay_ring[c] + now, BLOCK_BYTES);
        }
        if (mode == 3) std::memcpy(playback_block + BLOCK_BYTES, delay_ring[0] + now, BLOCK_BYTES);

        const snd_pcm_sframes_t put = snd_pcm_writen(playback, playback_pointers, CHUNK_FRAMES);
        if (put < 0) fail("writen", static_cast<int>(put));
        frames_played += put;
        block = (block + 1) % RING_BLOCKS;
        if (progress && frames_played < run_frames && frames_played / rate > shown_second) {
            shown_second = frames_played / rate;
            std::printf("\r%.0f sec", static_cast<double>(shown_second));
            std::fflush(stdout);
        }
    }

    snd_pcm_drain(playback);
    snd_pcm_drain(capture);
    snd_pcm_close(playback);
    snd_pcm_close(capture);
    for (int c = 0; c < routed; ++c) {
        std::free(capture_ring[c]);
        std::free(delay_ring[c]);
    }
    std::free(capture_block);
    std::free(playback_block);
    return 0;
}
